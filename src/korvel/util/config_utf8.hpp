#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::util {

// Text of the error Python gives when `bytes` is not valid UTF-8 ("'utf-8' codec can't decode
// byte 0xff in position 17: invalid start byte"), or nothing when the bytes decode.
std::optional<std::string> utf8_decode_error_text(std::string_view bytes);

}  // namespace korvel::util

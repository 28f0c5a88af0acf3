/*
 * Checks bytes for well-formed UTF-8 in a single forward pass and stops at the first bad sequence,
 * returning a message in the wording of Python's utf-8 codec error that names the offending byte
 * or byte range and the reason.
 */
#include "korvel/util/config_utf8.hpp"

#include <cstdio>

namespace korvel::util {

std::optional<std::string> utf8_decode_error_text(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  auto byte_error = [&](std::size_t pos, std::string_view reason) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %.*s",
                  static_cast<unsigned>(s[pos]), pos, static_cast<int>(reason.size()), reason.data());
    return std::string(buf);
  };
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // `lo` and `hi` bound only the first continuation byte: E0, ED, F0 and F4 narrow it to reject
    // overlong forms, surrogates and code points above U+10FFFF; for example, E0 80 fails because
    // 0x80 is below 0xA0.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return byte_error(i, "invalid start byte");
    }
    for (std::size_t k = 1; k < len; ++k) {
      // Running out of data right after the lead byte names that one byte; running out later names
      // the range from the lead byte to the last byte of input.
      if (i + k >= n) {
        if (k == 1) return byte_error(i, "unexpected end of data");
        char buf[128];
        std::snprintf(buf, sizeof buf,
                      "'utf-8' codec can't decode bytes in position %zu-%zu: unexpected end of data", i,
                      n - 1);
        return std::string(buf);
      }
      const unsigned char cc = s[i + k];
      const unsigned char min = k == 1 ? lo : 0x80;
      const unsigned char max = k == 1 ? hi : 0xBF;
      if (cc < min || cc > max) {
        // A bad byte right after the lead names the lead alone; a bad later byte names the range
        // of valid bytes before it.
        if (k == 1) return byte_error(i, "invalid continuation byte");
        char buf[128];
        std::snprintf(buf, sizeof buf,
                      "'utf-8' codec can't decode bytes in position %zu-%zu: invalid continuation byte", i,
                      i + k - 1);
        return std::string(buf);
      }
    }
    i += len;
  }
  return std::nullopt;
}

}  // namespace korvel::util

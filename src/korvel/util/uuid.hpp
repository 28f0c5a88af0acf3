#pragma once

#include <string>

namespace korvel::util {

// A random (version 4) UUID in its canonical form: 36 lower-case characters in groups 8-4-4-4-12
// joined by hyphens. The bits come from the system's random source.
std::string uuid4();
// The same 32 hexadecimal digits without hyphens.
std::string uuid4_hex();

}  // namespace korvel::util

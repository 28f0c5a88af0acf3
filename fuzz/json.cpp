// A JSON document through the general parser. What parses must write back to a text that
// parses to the same value (dump is idempotent), floats in Python's form included.

#include "korvel/util/json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.hpp"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  util::Json value;
  try {
    value = util::parse_json(fuzz::as_text(data, size));
  } catch (const util::JsonParseError&) {
    return 0;
  }
  const std::string line = util::dump_json(value);
  const std::string pretty = util::dump_json_pretty(value);
  // A written document that does not parse back is a fault, so no catch here.
  if (util::dump_json(util::parse_json(line)) != line) std::abort();
  if (util::dump_json(util::parse_json(pretty)) != line) std::abort();
  return 0;
}

// A project's .korvel/config.toml through the configuration loader: TOML syntax, then the
// checks of every section (types, choices, paths, patterns).

#include "korvel/storage/config.hpp"

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::write_scratch_file(".korvel/config.toml", data, size);
  try {
    storage::KorvelToolConfig config = storage::load_config(fuzz::scratch_dir(), false).config;
    storage::as_config_mapping(config);
    config.model_dump_public();
  } catch (const storage::ConfigError&) {
  }
  return 0;
}

// A sheet file of the store (.korvel/data/<sheet>.jsonl) as commands read it: rows, metadata
// and the known-sheet clean-up. Each line also checks the flat-row fast path against the
// general parser: what the fast path accepts, the general parser must give the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "korvel/storage/row_parser.hpp"
#include "korvel/storage/sheet_store.hpp"
#include "korvel/util/files.hpp"
#include "korvel/util/json.hpp"

using namespace korvel;

namespace {

void check_fast_path(std::string_view line) {
  util::JsonObject fast;
  if (!storage::try_parse_flat_row(line, fast)) return;
  util::Json general;
  try {
    general = util::parse_json(line);
  } catch (const util::JsonParseError&) {
    std::abort();
  }
  if (!general.is_object() || !(general.as_object() == fast)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    check_fast_path(text.substr(start, end - start));
    start = end + 1;
  }

  const auto path = fuzz::write_scratch_file(".korvel/data/columns.jsonl", data, size);
  try {
    storage::read_sheet_meta(path, [](const std::string&) {});
    storage::read_sheet_rows(fuzz::scratch_dir(), "columns");
    storage::load_sheet_order(fuzz::scratch_dir());
  } catch (const storage::SheetDataError&) {
  } catch (const util::FileError&) {
  }
  return 0;
}

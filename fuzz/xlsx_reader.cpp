// The bytes of a workbook file as `korvel sync` reads them: the ZIP package, its XML parts and
// the cells, styles and formulas they describe. Read once as sync does (fast row scanner,
// stylesheet recovery) and once through the XML parser alone with formula texts.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "korvel/sheets/style_recovery.hpp"
#include "korvel/xlsx/reader.hpp"
#include "korvel/xlsx/zip_archive.hpp"

using namespace korvel;

namespace {

// The limits of a real reading scaled down (same checks, smaller numbers), so that an input at
// the limits stays within the fuzzer's time and memory per input under ASan.
xlsx::ReaderLimits fuzz_limits() {
  xlsx::ReaderLimits limits;
  limits.max_cell_slots = std::size_t{1} << 20;
  limits.inflate.max_part_bytes = std::size_t{32} << 20;
  limits.inflate.max_total_bytes = std::size_t{64} << 20;
  // Mutated members keep their old checksums; comparing them would stop nearly every input there.
  limits.inflate.verify_checksums = false;
  return limits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = fuzz::write_scratch_file("book.xlsx", data, size);
  try {
    sheets::load_workbook_with_stylesheet_recovery(path, xlsx::ReadMode::formula_presence_and_styles,
                                                   fuzz_limits());
  } catch (const xlsx::WorkbookReadError&) {
  } catch (const xlsx::ZipError&) {
  }
  xlsx::ReaderLimits parse_only = fuzz_limits();
  parse_only.scan_sheet_data = false;
  try {
    xlsx::read_workbook(path, xlsx::ReadMode::formulas_and_styles, parse_only);
  } catch (const xlsx::WorkbookReadError&) {
  } catch (const xlsx::ZipError&) {
  }
  return 0;
}

#pragma once

// A direct scanner for the <sheetData> element of a worksheet part, the bulk of a large
// workbook. It reads the usual shape of rows and cells straight from the text, without building
// a document tree, and hands each row and cell to a sink. Whatever it is not sure to read
// exactly as the XML parser would (comments, CDATA, processing instructions, unknown elements,
// carriage returns, mismatched tags) makes it give up, and the caller reads the part with the XML
// parser instead; so does any text that XML refuses (see xml_text.hpp), for that path to report.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::xlsx {

// Attributes are the first of each name, as written (no entities or whitespace to normalise:
// the scanner gives up on those). Absent attributes are std::nullopt.
struct RawRow {
  std::optional<std::string_view> r, custom_height, ht, hidden;
};

struct RawCell {
  std::optional<std::string_view> ref, style, type;
  bool has_v = false;
  std::string_view v;  // text of the last <v>, references expanded
  bool has_f = false;
  std::string_view f_type, f_si, f_text;  // of the last <f>; "" when absent
  bool has_is = false;
  std::string_view is_xml;  // the whole last <is> element, to be read by the XML parser
};

class SheetDataSink {
 public:
  virtual ~SheetDataSink() = default;
  virtual void row(const RawRow& row) = 0;
  virtual void cell(const RawCell& cell) = 0;
};

struct SheetDataSpan {
  std::size_t begin = 0;   // offset of "<" of the start tag
  std::string_view qname;  // the element's name as written, prefix included
};

// The first <sheetData> start tag (any prefix) when nothing before it could hide or change it
// (a comment, CDATA section or document type declaration); std::nullopt otherwise.
std::optional<SheetDataSpan> find_sheet_data(std::string_view xml);

// Scans the element that starts at `span` and returns the offset just past its end, or
// std::nullopt when the scanner gives up (the sink may then have seen part of the rows).
std::optional<std::size_t> scan_sheet_data(std::string_view xml, const SheetDataSpan& span,
                                           SheetDataSink& sink);

// A large element is scanned in two parts at once: up to a row start tag near its middle, and
// from there to its end.
struct ScanStop {
  std::size_t offset = 0;  // where the scan stopped
  bool finished = false;   // whether it read the end tag (else it paused before a tag)
};
// The start of a <row> element a little past the middle of the element at `span` (the second
// part is read on a thread whose heap starts cold), if there is one.
// The text is not parsed: the caller must check that the first part ends exactly there.
std::optional<std::size_t> find_row_split(std::string_view xml, const SheetDataSpan& span);
// As scan_sheet_data, pausing before the first tag at or past `stop_at`.
std::optional<ScanStop> scan_sheet_data_until(std::string_view xml, const SheetDataSpan& span,
                                              std::size_t stop_at, SheetDataSink& sink);
// Scans the rows of the element named `qname` from `from` (inside it) to its end; the offset
// just past the end tag, or std::nullopt when the scanner gives up.
std::optional<std::size_t> scan_sheet_data_rest(std::string_view xml, std::size_t from,
                                                std::string_view qname, SheetDataSink& sink);

}  // namespace korvel::xlsx

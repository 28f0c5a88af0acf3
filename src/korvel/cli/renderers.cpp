/*
 * Turns lists of diagnostics into heading and item lines and hands each finished line to the
 * virtual write_line, so the same render methods serve both the plain writer and the
 * console-styled writer. Every item is built by styled_item: the code in its severity colour, the
 * message, and a dimmed location when the source gives one. render_db first files DML detail
 * findings under the info summary for their table and prints them beneath that summary, leaving
 * only the ungrouped rest for the warning and error sections. select_renderer picks the styled
 * writer only for a terminal stream that was not asked to be plain.
 */
#include "korvel/cli/renderers.hpp"

#include <algorithm>
#include <map>

#include "korvel/util/palette.hpp"

namespace korvel::cli {
namespace {

using util::Style;
using util::Text;

Style heading_error() { return util::cli_style("heading.error"); }
Style count_accent() { return util::cli_style("count.accent"); }
Style bold() { return Style::bolded(); }

// Exact, case-sensitive match against the fixed DML_DETAIL_CODES list, searched linearly.
bool is_detail_code(std::string_view code) {
  return std::find(std::begin(DML_DETAIL_CODES), std::end(DML_DETAIL_CODES), code) !=
         std::end(DML_DETAIL_CODES);
}

// Null when there is no source, no table, or an empty table name, so an empty name never forms a
// group. The pointer refers into the diagnostic itself and lives only as long as it does.
const std::string* source_table(const logic::Diagnostic& diagnostic) {
  if (!diagnostic.source || !diagnostic.source->table || diagnostic.source->table->empty()) return nullptr;
  return &*diagnostic.source->table;
}

// For example, ("Validation warnings:", 3) gives "Validation warnings: 3 found:", with the label
// bold and the number in the accent style.
Text counted_heading(std::string_view label, std::size_t count) {
  Text line;
  line.append(label, bold()).append(" ").append(std::to_string(count), count_accent()).append(" found:");
  return line;
}

// The indent and "- " stay unstyled; only the item text carries styles.
Text item_line(std::string_view indent, const logic::Diagnostic& diagnostic) {
  Text line(std::string(indent) + "- ");
  line.append(styled_item(diagnostic));
  return line;
}

// Zero gives no suffix, so a heading reads unchanged. For example, 2 gives " (2 DML detail(s)
// shown above)".
std::string detail_suffix(std::size_t details) {
  if (details == 0) return {};
  return " (" + std::to_string(details) + " DML detail(s) shown above)";
}

}  // namespace

Text styled_item(const logic::Diagnostic& diagnostic) {
  Text line;
  line.append(diagnostic.code, util::style_for_severity(logic::severity_name(diagnostic.severity)));
  line.append(": ").append(diagnostic.message);
  // The location is added only when it is non-empty, so a source without a location never prints
  // "()".
  if (diagnostic.source) {
    std::string location = diagnostic.source->location();
    if (!location.empty()) line.append(" ").append("(" + location + ")", Style::dimmed());
  }
  return line;
}

// Only "Validation failed:" takes the error style; the count text after it stays unstyled.
void Renderer::render_parsing_errors(const Diagnostics& diagnostics) {
  Text heading;
  heading.append("Validation failed:", heading_error())
      .append(" " + std::to_string(diagnostics.size()) + " parsing error(s) found:");
  write_line(heading);
  for (const auto& d : diagnostics) write_line(item_line("  ", d));
}

void Renderer::render_errors(std::string_view title, const Diagnostics& diagnostics) {
  Text heading;
  heading.append(std::string(title) + ":", heading_error())
      .append(" " + std::to_string(diagnostics.size()) + " error(s) found:");
  write_line(heading);
  for (const auto& d : diagnostics) write_line(item_line("  ", d));
}

// Errors end the output early: when there are any, the warnings and the success line are not
// printed.
void Renderer::render_ssot(const Diagnostics& errors, const Diagnostics& warnings, bool show_success) {
  if (!errors.empty()) {
    write_line(
        Text("Validation failed with " + std::to_string(errors.size()) + " error(s):", heading_error()));
    for (const auto& d : errors) write_line(item_line("  ", d));
    return;
  }
  if (!warnings.empty()) {
    write_line(counted_heading("Validation warnings:", warnings.size()));
    for (const auto& d : warnings) write_line(item_line("  ", d));
  }
  // The success line can follow warnings, because warnings do not count as failure here.
  if (show_success) write_line(Text("Validation passed: No errors found."));
}

void Renderer::render_db(const Diagnostics& infos, const Diagnostics& warnings, const Diagnostics& errors,
                         bool show_success) {
  // Tables that have a summary, and the details grouped under them (errors first).
  std::map<std::string, std::vector<const logic::Diagnostic*>, std::less<>> details;
  // Only summary infos with a non-empty table create groups. try_emplace keeps a single group when
  // two summaries name the same table.
  for (const auto& info : infos) {
    if (info.code != DB_DML_SUMMARY_CODE) continue;
    if (const std::string* table = source_table(info)) details.try_emplace(*table);
  }
  // Moves each detail-coded diagnostic whose table has a summary group into that group, and
  // collects every other one in `remaining`. It returns how many were moved. The stored pointers
  // refer into the caller's lists, which outlive this function.
  auto split = [&](const Diagnostics& list, std::vector<const logic::Diagnostic*>& remaining) {
    std::size_t taken = 0;
    for (const auto& d : list) {
      const std::string* table = source_table(d);
      // A diagnostic without a table, or with a code that is not a detail code, gets end() and so
      // lands in `remaining`.
      auto group = table != nullptr && is_detail_code(d.code) ? details.find(*table) : details.end();
      if (group != details.end()) {
        group->second.push_back(&d);
        ++taken;
      } else {
        remaining.push_back(&d);
      }
    }
    return taken;
  };
  std::vector<const logic::Diagnostic*> other_errors;
  std::vector<const logic::Diagnostic*> other_warnings;
  // Errors are split before warnings, so each group lists its error details ahead of its warning
  // details.
  std::size_t error_details = split(errors, other_errors);
  std::size_t warning_details = split(warnings, other_warnings);

  // For example, a summary for table t with one KEY_MISSING error and one KEY_EXTRA warning prints
  // the summary, then "Related details:" with both items. The warning heading then reads "1 found
  // (1 DML detail(s) shown above):" and lists no items under it.
  if (!infos.empty()) {
    write_line(counted_heading("DB validation info:", infos.size()));
    for (const auto& info : infos) {
      write_line(item_line("  ", info));
      if (info.code != DB_DML_SUMMARY_CODE) continue;
      const std::string* table = source_table(info);
      if (table == nullptr) continue;
      auto group = details.find(*table);
      // A summary with no grouped details gets no "Related details:" line.
      if (group == details.end() || group->second.empty()) continue;
      write_line(Text("      Related details:", Style::dimmed()));
      for (const auto* d : group->second) write_line(item_line("        ", *d));
    }
  }
  if (!warnings.empty()) {
    // The count is the full warnings.size(), including details already shown under the summaries,
    // while the items listed below are only the ungrouped ones.
    write_line(Text("DB validation warnings: " + std::to_string(warnings.size()) + " found" +
                        detail_suffix(warning_details) + ":",
                    bold()));
    for (const auto* d : other_warnings) write_line(item_line("  ", *d));
  }
  // Any error returns before the success line.
  if (!errors.empty()) {
    write_line(Text("DB validation failed with " + std::to_string(errors.size()) + " error(s)" +
                        detail_suffix(error_details) + ":",
                    heading_error()));
    for (const auto* d : other_errors) write_line(item_line("  ", *d));
    return;
  }
  if (show_success) {
    write_line(Text("DB validation passed: SSOT and DB are consistent.", util::cli_style("status.success")));
  }
}

void Renderer::render_message(std::string_view message, const Style& style) {
  write_line(Text(std::string(message), style));
}

// Styling is dropped. The flush after each line keeps the output in order with other writes to the
// same stream.
void PlainRenderer::write_line(const Text& line) {
  std::string text = line.plain();
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), m_stream);
  std::fflush(m_stream);
}

// The console's stream is flushed after each line, as the plain writer does.
void RichRenderer::write_line(const Text& line) {
  m_console.print(line);
  std::fflush(m_console.stream());
}

// Every choice other than "plain", "rich" and "auto" included, gives styled output only on a
// terminal. A non-terminal stream always gets the plain writer, which ignores no_color.
std::unique_ptr<Renderer> select_renderer(std::string_view format_choice, bool no_color, std::FILE* stream) {
  if (format_choice != "plain" && util::is_terminal(stream))
    return std::make_unique<RichRenderer>(stream, no_color);
  return std::make_unique<PlainRenderer>(stream);
}

}  // namespace korvel::cli

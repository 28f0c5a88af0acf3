#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/logic/diagnostics.hpp"
#include "korvel/util/console.hpp"

namespace korvel::cli {

// Detail codes of reference-data differences and their per-table summary code.
inline constexpr std::string_view DB_DML_SUMMARY_CODE = "DB_DML_SUMMARY";
inline constexpr std::string_view DML_DETAIL_CODES[] = {"DB_DML_KEY_MISSING", "DB_DML_KEY_EXTRA"};

using Diagnostics = std::vector<logic::Diagnostic>;

// Prints findings to one stream. The plain and styled forms print the same texts; only the
// styling differs.
class Renderer {
 public:
  virtual ~Renderer() = default;
  // "Validation failed: {n} parsing error(s) found:" and one "  - {item}" per finding.
  void render_parsing_errors(const Diagnostics& diagnostics);
  // "{title}: {n} error(s) found:" and the items.
  void render_errors(std::string_view title, const Diagnostics& diagnostics);
  // Errors alone when there are any; otherwise the warnings, then the success line when
  // `show_success`.
  void render_ssot(const Diagnostics& errors, const Diagnostics& warnings, bool show_success);
  // Database findings, with reference-data details grouped under their table's summary.
  void render_db(const Diagnostics& infos, const Diagnostics& warnings, const Diagnostics& errors,
                 bool show_success);
  // The message on its own line, in `style` for the styled form.
  void render_message(std::string_view message, const util::Style& style = {});

 protected:
  virtual void write_line(const util::Text& line) = 0;
};

class PlainRenderer final : public Renderer {
 public:
  explicit PlainRenderer(std::FILE* stream) : m_stream(stream) {}

 protected:
  void write_line(const util::Text& line) override;

 private:
  std::FILE* m_stream;
};

// Colours from the shared tokens, wrapped at the terminal width; no terminal codes at all
// with `no_color` or NO_COLOR.
class RichRenderer final : public Renderer {
 public:
  RichRenderer(std::FILE* stream, bool no_color) : m_console(stream, no_color) {}
  explicit RichRenderer(util::Console console) : m_console(console) {}

 protected:
  void write_line(const util::Text& line) override;

 private:
  util::Console m_console;
};

// "plain" gives the plain renderer; "rich" and "auto" the styled one when `stream` is a
// terminal, else the plain one.
std::unique_ptr<Renderer> select_renderer(std::string_view format_choice, bool no_color, std::FILE* stream);

// One finding as the styled form shows it: code in the severity colour, ": ", the message
// and the dimmed location. Its plain text is format_compact.
util::Text styled_item(const logic::Diagnostic& diagnostic);

}  // namespace korvel::cli

/*
 * Checks the diagnostic renderers. Each case renders through both PlainRenderer and RichRenderer,
 * and the rich output with its SGR escapes removed must equal the plain output, so every expected
 * string describes both forms. Cases cover SSOT validation results, error headings, DB validation
 * with DML details grouped under their table's summary, rich wrapping without markup
 * interpretation, and renderer choice when the output is not a terminal.
 */
#include "korvel/cli/renderers.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <string>

namespace korvel::cli {
namespace {

using logic::Diagnostic;
using logic::DiagnosticSource;
using logic::Severity;

// Captures what a renderer writes to a FILE*.
class Capture {
 public:
  // Uses the same declaration order as the progress tests: the buffer fields are initialized
  // before open_memstream writes to them. The stream is closed before its buffer is freed.
  Capture() : m_file(open_memstream(&m_buffer, &m_size)) {}
  ~Capture() {
    std::fclose(m_file);
    std::free(m_buffer);
  }
  std::FILE* file() const { return m_file; }
  std::string text() {
    std::fflush(m_file);
    return std::string(m_buffer, m_size);
  }

 private:
  char* m_buffer = nullptr;
  std::size_t m_size = 0;
  std::FILE* m_file;
};

// An empty table leaves source unset, and then no "(table=...)" suffix is printed.
Diagnostic finding(std::string code, std::string message, Severity severity, std::string table = "") {
  Diagnostic d{std::move(code), std::move(message), severity, std::nullopt};
  if (!table.empty()) {
    DiagnosticSource source;
    source.table = table;
    d.source = source;
  }
  return d;
}

std::string strip_escapes(const std::string& text) {
  // Removes only SGR sequences (ESC [ digits and semicolons, then m). Any other escape would
  // remain and break the equality check.
  return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
}

// Renders with both forms; checks that the styled text without escapes equals the plain text.
std::string render_both(const std::function<void(Renderer&)>& render) {
  Capture plain_out;
  PlainRenderer plain(plain_out.file());
  render(plain);
  Capture rich_out;
  // A width of 1000 keeps the rich output from wrapping, so its lines match the plain ones.
  RichRenderer rich(util::Console(rich_out.file(), 1000, util::ColorSystem::truecolor));
  render(rich);
  EXPECT_EQ(strip_escapes(rich_out.text()), plain_out.text());
  return plain_out.text();
}

TEST(RenderSsot, ErrorsHideWarnings) {
  Diagnostics errors = {finding("VALIDATION_ERROR", "Table 'a.b': broken", Severity::error)};
  Diagnostics warnings = {finding("VALIDATION_WARNING", "w1", Severity::warning),
                          finding("VALIDATION_WARNING", "w2", Severity::warning)};
  struct Case {
    Diagnostics errors;
    Diagnostics warnings;
    bool show_success;
    std::string expected;
  };
  // When errors are present, warnings and the success line are left out. show_success affects only
  // the "passed" line. With nothing found and no success line, the output is empty.
  const std::vector<Case> cases = {
      {errors, warnings, true,
       "Validation failed with 1 error(s):\n  - VALIDATION_ERROR: Table 'a.b': broken\n"},
      {{},
       warnings,
       true,
       "Validation warnings: 2 found:\n  - VALIDATION_WARNING: w1\n  - VALIDATION_WARNING: w2\n"
       "Validation passed: No errors found.\n"},
      {{},
       warnings,
       false,
       "Validation warnings: 2 found:\n  - VALIDATION_WARNING: w1\n  - VALIDATION_WARNING: w2\n"},
      {{}, {}, true, "Validation passed: No errors found.\n"},
      {{}, {}, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_both([&](Renderer& r) { r.render_ssot(c.errors, c.warnings, c.show_success); }),
              c.expected);
  }
}

TEST(RenderErrors, Headings) {
  Diagnostics items = {finding("PARSE_ERROR", "bad row", Severity::error)};
  EXPECT_EQ(render_both([&](Renderer& r) { r.render_parsing_errors(items); }),
            "Validation failed: 1 parsing error(s) found:\n  - PARSE_ERROR: bad row\n");
  EXPECT_EQ(render_both([&](Renderer& r) { r.render_errors("Import failed", items); }),
            "Import failed: 1 error(s) found:\n  - PARSE_ERROR: bad row\n");
  // The message is written as given. Bracket markup is neither applied nor removed.
  EXPECT_EQ(render_both([&](Renderer& r) { r.render_message("[bold]as is[/]"); }), "[bold]as is[/]\n");
}

TEST(RenderDb, DetailsGroupUnderTheirSummary) {
  Diagnostics infos = {finding("DB_DML_SUMMARY", "status: 2 missing", Severity::info, "public.status"),
                       finding("DB_INFO", "other", Severity::info)};
  Diagnostics errors = {finding("DB_DML_KEY_MISSING", "missing a", Severity::error, "public.status"),
                        finding("DB_DML_KEY_MISSING", "missing b", Severity::error, "public.status")};
  // A detail joins a summary that has the same table, here public.status. The error heading then
  // counts the two details as shown above and lists no items of its own.
  EXPECT_EQ(render_both([&](Renderer& r) { r.render_db(infos, {}, errors, true); }),
            "DB validation info: 2 found:\n"
            "  - DB_DML_SUMMARY: status: 2 missing (table=public.status)\n"
            "      Related details:\n"
            "        - DB_DML_KEY_MISSING: missing a (table=public.status)\n"
            "        - DB_DML_KEY_MISSING: missing b (table=public.status)\n"
            "  - DB_INFO: other\n"
            "DB validation failed with 2 error(s) (2 DML detail(s) shown above):\n");
}

TEST(RenderDb, DetailsWithoutSummaryStayInTheirList) {
  Diagnostics warnings = {finding("DB_DML_KEY_MISSING", "no primary key", Severity::warning, "public.codes"),
                          finding("DB_DML_KEY_EXTRA", "extra x", Severity::warning, "public.status")};
  Diagnostics infos = {finding("DB_DML_SUMMARY", "status differs", Severity::info, "public.status")};
  // public.codes has no summary, so its detail stays in the warnings list. With no errors and
  // show_success true, the "passed" line follows.
  EXPECT_EQ(render_both([&](Renderer& r) { r.render_db({}, {warnings[0]}, {}, true); }),
            "DB validation warnings: 1 found:\n"
            "  - DB_DML_KEY_MISSING: no primary key (table=public.codes)\n"
            "DB validation passed: SSOT and DB are consistent.\n");
  // The "extra x" warning moves under the public.status summary, but the warnings heading still
  // counts both warnings.
  EXPECT_EQ(render_both([&](Renderer& r) { r.render_db(infos, warnings, {}, false); }),
            "DB validation info: 1 found:\n"
            "  - DB_DML_SUMMARY: status differs (table=public.status)\n"
            "      Related details:\n"
            "        - DB_DML_KEY_EXTRA: extra x (table=public.status)\n"
            "DB validation warnings: 2 found (1 DML detail(s) shown above):\n"
            "  - DB_DML_KEY_MISSING: no primary key (table=public.codes)\n");
  EXPECT_EQ(render_both([&](Renderer& r) { r.render_db({}, {}, {}, true); }),
            "DB validation passed: SSOT and DB are consistent.\n");
}

TEST(RichRenderer, StylesWithoutInterpretingAndWraps) {
  Diagnostics errors = {finding(
      "VALIDATION_ERROR", "Type 'int[]' is not present in tech.ref.Type [red]x[/red]", Severity::error)};
  Capture out;
  RichRenderer rich(util::Console(out.file(), 30, util::ColorSystem::truecolor));
  rich.render_ssot(errors, {}, true);
  std::string text = out.text();
  // The truecolor code used for the error heading.
  EXPECT_NE(text.find("\x1b[1;38;2;230;105;91m"), std::string::npos) << text;  // heading.error
  std::string plain = strip_escapes(text);
  EXPECT_NE(plain.find("'int[]'"), std::string::npos);
  // Text in brackets inside a message stays literal in the rich output.
  EXPECT_NE(plain.find("[red]x[/red]"), std::string::npos);
  for (const auto& line :
       std::vector<std::string>{"Validation failed with 1", "  - VALIDATION_ERROR: Type"}) {
    EXPECT_NE(plain.find(line), std::string::npos) << plain;
  }
  std::size_t start = 0;
  // The text ends in a newline, so start reaches its size right after the last line. Each line
  // must fit in 30 cells.
  while (start < plain.size()) {
    std::size_t end = plain.find('\n', start);
    EXPECT_LE(util::cell_width(plain.substr(start, end - start)), 30);
    start = end + 1;
  }

  Capture colourless;
  RichRenderer none(util::Console(colourless.file(), 200, util::ColorSystem::none));
  none.render_ssot(errors, {}, true);
  EXPECT_EQ(colourless.text().find('\x1b'), std::string::npos);
}

TEST(SelectRenderer, PlainWhenNotATerminal) {
  Capture out;
  // Without a terminal, even "rich" yields a plain renderer.
  for (const char* format : {"auto", "rich", "plain"}) {
    auto renderer = select_renderer(format, false, out.file());
    EXPECT_NE(dynamic_cast<PlainRenderer*>(renderer.get()), nullptr) << format;
  }
}

}  // namespace
}  // namespace korvel::cli

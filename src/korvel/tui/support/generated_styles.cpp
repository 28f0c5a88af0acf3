/*
 * Builds the two generated style sheets from fixed rule tables and writes them to disk.
 * render_sheet replaces each "{token}" in a declaration with a "$" variable and puts in front of
 * the rules one variable declaration per token used, with its colour from util::TOKENS.
 * get_app_tcss and get_screens_tcss supply the rules. ensure_generated_tcss writes both files into
 * the given directory and, on a util::FileError, writes them again under the temporary directory.
 */
#include "korvel/tui/support/generated_styles.hpp"

#include <initializer_list>
#include <system_error>
#include <vector>

#include "korvel/util/files.hpp"
#include "korvel/util/palette.hpp"

namespace korvel::tui::support {

namespace {

// A declaration whose value may name tokens as "{ui.bg}"; they become variables of the sheet.
struct Rule {
  std::string_view selector;
  // Each declaration is written without its trailing semicolon, which render_sheet adds.
  std::initializer_list<std::string_view> declarations;
};

// "$ui-surface-1" for "ui.surface.1".
std::string variable_name(std::string_view token) {
  std::string out = "$";
  for (char c : token) out += c == '.' ? '-' : c;
  return out;
}

// The sheet text: the comment line, one variable per token used (its value from the palette,
// so that the file stands on its own), then the rules in order.
std::string render_sheet(std::initializer_list<Rule> rules) {
  // Tokens in first-seen order without duplicates; the views point into the rule literals.
  std::vector<std::string_view> used;
  std::string body;
  for (const Rule& rule : rules) {
    body += rule.selector;
    body += " {\n";
    for (std::string_view declaration : rule.declarations) {
      body += "  ";
      for (std::size_t i = 0; i < declaration.size(); ++i) {
        // Characters are copied until a "{", and the name up to the next "}" is then replaced.
        if (declaration[i] != '{') {
          body += declaration[i];
          continue;
        }
        // For example "border: solid {border.default}" becomes "border: solid $border-default".
        const std::size_t close = declaration.find('}', i);
        const std::string_view token = declaration.substr(i + 1, close - i - 1);
        body += variable_name(token);
        bool seen = false;
        for (std::string_view u : used) seen |= u == token;
        if (!seen) used.push_back(token);
        // Moves to the "}"; the loop's increment then steps past it.
        i = close;
      }
      body += ";\n";
    }
    // A blank line follows every rule; the extra line feed after the last one is removed at the
    // end.
    body += "}\n\n";
  }
  std::string out = "/* Generated from the design tokens at every start; edits are overwritten. */\n\n";
  // Declared in palette order, so that the text does not depend on the rules' order.
  for (const util::NamedColor& color : util::TOKENS) {
    for (std::string_view token : used) {
      if (token != color.name) continue;
      out += variable_name(token);
      out += ": ";
      out += color.hex;
      out += ";\n";
    }
  }
  out += "\n";
  out += body;
  out.pop_back();  // one line feed at the end
  return out;
}

void write_both(const fs::path& dir, const GeneratedStyleSheets& paths) {
  // An existing directory is not an error. A creation failure is raised as util::FileError, the
  // cue for ensure_generated_tcss to fall back.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw util::FileError("[Errno " + std::to_string(ec.value()) + "] " + ec.message(), dir);
  // The app sheet is written first, so if the screens sheet then fails, the app sheet is already
  // on disk.
  util::write_file_atomic(paths.app, get_app_tcss());
  util::write_file_atomic(paths.screens, get_screens_tcss());
}

GeneratedStyleSheets paths_in(const fs::path& dir) {
  // Both files have fixed names in `dir`, so every start overwrites the same two files.
  return {dir / APP_TCSS_FILENAME, dir / SCREENS_TCSS_FILENAME};
}

}  // namespace

// The rules are written in list order; the variable block is in palette order.
std::string get_app_tcss() {
  return render_sheet({
      {"Screen", {"background: {ui.bg}"}},
      {"Header, Footer, .sidebar, .screen-host",
       {"background: {ui.surface.1}", "border: solid {border.default}"}},
      {"Header", {"height: 3", "padding: 0 1", "border-bottom: solid {border.default}"}},
      {"Footer", {"height: 1", "padding: 0 1", "border-top: solid {border.default}"}},
      {".sidebar", {"width: 24", "border-right: solid {border.default}"}},
      {".screen-host", {"scrollbar-gutter: stable"}},
      {".text-muted", {"color: {text.muted}"}},
      {".text-primary", {"color: {text.primary}"}},
      {".text-accent", {"color: {text.accent}"}},
      {"Input > .input--placeholder", {"color: {text.placeholder}"}},
      {".status-ok", {"color: {status.ok.bg}"}},
      {".status-warn", {"color: {status.warn.bg}"}},
      {".status-error", {"color: {status.error.bg}"}},
      {".status-info", {"color: {status.info.bg}"}},
  });
}

std::string get_screens_tcss() {
  return render_sheet({
      {"Screen", {"background: {ui.surface.1}"}},
      {".panel", {"background: {ui.surface.1}", "border: solid {border.default}", "padding: 1 2"}},
      {".panel-title", {"color: {text.primary}", "text-style: bold"}},
      {".list-item--selected", {"background: {ui.selection.bg}"}},
      {".button-primary",
       {"background: {ui.accent}", "color: {status.ok.fg}", "border: round {border.default}"}},
      {".button-secondary",
       {"background: {ui.surface.3}", "color: {text.primary}", "border: round {border.default}"}},
      {"LoadingScreen", {"align: center middle", "background: {ui.bg}"}},
      {"LoadingScreen #loading-content", {"width: 40", "height: auto"}},
      {"LoadingScreen LoadingIndicator", {"color: {text.accent}"}},
      {"LoadingScreen #loading-status", {"margin-top: 1", "text-align: center", "color: {text.primary}"}},
      {"LoadingScreen #error-content",
       {"width: 60", "height: auto", "padding: 1 2", "border: solid {border.default}",
        "background: {ui.surface.1}"}},
      {"LoadingScreen #error-message", {"color: {status.error.bg}"}},
      {"LoadingScreen #error-detail", {"margin-top: 1", "color: {text.muted}"}},
      {"LoadingScreen #error-recovery", {"margin-top: 1", "color: {text.muted}"}},
  });
}

fs::path installation_styles_dir() {
  // The styles sit next to the executable. If its path is unknown, they go under the current
  // directory, and if that fails too, a relative STYLES_DIR_NAME is used.
  const fs::path exe = util::executable_path();
  std::error_code ec;
  return (exe.empty() ? fs::current_path(ec) : exe.parent_path()) / STYLES_DIR_NAME;
}

fs::path fallback_styles_dir() {
  std::error_code ec;
  // If no temporary directory can be determined, "/tmp" is used.
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp / "korvel" / "tui" / STYLES_DIR_NAME;
}

GeneratedStyleSheets ensure_generated_tcss(const fs::path& styles_dir) {
  // The first try is the given directory; a util::FileError from it is caught and leads to the
  // fallback.
  try {
    GeneratedStyleSheets paths = paths_in(styles_dir);
    write_both(styles_dir, paths);
    return paths;
  } catch (const util::FileError&) {
    // A read-only installation: the temporary directory is the place of last resort.
  }
  // The fallback write is not caught, so a failure there propagates to the caller.
  GeneratedStyleSheets paths = paths_in(fallback_styles_dir());
  write_both(fallback_styles_dir(), paths);
  return paths;
}

}  // namespace korvel::tui::support

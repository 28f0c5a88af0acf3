/*
 * Renders help and usage text from a CommandSpec in two ways. When standard output is a terminal,
 * print_help draws a banner, a styled usage line and bordered grids of options, arguments and
 * subcommands at the console width. Otherwise it writes plain text: a usage block wrapped under
 * the program name, an optional wrapped description, and sections whose help column starts at one
 * shared position. The plain width comes from COLUMNS, then the terminal on standard output, then
 * 80, and text_wrap, wrap_chunks and usage_lines do all of its line breaking. print_usage_error
 * prints the plain usage on standard error.
 */
#include "korvel/cli/help.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "korvel/cli/version.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::cli {
namespace {

using util::Style;
using util::Text;

constexpr std::string_view k_usage_prefix = "usage: ";
constexpr std::string_view k_banner_tagline = "CLI/TUI for database design (Excel as DSL)";

// Underscore counts as a letter, so a hyphen next to it can still split a word.
bool is_letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Pieces of text the way Python's textwrap cuts them: words, with hyphenated words split
// after the hyphen ("Comma-" "separated").
std::vector<std::string> wrap_chunks(std::string_view word) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < word.size(); ++i) {
    // A hyphen splits only with two letters before it and, after it, either two letters or a
    // letter, a second hyphen and a letter; "Comma-separated" gives "Comma-" and "separated",
    // while "a-b" and "--target" stay whole.
    if (word[i] != '-' || i < 2 || i + 2 > word.size()) continue;
    bool before = is_letter(word[i - 1]) && is_letter(word[i - 2]);
    bool after = i + 1 < word.size() && is_letter(word[i + 1]) &&
                 ((i + 2 < word.size() && is_letter(word[i + 2])) ||
                  (i + 3 < word.size() && word[i + 2] == '-' && is_letter(word[i + 3])));
    if (before && after) {
      out.emplace_back(word.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  // The tail after the last split, or the whole word when nothing split, is added last, so there
  // is at least one piece.
  out.emplace_back(word.substr(start));
  return out;
}

// textwrap.wrap of whitespace-collapsed text.
std::vector<std::string> text_wrap(std::string_view text, int width) {
  // A width below 1 is raised to 1 so that a line has room for at least one column.
  width = std::max(width, 1);
  std::vector<std::string> chunks;  // words and single spaces between them
  // Splitting on single spaces yields empty words for runs of spaces; trimming and skipping them
  // collapses the runs, and one " " chunk marks each break between words.
  for (const std::string& word : util::split(text, ' ')) {
    std::string trimmed = util::py_strip(word);
    if (trimmed.empty()) continue;
    if (!chunks.empty()) chunks.emplace_back(" ");
    for (std::string& piece : wrap_chunks(trimmed)) chunks.push_back(std::move(piece));
  }
  std::vector<std::string> lines;
  std::string line;
  auto width_of = [](const std::string& s) { return static_cast<int>(util::utf8_length(s)); };
  std::size_t i = 0;
  while (i < chunks.size()) {
    line.clear();
    if (chunks[i] == " ") ++i;  // no line starts with the space of a break
    while (i < chunks.size()) {
      // room is what the current line has left; a chunk that fits is appended whole.
      int room = width - width_of(line);
      if (width_of(chunks[i]) <= room) {
        line += chunks[i++];
      } else if (width_of(chunks[i]) > width && room > 0) {
        // A word longer than a whole line fills the rest of this one, cut after a hyphen
        // when one falls inside.
        std::string& chunk = chunks[i];
        // Example: width 8, room 5 and chunk "x-abcdefghij" (which wrap_chunks leaves whole):
        // rfind from index 4 finds the hyphen at 1, so "x-" ends this line and "abcdefghij"
        // remains as the chunk for the next.
        std::size_t cut = static_cast<std::size_t>(room);
        std::size_t hyphen = chunk.rfind('-', cut - 1);
        // A hyphen at index 0, or one preceded only by hyphens, is not used as a cut.
        if (hyphen != std::string::npos && hyphen > 0 && chunk.find_first_not_of('-') < hyphen) {
          cut = hyphen + 1;
        }
        line += chunk.substr(0, cut);
        chunk.erase(0, cut);
        // The line is full, so the shortened chunk starts the next line with the whole width.
        break;
      } else {
        // A chunk that does not fit the room ends the line, including an over-long word when room
        // is 0; the next line then gives it the full width.
        break;
      }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Runs of the six ASCII whitespace characters become one space, and leading and trailing
// whitespace is dropped: "  a\n\tb " gives "a b".
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string option_usage(const ArgSpec& spec) {
  // Only the first flag appears, followed by the metavar when the option takes a value.
  if (!spec.takes_value()) return spec.flags.front();
  return spec.flags.front() + " " + spec.metavar();
}

// Usage pieces of the options and of the positionals, as the usage wrapper cuts them.
void usage_parts(const CommandSpec& level, std::vector<std::string>& optional_parts,
                 std::vector<std::string>& positional_parts) {
  // Members of an exclusive group are printed once, as one bracketed part at the position of the
  // group's first member, such as "[--a | --b VALUE]"; groups_done records groups already printed.
  std::vector<int> groups_done;
  for (const ArgSpec& spec : level.options) {
    if (spec.exclusive_group >= 0) {
      if (std::find(groups_done.begin(), groups_done.end(), spec.exclusive_group) != groups_done.end())
        continue;
      groups_done.push_back(spec.exclusive_group);
      std::string group;
      for (const ArgSpec& member : level.options) {
        if (member.exclusive_group != spec.exclusive_group) continue;
        if (!group.empty()) group += " | ";
        group += option_usage(member);
      }
      optional_parts.push_back("[" + group + "]");
      continue;
    }
    // A required option is not bracketed, and its flag and metavar are separate parts, so the
    // wrapper may break between them.
    if (spec.required) {
      optional_parts.push_back(spec.flags.front());
      if (spec.takes_value()) optional_parts.push_back(spec.metavar());
    } else {
      optional_parts.push_back("[" + option_usage(spec) + "]");
    }
  }
  for (const ArgSpec& spec : level.positionals) {
    if (spec.kind == ArgKind::list) {
      positional_parts.push_back("[" + spec.metavar() + " ...]");
    } else {
      positional_parts.push_back(spec.metavar());
    }
  }
  // A level with subcommands ends its usage with the subcommand metavar and "..." for the
  // subcommand's own arguments.
  if (!level.subcommand_dest.empty()) {
    positional_parts.push_back(level.subcommand_metavar());
    positional_parts.emplace_back("...");
  }
}

// Packs parts greedily into lines. line_len starts one below the prefix or indent width because
// each part adds its length plus one separator; with "usage: " (7) it starts at 6, and a 5-wide
// part brings it to 12.
std::vector<std::string> usage_lines(const std::vector<std::string>& parts, const std::string& indent,
                                     int text_width, bool first_has_prefix) {
  std::vector<std::string> lines;
  std::vector<std::string> line;
  int line_len =
      first_has_prefix ? static_cast<int>(k_usage_prefix.size()) - 1 : static_cast<int>(indent.size()) - 1;
  for (const std::string& part : parts) {
    int len = static_cast<int>(part.size());
    // The !line.empty() test lets a part wider than the whole width sit alone on its line instead
    // of leaving an empty line before it.
    if (line_len + 1 + len > text_width && !line.empty()) {
      lines.push_back(indent + util::join(line, " "));
      line.clear();
      line_len = static_cast<int>(indent.size()) - 1;
    }
    line.push_back(part);
    line_len += len + 1;
  }
  if (!line.empty()) lines.push_back(indent + util::join(line, " "));
  // With a prefix, the first part is the program name and the caller puts "usage: " in front of
  // it, so that line loses its indent.
  if (first_has_prefix && !lines.empty()) lines[0] = lines[0].substr(indent.size());
  return lines;
}

// One row of a plain help section: left column, help text and starting column (2 for arguments and
// options, 4 for subcommand names).
struct HelpItem {
  std::string invocation;
  std::string help;
  int indent;
};

std::string format_item(const HelpItem& item, int width, int help_position) {
  // The help column is at least 11 wide. Example: indent 2 and help_position 24 give an action
  // width of 20, so "--template" (10) is followed by 12 spaces and its help starts at column 24.
  const int help_width = std::max(width - help_position, 11);
  const int action_width = help_position - item.indent - 2;
  std::string out(static_cast<std::size_t>(item.indent), ' ');
  std::string help = collapse_whitespace(item.help);
  std::vector<std::string> help_lines =
      help.empty() ? std::vector<std::string>{} : text_wrap(help, help_width);
  // An item without help is printed as its invocation alone.
  if (help_lines.empty()) {
    out += item.invocation + "\n";
    return out;
  }
  int first_indent = 0;
  if (static_cast<int>(item.invocation.size()) <= action_width) {
    out += item.invocation;
    out.append(static_cast<std::size_t>(action_width - static_cast<int>(item.invocation.size())) + 2, ' ');
  } else {
    out += item.invocation + "\n";
    first_indent = help_position;
  }
  out.append(static_cast<std::size_t>(first_indent), ' ');
  out += help_lines[0] + "\n";
  for (std::size_t i = 1; i < help_lines.size(); ++i) {
    out.append(static_cast<std::size_t>(help_position), ' ');
    out += help_lines[i] + "\n";
  }
  return out;
}

std::string option_invocation(const ArgSpec& spec) {
  // Every flag is listed, each with the metavar repeated when the option takes a value.
  std::string out;
  for (const std::string& f : spec.flags) {
    if (!out.empty()) out += ", ";
    out += f;
    if (spec.takes_value()) out += " " + spec.metavar();
  }
  return out;
}

// A full-width panel titled `title` holding a two-column grid: option strings or names in bold
// cyan, never wrapped, then their help text.
void append_panel_grid(std::string_view title, const std::vector<std::vector<Text>>& rows, int width,
                       std::vector<Text>& out) {
  util::GridOptions grid;
  grid.columns = {util::GridColumn{Style::bolded(util::colors::cyan), true}, util::GridColumn{}};
  grid.padding = 2;
  grid.expand = true;
  util::PanelOptions panel;
  panel.title = Text(std::string(title), Style::dimmed());
  panel.border_style = Style::foreground(util::colors::grey35);
  // The grid is laid out 4 columns narrower than the panel, but never narrower than 1.
  const int inner = std::max(width - 4, 1);
  std::vector<Text> body = util::render_grid(rows, inner, grid);
  for (Text& line : util::render_panel(body, width, panel)) out.push_back(std::move(line));
}

int fd_columns(int fd) {
  winsize size{};
  // Returns 0 when the descriptor is not a terminal or reports no width, so the caller falls
  // through to the next source.
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 0;
}

}  // namespace

int plain_help_width() {
  int columns = 0;
  // COLUMNS counts only as a whole decimal number from 1 to 99999 with nothing after it; values
  // such as "80x", "0" or an empty value are ignored.
  if (const char* env = std::getenv("COLUMNS"); env != nullptr && *env != '\0') {
    char* end = nullptr;
    long value = std::strtol(env, &end, 10);
    if (end != nullptr && *end == '\0' && value > 0 && value < 100000) columns = static_cast<int>(value);
  }
  if (columns <= 0) columns = fd_columns(STDOUT_FILENO);
  if (columns <= 0) columns = 80;
  // Two columns are kept free, so the default of 80 gives a width of 78.
  return columns - 2;
}

std::string format_usage(const CommandSpec& level, std::string_view prog_view, int width) {
  const std::string prog(prog_view);
  std::vector<std::string> optional_parts;
  std::vector<std::string> positional_parts;
  usage_parts(level, optional_parts, positional_parts);
  std::vector<std::string> all = {prog};
  all.insert(all.end(), optional_parts.begin(), optional_parts.end());
  all.insert(all.end(), positional_parts.begin(), positional_parts.end());
  std::string usage = util::join(all, " ");

  const int text_width = width;
  // The parts are split over several lines only when "usage: " plus the one-line form would exceed
  // the width.
  if (static_cast<int>(k_usage_prefix.size() + usage.size()) > text_width) {
    std::vector<std::string> lines;
    std::vector<std::string> with_prog = {prog};
    // When "usage: prog" takes at most three quarters of the width, later lines hang under the
    // first part after the program name. Example: width 78 and prog "korvel xlsx" (11) give 18 <=
    // 58.5 and a 19-space indent. Options and positionals are wrapped separately, so the
    // positionals start on a fresh line.
    if (static_cast<double>(k_usage_prefix.size() + prog.size()) <= 0.75 * text_width) {
      std::string indent(k_usage_prefix.size() + prog.size() + 1, ' ');
      if (!optional_parts.empty()) {
        with_prog.insert(with_prog.end(), optional_parts.begin(), optional_parts.end());
        lines = usage_lines(with_prog, indent, text_width, true);
        for (std::string& line : usage_lines(positional_parts, indent, text_width, false))
          lines.push_back(line);
      } else if (!positional_parts.empty()) {
        with_prog.insert(with_prog.end(), positional_parts.begin(), positional_parts.end());
        lines = usage_lines(with_prog, indent, text_width, true);
      } else {
        lines = {prog};
      }
    } else {
      // Otherwise the program name stands alone on the first line and the parts are indented under
      // "usage: ". They stay one run only if that run fits a single line; otherwise options and
      // positionals are wrapped separately.
      std::string indent(k_usage_prefix.size(), ' ');
      std::vector<std::string> parts = optional_parts;
      parts.insert(parts.end(), positional_parts.begin(), positional_parts.end());
      lines = usage_lines(parts, indent, text_width, false);
      if (lines.size() > 1) {
        lines = usage_lines(optional_parts, indent, text_width, false);
        for (std::string& line : usage_lines(positional_parts, indent, text_width, false))
          lines.push_back(line);
      }
      lines.insert(lines.begin(), prog);
    }
    usage = util::join(lines, "\n");
  }
  return std::string(k_usage_prefix) + usage + "\n";
}

std::string format_plain_help(const CommandSpec& level, std::string_view prog, int width) {
  // The help column starts at column 24 at most, and further left on narrow screens: width 30 caps
  // it at 10, and any width of 24 or less gives 4.
  const int max_help_position = std::min(24, std::max(width - 20, 4));
  std::vector<HelpItem> positionals;
  for (const ArgSpec& spec : level.positionals) positionals.push_back({spec.metavar(), spec.help, 2});
  if (!level.subcommand_dest.empty()) {
    positionals.push_back({level.subcommand_metavar(), level.subcommand_help, 2});
    for (const CommandSpec& sub : level.subcommands) positionals.push_back({sub.name, sub.help, 4});
  }
  std::vector<HelpItem> options;
  for (const ArgSpec& spec : level.options) options.push_back({option_invocation(spec), spec.help, 2});

  int max_length = 0;
  for (const auto* items : {&positionals, &options}) {
    for (const HelpItem& item : *items) {
      // Subcommand names count at the indentation of their group.
      int indent = item.indent == 4 ? 2 : item.indent;
      // Example: a longest row of "--template" (10) at indent 2 gives 12, so help_position is 14
      // unless the cap is lower.
      max_length = std::max(max_length, static_cast<int>(item.invocation.size()) + indent);
    }
  }
  const int help_position = std::min(max_length + 2, max_help_position);

  std::string out = format_usage(level, prog, width) + "\n";
  if (!level.description.empty()) {
    // The description wraps at the full width, but never at less than 11 columns.
    for (const std::string& line : text_wrap(collapse_whitespace(level.description), std::max(width, 11))) {
      out += line + "\n";
    }
    out += "\n";
  }
  auto section = [&](std::string_view heading, const std::vector<HelpItem>& items) {
    if (items.empty()) return;
    out += std::string(heading) + ":\n";
    for (const HelpItem& item : items) out += format_item(item, width, help_position);
    out += "\n";
  };
  section("positional arguments", positionals);
  section("options", options);
  while (out.size() >= 2 && out[out.size() - 1] == '\n' && out[out.size() - 2] == '\n') out.pop_back();
  // The trailing loop drops the blank line after the last section, leaving the text ending in a
  // single line feed.
  return out;
}

std::vector<Text> styled_help_lines(const CommandSpec& level, std::string_view prog, int width,
                                    std::string_view version) {
  std::vector<Text> out;
  width = std::max(width, 20);
  // Only the top-level program gets the bordered banner with its version and tagline.
  if (prog == "korvel") {
    Text banner;
    banner.append("korvel", Style::bolded(util::colors::cyan));
    banner.append(" ");
    banner.append("v" + std::string(version), Style::foreground(util::colors::blue));
    banner.append("\n");
    banner.append(k_banner_tagline, Style::dimmed());
    util::PanelOptions panel;
    panel.border_style = Style::foreground(util::colors::blue);
    panel.padding_x = 2;
    panel.fit = true;
    for (Text& line : util::render_panel({banner}, width, panel)) out.push_back(std::move(line));
    out.emplace_back();
  }
  out.emplace_back();

  // The synopsis is laid out 2 columns narrower than the panel, then loses its "usage:" label and
  // surrounding whitespace so that it can follow the styled "Usage:" label and be rewrapped at the
  // full width.
  std::string synopsis = format_usage(level, prog, width - 2);
  if (std::size_t at = synopsis.find("usage:"); at != std::string::npos) synopsis.erase(at, 6);
  synopsis = util::py_strip(synopsis);
  Text usage;
  usage.append("Usage:", Style::bolded(util::colors::yellow));
  usage.append(" ");
  usage.append(synopsis, Style::bolded());
  for (Text& line : util::wrap(usage, width)) out.push_back(std::move(line));
  out.emplace_back();

  std::vector<std::vector<Text>> option_rows;
  for (const ArgSpec& spec : level.options) {
    option_rows.push_back({Text(util::join(spec.flags, ", ")), Text(spec.help)});
  }
  // The Options panel is drawn even when the level has no options; the Arguments and Commands
  // panels are drawn only when they have rows.
  append_panel_grid("Options", option_rows, width, out);
  if (!level.positionals.empty()) {
    std::vector<std::vector<Text>> rows;
    for (const ArgSpec& spec : level.positionals) rows.push_back({Text(spec.metavar()), Text(spec.help)});
    append_panel_grid("Arguments", rows, width, out);
  }
  if (!level.subcommands.empty()) {
    std::vector<std::vector<Text>> rows;
    for (const CommandSpec& sub : level.subcommands) rows.push_back({Text(sub.name), Text(sub.help)});
    append_panel_grid("Commands", rows, width, out);
  }
  return out;
}

void print_help(const CommandSpec& level, std::string_view prog, bool no_color) {
  std::string text;
  // Styled output is used only when standard output is a terminal; piped output gets plain text
  // sized by plain_help_width, so COLUMNS still applies.
  if (util::is_terminal(stdout)) {
    util::Console console(stdout, no_color);
    // The version is looked up only for the top-level program, the only one whose banner shows it.
    std::string_view version = prog == "korvel" ? std::string_view(program_version()) : std::string_view();
    text = util::to_ansi(styled_help_lines(level, prog, console.width(), version), console.color_system());
  } else {
    text = format_plain_help(level, prog, plain_help_width());
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_usage_error(const CommandSpec& level, std::string_view prog, std::string_view message) {
  // The usage comes first, then "prog: error: message", both laid out for the plain width.
  std::string text = format_usage(level, prog, plain_help_width());
  text += std::string(prog) + ": error: " + std::string(message) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace korvel::cli

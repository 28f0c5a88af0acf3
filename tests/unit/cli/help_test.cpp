/*
 * Checks the help text built from the command tree: the styled help lines (a banner at the top
 * level only, a usage line, then boxed panels for options, arguments and commands), their ANSI
 * styling under each colour system, how they fit a terminal width, and the plain usage string. Two
 * helpers let any test render any level. One flattens styled lines to visible text, and the other
 * walks the tree by subcommand names.
 */
#include "korvel/cli/help.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/cli/parser.hpp"

namespace korvel::cli {
namespace {

// Drops all styling from each line so tests compare only the characters a user would see.
std::vector<std::string> plain(const std::vector<util::Text>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line.plain());
  return out;
}

// Each name must be a subcommand of the level reached so far, because the pointer from
// find_subcommand is followed without a check.
const CommandSpec& level(const std::vector<std::string>& path) {
  const CommandSpec* current = &command_tree();
  for (const std::string& name : path) current = current->find_subcommand(name);
  return *current;
}

TEST(StyledHelp, TopLevelHasBannerUsageOptionsAndCommands) {
  std::vector<std::string> lines = plain(styled_help_lines(command_tree(), "korvel", 80, "1.2.3"));
  // Guards the indexed checks below, which read up to lines[11].
  ASSERT_GE(lines.size(), 12u);
  // The banner box is only as wide as its text. The Options panel border, by contrast, spans the
  // full 80 cells (checked below).
  EXPECT_EQ(lines[0], "╭──────────────────────────────────────────────╮");
  EXPECT_EQ(lines[1], "│  korvel v1.2.3                               │");
  EXPECT_EQ(lines[2], "│  CLI/TUI for database design (Excel as DSL)  │");
  EXPECT_EQ(lines[3], "╰──────────────────────────────────────────────╯");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], "Usage: korvel [-h] [--version]");
  // The continuation is indented 14 spaces, the length of "Usage: korvel ", so the subcommand
  // choices line up under the options.
  EXPECT_EQ(lines[7], "              {init,xlsx,sync,validate,gen,import,tui,version,migrations} ...");
  EXPECT_EQ(lines[8], "");
  EXPECT_EQ(lines[9].substr(0, std::string("╭─ Options ─").size()), "╭─ Options ─");
  EXPECT_EQ(util::cell_width(lines[9]), 80);
  EXPECT_NE(lines[10].find("-h, --help"), std::string::npos);
  EXPECT_NE(lines[11].find("--version, -v"), std::string::npos);
  EXPECT_NE(lines[11].find("Print application version and exit."), std::string::npos);
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  EXPECT_NE(all.find("╭─ Commands ─"), std::string::npos);
  // At the top level the subcommands appear in the Commands panel, and no Arguments panel is
  // drawn.
  EXPECT_EQ(all.find("Arguments"), std::string::npos);
  // cell_width counts display cells, so each box-drawing character counts as one cell even though
  // it takes three UTF-8 bytes.
  for (const auto& line : lines) EXPECT_LE(util::cell_width(line), 80) << line;
}

TEST(StyledHelp, StylesFollowTheBannerAndPanelScheme) {
  auto lines = styled_help_lines(command_tree(), "korvel", 80, "9.9");
  // Eight-bit colour is what lets the grey panel title come out as the 38;5;240 code.
  std::string out = util::to_ansi(lines, util::ColorSystem::eight_bit);
  EXPECT_NE(out.find("\x1b[1;36mkorvel\x1b[0m \x1b[34mv9.9\x1b[0m"), std::string::npos);
  EXPECT_NE(out.find("\x1b[2mCLI/TUI for database design (Excel as DSL)\x1b[0m"), std::string::npos);
  EXPECT_NE(out.find("\x1b[1;33mUsage:\x1b[0m \x1b[1mkorvel [-h] [--version]"), std::string::npos);
  EXPECT_NE(out.find("\x1b[2;38;5;240mOptions\x1b[0m"), std::string::npos);
  EXPECT_NE(out.find("\x1b[1;36m-h, --help"), std::string::npos);
  // With no colour system the same lines contain no escape byte at all.
  EXPECT_EQ(util::to_ansi(lines, util::ColorSystem::none).find('\x1b'), std::string::npos);
}

TEST(StyledHelp, SubcommandLevelsHaveNoBanner) {
  // Below the top level an empty line takes the banner's place.
  std::vector<std::string> sync = plain(styled_help_lines(level({"sync"}), "korvel sync", 100, "1"));
  EXPECT_EQ(sync[0], "");
  // rfind with position 0 is a prefix test. The usage line may go on past the shared output
  // options.
  EXPECT_EQ(sync[1].rfind("Usage: korvel sync [-h] [--format {auto,rich,plain}] [--no-color]", 0), 0u);
  for (const auto& line : sync) EXPECT_EQ(line.find("CLI/TUI"), std::string::npos);

  std::vector<std::string> xlsx = plain(styled_help_lines(level({"xlsx"}), "korvel xlsx", 100, "1"));
  std::string all;
  for (const auto& line : xlsx) all += line + "\n";
  EXPECT_NE(all.find("╭─ Arguments ─"), std::string::npos);
  // xlsx takes a positional "args", so its level gets an Arguments panel.
  EXPECT_NE(all.find("│ args "), std::string::npos);

  std::vector<std::string> migrations =
      plain(styled_help_lines(level({"migrations"}), "korvel migrations", 100, ""));
  all.clear();
  for (const auto& line : migrations) all += line + "\n";
  // Subcommands of migrations are listed with their help text in the Commands panel.
  EXPECT_NE(all.find("│ verify "), std::string::npos);
  EXPECT_NE(all.find("Verify SSOT lineage against latest migration manifest"), std::string::npos);
}

TEST(StyledHelp, NarrowTerminalWrapsTheHelpColumnOnly) {
  // At 40 columns the option name column keeps "--exclude-tables" whole, and only the help column
  // wraps to fit.
  std::vector<std::string> lines =
      plain(styled_help_lines(level({"migrations", "create"}), "korvel migrations create", 40, ""));
  for (const auto& line : lines) EXPECT_LE(util::cell_width(line), 40) << line;
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  EXPECT_NE(all.find("│ --exclude-tables "), std::string::npos);
}

TEST(PlainHelp, UsageWrapsUnderTheProgramName) {
  // Example: "usage: korvel init " is 19 characters, so the second usage line starts with 19
  // spaces.
  EXPECT_EQ(format_usage(level({"version"}), "korvel version", 78), "usage: korvel version [-h]\n");
  EXPECT_EQ(format_usage(level({"init"}), "korvel init", 78),
            "usage: korvel init [-h] [--format {auto,rich,plain}] [--no-color]\n"
            "                   [--repair | --force] [--alembic-ini ALEMBIC_INI]\n");
  // a program name too long for the line puts every part on its own indented lines
  std::string narrow = format_usage(level({"migrations", "downgrade"}), "korvel migrations downgrade", 30);
  // "usage: korvel migrations downgrade" alone is 34 characters, more than the width of 30. Every
  // part then goes below, indented by the 7 characters of "usage: ".
  EXPECT_EQ(narrow.rfind("usage: korvel migrations downgrade\n       [-h]", 0), 0u) << narrow;
}

}  // namespace
}  // namespace korvel::cli

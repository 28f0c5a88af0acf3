/*
 * Checks the command-line parser against the command table. It covers the shape of the tree, the
 * values stored by destination, the error text and which level reports it, and where help stops
 * parsing. Each table-driven test joins its argv into a string for failure messages, parses it
 * through parse, and then checks the result kind, prog and message, or looks up values in the
 * parsed record by destination name. The expected messages use argparse wording and quoting.
 */
#include "korvel/cli/parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/cli/dispatch.hpp"

namespace korvel::cli {
namespace {

using Words = std::vector<std::string>;

// A short alias so the case tables read compactly.
ParseResult parse(const Words& words) { return parse_command_line(words); }

TEST(CommandTree, FollowsTheCommandTable) {
  const CommandSpec& tree = command_tree();
  // The tree mirrors the command table one to one and in the same order, and that order fixes the
  // order of the choices in the metavar.
  ASSERT_EQ(tree.subcommands.size(), command_table().size());
  for (std::size_t i = 0; i < tree.subcommands.size(); ++i) {
    EXPECT_EQ(tree.subcommands[i].name, command_table()[i]->name);
    EXPECT_EQ(tree.subcommands[i].help, command_table()[i]->help);
  }
  EXPECT_EQ(tree.subcommand_metavar(), "{init,xlsx,sync,validate,gen,import,tui,version,migrations}");
}

TEST(CommandTree, SharedOutputOptionsOnEveryLevelButTopAndVersion) {
  // The shared output options must be the first three options, in this order: help, --format,
  // --no-color.
  auto has_shared = [](const CommandSpec& level) {
    return level.options.size() >= 3 && level.options[0].kind == ArgKind::help &&
           level.options[1].flags == Words{"--format"} && level.options[2].flags == Words{"--no-color"};
  };
  const CommandSpec& tree = command_tree();
  // The top level lacks them, so a "--no-color" placed before any command is reported as
  // unrecognized.
  EXPECT_FALSE(has_shared(tree));
  int levels = 0;
  for (const CommandSpec& command : tree.subcommands) {
    // version is the only first-level command without the shared options.
    EXPECT_EQ(has_shared(command), command.name != "version") << command.name;
    for (const CommandSpec& sub : command.subcommands) {
      EXPECT_TRUE(has_shared(sub)) << command.name << " " << sub.name;
      ++levels;
    }
  }
  // Counts second-level subcommands only: one under gen and eight under migrations.
  EXPECT_EQ(levels, 9);  // gen models + eight migrations subcommands
}

// Values a parse leaves in the record, by destination.
struct Expect {
  // Key in the parsed record. Dashes in an option become underscores, for example --alembic-ini
  // stores under alembic_ini.
  std::string dest;
  // monostate means the option was not given and has no default. Flags hold bool, integer options
  // hold long long, and remainders hold a string list.
  ParsedArgs::Value value;
};

TEST(ParseCommandLine, StoresValuesByDestination) {
  using L = std::vector<std::string>;
  struct Case {
    Words argv;
    std::vector<Expect> expected;
  };
  // The cases cover these rules. An empty argv leaves command unset. "--" ends option parsing, so
  // "--odd" lands in args. Integer values are trimmed (" -3 ") and allow single underscores
  // ("1_000"). "--targ" is accepted as a prefix of --target. Words such as "-5" or "- with space"
  // count as values, not options. "-mfirst" attaches its value, and "--message=a=b" splits at the
  // first "=". Because the innermost level's values, defaults included, overwrite the outer ones,
  // "gen --format plain models" ends with format "auto".
  const Case cases[] = {
      {{}, {{"version", false}, {"command", std::monostate{}}}},
      {{"-v", "init"}, {{"version", true}, {"command", std::string("init")}}},
      {{"init", "--repair", "--alembic-ini", "conf/alembic.ini"},
       {{"repair", true},
        {"force", false},
        {"alembic_ini", std::string("conf/alembic.ini")},
        {"format", std::string("auto")},
        {"no_color", false}}},
      {{"xlsx", "target=yandex", "--template", "xlsx_path=a.xlsx", "--", "--odd"},
       {{"template", true},
        {"target", std::monostate{}},
        {"args", L{"target=yandex", "xlsx_path=a.xlsx", "--odd"}}}},
      {{"xlsx"}, {{"args", L{}}, {"xlsx_path", std::monostate{}}}},
      {{"sync", "--include-tables=a,b", "--exclude-tables", ""},
       {{"include_tables", std::string("a,b")}, {"exclude_tables", std::string("")}}},
      {{"validate"}, {{"target", std::string("ssot")}, {"max_dml_diffs", std::monostate{}}}},
      {{"validate", "--target", "db", "--max-dml-diffs", " -3 "},
       {{"target", std::string("db")}, {"max_dml_diffs", -3LL}}},
      {{"validate", "--max-dml-diffs=1_000", "--targ=db"},
       {{"max_dml_diffs", 1000LL}, {"target", std::string("db")}}},
      {{"validate", "--max-dml-diffs", "-5"}, {{"max_dml_diffs", -5LL}}},
      // the innermost level wins, its default included
      {{"gen", "--format", "plain", "models"},
       {{"gen_command", std::string("models")}, {"format", std::string("auto")}}},
      {{"gen", "--format", "plain"}, {{"gen_command", std::monostate{}}, {"format", std::string("plain")}}},
      {{"gen", "--no-color", "models", "--format", "rich"},
       {{"format", std::string("rich")}, {"no_color", false}}},
      {{"import", "--schemas", "a, b", "--confirm-overwrite"},
       {{"schemas", std::string("a, b")}, {"confirm_overwrite", true}, {"ref_tables", std::monostate{}}}},
      {{"migrations"}, {{"command", std::string("migrations")}, {"migrations_command", std::monostate{}}}},
      {{"migrations", "create", "-m", "init schema", "--auto"},
       {{"migrations_command", std::string("create")},
        {"message", std::string("init schema")},
        {"autogenerate", true}}},
      {{"migrations", "create", "-mfirst"}, {{"message", std::string("first")}}},
      {{"migrations", "create", "--message=a=b"}, {{"message", std::string("a=b")}}},
      {{"migrations", "create", "-m", "-5"}, {{"message", std::string("-5")}}},
      {{"migrations", "create", "-m", "- with space"}, {{"message", std::string("- with space")}}},
      {{"migrations", "upgrade"}, {{"target", std::string("head")}}},
      {{"migrations", "upgrade", "--to", "abc123"}, {{"target", std::string("abc123")}}},
      {{"migrations", "downgrade", "--to", "base"}, {{"target", std::string("base")}}},
      {{"migrations", "verify", "--strict"}, {{"strict", true}}},
      {{"tui", "--format", "plain"}, {{"format", std::string("plain")}}},
      {{"version"}, {{"command", std::string("version")}}},
  };
  for (const Case& c : cases) {
    ParseResult result = parse(c.argv);
    std::string line;
    for (const std::string& w : c.argv) line += w + " ";
    // The parser's message is printed if a case fails to parse.
    ASSERT_EQ(result.kind, ParseResult::Kind::ok) << line << ": " << result.message;
    for (const Expect& e : c.expected) {
      // find returns null when the destination was never stored, and the ASSERT then ends the
      // whole test.
      const ParsedArgs::Value* value = result.args.find(e.dest);
      ASSERT_NE(value, nullptr) << line << " " << e.dest;
      // Variant equality also compares the alternative, so a number stored as a string would not
      // match.
      EXPECT_EQ(*value, e.value) << line << " " << e.dest;
    }
  }
}

// prog names the level that reported the error: the command path as far as parsing reached.
TEST(ParseCommandLine, ReportsErrorsAtTheLevelThatFound_them) {
  struct Case {
    Words argv;
    std::string prog;
    std::string message;
  };
  // The cases cover these rules. Of two exclusive options, the later one is reported. Values are
  // quoted like a Python repr: double quotes when the value holds a single quote, \x1b, \t and a
  // doubled backslash for control characters, and \x9b for a C1 control while "ä" stays as it is.
  // "1.5", "1__0" and an out-of-range number are not integers. A word starting with "--" is not
  // taken as a value. Prefixes that match more than one option are listed. A flag given "=value"
  // is rejected.
  const Case cases[] = {
      {{"init", "--repair", "--force"},
       "korvel init",
       "argument --force: not allowed with argument --repair"},
      {{"init", "--force", "--repair"},
       "korvel init",
       "argument --repair: not allowed with argument --force"},
      {{"validate", "--target", "xyz"},
       "korvel validate",
       "argument --target: invalid choice: 'xyz' (choose from 'ssot', 'db')"},
      {{"validate", "--target", "it's"},
       "korvel validate",
       "argument --target: invalid choice: \"it's\" (choose from 'ssot', 'db')"},
      {{"validate", "--target", "\x1b[31mred\ttab\\"},
       "korvel validate",
       "argument --target: invalid choice: '\\x1b[31mred\\ttab\\\\' (choose from 'ssot', 'db')"},
      {{"validate", "--target",
        "\xc2\x9b"
        "2J ä"},
       "korvel validate",
       "argument --target: invalid choice: '\\x9b2J ä' (choose from 'ssot', 'db')"},
      {{"validate", "--max-dml-diffs", "1.5"},
       "korvel validate",
       "argument --max-dml-diffs: invalid int value: '1.5'"},
      {{"validate", "--max-dml-diffs", "1__0"},
       "korvel validate",
       "argument --max-dml-diffs: invalid int value: '1__0'"},
      {{"validate", "--max-dml-diffs", "99999999999999999999"},
       "korvel validate",
       "argument --max-dml-diffs: invalid int value: '99999999999999999999'"},
      {{"validate", "--max-dml-diffs"}, "korvel validate", "argument --max-dml-diffs: expected one argument"},
      {{"sync", "--xlsx-path", "--include-tables", "x"},
       "korvel sync",
       "argument --xlsx-path: expected one argument"},
      {{"nope"},
       "korvel",
       "argument command: invalid choice: 'nope' (choose from 'init', 'xlsx', 'sync', 'validate', 'gen', "
       "'import', "
       "'tui', 'version', 'migrations')"},
      {{"gen", "model"},
       "korvel gen",
       "argument gen_command: invalid choice: 'model' (choose from 'models')"},
      {{"migrations", "create"},
       "korvel migrations create",
       "the following arguments are required: -m/--message"},
      {{"migrations", "create", "-m"},
       "korvel migrations create",
       "argument -m/--message: expected one argument"},
      {{"migrations", "downgrade"},
       "korvel migrations downgrade",
       "the following arguments are required: --to"},
      {{"init", "--for"}, "korvel init", "ambiguous option: --for could match --format, --force"},
      {{"init", "--no-color=1"}, "korvel init", "argument --no-color: ignored explicit argument '1'"},
      // unknown words are reported by the top level, all together
      {{"init", "-v", "extra"}, "korvel", "unrecognized arguments: -v extra"},
      {{"--no-color"}, "korvel", "unrecognized arguments: --no-color"},
      {{"version", "--format", "plain"}, "korvel", "unrecognized arguments: --format plain"},
      // a required option is reported before unknown words
      {{"migrations", "create", "--bogus"},
       "korvel migrations create",
       "the following arguments are required: -m/--message"},
  };
  for (const Case& c : cases) {
    ParseResult result = parse(c.argv);
    std::string line;
    for (const std::string& w : c.argv) line += w + " ";
    // Stops before the prog and message checks if the parse did not fail.
    ASSERT_EQ(result.kind, ParseResult::Kind::error) << line;
    EXPECT_EQ(result.prog, c.prog) << line;
    EXPECT_EQ(result.message, c.message) << line;
  }
}

TEST(ParseCommandLine, HelpStopsParsingAtItsLevel) {
  struct Case {
    Words argv;
    std::string prog;
  };
  // The first help option seen ends parsing at its level. The "--he" prefix resolves to --help.
  // Help comes before the required-option check and before errors in later words, and a subcommand
  // word after -h is never reached.
  const Case cases[] = {
      {{"-h"}, "korvel"},
      {{"--he"}, "korvel"},
      {{"sync", "-h"}, "korvel sync"},
      {{"migrations", "create", "--help"}, "korvel migrations create"},  // before the required check
      {{"validate", "-h", "--target", "xyz"}, "korvel validate"},        // before the later error
      {{"init", "--repair", "-h", "--force"}, "korvel init"},
      {{"gen", "-h", "models"}, "korvel gen"},
  };
  for (const Case& c : cases) {
    ParseResult result = parse(c.argv);
    ASSERT_EQ(result.kind, ParseResult::Kind::help) << c.prog;
    EXPECT_EQ(result.prog, c.prog);
    // The help result carries the spec of the level, so its help can be rendered.
    ASSERT_NE(result.level, nullptr);
  }
  // Words are read left to right, so an error found before -h wins.
  EXPECT_EQ(parse({"validate", "--target", "xyz", "-h"}).kind, ParseResult::Kind::error);
}

}  // namespace
}  // namespace korvel::cli

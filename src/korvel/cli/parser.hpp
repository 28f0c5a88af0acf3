#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/cli/args.hpp"

namespace korvel::cli {

// What an argument takes and stores.
enum class ArgKind {
  help,     // the built-in -h/--help: prints the level's help
  flag,     // store true
  text,     // one value
  integer,  // one value that must be a whole number
  list,     // positional, zero or more words
};

struct ArgSpec {
  std::vector<std::string> flags;  // option strings in declaration order; empty for a positional
  std::string dest;
  ArgKind kind = ArgKind::text;
  std::string help;
  std::vector<std::string> choices;
  std::optional<std::string> default_text;  // absent unless set ("auto", "head", "ssot")
  bool required = false;
  int exclusive_group = -1;  // options sharing a group number exclude one another

  bool is_positional() const { return flags.empty(); }
  bool takes_value() const { return kind == ArgKind::text || kind == ArgKind::integer; }
  // "--format {auto,rich,plain}" style value name: the choices in braces, else DEST.
  std::string metavar() const;
  // Name used in error messages: the option strings joined by "/", or the destination.
  std::string display_name() const;
};

// One level of the command tree: the top level, a command or a nested subcommand.
struct CommandSpec {
  std::string name;                  // "korvel" at the top, else the word typed
  std::string help;                  // shown in the parent's list of commands
  std::string description;           // shown under the usage line of the plain help
  std::vector<ArgSpec> options;      // in help/usage order, the help option first
  std::vector<ArgSpec> positionals;  // besides the subcommand group
  std::string subcommand_dest;       // empty when the level has no subcommands
  std::string subcommand_help;
  std::vector<CommandSpec> subcommands;

  const CommandSpec* find_subcommand(std::string_view word) const;
  // "{init,xlsx,...}": the subcommand names in braces.
  std::string subcommand_metavar() const;
};

// Builders for the options a command declares next to its handler.
ArgSpec flag_option(std::vector<std::string> flags, std::string help, int exclusive_group = -1);
ArgSpec text_option(std::vector<std::string> flags, std::string help);
// A level with the help option first, then "--format" and "--no-color" when `shared_output_options`.
CommandSpec command_level(std::string name, std::string help, bool shared_output_options = true);

// The whole command tree of korvel, built once from the command table.
const CommandSpec& command_tree();

// The outcome of parsing a command line.
struct ParseResult {
  enum class Kind { ok, help, error };
  Kind kind = Kind::ok;
  ParsedArgs args;
  // The level whose help was asked for, or whose usage goes with the error.
  const CommandSpec* level = nullptr;
  std::string prog;     // "korvel", "korvel migrations create"
  std::string message;  // the error, without the "prog: error: " prefix
};

// Parses arguments (without the program name) against `tree` the way the platform parser
// does: options by unique prefix, "--opt=value", "-mVALUE", "--" ending options, the innermost
// level's values (defaults included) winning. Never prints.
ParseResult parse_command_line(const std::vector<std::string>& arguments,
                               const CommandSpec& tree = command_tree());

}  // namespace korvel::cli

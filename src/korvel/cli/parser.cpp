/*
 * Builds korvel's command tree and parses a command line against it. build_tree gives the top
 * level -h and --version/-v and adds one level per command-table entry, whose declare callback
 * adds that command's options; fill_options then derives any missing destinations.
 * parse_command_line runs a LevelParser on the top level, and a subcommand word hands the
 * remaining tokens to a child LevelParser that shares the same ParsedArgs and extras list. Help
 * and argument errors travel as thrown HelpRequest and ArgumentError values, which
 * parse_command_line catches and turns into a ParseResult.
 */
#include "korvel/cli/parser.hpp"

#include <algorithm>
#include <cctype>

#include "korvel/cli/dispatch.hpp"
#include "korvel/util/python_text.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::cli {
namespace {

// Its dest is set here, so fill_options leaves it alone.
ArgSpec help_option() {
  ArgSpec spec;
  spec.flags = {"-h", "--help"};
  spec.dest = "help";
  spec.kind = ArgKind::help;
  spec.help = "show this help message and exit";
  return spec;
}

// A group of -1 puts the flag in no exclusive group, and check_exclusive skips negative groups.
ArgSpec flag(std::vector<std::string> flags, std::string help, int group = -1) {
  ArgSpec spec;
  spec.flags = std::move(flags);
  spec.kind = ArgKind::flag;
  spec.help = std::move(help);
  spec.exclusive_group = group;
  return spec;
}

ArgSpec text(std::vector<std::string> flags, std::string help) {
  ArgSpec spec;
  spec.flags = std::move(flags);
  spec.kind = ArgKind::text;
  spec.help = std::move(help);
  return spec;
}

// Destination of an option: its first long option string without dashes, dashes turned into
// underscores.
std::string default_dest(const std::vector<std::string>& flags) {
  std::string chosen;
  for (const std::string& f : flags) {
    // Example: {"--version", "-v"} gives "version" and {"--no-color"} gives "no_color"; a bare
    // "--" is too short to count as a long option.
    if (f.size() > 2 && f[0] == '-' && f[1] == '-') {
      chosen = f.substr(2);
      break;
    }
  }
  // With no long option, the first flag loses its leading dashes, so {"-m"} gives "m"; an empty
  // flag list leaves the destination empty.
  if (chosen.empty() && !flags.empty()) chosen = flags.front().substr(flags.front().find_first_not_of('-'));
  std::replace(chosen.begin(), chosen.end(), '-', '_');
  return chosen;
}

// --format accepts only auto, rich or plain and holds "auto" when not given; fill_options later
// names the two destinations "format" and "no_color".
void add_shared_output_options(CommandSpec& level) {
  ArgSpec format = text({"--format"}, "Output format for diagnostics (auto, rich, plain)");
  format.choices = {"auto", "rich", "plain"};
  format.default_text = "auto";
  level.options.push_back(std::move(format));
  level.options.push_back(flag({"--no-color"}, "Disable colored output"));
}

CommandSpec make_level(std::string name, std::string help, bool shared_options) {
  CommandSpec level;
  level.name = std::move(name);
  level.help = std::move(help);
  level.options.push_back(help_option());
  if (shared_options) add_shared_output_options(level);
  return level;
}

// This runs after every declare callback, so options added there also get a destination.
// Positionals are not touched and need their own dest.
void fill_options(CommandSpec& level) {
  for (ArgSpec& spec : level.options) {
    if (spec.dest.empty()) spec.dest = default_dest(spec.flags);
  }
  for (CommandSpec& sub : level.subcommands) fill_options(sub);
}

CommandSpec build_tree() {
  CommandSpec top;
  top.name = "korvel";
  top.description = "Korvel: CLI/TUI for database design (Excel as DSL).";
  top.options.push_back(help_option());
  top.options.push_back(flag({"--version", "-v"}, "Print application version and exit."));
  top.subcommand_dest = "command";
  top.subcommand_help = "Available commands";
  // Commands keep command-table order, both in the help and in the choices listed by an
  // invalid-command error.
  for (const CommandEntry* entry : command_table()) {
    CommandSpec level = make_level(std::string(entry->name), std::string(entry->help),
                                   entry->output_options == OutputOptions::shared);
    if (entry->declare) entry->declare(level);
    top.subcommands.push_back(std::move(level));
  }
  fill_options(top);
  return top;
}

// An argument error: the level whose usage is shown and the message.
struct ArgumentError {
  const CommandSpec* level;
  std::string prog;
  std::string message;
};

// Thrown by apply_flag on -h/--help with the level being parsed, so the help shown is that of the
// innermost command reached so far.
struct HelpRequest {
  const CommandSpec* level;
  std::string prog;
};

// Such tokens are words, not options, unless an option is spelled exactly that way. "-.5" passes
// because an empty integer part counts as all digits, while "-5." and "--5" fail.
bool looks_like_negative_number(std::string_view token) {
  // "-5", "-.5", "-1.25"
  if (token.size() < 2 || token[0] != '-') return false;
  std::string_view rest = token.substr(1);
  std::size_t dot = rest.find('.');
  auto all_digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (dot == std::string_view::npos) return all_digits(rest);
  return all_digits(rest.substr(0, dot)) && dot + 1 < rest.size() && all_digits(rest.substr(dot + 1));
}

// The rejected value and each choice are quoted by python_repr, and the choices are joined by ", "
// in declared order.
std::string invalid_choice(std::string_view name, std::string_view value,
                           const std::vector<std::string>& choices) {
  std::string joined;
  for (const std::string& choice : choices) {
    if (!joined.empty()) joined += ", ";
    joined += util::python_repr(choice);
  }
  return "argument " + std::string(name) + ": invalid choice: " + util::python_repr(value) +
         " (choose from " + joined + ")";
}

// Whole numbers as Python's int() reads them: surrounding whitespace, a sign, digits with
// single underscores between them.
std::optional<long long> parse_python_int(std::string_view raw) {
  // Example: " -1_000 " strips to "-1_000" and yields -1000, while "1__0", "_1", "1_" and "+" all
  // yield nullopt.
  std::string text = util::py_strip(raw);
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size()) return std::nullopt;
  unsigned long long value = 0;
  bool previous_digit = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      // An underscore must follow a digit and must not be last. Clearing previous_digit makes the
      // next character a digit, so doubled underscores fail.
      if (!previous_digit || i + 1 >= text.size()) return std::nullopt;
      previous_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    previous_digit = true;
    unsigned long long next = value * 10 + static_cast<unsigned long long>(c - '0');
    // next / 10 != value catches wrap-around in the multiply. The cap at 2^63 lets one value past
    // LLONG_MAX through, and only a negative number may keep it.
    if (next / 10 != value || next > 9223372036854775808ULL) return std::nullopt;
    value = next;
  }
  if (!previous_digit) return std::nullopt;
  if (!negative && value > 9223372036854775807ULL) return std::nullopt;
  // Unsigned 0 - value gives the two's-complement pattern, so "-9223372036854775808" becomes
  // LLONG_MIN.
  return negative ? static_cast<long long>(0 - value) : static_cast<long long>(value);
}

// Parses the tokens of one level. m_out and m_extras are shared with every child level, so values
// and unknown words from all levels collect in one place. m_seen belongs to this level alone.
class LevelParser {
 public:
  LevelParser(const CommandSpec& level, std::string prog, ParsedArgs& out, std::vector<std::string>& extras)
      : m_level(level), m_prog(std::move(prog)), m_out(out), m_extras(extras) {}

  // Parses tokens[start..] at this level; throws ArgumentError or HelpRequest.
  void parse(const std::vector<std::string>& tokens, std::size_t start) {
    // Defaults are written before any token is read, so a child's defaults overwrite values its
    // parent already stored under the same destination.
    set_defaults();
    bool options_ended = false;
    std::vector<std::string> words;
    for (std::size_t i = start; i < tokens.size(); ++i) {
      const std::string& token = tokens[i];
      // Only the first "--" at a level is consumed. A child parser starts with options enabled
      // again, so a "--" before the command word does not carry into it.
      if (!options_ended && token == "--") {
        options_ended = true;
        continue;
      }
      if (!options_ended && is_option_like(token)) {
        i = take_option(tokens, i);
        continue;
      }
      // At a level with subcommands every non-option word must name one, so nothing is collected
      // into words. The child consumes all remaining tokens, which is why the loop returns here.
      if (!m_level.subcommand_dest.empty()) {
        const CommandSpec* sub = m_level.find_subcommand(token);
        if (sub == nullptr) {
          throw error(invalid_choice(m_level.subcommand_dest, token, subcommand_names()));
        }
        m_out.set(m_level.subcommand_dest, sub->name);
        LevelParser child(*sub, m_prog + " " + sub->name, m_out, m_extras);
        child.parse(tokens, i + 1);
        // This level's required options are checked only after the child succeeds, so an error
        // deeper in the line is reported first.
        check_required();
        return;
      }
      words.push_back(token);
    }
    // The last list positional takes every word; with none, the words go to extras and end up as
    // "unrecognized arguments".
    const ArgSpec* list = nullptr;
    for (const ArgSpec& positional : m_level.positionals) {
      if (positional.kind == ArgKind::list) list = &positional;
    }
    if (list != nullptr) {
      m_out.set(list->dest, words);
    } else {
      m_extras.insert(m_extras.end(), words.begin(), words.end());
    }
    check_required();
  }

 private:
  ArgumentError error(std::string message) const {
    return ArgumentError{&m_level, m_prog, std::move(message)};
  }

  std::vector<std::string> subcommand_names() const {
    std::vector<std::string> names;
    for (const CommandSpec& sub : m_level.subcommands) names.push_back(sub.name);
    return names;
  }

  // Flags start false. Text and integer options start at their default text, unparsed even for
  // integers, or else unset. List positionals start as an empty list and the subcommand
  // destination as unset. Help stores nothing.
  void set_defaults() {
    for (const ArgSpec& spec : m_level.options) {
      switch (spec.kind) {
        case ArgKind::help:
          break;
        case ArgKind::flag:
          m_out.set(spec.dest, false);
          break;
        case ArgKind::text:
        case ArgKind::integer:
          if (spec.default_text) {
            m_out.set(spec.dest, *spec.default_text);
          } else {
            m_out.set(spec.dest, std::monostate{});
          }
          break;
        case ArgKind::list:
          break;
      }
    }
    for (const ArgSpec& spec : m_level.positionals) {
      if (spec.kind == ArgKind::list) m_out.set(spec.dest, std::vector<std::string>{});
    }
    if (!m_level.subcommand_dest.empty()) m_out.set(m_level.subcommand_dest, std::monostate{});
  }

  // Whether a token is an option rather than a value or word.
  bool is_option_like(const std::string& token) const {
    if (token.size() < 2 || token[0] != '-') return false;
    // The order of tests matters: an exact name or "name=value" wins before the negative-number
    // and space tests. Any other dash token is an option even if unknown, and take_option moves
    // unknown ones to extras.
    if (find_exact(token) != nullptr) return true;
    std::size_t eq = token.find('=');
    if (eq != std::string::npos && find_exact(token.substr(0, eq)) != nullptr) return true;
    if (looks_like_negative_number(token)) return false;
    if (token.find(' ') != std::string::npos && prefix_matches(token).empty()) return false;
    return true;
  }

  // Only this level's options are searched, never a parent's.
  const ArgSpec* find_exact(std::string_view option) const {
    for (const ArgSpec& spec : m_level.options) {
      for (const std::string& f : spec.flags) {
        if (f == option) return &spec;
      }
    }
    return nullptr;
  }

  // Long options that `token` (up to any "=") abbreviates.
  std::vector<std::pair<const ArgSpec*, std::string>> prefix_matches(std::string_view token) const {
    std::vector<std::pair<const ArgSpec*, std::string>> out;
    // The token needs "--" plus at least one character. The result holds one entry per matching
    // option string, so two long names of one option both count. Example: "--no" matches only
    // "--no-color".
    if (token.size() < 3 || token.substr(0, 2) != "--") return out;
    std::string_view prefix = token.substr(0, token.find('='));
    for (const ArgSpec& spec : m_level.options) {
      for (const std::string& f : spec.flags) {
        if (f.size() > 2 && f.compare(0, 2, "--") == 0 && f.compare(0, prefix.size(), prefix) == 0) {
          out.emplace_back(&spec, f);
        }
      }
    }
    return out;
  }

  // Handles the option at tokens[i]; returns the index of the last token it used.
  std::size_t take_option(const std::vector<std::string>& tokens, std::size_t i) {
    // Lookup order is exact string, "name=value" with an exact name, unique long prefix, then
    // short option with text attached. Example: "--form=plain" reaches --format by prefix with the
    // value "plain".
    const std::string& token = tokens[i];
    const ArgSpec* spec = find_exact(token);
    std::optional<std::string> explicit_value;
    if (spec == nullptr) {
      std::size_t eq = token.find('=');
      if (eq != std::string::npos && (spec = find_exact(token.substr(0, eq))) != nullptr) {
        explicit_value = token.substr(eq + 1);
      }
    }
    if (spec == nullptr && token.compare(0, 2, "--") == 0) {
      auto matches = prefix_matches(token);
      if (matches.size() > 1) {
        std::string names;
        for (const auto& [match, name] : matches) {
          if (!names.empty()) names += ", ";
          names += name;
        }
        throw error("ambiguous option: " + token + " could match " + names);
      }
      if (matches.size() == 1) {
        spec = matches.front().first;
        std::size_t eq = token.find('=');
        if (eq != std::string::npos) explicit_value = token.substr(eq + 1);
      }
    }
    if (spec == nullptr && token.compare(0, 2, "--") != 0) {
      // A short option with its value attached ("-mtext") or several short flags ("-hv").
      spec = find_exact(token.substr(0, 2));
      if (spec != nullptr) explicit_value = token.substr(2);
    }
    if (spec == nullptr) {
      // An unknown option is not an error yet. parse_command_line reports it with the other
      // leftovers once the whole line has parsed.
      m_extras.push_back(token);
      return i;
    }
    if (!spec->takes_value()) {
      apply_flag(*spec);
      if (explicit_value) {
        // Short flags may be bundled: "-hv" is "-h" then "-v".
        std::string rest = *explicit_value;
        // Only a short token without '=' bundles. Each further character is looked up as "-c", and
        // one that takes a value uses the rest of the token, or the next token if none is left.
        // Example: "-vmfoo" sets -v and gives -m "foo".
        bool bundled = token.compare(0, 2, "--") != 0 && token.find('=') == std::string::npos;
        while (bundled && !rest.empty()) {
          const ArgSpec* next = find_exact(std::string("-") + rest[0]);
          if (next == nullptr) break;
          if (next->takes_value()) {
            take_value(*next, rest.substr(1).empty() ? std::optional<std::string>() : rest.substr(1), tokens,
                       i);
            return i;
          }
          apply_flag(*next);
          rest.erase(0, 1);
        }
        // Leftover characters no short flag claims are an error, and so is any value given to a
        // flag through '=' or a long prefix. Example: "--no-color=yes" reports that "yes" was
        // ignored.
        if (!rest.empty() || !bundled) {
          throw error("argument " + spec->display_name() + ": ignored explicit argument " +
                      util::python_repr(bundled ? rest : *explicit_value));
        }
      }
      return i;
    }
    take_value(*spec, explicit_value, tokens, i);
    return i;
  }

  void take_value(const ArgSpec& spec, std::optional<std::string> value,
                  const std::vector<std::string>& tokens, std::size_t& i) {
    if (!value) {
      // Because is_option_like treats "-5" as a word, a negative number is accepted here as the
      // value.
      if (i + 1 >= tokens.size() || tokens[i + 1] == "--" || is_option_like(tokens[i + 1])) {
        throw error("argument " + spec.display_name() + ": expected one argument");
      }
      value = tokens[++i];
    }
    check_exclusive(spec);
    // Only text options are checked against choices. Repeating an option overwrites the stored
    // value, so the last one given wins.
    if (spec.kind == ArgKind::integer) {
      std::optional<long long> number = parse_python_int(*value);
      if (!number)
        throw error("argument " + spec.display_name() + ": invalid int value: " + util::python_repr(*value));
      m_out.set(spec.dest, *number);
    } else {
      if (!spec.choices.empty() &&
          std::find(spec.choices.begin(), spec.choices.end(), *value) == spec.choices.end()) {
        throw error(invalid_choice(spec.display_name(), *value, spec.choices));
      }
      m_out.set(spec.dest, *value);
    }
    m_seen.push_back(&spec);
  }

  void apply_flag(const ArgSpec& spec) {
    // Help stops parsing at once, so later tokens on the line are never examined.
    if (spec.kind == ArgKind::help) throw HelpRequest{&m_level, m_prog};
    check_exclusive(spec);
    m_out.set(spec.dest, true);
    m_seen.push_back(&spec);
  }

  // Repeating the same option is allowed; only a different option already seen at this level with
  // the same group number conflicts.
  void check_exclusive(const ArgSpec& spec) const {
    if (spec.exclusive_group < 0) return;
    for (const ArgSpec* other : m_seen) {
      if (other != &spec && other->exclusive_group == spec.exclusive_group) {
        throw error("argument " + spec.display_name() + ": not allowed with argument " +
                    other->display_name());
      }
    }
  }

  // Only options recorded in m_seen at this level count, and all missing names are reported in one
  // message.
  void check_required() const {
    std::string missing;
    for (const ArgSpec& spec : m_level.options) {
      if (!spec.required) continue;
      if (std::find(m_seen.begin(), m_seen.end(), &spec) != m_seen.end()) continue;
      if (!missing.empty()) missing += ", ";
      missing += spec.display_name();
    }
    if (!missing.empty()) throw error("the following arguments are required: " + missing);
  }

  const CommandSpec& m_level;
  std::string m_prog;
  ParsedArgs& m_out;
  std::vector<std::string>& m_extras;
  std::vector<const ArgSpec*> m_seen;
};

}  // namespace

ArgSpec flag_option(std::vector<std::string> flags, std::string help, int exclusive_group) {
  return flag(std::move(flags), std::move(help), exclusive_group);
}

ArgSpec text_option(std::vector<std::string> flags, std::string help) {
  return text(std::move(flags), std::move(help));
}

CommandSpec command_level(std::string name, std::string help, bool shared_output_options) {
  return make_level(std::move(name), std::move(help), shared_output_options);
}

// Example: choices {auto,rich,plain} give "{auto,rich,plain}" and an option with dest "message"
// gives "MESSAGE".
std::string ArgSpec::metavar() const {
  if (!choices.empty()) {
    std::string out = "{";
    for (std::size_t i = 0; i < choices.size(); ++i) {
      if (i > 0) out += ',';
      out += choices[i];
    }
    return out + "}";
  }
  if (is_positional()) return dest;
  return util::ascii_upper(dest);
}

std::string ArgSpec::display_name() const {
  if (flags.empty()) return dest;
  std::string out;
  for (const std::string& f : flags) {
    if (!out.empty()) out += '/';
    out += f;
  }
  return out;
}

const CommandSpec* CommandSpec::find_subcommand(std::string_view word) const {
  for (const CommandSpec& sub : subcommands) {
    if (sub.name == word) return &sub;
  }
  return nullptr;
}

std::string CommandSpec::subcommand_metavar() const {
  std::string out = "{";
  for (std::size_t i = 0; i < subcommands.size(); ++i) {
    if (i > 0) out += ',';
    out += subcommands[i].name;
  }
  return out + "}";
}

const CommandSpec& command_tree() {
  // A function-local static: the tree is built on the first call and the same object is returned
  // afterwards.
  static const CommandSpec tree = build_tree();
  return tree;
}

ParseResult parse_command_line(const std::vector<std::string>& arguments, const CommandSpec& tree) {
  ParseResult result;
  std::vector<std::string> extras;
  try {
    LevelParser top(tree, tree.name, result.args, extras);
    top.parse(arguments, 0);
  } catch (const HelpRequest& help) {
    result.kind = ParseResult::Kind::help;
    result.level = help.level;
    result.prog = help.prog;
    return result;
  } catch (const ArgumentError& failure) {
    result.kind = ParseResult::Kind::error;
    result.level = failure.level;
    result.prog = failure.prog;
    result.message = failure.message;
    return result;
  }
  // Leftovers are checked only after parsing ends without help or an error, so those two take
  // precedence.
  if (!extras.empty()) {
    // Words no level understood are reported by the top level, as a whole.
    result.kind = ParseResult::Kind::error;
    result.level = &tree;
    result.prog = tree.name;
    result.message = "unrecognized arguments: " + util::join(extras, " ");
    return result;
  }
  result.level = &tree;
  result.prog = tree.name;
  return result;
}

}  // namespace korvel::cli

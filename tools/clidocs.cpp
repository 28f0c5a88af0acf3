// Writes the shell completions (bash, zsh, fish) and the manual page of korvel from the
// command-line parser's own tree, so that neither can drift from what the parser accepts.
// Run at build time: clidocs --bash FILE --zsh FILE --fish FILE --man FILE

#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/cli/help.hpp"
#include "korvel/cli/parser.hpp"

namespace {

using korvel::cli::ArgKind;
using korvel::cli::ArgSpec;
using korvel::cli::CommandSpec;

// One level of the tree with the words typed to reach it ("" for the top, "migrations create").
struct Level {
  std::string key;
  const CommandSpec* spec;
};

std::vector<Level> all_levels(const CommandSpec& top) {
  std::vector<Level> levels;
  std::function<void(const CommandSpec&, const std::string&)> walk = [&](const CommandSpec& spec,
                                                                         const std::string& key) {
    levels.push_back({key, &spec});
    for (const CommandSpec& sub : spec.subcommands) walk(sub, key.empty() ? sub.name : key + " " + sub.name);
  };
  walk(top, "");
  return levels;
}

std::string join(const std::vector<std::string>& words, std::string_view sep = " ") {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out += sep;
    out += word;
  }
  return out;
}

std::vector<std::string> subcommand_names(const CommandSpec& spec) {
  std::vector<std::string> names;
  for (const CommandSpec& sub : spec.subcommands) names.push_back(sub.name);
  return names;
}

std::vector<std::string> option_strings(const CommandSpec& spec, bool value_taking_only) {
  std::vector<std::string> out;
  for (const ArgSpec& option : spec.options) {
    if (value_taking_only && !option.takes_value()) continue;
    for (const std::string& flag : option.flags) out.push_back(flag);
  }
  return out;
}

std::vector<std::string> positional_choices(const CommandSpec& spec) {
  std::vector<std::string> out;
  for (const ArgSpec& positional : spec.positionals) {
    for (const std::string& choice : positional.choices) out.push_back(choice);
  }
  return out;
}

// Help texts are one line in the completions: whitespace runs become one blank.
std::string one_line(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// 'text' for sh-like shells (bash, zsh).
std::string sh_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// 'text' for fish, where a backslash and a quote are escaped inside single quotes.
std::string fish_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// The data every shell's walker needs, as "key -> words" tables.
struct Tables {
  std::map<std::string, std::string> subs, opts, valopts, poschoices, choices;
  std::map<std::string, bool> files;  // levels whose free positionals name files
};

Tables build_tables(const std::vector<Level>& levels) {
  Tables t;
  for (const Level& level : levels) {
    const CommandSpec& spec = *level.spec;
    t.subs[level.key] = join(subcommand_names(spec));
    t.opts[level.key] = join(option_strings(spec, false));
    t.valopts[level.key] = join(option_strings(spec, true));
    t.poschoices[level.key] = join(positional_choices(spec));
    bool free_positional = false;
    for (const ArgSpec& positional : spec.positionals) free_positional |= positional.choices.empty();
    t.files[level.key] = free_positional && spec.subcommands.empty();
    for (const ArgSpec& option : spec.options) {
      if (!option.takes_value() || option.choices.empty()) continue;
      for (const std::string& flag : option.flags) t.choices[level.key + "|" + flag] = join(option.choices);
    }
  }
  return t;
}

void write_sh_table(std::ostream& out, std::string_view name,
                    const std::map<std::string, std::string>& table) {
  out << "  " << name << "=(\n";
  for (const auto& [key, words] : table) {
    if (words.empty()) continue;
    out << "    [" << sh_quote(key.empty() ? "." : key) << "]=" << sh_quote(words) << "\n";
  }
  out << "  )\n";
}

// The walker's tables as associative-array assignments, shared by bash and zsh ("." is the top
// level; a choice's key is "level|option").
void write_sh_tables(std::ostream& out, const Tables& t, bool with_options) {
  write_sh_table(out, "subs", t.subs);
  if (with_options) write_sh_table(out, "opts", t.opts);
  write_sh_table(out, "valopts", t.valopts);
  write_sh_table(out, "poschoices", t.poschoices);
  out << "  choices=(\n";
  for (const auto& [key, words] : t.choices) {
    const std::string shown = key.front() == '|' ? "." + key : key;
    out << "    [" << sh_quote(shown) << "]=" << sh_quote(words) << "\n";
  }
  out << "  )\n  files=(\n";
  for (const auto& [key, has_files] : t.files) {
    if (has_files) out << "    [" << sh_quote(key.empty() ? "." : key) << "]=1\n";
  }
  out << "  )\n";
}

std::string bash_completion(const std::vector<Level>& levels) {
  const Tables t = build_tables(levels);
  std::ostringstream out;
  out << "# bash completion for korvel. Generated from korvel's command-line parser; do not edit.\n\n"
         "_korvel() {\n"
         "  local cur prev words cword split=false\n"
         "  if declare -F _init_completion >/dev/null 2>&1; then\n"
         "    _init_completion -s || return\n"
         "  else\n"
         "    words=(\"${COMP_WORDS[@]}\"); cword=$COMP_CWORD\n"
         "    cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}\n"
         "  fi\n"
         "  local -A subs opts valopts poschoices choices files\n";
  write_sh_tables(out, t, true);
  out << "  # The level reached by the words before the cursor; option values are stepped over.\n"
         "  local key=. i=1 w\n"
         "  while (( i < cword )); do\n"
         "    w=${words[i]}\n"
         "    if [[ $w == -* ]]; then\n"
         "      if [[ $w != *=* && \" ${valopts[$key]} \" == *\" $w \"* ]]; then (( i++ )); fi\n"
         "    elif [[ \" ${subs[$key]} \" == *\" $w \"* ]]; then\n"
         "      if [[ $key == . ]]; then key=$w; else key=\"$key $w\"; fi\n"
         "    fi\n"
         "    (( i++ ))\n"
         "  done\n"
         "  if [[ $split == false && $cur == --*=* ]]; then prev=${cur%%=*}; cur=${cur#*=}; split=true; fi\n"
         "  if [[ $split == true || ( $cur != -* && \" ${valopts[$key]} \" == *\" $prev \"* ) ]]; then\n"
         "    if [[ -n ${choices[$key|$prev]} ]]; then\n"
         "      COMPREPLY=($(compgen -W \"${choices[$key|$prev]}\" -- \"$cur\"))\n"
         "    else\n"
         "      COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "    fi\n"
         "    return\n"
         "  fi\n"
         "  if [[ $cur == -* ]]; then\n"
         "    COMPREPLY=($(compgen -W \"${opts[$key]}\" -- \"$cur\"))\n"
         "  elif [[ -n ${subs[$key]}${poschoices[$key]} ]]; then\n"
         "    COMPREPLY=($(compgen -W \"${subs[$key]} ${poschoices[$key]}\" -- \"$cur\"))\n"
         "  elif [[ -n ${files[$key]} ]]; then\n"
         "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "  fi\n"
         "}\n"
         "complete -F _korvel korvel\n";
  return out.str();
}

std::string zsh_describe_entry(std::string_view name, std::string_view help) {
  std::string entry;
  for (char c : name) {
    if (c == ':') entry += '\\';
    entry += c;
  }
  return entry + ":" + one_line(help);
}

std::string zsh_completion(const std::vector<Level>& levels) {
  const Tables t = build_tables(levels);
  std::ostringstream out;
  out << "#compdef korvel\n"
         "# zsh completion for korvel. Generated from korvel's command-line parser; do not edit.\n\n"
         "_korvel() {\n"
         "  local -A subs valopts poschoices choices files\n";
  write_sh_tables(out, t, false);
  out << "  local key=. i w\n"
         "  for (( i = 2; i < CURRENT; i++ )); do\n"
         "    w=${words[i]}\n"
         "    if [[ $w == -* ]]; then\n"
         "      if [[ $w != *=* && \" ${valopts[$key]} \" == *\" $w \"* ]]; then (( i++ )); fi\n"
         "    elif [[ \" ${subs[$key]} \" == *\" $w \"* ]]; then\n"
         "      if [[ $key == . ]]; then key=$w; else key=\"$key $w\"; fi\n"
         "    fi\n"
         "  done\n"
         "  local cur=${words[CURRENT]} prev=${words[CURRENT-1]}\n"
         "  if [[ $cur == --*=* ]]; then\n"
         "    prev=${cur%%=*}\n"
         "    compset -P '*='\n"
         "  elif [[ $cur == -* || \" ${valopts[$key]} \" != *\" $prev \"* ]]; then\n"
         "    prev=\n"
         "  fi\n"
         "  if [[ -n $prev ]]; then\n"
         "    if [[ -n ${choices[$key|$prev]} ]]; then\n"
         "      compadd -- ${=choices[$key|$prev]}\n"
         "    else\n"
         "      _files\n"
         "    fi\n"
         "    return\n"
         "  fi\n"
         "  local -a entries\n"
         "  if [[ $cur == -* ]]; then\n"
         "    case $key in\n";
  for (const Level& level : levels) {
    out << "      " << sh_quote(level.key.empty() ? "." : level.key) << ") entries=(";
    for (const ArgSpec& option : level.spec->options) {
      for (const std::string& flag : option.flags)
        out << " " << sh_quote(zsh_describe_entry(flag, option.help));
    }
    out << " ) ;;\n";
  }
  out << "    esac\n"
         "    _describe -t options 'option' entries\n"
         "    return\n"
         "  fi\n"
         "  case $key in\n";
  for (const Level& level : levels) {
    if (level.spec->subcommands.empty()) continue;
    out << "    " << sh_quote(level.key.empty() ? "." : level.key) << ") entries=(";
    for (const CommandSpec& sub : level.spec->subcommands) {
      out << " " << sh_quote(zsh_describe_entry(sub.name, sub.help));
    }
    out << " ) ;;\n";
  }
  out << "  esac\n"
         "  if (( ${#entries} )); then\n"
         "    _describe -t commands 'korvel command' entries\n"
         "  elif [[ -n ${poschoices[$key]} ]]; then\n"
         "    compadd -- ${=poschoices[$key]}\n"
         "  elif [[ -n ${files[$key]} ]]; then\n"
         "    _files\n"
         "  fi\n"
         "}\n\n"
         "if [[ ${funcstack[1]} == _korvel ]]; then\n"
         "  _korvel \"$@\"\n"
         "else\n"
         "  compdef _korvel korvel\n"
         "fi\n";
  return out.str();
}

std::string fish_completion(const std::vector<Level>& levels) {
  std::ostringstream out;
  out << "# fish completion for korvel. Generated from korvel's command-line parser; do not edit.\n\n"
         "function __korvel_subcommands\n"
         "    switch $argv[1]\n";
  for (const Level& level : levels) {
    if (level.spec->subcommands.empty()) continue;
    out << "        case " << fish_quote(level.key.empty() ? "." : level.key) << "\n"
        << "            string split ' ' -- " << fish_quote(join(subcommand_names(*level.spec))) << "\n";
  }
  out << "    end\n"
         "end\n\n"
         "function __korvel_value_options\n"
         "    switch $argv[1]\n";
  for (const Level& level : levels) {
    const std::vector<std::string> valopts = option_strings(*level.spec, true);
    if (valopts.empty()) continue;
    out << "        case " << fish_quote(level.key.empty() ? "." : level.key) << "\n"
        << "            string split ' ' -- " << fish_quote(join(valopts)) << "\n";
  }
  out << "    end\n"
         "end\n\n"
         "# The command level the words before the cursor reach; option values are stepped over.\n"
         "function __korvel_level\n"
         "    set -l tokens (commandline -opc)\n"
         "    set -l key .\n"
         "    set -l skip 0\n"
         "    for token in $tokens[2..-1]\n"
         "        if test $skip = 1\n"
         "            set skip 0\n"
         "            continue\n"
         "        end\n"
         "        if string match -q -- '-*' $token\n"
         "            if not string match -q -- '*=*' $token; and contains -- $token (__korvel_value_options "
         "$key)\n"
         "                set skip 1\n"
         "            end\n"
         "        else if contains -- $token (__korvel_subcommands $key)\n"
         "            if test $key = .\n"
         "                set key $token\n"
         "            else\n"
         "                set key \"$key $token\"\n"
         "            end\n"
         "        end\n"
         "    end\n"
         "    echo $key\n"
         "end\n\n"
         "function __korvel_at\n"
         "    test (__korvel_level) = $argv[1]\n"
         "end\n\n"
         "complete -c korvel -f\n";
  for (const Level& level : levels) {
    const std::string condition =
        "-n " + fish_quote("__korvel_at " + fish_quote(level.key.empty() ? "." : level.key));
    for (const CommandSpec& sub : level.spec->subcommands) {
      out << "complete -c korvel " << condition << " -a " << fish_quote(sub.name) << " -d "
          << fish_quote(one_line(sub.help)) << "\n";
    }
    for (const ArgSpec& positional : level.spec->positionals) {
      if (!positional.choices.empty()) {
        out << "complete -c korvel " << condition << " -a " << fish_quote(join(positional.choices)) << "\n";
      } else if (level.spec->subcommands.empty()) {
        out << "complete -c korvel " << condition << " -F\n";
      }
    }
    for (const ArgSpec& option : level.spec->options) {
      out << "complete -c korvel " << condition;
      for (const std::string& flag : option.flags) {
        if (flag.starts_with("--")) {
          out << " -l " << fish_quote(flag.substr(2));
        } else if (flag.size() == 2) {
          out << " -s " << fish_quote(flag.substr(1));
        } else {
          out << " -o " << fish_quote(flag.substr(1));
        }
      }
      if (option.takes_value()) {
        if (!option.choices.empty()) {
          out << " -x -a " << fish_quote(join(option.choices));
        } else {
          out << " -r -F";
        }
      }
      out << " -d " << fish_quote(one_line(option.help)) << "\n";
    }
  }
  return out.str();
}

// Text for a roff line: backslashes escaped, hyphens as minus signs (options stay copyable),
// and a leading dot or quote guarded so it is not read as a request.
std::string roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

std::string option_heading(const ArgSpec& option) {
  std::string out;
  for (const std::string& flag : option.flags) {
    if (!out.empty()) out += ", ";
    out += "\\fB" + roff(flag) + "\\fR";
    if (option.takes_value()) out += " \\fI" + roff(option.metavar()) + "\\fR";
  }
  if (option.flags.empty()) out = "\\fI" + roff(option.metavar()) + "\\fR";
  return out;
}

void man_level(std::ostream& out, const Level& level) {
  const CommandSpec& spec = *level.spec;
  const std::string prog = level.key.empty() ? "korvel" : "korvel " + level.key;
  if (!level.key.empty()) {
    out << ".SS \"" << roff(prog) << "\"\n";
    if (!spec.help.empty()) out << roff(one_line(spec.help)) << ".\n";
  }
  std::string usage = korvel::cli::format_usage(spec, prog, 78);
  if (usage.starts_with("usage: ")) usage.erase(0, 7);
  while (!usage.empty() && usage.back() == '\n') usage.pop_back();
  out << ".PP\n.nf\n";
  std::istringstream lines(usage);
  for (std::string line; std::getline(lines, line);) out << roff(line) << "\n";
  out << ".fi\n";
  if (!spec.description.empty() && !level.key.empty())
    out << ".PP\n" << roff(one_line(spec.description)) << "\n";
  for (const ArgSpec& positional : spec.positionals) {
    out << ".TP\n" << option_heading(positional) << "\n" << roff(one_line(positional.help)) << "\n";
  }
  for (const ArgSpec& option : spec.options) {
    if (option.kind == ArgKind::help) continue;
    out << ".TP\n" << option_heading(option) << "\n" << roff(one_line(option.help));
    if (!option.choices.empty() && option.help.find(option.choices.front()) == std::string::npos) {
      out << " One of: " << roff(join(option.choices, ", ")) << ".";
    }
    out << "\n";
  }
}

std::string man_page(const std::vector<Level>& levels) {
  const CommandSpec& top = *levels.front().spec;
  std::ostringstream out;
  out << ".\\\" Manual page of korvel. Generated from korvel's command-line parser; do not edit.\n"
      << ".TH KORVEL 1 \"\" \"korvel " << KORVEL_VERSION << "\" \"User Commands\"\n"
      << ".SH NAME\nkorvel \\- design a PostgreSQL schema in a spreadsheet\n"
      << ".SH SYNOPSIS\n.B korvel\n[\\fB\\-h\\fR] [\\fB\\-\\-version\\fR] \\fIcommand\\fR [\\fIoptions\\fR]\n"
      << ".SH DESCRIPTION\n"
      << roff(one_line(top.description)) << "\n.PP\n"
      << "A project keeps its schema as JSONL files under \\fI.korvel/data/\\fR, the single source of "
         "truth. \\fBkorvel xlsx\\fR writes a styled workbook from it, \\fBkorvel sync\\fR reads the "
         "edited workbook back, \\fBkorvel validate\\fR checks the schema (and a live database against "
         "it), \\fBkorvel import\\fR reads a live schema, \\fBkorvel gen models\\fR writes SQLAlchemy "
         "models and \\fBkorvel migrations\\fR drives the project's Alembic environment. "
         "\\fBkorvel tui\\fR opens the same work in a full-screen terminal interface.\n"
      << ".PP\nEvery command treats the current directory as the project root. "
         "Each command and subcommand prints its own help with \\fB\\-h\\fR.\n"
      << ".SH OPTIONS\n";
  for (const ArgSpec& option : top.options) {
    out << ".TP\n" << option_heading(option) << "\n" << roff(one_line(option.help)) << "\n";
  }
  out << ".SH COMMANDS\n";
  for (std::size_t i = 1; i < levels.size(); ++i) man_level(out, levels[i]);
  out << ".SH ENVIRONMENT\n"
         ".TP\n.B KORVEL_PYTHON\nThe Python interpreter that runs Alembic for \\fBkorvel migrations\\fR; "
         "without it, \\fI.venv/bin/python\\fR of the project when it exists, else \\fBpython3\\fR on the "
         "\\fBPATH\\fR.\n"
         ".TP\n.B KORVEL_LOCK_WAIT\nSeconds a command that changes the project waits for another one to "
         "finish (default 2).\n"
         ".TP\n.B KORVEL_LOG_LEVEL\nSet to \\fBdebug\\fR for debug logging on standard error.\n"
         ".TP\n.B NO_COLOR\nWhen set, no colours are written.\n"
         ".TP\n.BR VISUAL \", \" EDITOR\nThe editor \\fBkorvel tui\\fR opens the configuration with.\n"
         ".SH FILES\n"
         ".TP\n.I .korvel/config.toml\nThe project's configuration.\n"
         ".TP\n.I .korvel/data/\nThe schema as JSONL files, one per sheet.\n"
         ".TP\n.I schema.xlsx\nThe workbook (its path is configurable).\n"
         ".TP\n.I .korvel/output/\nGenerated models, caches and job logs.\n"
         ".SH EXIT STATUS\n"
         "0 on success; 1 when a command fails or finds errors; 2 for a command line the parser "
         "refuses.\n";
  return out.str();
}

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file) {
    std::cerr << "clidocs: cannot write " << path << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Level> levels = all_levels(korvel::cli::command_tree());
  const std::map<std::string, std::function<std::string()>> writers = {
      {"--bash", [&] { return bash_completion(levels); }},
      {"--zsh", [&] { return zsh_completion(levels); }},
      {"--fish", [&] { return fish_completion(levels); }},
      {"--man", [&] { return man_page(levels); }},
  };
  if (argc < 3 || argc % 2 == 0) {
    std::cerr << "usage: clidocs [--bash FILE] [--zsh FILE] [--fish FILE] [--man FILE]\n";
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    auto writer = writers.find(argv[i]);
    if (writer == writers.end()) {
      std::cerr << "clidocs: unknown output " << argv[i] << "\n";
      return 2;
    }
    if (!write_text(argv[i + 1], writer->second())) return 1;
  }
  return 0;
}

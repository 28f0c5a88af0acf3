#pragma once

#include "korvel/cli/args.hpp"

namespace korvel::cli {

// Command handlers. Each takes the parsed arguments, treats the current directory as the
// project root, prints its own messages and returns the exit status.
int cmd_init(const ParsedArgs& args);
int cmd_xlsx(const ParsedArgs& args);
int cmd_sync(const ParsedArgs& args);
int cmd_validate(const ParsedArgs& args);
int cmd_gen(const ParsedArgs& args);
int cmd_import(const ParsedArgs& args);
int cmd_tui(const ParsedArgs& args);
int cmd_migrations(const ParsedArgs& args);

}  // namespace korvel::cli

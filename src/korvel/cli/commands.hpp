#pragma once

// Every top-level command, in the order the help lists them: one line each. Command `name` is
// defined in its own cmd_<name>.cpp as `extern const CommandEntry k_<name>_command`, with its
// options, its handler (which treats the current directory as the project root, prints its own
// messages and returns the exit status) and the failures it foresees.
#define KORVEL_FOR_EACH_COMMAND(X) \
  X(init)                          \
  X(xlsx)                          \
  X(sync)                          \
  X(validate)                      \
  X(gen)                           \
  X(import)                        \
  X(tui)                           \
  X(version)                       \
  X(migrations)

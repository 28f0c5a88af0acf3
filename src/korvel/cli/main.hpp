#pragma once

namespace korvel::cli {

// Parses the command line, dispatches to the command's handler and returns the exit status.
int real_main(int argc, char** argv);

}  // namespace korvel::cli

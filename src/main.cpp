/*
 * Program entry: passes the arguments to korvel::cli::real_main and returns its status as the exit
 * code.
 */
#include "korvel/cli/main.hpp"

int main(int argc, char** argv) { return korvel::cli::real_main(argc, argv); }

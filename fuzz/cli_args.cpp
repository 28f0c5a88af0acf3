// A command line through korvel's argument parser: the input split on NUL bytes into the
// arguments after the program name. Parsing never prints and never fails by exception; its
// errors and help requests are results, and their usage or help text is laid out.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "korvel/cli/help.hpp"
#include "korvel/cli/parser.hpp"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    arguments.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  const cli::ParseResult result = cli::parse_command_line(arguments);
  if (result.kind == cli::ParseResult::Kind::help) {
    cli::format_plain_help(*result.level, result.prog, cli::plain_help_width());
  } else if (result.kind == cli::ParseResult::Kind::error) {
    cli::format_usage(*result.level, result.prog, cli::plain_help_width());
  }
  return 0;
}

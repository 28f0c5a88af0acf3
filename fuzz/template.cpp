// Template source through the lexer and the parser of the template engine, with the filters
// and tests a model template sees.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "korvel/generators/sqlalchemy/python_literals.hpp"
#include "korvel/generators/template/environment.hpp"
#include "korvel/generators/template/lexer.hpp"
#include "korvel/generators/template/parser.hpp"
#include "korvel/generators/template/template_error.hpp"

using namespace korvel;

// The environment is built once per process, has the Python filters registered before any input is
// parsed, and is kept for every later input without being freed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static generators::TemplateEnvironment& environment = *[] {
    auto* made = new generators::TemplateEnvironment();
    generators::register_python_filters(*made);
    return made;
  }();
  const auto source = fuzz::as_text(data, size);
  // Each input is read twice: once trimming blocks without keeping the trailing newline, once
  // keeping the newline without trimming, so both lexer settings see the same bytes.
  for (bool trim_blocks : {true, false}) {
    generators::LexerOptions options;
    options.trim_blocks = trim_blocks;
    options.keep_trailing_newline = !trim_blocks;
    // TemplateError is the expected rejection of bad source; any other exception escapes to the
    // fuzzer.
    try {
      generators::tokenize(source, "fuzz.j2", options);
      generators::parse_template(source, "fuzz.j2", options, environment.filters(), environment.tests());
    } catch (const generators::TemplateError&) {
    }
  }
  return 0;
}

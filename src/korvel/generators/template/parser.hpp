#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "korvel/generators/template/ast.hpp"
#include "korvel/generators/template/lexer.hpp"

namespace korvel::generators {

using FilterMap = std::unordered_map<std::string, FilterFn>;
using TestMap = std::unordered_map<std::string, TestFn>;

// Parses template source. Filters and tests are resolved against the given maps; an unknown
// one is a syntax error unless it sits inside a condition, where it fails only when used.
// Throws TemplateError.
std::unique_ptr<TemplateAst> parse_template(std::string_view source, const std::string& template_name,
                                            const LexerOptions& options, const FilterMap& filters,
                                            const TestMap& tests);

}  // namespace korvel::generators

#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "korvel/generators/template/ast.hpp"
#include "korvel/generators/template/parser.hpp"
#include "korvel/generators/template/template_error.hpp"
#include "korvel/generators/template/value.hpp"

namespace korvel::generators {

// A template environment with Jinja's syntax and semantics: no auto-escaping, the newline
// after a block tag removed, blanks before a block tag kept, a single trailing newline of a
// template dropped, undefined values printing as empty text. Templates are loaded from one
// directory (names may not leave it), parsed once and cached. Use from one thread at a time.
class TemplateEnvironment {
 public:
  // An environment without a template directory: only string templates, no include/import.
  TemplateEnvironment();
  explicit TemplateEnvironment(std::filesystem::path template_dir);
  ~TemplateEnvironment();
  TemplateEnvironment(const TemplateEnvironment&) = delete;
  TemplateEnvironment& operator=(const TemplateEnvironment&) = delete;

  // Filters registered before a template is parsed are visible to it; registering drops the
  // cache of parsed templates.
  void add_filter(const std::string& name, FilterFn filter);
  void add_filter(const std::string& name, std::function<Value(const Value&)> filter);
  void add_test(const std::string& name, TestFn test);
  void add_global(const std::string& name, Value value);

  // Renders a template of the directory. `context` must be a dict (or none for no variables).
  // Throws TemplateError (syntax, render errors, a template that is not found).
  std::string render(const std::string& template_name, const Value& context);
  // Renders template source; `name` appears in error messages.
  std::string render_string(std::string_view source, const Value& context,
                            const std::string& name = "<template>");

  // The parsed template of the directory (cached). Throws TemplateError when missing or invalid.
  std::shared_ptr<const TemplateAst> get_template(const std::string& template_name);
  bool has_template(const std::string& template_name) const;

  const std::filesystem::path& template_dir() const { return m_template_dir; }
  const FilterMap& filters() const { return m_filters; }
  const TestMap& tests() const { return m_tests; }
  const Value* find_global(std::string_view name) const;
  // What a missing template reports: "'x.j2' not found in search path: '/dir'", or the bare
  // name when it tries to leave the directory.
  std::string not_found_message(const std::string& template_name) const;

 private:
  std::optional<std::filesystem::path> resolve_path(const std::string& template_name) const;
  std::string render_ast(const std::shared_ptr<const TemplateAst>& ast, const Value& context);

  std::filesystem::path m_template_dir;
  bool m_has_loader = false;
  FilterMap m_filters;
  TestMap m_tests;
  Dict m_globals;
  std::unordered_map<std::string, std::shared_ptr<const TemplateAst>> m_cache;
};

// The text a generated file gets from a rendered template: trailing whitespace removed and
// exactly one line feed appended.
std::string finalize_output(std::string_view rendered);

// The `py_repr` filter: the value written as a Python literal.
Value py_repr_filter(const Value& value);

}  // namespace korvel::generators

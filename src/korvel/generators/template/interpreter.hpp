#pragma once

// Internal to the template engine: evaluation of parsed templates.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/generators/template/ast.hpp"
#include "korvel/generators/template/parser.hpp"
#include "korvel/generators/template/value.hpp"

namespace korvel::generators {

class TemplateEnvironment;

// One level of variables. The root level of a render also sees the context and the globals.
struct Scope {
  std::shared_ptr<Scope> parent;
  std::vector<std::pair<std::string, Value>> vars;
  const Dict* context = nullptr;  // only at a root

  const Value* find_local(std::string_view name) const {
    for (const auto& v : vars) {
      if (v.first == name) return &v.second;
    }
    return nullptr;
  }
  void set(std::string_view name, Value value) {
    for (auto& v : vars) {
      if (v.first == name) {
        v.second = std::move(value);
        return;
      }
    }
    vars.emplace_back(std::string(name), std::move(value));
  }
};
using ScopePtr = std::shared_ptr<Scope>;

class Interpreter {
 public:
  explicit Interpreter(TemplateEnvironment& env) : m_env(env) {}

  // Renders a whole template with `scope` as its root.
  void render_template(const std::shared_ptr<const TemplateAst>& ast, const ScopePtr& scope,
                       std::string& out);

  Value eval(const Expr& e, const ScopePtr& scope);
  Value lookup(std::string_view name, const Scope& scope) const;
  Value call(const Value& callee, CallArgs& args);
  Value call_filter(const std::string& name, const Value& subject, CallArgs& args);
  bool call_test(const std::string& name, const Value& subject, CallArgs& args);
  // Jinja's attribute lookup: attribute first, then item.
  Value getattr(const Value& obj, std::string_view name);
  // Jinja's item lookup: item first, then attribute for string keys.
  Value getitem(const Value& obj, const Value& key);

  // Internal entry points used by macro objects and loops.
  void exec_body(const Body& body, const ScopePtr& scope, std::string& out);
  const std::string& current_template() const { return m_template_stack.back(); }
  std::vector<std::string>& template_stack() { return m_template_stack; }
  TemplateEnvironment& environment() { return m_env; }
  bool environment_has_filter(const std::string& name) const;
  bool environment_has_test(const std::string& name) const;

 private:
  void exec(const Stmt& s, const ScopePtr& scope, std::string& out);
  void exec_for(const Stmt& s, const ScopePtr& scope, std::string& out, const Value& iterable, int depth);
  void assign(const Target& target, const Value& value, Scope& scope);
  Value eval_call(const Expr& e, const ScopePtr& scope);
  void eval_args(const Expr& e, const ScopePtr& scope, std::size_t first, CallArgs& args);
  Value eval_filter(const Expr& e, const ScopePtr& scope, const Value* subject);
  Value make_macro(const Stmt& s, const ScopePtr& scope);
  // Keeps `scope` alive until the render ends, for the callables made in it, which hold it weakly.
  const ScopePtr& close_over(const ScopePtr& scope);
  Value import_module(const Stmt& s, const ScopePtr& scope);
  std::shared_ptr<const TemplateAst> load(const Value& name, bool ignore_missing);

  TemplateEnvironment& m_env;
  std::vector<std::string> m_template_stack;
  std::vector<std::shared_ptr<const TemplateAst>> m_keep_alive;
  std::vector<ScopePtr> m_closures;
  int m_depth = 0;
  int m_eval_depth = 0;
};

// Built-ins shared by every environment.
void register_builtin_filters(FilterMap& filters);
void register_builtin_tests(TestMap& tests);
Value builtin_global(std::string_view name);

// Methods of built-in values (str.upper, dict.items, list.append ...). Returns nullopt when
// `obj` has no such method.
bool has_method(const Value& obj, std::string_view name);
Value call_method(Interpreter& interp, const Value& obj, std::string_view name, CallArgs& args);

// Python operators.
Value binary_op(std::string_view op, const Value& a, const Value& b);
bool compare_op(std::string_view op, const Value& a, const Value& b);
bool contains(const Value& container, const Value& item);
Value slice_value(const Value& obj, const Value& start, const Value& stop, const Value& step);

// Python formatting.
std::string percent_format(std::string_view format, const Value& args);
std::string str_format(std::string_view format, const CallArgs& args, Interpreter& interp);
std::string to_json(const Value& value, int indent);
Value py_round(const Value& value, int precision, std::string_view method);

// Throws the value's undefined error when it is undefined.
inline void fail_if_undefined(const Value& v) {
  if (v.is_undefined()) throw RenderError(v.undefined_message());
}

}  // namespace korvel::generators

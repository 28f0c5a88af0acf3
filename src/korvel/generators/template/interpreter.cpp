/*
 * Executes parsed templates: statements append text to an output string, and expressions evaluate
 * to Values. render_template runs a template's body through exec, which dispatches on the
 * statement kind, and eval, which dispatches on the expression kind. Every callable goes through
 * call. Scopes form a chain through their parent pointers, and lookup walks that chain before
 * trying the environment globals and builtins. The interpreter also keeps shared state: the stack
 * of template names that TemplateGuard maintains, the ASTs being rendered, the scopes that macros
 * hold weakly, and two depth counters. A RenderError raised inside a statement is rethrown as a
 * TemplateError carrying the current template name and that statement's line.
 */
#include "korvel/generators/template/interpreter.hpp"

#include <algorithm>

#include "korvel/generators/template/environment.hpp"
#include "korvel/generators/template/template_error.hpp"
#include "korvel/util/python_text.hpp"

namespace korvel::generators {

namespace {

// Nested renders and callable calls share one counter (m_depth), so this bounds their combined
// nesting.
constexpr int k_max_depth = 200;
// Bounds recursion of eval alone, which grows with the length of operator and filter chains.
constexpr int k_max_eval_depth = 3000;

// Pushes a template name for its lifetime and pops it in the destructor, including on exceptions,
// so current_template() always names the innermost template being run.
struct TemplateGuard {
  Interpreter& interp;
  TemplateGuard(Interpreter& i, const std::string& name) : interp(i) {
    interp.template_stack().push_back(name);
  }
  ~TemplateGuard() { interp.template_stack().pop_back(); }
};

// A macro, or the body of a call block offered to the macro as `caller`. The scope it was made in
// usually holds it too, so it holds that scope weakly: the render owns the scope (see
// Interpreter::close_over). Called after its render ended, it sees no variables of that scope.
class MacroCallable : public Callable {
 public:
  // m_def refers into the AST, and holding m_ast keeps that AST, and so m_def, alive for as long
  // as the callable exists.
  MacroCallable(const Stmt& def, std::string name, const ScopePtr& closure, std::string template_name,
                std::shared_ptr<const TemplateAst> ast)
      : m_def(def),
        m_name(std::move(name)),
        m_closure(closure),
        m_template(std::move(template_name)),
        m_ast(std::move(ast)) {}

  // Binds positional arguments first, then keywords by parameter name, then caller, kwargs and
  // varargs, and finally defaults. For example, m(a, b=2) called as m(1, b=3) gives positional=1,
  // values[0]=1, and values[1]=3 taken from the keywords, which leaves no keywords over.
  Value call(Interpreter& interp, CallArgs& args) override {
    const auto& params = m_def.params;
    auto frame = std::make_shared<Scope>();
    frame->parent = m_closure.lock();
    // Copied so that take_keyword can erase entries as they are consumed; whatever remains
    // afterwards is the set of unexpected keywords.
    std::vector<std::pair<std::string, Value>> keywords = args.keywords;
    auto take_keyword = [&](const std::string& key) -> std::optional<Value> {
      for (auto it = keywords.begin(); it != keywords.end(); ++it) {
        if (it->first == key) {
          Value v = std::move(it->second);
          keywords.erase(it);
          return v;
        }
      }
      return std::nullopt;
    };
    // Positional arguments beyond the declared parameters are not bound here; they become varargs
    // or an error below.
    std::size_t positional = std::min(args.positional.size(), params.size());
    std::vector<std::optional<Value>> values(params.size());
    for (std::size_t i = 0; i < positional; ++i) values[i] = args.positional[i];
    bool found_caller = false;
    // Keywords are matched only against parameters that no positional argument filled. A keyword
    // naming an already filled parameter stays left over and ends up in kwargs or raises an error.
    for (std::size_t i = positional; i < params.size(); ++i) {
      values[i] = take_keyword(params[i].name);
      // When caller is declared as an ordinary parameter, it is bound like any other and the
      // special handling below is skipped.
      if (params[i].name == "caller") found_caller = true;
    }
    // Without a caller keyword, caller becomes an undefined value, so the error is raised only if
    // the body actually uses it.
    if (m_def.uses_caller && !found_caller) {
      auto caller = take_keyword("caller");
      frame->set("caller", caller ? *caller : Value::undefined("No caller defined"));
    }
    if (m_def.catch_kwargs) {
      Dict kwargs;
      for (auto& [k, v] : keywords) kwargs.set(std::string_view(k), v);
      frame->set("kwargs", Value(std::move(kwargs)));
    } else if (!keywords.empty()) {
      bool has_caller =
          std::any_of(keywords.begin(), keywords.end(), [](const auto& k) { return k.first == "caller"; });
      if (has_caller) {
        throw RenderError(
            "macro " + util::python_repr(m_name) +
            " was invoked with two values for the special caller argument. This is most likely a bug.");
      }
      throw RenderError("macro " + util::python_repr(m_name) + " takes no keyword argument " +
                        util::python_repr(keywords.front().first));
    }
    // Positional arguments past the parameter list are collected as a tuple; with three parameters
    // and five arguments, varargs holds the last two.
    if (m_def.catch_varargs) {
      List rest;
      for (std::size_t i = params.size(); i < args.positional.size(); ++i) rest.push_back(args.positional[i]);
      frame->set("varargs", Value::tuple(std::move(rest)));
    } else if (args.positional.size() > params.size()) {
      throw RenderError("macro " + util::python_repr(m_name) + " takes not more than " +
                        std::to_string(params.size()) + " argument(s)");
    }
    // Pushed after argument checking, so argument errors report the calling template. Errors in
    // defaults or in the body report the template that defined the macro.
    TemplateGuard guard(interp, m_template);
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (values[i]) {
        frame->set(params[i].name, std::move(*values[i]));
      } else if (params[i].default_value) {
        // Defaults are evaluated in the frame itself, and parameters are set in order, so a
        // default can read earlier parameters as well as the closure.
        frame->set(params[i].name, interp.eval(*params[i].default_value, frame));
      } else {
        frame->set(params[i].name,
                   Value::undefined("parameter " + util::python_repr(params[i].name) + " was not provided"));
      }
    }
    // The macro's result is always the rendered text of its body, as a string.
    std::string out;
    interp.exec_body(m_def.body, frame, out);
    return Value(std::move(out));
  }

  std::string repr() const override { return "<Macro " + util::python_repr(m_name) + ">"; }

 private:
  const Stmt& m_def;
  std::string m_name;
  // Weak, so lock() yields null once the scope is gone. The frame then has no parent, and names
  // resolve only to globals and builtins.
  std::weak_ptr<Scope> m_closure;
  std::string m_template;
  std::shared_ptr<const TemplateAst> m_ast;
};

// One object serves the whole loop: exec_for updates index0 before each iteration, and every
// attribute is computed on demand from index0 and the filtered items.
class LoopObject : public Object {
 public:
  std::shared_ptr<List> items;
  std::size_t index0 = 0;
  int depth0 = 0;
  bool recursive = false;
  // Renders the loop body over a new iterable at the given depth; it is set only for recursive
  // loops.
  std::function<Value(const Value&, int)> recurse;
  // The argument tuple of the last loop.changed() call, kept across iterations.
  std::optional<Value> last_changed;

  std::size_t length() const { return items->size(); }

  // With 3 items and index0=1: index=2, revindex=2, revindex0=1, first and last are both false,
  // and previtem and nextitem are items 0 and 2.
  std::optional<Value> get_attr(std::string_view name) const override {
    auto n = static_cast<long long>(length());
    auto i = static_cast<long long>(index0);
    if (name == "index") return Value(i + 1);
    if (name == "index0") return Value(i);
    if (name == "revindex") return Value(n - i);
    if (name == "revindex0") return Value(n - i - 1);
    if (name == "first") return Value(i == 0);
    if (name == "last") return Value(i == n - 1);
    if (name == "length") return Value(n);
    if (name == "depth") return Value(depth0 + 1);
    if (name == "depth0") return Value(depth0);
    if (name == "previtem")
      return i > 0 ? (*items)[index0 - 1] : Value::undefined("there is no previous item");
    if (name == "nextitem")
      return i + 1 < n ? (*items)[index0 + 1] : Value::undefined("there is no next item");
    if (name == "cycle") {
      // The index is captured when the attribute is read. At index0=4, cycle('a','b','c') picks 4
      // % 3 = 1, which is 'b'.
      std::size_t index = index0;
      return Value(std::shared_ptr<Callable>(std::make_shared<FunctionCallable>(
          [index](CallArgs& args) -> Value {
            if (args.positional.empty()) throw RenderError("no items for cycling given");
            return args.positional[index % args.positional.size()];
          },
          "cycle")));
    }
    if (name == "changed") {
      // get_attr is const, but changed() has to record its arguments on the loop object.
      auto* self = const_cast<LoopObject*>(this);
      return Value(std::shared_ptr<Callable>(std::make_shared<FunctionCallable>(
          [self](CallArgs& args) -> Value {
            Value current = Value::tuple(args.positional);
            // The first call returns true, and each later call returns true only when its argument
            // tuple is not py_equal to the previous one.
            if (!self->last_changed || !py_equal(*self->last_changed, current)) {
              self->last_changed = current;
              return Value(true);
            }
            return Value(false);
          },
          "changed")));
    }
    return std::nullopt;
  }

  std::string type_repr() const override { return "jinja2.runtime.LoopContext object"; }
  std::string repr() const override {
    return "<LoopContext " + std::to_string(index0 + 1) + "/" + std::to_string(length()) + ">";
  }

  // Only loops marked recursive can be called; loop(x) renders the same body over x one level
  // deeper and returns the text.
  Value call(Interpreter&, CallArgs& args) override {
    if (!recursive) throw RenderError("The loop must have the 'recursive' marker to be called recursively.");
    if (args.positional.size() != 1) throw RenderError("loop() takes exactly one argument");
    return recurse(args.positional[0], depth0 + 1);
  }
};

// What an import gives: the exported names of a template, and its output as str().
class ModuleObject : public Object {
 public:
  // Filled by import_module from the root scope of the imported template.
  Dict exports;
  std::string output;
  std::string name;

  // Only exported names are attributes. A miss returns nullopt, which getattr turns into an
  // undefined value with a "has no attribute" message.
  std::optional<Value> get_attr(std::string_view attr) const override {
    if (const Value* v = exports.find(attr)) return *v;
    return std::nullopt;
  }
  std::string type_repr() const override { return "jinja2.environment.TemplateModule object"; }
  std::string repr() const override { return "<Template " + util::python_repr(name) + ">"; }
};

}  // namespace

void Interpreter::render_template(const std::shared_ptr<const TemplateAst>& ast, const ScopePtr& scope,
                                  std::string& out) {
  // The counter is decremented before throwing so that it stays balanced for the caller.
  if (++m_depth > k_max_depth) {
    --m_depth;
    throw RenderError("maximum recursion depth exceeded");
  }
  // make_macro and call blocks read m_keep_alive.back(), so both only work while a render is in
  // progress.
  m_keep_alive.push_back(ast);
  TemplateGuard guard(*this, ast->name);
  try {
    exec_body(ast->body, scope, out);
  } catch (...) {
    --m_depth;
    m_keep_alive.pop_back();
    throw;
  }
  --m_depth;
  m_keep_alive.pop_back();
}

void Interpreter::exec_body(const Body& body, const ScopePtr& scope, std::string& out) {
  for (const auto& s : body) exec(*s, scope, out);
}

// The search goes local variables, then the context of any level that has one (only a root has
// one), then environment globals, then builtins. A miss returns an undefined value instead of
// throwing, so the error surfaces only when the value is used.
Value Interpreter::lookup(std::string_view name, const Scope& scope) const {
  for (const Scope* s = &scope; s; s = s->parent.get()) {
    if (const Value* v = s->find_local(name)) return *v;
    if (s->context) {
      if (const Value* v = s->context->find(name)) return *v;
    }
  }
  if (const Value* v = m_env.find_global(name)) return *v;
  Value builtin = builtin_global(name);
  if (!builtin.is_undefined()) return builtin;
  return Value::undefined(util::python_repr(name) + " is undefined");
}

// Errors from a statement are rethrown with the current template name and the statement's line.
void Interpreter::exec(const Stmt& s, const ScopePtr& scope, std::string& out) {
  try {
    switch (s.kind) {
      case Stmt::Kind::text:
        out += s.text;
        return;
      case Stmt::Kind::output:
        eval(*s.expr, scope).append_str(out);
        return;
      case Stmt::Kind::if_:
        // Only the first truthy branch runs; if none is truthy, else_body runs, and it may be
        // empty.
        for (const auto& [test, body] : s.branches) {
          if (eval(*test, scope).truthy()) {
            exec_body(body, scope, out);
            return;
          }
        }
        exec_body(s.else_body, scope, out);
        return;
      case Stmt::Kind::for_:
        exec_for(s, scope, out, eval(*s.expr, scope), 0);
        return;
      case Stmt::Kind::set:
        // Writes into the scope it is given. Inside a for body that is the per-iteration scope, so
        // the value is gone after that iteration.
        assign(s.target, eval(*s.expr, scope), *scope);
        return;
      case Stmt::Kind::set_block: {
        // The block body renders in its own scope, so sets inside it do not leak out. The captured
        // text can pass through a filter before being assigned in the outer scope.
        auto inner = std::make_shared<Scope>();
        inner->parent = scope;
        std::string text;
        exec_body(s.body, inner, text);
        Value value(std::move(text));
        if (s.expr) value = eval_filter(*s.expr, scope, &value);
        assign(s.target, value, *scope);
        return;
      }
      case Stmt::Kind::macro:
        scope->set(s.name, make_macro(s, scope));
        return;
      case Stmt::Kind::call_block: {
        // The call block's own statement serves as the caller macro, closing over the current
        // scope.
        auto caller = std::make_shared<MacroCallable>(s, "caller", close_over(scope), current_template(),
                                                      m_keep_alive.back());
        const Expr& call = *s.expr;
        // args[0] of the call expression is the callee, and the remaining args are its arguments;
        // caller is appended last as a keyword.
        Value fn = eval(*call.args[0], scope);
        CallArgs args;
        eval_args(call, scope, 1, args);
        args.keywords.emplace_back("caller", Value(std::shared_ptr<Callable>(caller)));
        this->call(fn, args).append_str(out);
        return;
      }
      case Stmt::Kind::include: {
        auto ast = load(eval(*s.expr, scope), s.ignore_missing);
        // A missing template tolerated by ignore_missing produces no output.
        if (!ast) return;
        auto child = std::make_shared<Scope>();
        // Without context, the child has no parent, so the included template sees only globals and
        // builtins.
        if (s.with_context) {
          child->parent = scope;
          // The loop of the including template is not part of what an include sees.
          child->vars.emplace_back("loop", Value::undefined("'loop' is undefined"));
        }
        render_template(ast, child, out);
        return;
      }
      case Stmt::Kind::import:
        scope->set(s.name, import_module(s, scope));
        return;
      case Stmt::Kind::from_import: {
        Value module = import_module(s, scope);
        // import_module always returns a ModuleObject, which makes this cast hold.
        const auto& obj = static_cast<const ModuleObject&>(*module.as_object());
        for (const auto& [name, alias] : s.names) {
          if (const Value* v = obj.exports.find(std::string_view(name))) {
            scope->set(alias, *v);
          } else {
            // A name that is not exported binds to an undefined value, so the error comes only
            // when the name is used.
            scope->set(alias,
                       Value::undefined("the template " + util::python_repr(obj.name) +
                                        " (imported on line " + std::to_string(s.line) +
                                        ") does not export the requested name " + util::python_repr(name)));
          }
        }
        return;
      }
      case Stmt::Kind::filter_block: {
        auto inner = std::make_shared<Scope>();
        inner->parent = scope;
        std::string text;
        exec_body(s.body, inner, text);
        Value value(std::move(text));
        // The filter receives the rendered body as its base subject (see eval_filter).
        eval_filter(*s.expr, scope, &value).append_str(out);
        return;
      }
      case Stmt::Kind::with: {
        auto inner = std::make_shared<Scope>();
        inner->parent = scope;
        std::vector<Value> values;
        // All values are evaluated in the outer scope before any assignment. In `with a=1, b=a`, b
        // therefore receives the outer a, not 1.
        for (const auto& a : s.assignments) values.push_back(eval(*a.second, scope));
        for (std::size_t i = 0; i < values.size(); ++i) assign(s.assignments[i].first, values[i], *inner);
        exec_body(s.body, inner, out);
        return;
      }
      case Stmt::Kind::block: {
        auto inner = std::make_shared<Scope>();
        inner->parent = scope;
        exec_body(s.body, inner, out);
        return;
      }
    }
  } catch (const RenderError& e) {
    throw TemplateError(current_template(), s.line, e.what());
  }
}

void Interpreter::exec_for(const Stmt& s, const ScopePtr& scope, std::string& out, const Value& iterable,
                           int depth) {
  // The condition is tested on each item in a probe scope holding only the target names, without
  // loop. The loop's indices and length then count only the items that pass.
  List all = iterate(iterable);
  auto items = std::make_shared<List>();
  if (s.cond) {
    for (auto& item : all) {
      auto probe = std::make_shared<Scope>();
      probe->parent = scope;
      assign(s.target, item, *probe);
      if (eval(*s.cond, probe).truthy()) items->push_back(std::move(item));
    }
  } else {
    *items = std::move(all);
  }
  // The else body runs when nothing is left after filtering, including when the iterable was
  // empty.
  if (items->empty()) {
    auto inner = std::make_shared<Scope>();
    inner->parent = scope;
    exec_body(s.else_body, inner, out);
    return;
  }
  auto loop = std::make_shared<LoopObject>();
  loop->items = items;
  loop->depth0 = depth;
  loop->recursive = s.recursive;
  if (s.recursive) {
    // Captures the scope by shared pointer, so a recursive loop() call renders with the same outer
    // scope as the original loop.
    loop->recurse = [this, &s, scope](const Value& next, int next_depth) {
      std::string text;
      exec_for(s, scope, text, next, next_depth);
      return Value(std::move(text));
    };
  }
  Value loop_value{std::shared_ptr<Object>(loop)};
  for (std::size_t i = 0; i < items->size(); ++i) {
    loop->index0 = i;
    // Each iteration gets a fresh scope holding loop and the target names, so assignments in the
    // body do not carry over to the next item.
    auto inner = std::make_shared<Scope>();
    inner->parent = scope;
    inner->vars.reserve(4);
    inner->vars.emplace_back("loop", loop_value);
    assign(s.target, (*items)[i], *inner);
    exec_body(s.body, inner, out);
  }
}

// Attribute targets must resolve to an object whose set_attr accepts the name; any other value
// raises an error.
void Interpreter::assign(const Target& target, const Value& value, Scope& scope) {
  switch (target.kind) {
    case Target::Kind::name:
      scope.set(target.name, value);
      return;
    case Target::Kind::attribute: {
      Value ns = lookup(target.name, scope);
      if (!ns.is_object() || !ns.as_object()->set_attr(target.attribute, value)) {
        throw RenderError("cannot assign attribute on non-namespace object");
      }
      return;
    }
    case Target::Kind::tuple: {
      // Unpacking requires a sequence, string or dict of exactly the target's length. Unpacking
      // [1,2,3] into (a,b) raises "too many values to unpack (expected 2)".
      if (!value.is_sequence() && !value.is_string() && !value.is_dict()) {
        throw RenderError("cannot unpack non-iterable " + value.type_name() + " object");
      }
      List items = iterate(value);
      if (items.size() < target.items.size()) {
        throw RenderError("not enough values to unpack (expected " + std::to_string(target.items.size()) +
                          ", got " + std::to_string(items.size()) + ")");
      }
      if (items.size() > target.items.size()) {
        throw RenderError("too many values to unpack (expected " + std::to_string(target.items.size()) + ")");
      }
      // Nested targets are assigned recursively into the same scope.
      for (std::size_t i = 0; i < items.size(); ++i) assign(target.items[i], items[i], scope);
      return;
    }
  }
}

const ScopePtr& Interpreter::close_over(const ScopePtr& scope) {
  // Holds a shared reference to the scope that macros keep weakly. Consecutive macros made in the
  // same scope add only one entry.
  if (m_closures.empty() || m_closures.back() != scope) m_closures.push_back(scope);
  return scope;
}

Value Interpreter::make_macro(const Stmt& s, const ScopePtr& scope) {
  auto macro =
      std::make_shared<MacroCallable>(s, s.name, close_over(scope), current_template(), m_keep_alive.back());
  return Value(std::shared_ptr<Callable>(std::move(macro)));
}

std::shared_ptr<const TemplateAst> Interpreter::load(const Value& name, bool ignore_missing) {
  std::vector<Value> candidates;
  // A sequence is a list of alternatives, tried in order; the first name the environment has wins.
  if (name.is_sequence()) {
    candidates = name.as_list();
  } else {
    candidates.push_back(name);
  }
  for (const auto& candidate : candidates) {
    // Each candidate must be defined and a string, even one listed after a name that would be
    // found.
    fail_if_undefined(candidate);
    if (!candidate.is_string())
      throw RenderError("template name must be a string, not " + candidate.type_name());
    if (m_env.has_template(candidate.as_string())) return m_env.get_template(candidate.as_string());
  }
  if (ignore_missing) return nullptr;
  if (candidates.size() == 1) throw RenderError(m_env.not_found_message(candidates[0].as_string()));
  std::string names;
  // With ["a.html", "b.html"] both missing, the message ends "a.html, b.html".
  for (const auto& c : candidates) names += (names.empty() ? "" : ", ") + c.str();
  throw RenderError("none of the templates given were found: " + names);
}

Value Interpreter::import_module(const Stmt& s, const ScopePtr& scope) {
  // The module's template always renders fully, in a fresh root scope, so names it sets become its
  // attributes.
  auto ast = load(eval(*s.expr, scope), false);
  auto root = std::make_shared<Scope>();
  if (s.with_context) root->parent = scope;
  auto module = std::make_shared<ModuleObject>();
  module->name = ast->name;
  render_template(ast, root, module->output);
  for (const auto& [name, value] : root->vars) {
    // Exports are the root-level variables whose names are not empty and do not start with an
    // underscore.
    if (!name.empty() && name[0] != '_') module->exports.set(std::string_view(name), value);
  }
  return Value(std::shared_ptr<Object>(module));
}

Value Interpreter::eval(const Expr& e, const ScopePtr& scope) {
  // Long operator or filter chains nest as deep as they are long.
  if (++m_eval_depth > k_max_eval_depth) {
    --m_eval_depth;
    throw RenderError("maximum recursion depth exceeded");
  }
  // Decrements the eval depth on every return and exception path.
  struct Leave {
    int& depth;
    ~Leave() { --depth; }
  } leave{m_eval_depth};
  switch (e.kind) {
    case Expr::Kind::literal:
      return e.value;
    case Expr::Kind::name:
      return lookup(e.name, *scope);
    case Expr::Kind::list:
    case Expr::Kind::tuple: {
      List items;
      items.reserve(e.args.size());
      for (const auto& a : e.args) items.push_back(eval(*a, scope));
      return e.kind == Expr::Kind::list ? Value(std::move(items)) : Value::tuple(std::move(items));
    }
    case Expr::Kind::dict: {
      Dict dict;
      // Arguments alternate key then value; a trailing unpaired argument is ignored.
      for (std::size_t i = 0; i + 1 < e.args.size(); i += 2)
        dict.set(eval(*e.args[i], scope), eval(*e.args[i + 1], scope));
      return Value(std::move(dict));
    }
    case Expr::Kind::getattr:
      return getattr(eval(*e.args[0], scope), e.name);
    case Expr::Kind::getitem: {
      Value obj = eval(*e.args[0], scope);
      const Expr& key = *e.args[1];
      if (key.kind == Expr::Kind::slice) {
        // Omitted slice parts are passed as the default Value().
        auto part = [&](std::size_t i) { return key.args[i] ? eval(*key.args[i], scope) : Value(); };
        fail_if_undefined(obj);
        return slice_value(obj, part(0), part(1), part(2));
      }
      return getitem(obj, eval(key, scope));
    }
    case Expr::Kind::slice:
      throw RenderError("slice outside of a subscript");
    case Expr::Kind::neg:
    case Expr::Kind::pos: {
      Value v = eval(*e.args[0], scope);
      fail_if_undefined(v);
      // Unary plus turns a bool into 1 or 0 and leaves other numbers unchanged. Negation turns a
      // bool into -1 or 0.
      if (e.kind == Expr::Kind::pos && v.is_number()) return v.is_bool() ? Value(v.as_bool() ? 1 : 0) : v;
      if (v.is_float()) return Value(-v.as_float());
      if (v.is_int()) return Value(static_cast<long long>(-v.as_int()));
      if (v.is_bool()) return Value(v.as_bool() ? -1 : 0);
      throw RenderError(std::string("bad operand type for unary ") + (e.kind == Expr::Kind::neg ? "-" : "+") +
                        ": '" + v.type_name() + "'");
    }
    case Expr::Kind::not_:
      return Value(!eval(*e.args[0], scope).truthy());
    case Expr::Kind::binary: {
      Value a = eval(*e.args[0], scope);
      Value b = eval(*e.args[1], scope);
      return binary_op(e.name, a, b);
    }
    case Expr::Kind::and_: {
      Value a = eval(*e.args[0], scope);
      // and and or short-circuit and return the deciding operand itself, not a bool.
      if (!a.truthy()) return a;
      return eval(*e.args[1], scope);
    }
    case Expr::Kind::or_: {
      Value a = eval(*e.args[0], scope);
      if (a.truthy()) return a;
      return eval(*e.args[1], scope);
    }
    case Expr::Kind::concat: {
      std::string text;
      for (const auto& a : e.args) eval(*a, scope).append_str(text);
      return Value(std::move(text));
    }
    // For 1 < 2 < 2, the first test passes, 2 < 2 fails, and false is returned. Operands after a
    // failed test are never evaluated.
    case Expr::Kind::compare: {
      Value left = eval(*e.args[0], scope);
      for (std::size_t i = 0; i < e.ops.size(); ++i) {
        Value right = eval(*e.args[i + 1], scope);
        if (!compare_op(e.ops[i], left, right)) return Value(false);
        left = std::move(right);
      }
      return Value(true);
    }
    case Expr::Kind::cond:
      // args[1] is the test, args[0] the value if true, and args[2] the optional else value.
      if (eval(*e.args[1], scope).truthy()) return eval(*e.args[0], scope);
      if (e.args[2]) return eval(*e.args[2], scope);
      return Value::undefined("the inline if-expression on line " + std::to_string(e.line) + " in " +
                              util::python_repr(current_template()) +
                              " evaluated to false and no else section was defined.");
    case Expr::Kind::filter:
      return eval_filter(e, scope, nullptr);
    case Expr::Kind::test: {
      // The test is resolved before evaluation, so an unknown test fails only when this expression
      // runs.
      if (!e.test) throw RenderError("No test named " + util::python_repr(e.name) + " found.");
      Value subject = eval(*e.args[0], scope);
      CallArgs args;
      eval_args(e, scope, 1, args);
      return Value((*e.test)(*this, subject, args));
    }
    case Expr::Kind::call:
      return eval_call(e, scope);
  }
  return Value();
}

// Argument order is: positional args from index first, then *args items, then keywords, then **
// mapping entries with keys converted by str(). Duplicate keywords are not rejected here.
void Interpreter::eval_args(const Expr& e, const ScopePtr& scope, std::size_t first, CallArgs& args) {
  for (std::size_t i = first; i < e.args.size(); ++i) args.positional.push_back(eval(*e.args[i], scope));
  if (e.star_args) {
    for (auto& v : iterate(eval(*e.star_args, scope))) args.positional.push_back(std::move(v));
  }
  for (const auto& [key, value] : e.keywords) args.keywords.emplace_back(key, eval(*value, scope));
  if (e.star_kwargs) {
    Value kw = eval(*e.star_kwargs, scope);
    if (!kw.is_dict()) throw RenderError("argument after ** must be a mapping, not " + kw.type_name());
    for (const auto& [k, v] : kw.as_dict().items()) args.keywords.emplace_back(k.str(), v);
  }
}

// For a filter block, the innermost filter of a chain, the one with no operand, takes base as its
// subject. In `upper|trim`, upper gets the text and trim gets upper's result.
Value Interpreter::eval_filter(const Expr& e, const ScopePtr& scope, const Value* base) {
  Value subject;
  const Expr* inner = e.args[0].get();
  if (!inner) {
    subject = base ? *base : Value();
  } else if (base && inner->kind == Expr::Kind::filter) {
    subject = eval_filter(*inner, scope, base);
  } else {
    subject = eval(*inner, scope);
  }
  if (!e.filter) throw RenderError("No filter named " + util::python_repr(e.name) + " found.");
  CallArgs args;
  eval_args(e, scope, 1, args);
  return (*e.filter)(*this, subject, args);
}

Value Interpreter::eval_call(const Expr& e, const ScopePtr& scope) {
  const Expr& callee = *e.args[0];
  Value fn;
  // For obj.name(...), a built-in method is preferred unless obj is a dict holding a callable
  // under that name. A dict with a callable items entry therefore calls that entry, while a
  // non-callable entry still yields the method.
  if (callee.kind == Expr::Kind::getattr) {
    Value obj = eval(*callee.args[0], scope);
    bool use_method = has_method(obj, callee.name);
    if (use_method && obj.is_dict()) {
      const Value* field = obj.as_dict().find(std::string_view(callee.name));
      use_method = !field || !field->is_callable();
    }
    if (use_method) {
      CallArgs args;
      eval_args(e, scope, 1, args);
      return call_method(*this, obj, callee.name, args);
    }
    fn = getattr(obj, callee.name);
  } else {
    fn = eval(callee, scope);
  }
  CallArgs args;
  eval_args(e, scope, 1, args);
  return call(fn, args);
}

Value Interpreter::call(const Value& callee, CallArgs& args) {
  // Shares m_depth with render_template, so deep macro recursion and deep include chains together
  // hit one limit.
  if (callee.is_callable() || callee.is_object()) {
    // Macros may recurse; a runaway recursion fails like Python's instead of exhausting the stack.
    if (++m_depth > k_max_depth) {
      --m_depth;
      throw RenderError("maximum recursion depth exceeded");
    }
    struct Leave {
      int& depth;
      ~Leave() { --depth; }
    } leave{m_depth};
    if (callee.is_callable()) return callee.as_callable()->call(*this, args);
    return callee.as_object()->call(*this, args);
  }
  // An undefined callee raises its own undefined message rather than the generic "not callable"
  // error.
  fail_if_undefined(callee);
  throw RenderError("'" + callee.type_name() + "' object is not callable");
}

bool Interpreter::environment_has_filter(const std::string& name) const {
  return m_env.filters().count(name) > 0;
}
bool Interpreter::environment_has_test(const std::string& name) const {
  return m_env.tests().count(name) > 0;
}

// Looks filters up by name in the environment at call time, unlike filter expressions, whose
// filter is already attached.
Value Interpreter::call_filter(const std::string& name, const Value& subject, CallArgs& args) {
  auto it = m_env.filters().find(name);
  if (it == m_env.filters().end()) throw RenderError("No filter named " + util::python_repr(name) + ".");
  return it->second(*this, subject, args);
}

bool Interpreter::call_test(const std::string& name, const Value& subject, CallArgs& args) {
  auto it = m_env.tests().find(name);
  if (it == m_env.tests().end()) throw RenderError("No test named " + util::python_repr(name) + ".");
  return it->second(*this, subject, args);
}

namespace {

Value missing_attribute(const Value& obj, std::string_view name) {
  return Value::undefined(util::python_repr(obj.type_repr()) + " has no attribute " +
                          util::python_repr(name));
}

}  // namespace

// Undefined values fail here. A dict tries its key and then a built-in method; an object uses only
// its own get_attr.
Value Interpreter::getattr(const Value& obj, std::string_view name) {
  switch (obj.kind()) {
    case Value::Kind::undefined:
      throw RenderError(obj.undefined_message());
    case Value::Kind::dict:
      if (const Value* v = obj.as_dict().find(name)) return *v;
      break;
    case Value::Kind::object:
      if (auto v = obj.as_object()->get_attr(name)) return *v;
      return missing_attribute(obj, name);
    case Value::Kind::tuple:
      // The (grouper, list) pairs of the groupby filter are named tuples.
      if (obj.as_list().size() == 2 && (name == "grouper" || name == "list"))
        return obj.as_list()[name == "list"];
      break;
    default:
      break;
  }
  // Returns a method bound to a copy of obj, to be called later through call_method.
  if (has_method(obj, name)) {
    Value self = obj;
    std::string method(name);
    return Value(std::shared_ptr<Callable>(std::make_shared<FunctionCallable>(
        [this, self, method](CallArgs& args) { return call_method(*this, self, method, args); }, method)));
  }
  return missing_attribute(obj, name);
}

Value Interpreter::getitem(const Value& obj, const Value& key) {
  switch (obj.kind()) {
    case Value::Kind::undefined:
      throw RenderError(obj.undefined_message());
    case Value::Kind::dict:
      if (const Value* v = obj.as_dict().find(key)) return *v;
      break;
    case Value::Kind::list:
    case Value::Kind::tuple:
    case Value::Kind::string:
      // A bool key counts as 0 or 1. Negative keys count from the end, so -1 on three items
      // selects index 2. A string is indexed over the elements iterate yields for it.
      if (key.is_int() || key.is_bool()) {
        std::int64_t i = key.is_bool() ? key.as_bool() : key.as_int();
        if (obj.is_string()) {
          List chars = iterate(obj);
          auto n = static_cast<std::int64_t>(chars.size());
          if (i < 0) i += n;
          if (i >= 0 && i < n) return chars[static_cast<std::size_t>(i)];
        } else {
          const List& items = obj.as_list();
          auto n = static_cast<std::int64_t>(items.size());
          if (i < 0) i += n;
          if (i >= 0 && i < n) return items[static_cast<std::size_t>(i)];
        }
        // An out-of-range index yields an undefined value, not an error.
        return Value::undefined(obj.type_repr() + " has no element " + py_repr(key));
      }
      break;
    default:
      break;
  }
  // A string key that found no item falls back to attribute lookup, so d['upper'] on a string
  // gives its method.
  if (key.is_string()) return getattr(obj, key.as_string());
  return Value::undefined(obj.type_repr() + " has no element " + py_repr(key));
}

}  // namespace korvel::generators

#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "korvel/generators/template/value.hpp"

namespace korvel::generators {

struct Expr;
struct Stmt;
using ExprPtr = std::unique_ptr<Expr>;
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

// Signature of a filter: subject, positional arguments after it, keyword arguments.
class Interpreter;
using FilterFn = std::function<Value(Interpreter&, const Value&, CallArgs&)>;
using TestFn = std::function<bool(Interpreter&, const Value&, CallArgs&)>;

struct Expr {
  enum class Kind {
    literal,  // value
    name,     // name
    list,     // args
    tuple,    // args
    dict,     // args: key, value, key, value ...
    getattr,  // args[0] . name
    getitem,  // args[0] [ args[1] ]
    slice,    // args[0] [ args[1] : args[2] : args[3] ] (null parts absent)
    neg,      // - args[0]
    pos,      // + args[0]
    not_,     // not args[0]
    binary,   // args[0] name args[1]  (+ - * / // % **)
    and_,     // args[0] and args[1]
    or_,      // args[0] or args[1]
    concat,   // args joined with ~
    compare,  // args[0] ops[0] args[1] ops[1] args[2] ...
    cond,     // args[0] if args[1] else args[2] (args[2] may be null)
    filter,   // name(args[0] | null for filter blocks, args[1..], keywords)
    test,     // args[0] is name(args[1..], keywords)
    call,     // args[0](args[1..], keywords)
  };

  Kind kind;
  int line = 0;
  Value value;
  std::string name;
  std::vector<ExprPtr> args;
  std::vector<std::pair<std::string, ExprPtr>> keywords;
  std::vector<std::string> ops;
  ExprPtr star_args;    // *args in a call
  ExprPtr star_kwargs;  // **kwargs in a call
  const FilterFn* filter = nullptr;
  const TestFn* test = nullptr;

  Expr(Kind k, int l) : kind(k), line(l) {}
  // Takes the tree apart without recursion: a chain of many thousands of lookups, filters or
  // operators is a tree that deep, which the parser rejects but must still free.
  ~Expr();
  Expr(const Expr&) = delete;
  Expr& operator=(const Expr&) = delete;
};

// Target of an assignment or a loop variable.
struct Target {
  enum class Kind { name, tuple, attribute };
  Kind kind = Kind::name;
  std::string name;           // variable (or namespace variable for attribute)
  std::string attribute;      // for attribute targets
  std::vector<Target> items;  // for tuple targets
};

struct MacroParam {
  std::string name;
  ExprPtr default_value;  // null when required
};

struct Stmt {
  enum class Kind {
    text,          // text
    output,        // expr
    if_,           // conditions/bodies, else_body
    for_,          // target, expr (iterable), cond (filter), body, else_body, recursive
    set,           // target = expr
    set_block,     // target, body, expr (filter chain with null subject or null)
    macro,         // name, params, body
    call_block,    // expr (the call), params (caller's), body
    include,       // expr (template name), ignore_missing, with_context
    import,        // expr (template name), name (alias), with_context
    from_import,   // expr, names (name, alias), with_context
    filter_block,  // expr (filter chain with null subject), body
    with,          // assignments, body
    block,         // name, body
  };

  Kind kind;
  int line = 0;
  std::string text;
  std::string name;
  ExprPtr expr;
  ExprPtr cond;
  Target target;
  Body body;
  Body else_body;
  std::vector<std::pair<ExprPtr, Body>> branches;
  std::vector<MacroParam> params;
  std::vector<std::pair<std::string, std::string>> names;
  std::vector<std::pair<Target, ExprPtr>> assignments;
  bool recursive = false;
  bool ignore_missing = false;
  bool with_context = false;
  bool catch_varargs = false;
  bool catch_kwargs = false;
  bool uses_caller = false;

  Stmt(Kind k, int l) : kind(k), line(l) {}
};

// A parsed template. Immutable after parsing; shared by every render.
struct TemplateAst {
  std::string name;
  Body body;
};

}  // namespace korvel::generators

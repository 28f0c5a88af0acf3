#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvel/util/json.hpp"

namespace korvel::generators {

class Value;
class Dict;
class Object;
class Callable;
using List = std::vector<Value>;

// A failure while evaluating template code. The renderer adds the template name and line
// before it leaves the engine as a TemplateError.
class RenderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Why a value is undefined; the message is what using it in a forbidden way reports.
struct UndefinedInfo {
  std::string message;  // "'x' is undefined", "'dict object' has no attribute 'y'"
};

// Arguments of a call from template code.
struct CallArgs {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> keywords;

  const Value* keyword(std::string_view name) const;
};

// A dynamic template value with Python semantics (truthiness, equality, str(), repr()).
// Lists, dicts and objects are shared by reference, as in Python.
class Value {
 public:
  enum class Kind {
    undefined,
    none,
    boolean,
    integer,
    floating,
    string,
    list,
    tuple,
    dict,
    callable,
    object
  };

  Value() : m_kind(Kind::none) {}
  Value(std::nullptr_t) : m_kind(Kind::none) {}
  Value(bool v) : m_kind(Kind::boolean), m_data(v) {}
  Value(int v) : m_kind(Kind::integer), m_data(static_cast<std::int64_t>(v)) {}
  Value(long v) : m_kind(Kind::integer), m_data(static_cast<std::int64_t>(v)) {}
  Value(long long v) : m_kind(Kind::integer), m_data(static_cast<std::int64_t>(v)) {}
  Value(unsigned v) : m_kind(Kind::integer), m_data(static_cast<std::int64_t>(v)) {}
  Value(unsigned long v) : m_kind(Kind::integer), m_data(static_cast<std::int64_t>(v)) {}
  Value(double v) : m_kind(Kind::floating), m_data(v) {}
  Value(const char* v) : m_kind(Kind::string), m_data(std::string(v)) {}
  Value(std::string v) : m_kind(Kind::string), m_data(std::move(v)) {}
  Value(std::string_view v) : m_kind(Kind::string), m_data(std::string(v)) {}
  Value(List v);
  Value(Dict v);
  Value(std::shared_ptr<Dict> v);
  Value(std::shared_ptr<Object> v);
  Value(std::shared_ptr<Callable> v);

  static Value undefined(std::string message);
  static Value tuple(List items);
  static Value list(List items) { return Value(std::move(items)); }
  static Value from_json(const util::Json& json);

  Kind kind() const { return m_kind; }
  bool is_undefined() const { return m_kind == Kind::undefined; }
  bool is_none() const { return m_kind == Kind::none; }
  bool is_bool() const { return m_kind == Kind::boolean; }
  bool is_int() const { return m_kind == Kind::integer; }
  bool is_float() const { return m_kind == Kind::floating; }
  bool is_number() const { return is_int() || is_float() || is_bool(); }
  bool is_string() const { return m_kind == Kind::string; }
  bool is_list() const { return m_kind == Kind::list; }
  bool is_tuple() const { return m_kind == Kind::tuple; }
  bool is_sequence() const { return is_list() || is_tuple(); }
  bool is_dict() const { return m_kind == Kind::dict; }
  bool is_callable() const { return m_kind == Kind::callable; }
  bool is_object() const { return m_kind == Kind::object; }

  bool as_bool() const { return std::get<bool>(m_data); }
  std::int64_t as_int() const { return std::get<std::int64_t>(m_data); }
  double as_float() const { return std::get<double>(m_data); }
  // int, bool or float as a double.
  double to_double() const;
  const std::string& as_string() const { return std::get<std::string>(m_data); }
  const List& as_list() const { return *std::get<std::shared_ptr<List>>(m_data); }
  List& as_list() { return *std::get<std::shared_ptr<List>>(m_data); }
  const Dict& as_dict() const { return *std::get<std::shared_ptr<Dict>>(m_data); }
  Dict& as_dict() { return *std::get<std::shared_ptr<Dict>>(m_data); }
  const std::shared_ptr<Object>& as_object() const { return std::get<std::shared_ptr<Object>>(m_data); }
  const std::shared_ptr<Callable>& as_callable() const { return std::get<std::shared_ptr<Callable>>(m_data); }
  const std::string& undefined_message() const;

  // Python truthiness (an undefined value is false).
  bool truthy() const;
  // str(value); an undefined value prints as "".
  std::string str() const;
  void append_str(std::string& out) const;
  // Python's type name as Jinja reports it ("dict object", "str object", "None").
  std::string type_repr() const;
  // Python's type name ("dict", "str", "NoneType").
  std::string type_name() const;
  // Identity for `sameas` (same object, or equal scalar singletons).
  bool same_as(const Value& other) const;

 private:
  Kind m_kind;
  std::variant<std::monostate, bool, std::int64_t, double, std::string, std::shared_ptr<List>,
               std::shared_ptr<Dict>, std::shared_ptr<Object>, std::shared_ptr<Callable>,
               std::shared_ptr<UndefinedInfo>>
      m_data;
};

// An insertion-ordered mapping with Python key equality (1 == 1.0 == True). Lookups are
// linear: template records are small.
class Dict {
 public:
  using Item = std::pair<Value, Value>;

  Dict() = default;
  Dict(std::initializer_list<std::pair<std::string, Value>> items);

  const Value* find(const Value& key) const;
  Value* find(const Value& key);
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  void set(Value key, Value value);
  void set(std::string_view key, Value value);
  bool erase(const Value& key);
  std::size_t size() const { return m_items.size(); }
  bool empty() const { return m_items.empty(); }
  const std::vector<Item>& items() const { return m_items; }
  std::vector<Item>& items() { return m_items; }
  void reserve(std::size_t n) { m_items.reserve(n); }

 private:
  std::vector<Item> m_items;
};

// An object with attributes (namespace, loop, module). `get_attr` returns nullopt for an
// unknown attribute.
class Object {
 public:
  virtual ~Object() = default;
  virtual std::optional<Value> get_attr(std::string_view name) const = 0;
  // Assignment of an attribute ({% set ns.x = ... %}); false when not supported.
  virtual bool set_attr(std::string_view /*name*/, Value /*value*/) { return false; }
  virtual std::string type_repr() const = 0;
  virtual std::string repr() const = 0;
  virtual bool truthy() const { return true; }
  // Calling the object from template code; the default refuses like Python.
  virtual Value call(class Interpreter& interp, CallArgs& args);
};

class Interpreter;

// Something template code can call: built-in globals, bound methods, macros.
class Callable {
 public:
  virtual ~Callable() = default;
  virtual Value call(Interpreter& interp, CallArgs& args) = 0;
  virtual std::string repr() const { return "<function>"; }
};

// A callable from a plain function (no access to the interpreter).
class FunctionCallable : public Callable {
 public:
  using Fn = std::function<Value(CallArgs&)>;
  explicit FunctionCallable(Fn fn, std::string name = "function")
      : m_fn(std::move(fn)), m_name(std::move(name)) {}
  Value call(Interpreter&, CallArgs& args) override { return m_fn(args); }
  std::string repr() const override { return "<function " + m_name + ">"; }

 private:
  Fn m_fn;
  std::string m_name;
};

// The attribute-assignable object that namespace() creates.
class Namespace : public Object {
 public:
  std::optional<Value> get_attr(std::string_view name) const override;
  bool set_attr(std::string_view name, Value value) override;
  std::string type_repr() const override { return "jinja2.utils.Namespace object"; }
  std::string repr() const override { return "<Namespace>"; }
  Dict& values() { return m_values; }

 private:
  Dict m_values;
};

// Python ==.
bool py_equal(const Value& a, const Value& b);
// Python <; throws RenderError for unorderable kinds
// ("'<' not supported between instances of 'str' and 'int'").
bool py_less(const Value& a, const Value& b);
// repr() of a value as Python writes it.
std::string py_repr(const Value& value);
void append_py_repr(std::string& out, const Value& value);
// Items iteration yields: list/tuple items, dict keys, string characters; undefined is empty.
// Throws RenderError for values that are not iterable.
List iterate(const Value& value);
// len(); throws RenderError for values without a length (undefined has length 0).
std::int64_t py_len(const Value& value);

}  // namespace korvel::generators

/*
 * Implements the dynamic template value model. A Value pairs a kind tag with a variant that holds
 * scalars inline and lists, dicts, objects, callables and undefined reasons through shared_ptr, so
 * copying a container Value aliases the same data. Dict stores insertion-ordered pairs and finds
 * non-string keys with py_equal, while py_equal compares dicts through Dict::find, so lookup and
 * equality rely on each other. The free functions give Python-style ==, <, repr(), iteration and
 * len(), and str() sends every non-string kind through the repr code. Failures are thrown as
 * RenderError with Python-worded messages.
 */
#include "korvel/generators/template/value.hpp"

#include <cmath>

#include "korvel/util/python_text.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::generators {

// Linear scan that returns the first keyword with a matching name, or nullptr when there is none;
// the pointer refers into `keywords`.
const Value* CallArgs::keyword(std::string_view name) const {
  for (const auto& [key, value] : keywords) {
    if (key == name) return &value;
  }
  return nullptr;
}

// List and Dict arguments are moved into new shared storage, while the shared_ptr overloads adopt
// existing storage, so two Values built from one pointer see each other's changes.
Value::Value(List v) : m_kind(Kind::list), m_data(std::make_shared<List>(std::move(v))) {}
Value::Value(Dict v) : m_kind(Kind::dict), m_data(std::make_shared<Dict>(std::move(v))) {}
Value::Value(std::shared_ptr<Dict> v) : m_kind(Kind::dict), m_data(std::move(v)) {}
Value::Value(std::shared_ptr<Object> v) : m_kind(Kind::object), m_data(std::move(v)) {}
Value::Value(std::shared_ptr<Callable> v) : m_kind(Kind::callable), m_data(std::move(v)) {}

// The default constructor runs first and the kind is overwritten afterwards; the message sits
// behind a shared_ptr, so copying an undefined value copies only the pointer.
Value Value::undefined(std::string message) {
  Value v;
  v.m_kind = Kind::undefined;
  v.m_data = std::make_shared<UndefinedInfo>(UndefinedInfo{std::move(message)});
  return v;
}

// Reuses the list constructor, so a tuple holds a shared List exactly as a list does and differs
// only by its kind; as_list serves both.
Value Value::tuple(List items) {
  Value v(std::move(items));
  v.m_kind = Kind::tuple;
  return v;
}

// JSON integers become int and other numbers become float. Object members are appended straight to
// items() in member order, each key turned into a string Value.
Value Value::from_json(const util::Json& json) {
  switch (json.type()) {
    case util::Json::Type::null:
      return Value();
    case util::Json::Type::boolean:
      return Value(json.as_bool());
    case util::Json::Type::integer:
      return Value(static_cast<long long>(json.as_int()));
    case util::Json::Type::number:
      return Value(json.as_float());
    case util::Json::Type::string:
      return Value(json.as_string());
    case util::Json::Type::array: {
      List items;
      items.reserve(json.as_array().size());
      for (const auto& item : json.as_array()) items.push_back(from_json(item));
      return Value(std::move(items));
    }
    case util::Json::Type::object: {
      auto dict = std::make_shared<Dict>();
      dict->reserve(json.as_object().size());
      for (const auto& member : json.as_object())
        dict->items().emplace_back(Value(member.key), from_json(member.value));
      return Value(std::move(dict));
    }
  }
  // Reached only if type() returns a value outside the listed cases; the result falls back to
  // None.
  return Value();
}

// bool counts as a number here, as in is_number, so True gives 1.0; any other kind throws, for
// example "must be real number, not str".
double Value::to_double() const {
  switch (m_kind) {
    case Kind::boolean:
      return as_bool() ? 1.0 : 0.0;
    case Kind::integer:
      return static_cast<double>(as_int());
    case Kind::floating:
      return as_float();
    default:
      throw RenderError("must be real number, not " + type_name());
  }
}

const std::string& Value::undefined_message() const {
  // A function-local static lets the method return a reference even for kinds that carry no
  // message.
  static const std::string empty;
  if (m_kind != Kind::undefined) return empty;
  return std::get<std::shared_ptr<UndefinedInfo>>(m_data)->message;
}

// Zero, empty strings, empty sequences, empty dicts, None and undefined are false; a callable is
// always true; an object decides through its own truthy(), which defaults to true.
bool Value::truthy() const {
  switch (m_kind) {
    case Kind::undefined:
    case Kind::none:
      return false;
    case Kind::boolean:
      return as_bool();
    case Kind::integer:
      return as_int() != 0;
    case Kind::floating:
      return as_float() != 0.0;
    case Kind::string:
      return !as_string().empty();
    case Kind::list:
    case Kind::tuple:
      return !as_list().empty();
    case Kind::dict:
      return !as_dict().empty();
    case Kind::callable:
      return true;
    case Kind::object:
      return as_object()->truthy();
  }
  return false;
}

std::string Value::str() const {
  if (m_kind == Kind::string) return as_string();
  std::string out;
  append_str(out);
  return out;
}

// Undefined appends nothing, so it renders as empty text. Strings are copied raw, without the
// quotes repr would add, and every other kind uses the repr form, so a list [1, 'a'] prints as
// "[1, 'a']".
void Value::append_str(std::string& out) const {
  switch (m_kind) {
    case Kind::undefined:
      return;
    case Kind::string:
      out += as_string();
      return;
    default:
      append_py_repr(out, *this);
  }
}

std::string Value::type_name() const {
  switch (m_kind) {
    case Kind::undefined:
      return "Undefined";
    case Kind::none:
      return "NoneType";
    case Kind::boolean:
      return "bool";
    case Kind::integer:
      return "int";
    case Kind::floating:
      return "float";
    case Kind::string:
      return "str";
    case Kind::list:
      return "list";
    case Kind::tuple:
      return "tuple";
    case Kind::dict:
      return "dict";
    case Kind::callable:
      return "function";
    // The name comes from the object's type_repr: "jinja2.utils.Namespace object" keeps "Namespace
    // object" after the last dot, then loses the 7-character " object" suffix, leaving
    // "Namespace".
    case Kind::object: {
      std::string t = as_object()->type_repr();
      auto dot = t.rfind('.');
      if (dot != std::string::npos) t = t.substr(dot + 1);
      if (util::ends_with(t, " object")) t.resize(t.size() - 7);
      return t;
    }
  }
  return "object";
}

std::string Value::type_repr() const {
  if (m_kind == Kind::none) return "None";
  if (m_kind == Kind::object) return as_object()->type_repr();
  if (m_kind == Kind::undefined) return "jinja2.runtime.Undefined object";
  if (m_kind == Kind::callable) return "function object";
  return type_name() + " object";
}

// Emulates Python's `is`. Kinds must match exactly, so True is not 1. Equal ints count as
// identical only within -5..256, equal strings only when at most one byte long, and floats never
// do: 7 matches 7, but 1000 does not match 1000. Container and object kinds compare storage
// pointers, so only aliases match.
bool Value::same_as(const Value& other) const {
  if (m_kind != other.m_kind) return false;
  switch (m_kind) {
    case Kind::none:
    case Kind::undefined:
      return true;
    case Kind::boolean:
      return as_bool() == other.as_bool();
    case Kind::integer:
      return as_int() == other.as_int() && as_int() >= -5 && as_int() <= 256;
    case Kind::floating:
      return false;
    case Kind::string:
      return as_string() == other.as_string() && as_string().size() <= 1;
    default:
      return m_data == other.m_data;
  }
}

// Entries go through set, so a repeated key in the initializer keeps its first position and its
// last value.
Dict::Dict(std::initializer_list<std::pair<std::string, Value>> items) {
  m_items.reserve(items.size());
  for (const auto& [key, value] : items) set(std::string_view(key), value);
}

// String keys take the string_view overload. Other keys use py_equal, so 1, 1.0 and True find the
// same entry.
const Value* Dict::find(const Value& key) const {
  if (key.is_string()) return find(std::string_view(key.as_string()));
  for (const auto& item : m_items) {
    if (py_equal(item.first, key)) return &item.second;
  }
  return nullptr;
}

// Shares the const lookup; the returned pointer refers into m_items and stays valid only until the
// vector grows or an entry is erased.
Value* Dict::find(const Value& key) { return const_cast<Value*>(static_cast<const Dict*>(this)->find(key)); }

// Only string keys can match, so the int key 1 is never found by "1".
const Value* Dict::find(std::string_view key) const {
  for (const auto& item : m_items) {
    if (item.first.is_string() && item.first.as_string() == key) return &item.second;
  }
  return nullptr;
}

Value* Dict::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Dict*>(this)->find(key));
}

// An existing entry keeps its position and its original key object, so setting 1.0 where 1 exists
// leaves the key as 1 and replaces only the value; new keys go to the end.
void Dict::set(Value key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  m_items.emplace_back(std::move(key), std::move(value));
}

void Dict::set(std::string_view key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  m_items.emplace_back(Value(key), std::move(value));
}

// Removes the first py_equal match only and reports whether anything was removed.
bool Dict::erase(const Value& key) {
  for (auto it = m_items.begin(); it != m_items.end(); ++it) {
    if (py_equal(it->first, key)) {
      m_items.erase(it);
      return true;
    }
  }
  return false;
}

Value Object::call(Interpreter&, CallArgs&) {
  std::string name = type_repr();
  // The suffix is cut before the dot search here, the reverse of type_name's order; both turn
  // "pkg.Name object" into "Name".
  if (util::ends_with(name, " object")) name.resize(name.size() - 7);
  auto dot = name.rfind('.');
  if (dot != std::string::npos) name = name.substr(dot + 1);
  throw RenderError("'" + name + "' object is not callable");
}

std::optional<Value> Namespace::get_attr(std::string_view name) const {
  // Returns a copy of the stored value; an unknown name gives nullopt.
  if (const Value* v = m_values.find(name)) return *v;
  return std::nullopt;
}

bool Namespace::set_attr(std::string_view name, Value value) {
  // Always reports success; set replaces an existing name in place or appends a new one.
  m_values.set(name, std::move(value));
  return true;
}

bool py_equal(const Value& a, const Value& b) {
  using K = Value::Kind;
  // Numbers compare across int, float and bool. Any float forces a double comparison; otherwise
  // both become int64, with bool as 0 or 1, so True == 1 and 2 == 2.0.
  if (a.is_number() && b.is_number()) {
    if (a.is_float() || b.is_float()) return a.to_double() == b.to_double();
    std::int64_t x = a.is_bool() ? a.as_bool() : a.as_int();
    std::int64_t y = b.is_bool() ? b.as_bool() : b.as_int();
    return x == y;
  }
  // Outside numbers, kinds must match, so the list [1] never equals the tuple (1,).
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::undefined:
    case K::none:
      return true;
    case K::string:
      return a.as_string() == b.as_string();
    case K::list:
    case K::tuple: {
      const List& x = a.as_list();
      const List& y = b.as_list();
      if (&x == &y) return true;
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!py_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case K::dict: {
      const Dict& x = a.as_dict();
      const Dict& y = b.as_dict();
      if (&x == &y) return true;
      // Equal sizes plus each key of x found in y with an equal value; key order does not matter.
      if (x.size() != y.size()) return false;
      for (const auto& [key, value] : x.items()) {
        const Value* other = y.find(key);
        if (!other || !py_equal(value, *other)) return false;
      }
      return true;
    }
    // Callables and objects are equal only when they share the same pointer.
    case K::callable:
      return a.as_callable() == b.as_callable();
    case K::object:
      return a.as_object() == b.as_object();
    default:
      return false;
  }
}

bool py_less(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_float() || b.is_float()) return a.to_double() < b.to_double();
    std::int64_t x = a.is_bool() ? a.as_bool() : a.as_int();
    std::int64_t y = b.is_bool() ? b.as_bool() : b.as_int();
    return x < y;
  }
  // Undefined operands throw their own message rather than the generic unsupported-operands text.
  if (a.is_undefined() || b.is_undefined()) {
    throw RenderError(a.is_undefined() ? a.undefined_message() : b.undefined_message());
  }
  if (a.is_string() && b.is_string()) return a.as_string() < b.as_string();
  // Lexicographic order. The first unequal pair decides through a recursive py_less, and when one
  // sequence is a prefix of the other the shorter is less, so (1, 2) < (1, 2, 0). A list orders
  // only against a list, a tuple only against a tuple.
  if (a.kind() == b.kind() && a.is_sequence()) {
    const List& x = a.as_list();
    const List& y = b.as_list();
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
      if (!py_equal(x[i], y[i])) return py_less(x[i], y[i]);
    }
    return x.size() < y.size();
  }
  // Every other pairing throws, including dicts and None, for example "'<' not supported between
  // instances of 'dict' and 'int'".
  throw RenderError("'<' not supported between instances of '" + a.type_name() + "' and '" + b.type_name() +
                    "'");
}

void append_py_repr(std::string& out, const Value& value) {
  using K = Value::Kind;
  switch (value.kind()) {
    case K::undefined:
      return;
    case K::none:
      out += "None";
      return;
    case K::boolean:
      out += value.as_bool() ? "True" : "False";
      return;
    case K::integer:
      out += std::to_string(value.as_int());
      return;
    case K::floating:
      out += util::python_float_repr(value.as_float());
      return;
    case K::string:
      util::append_python_repr(out, value.as_string());
      return;
    case K::list:
    case K::tuple: {
      const List& items = value.as_list();
      out += value.is_list() ? '[' : '(';
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        append_py_repr(out, items[i]);
      }
      // A one-element tuple gets a trailing comma, (5,), as Python writes it; an empty tuple
      // prints as "()".
      if (value.is_tuple() && items.size() == 1) out += ',';
      out += value.is_list() ? ']' : ')';
      return;
    }
    case K::dict: {
      out += '{';
      bool first = true;
      // Keys are printed with repr too, so string keys are quoted: {'a': 1}.
      for (const auto& [key, item] : value.as_dict().items()) {
        if (!first) out += ", ";
        first = false;
        append_py_repr(out, key);
        out += ": ";
        append_py_repr(out, item);
      }
      out += '}';
      return;
    }
    case K::callable:
      out += value.as_callable()->repr();
      return;
    case K::object:
      out += value.as_object()->repr();
      return;
  }
}

std::string py_repr(const Value& value) {
  std::string out;
  append_py_repr(out, value);
  return out;
}

List iterate(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::undefined:
      return {};
    case Value::Kind::list:
    case Value::Kind::tuple:
      // Returns a copy of the items, not a reference to the shared list.
      return value.as_list();
    case Value::Kind::dict: {
      List keys;
      keys.reserve(value.as_dict().size());
      for (const auto& item : value.as_dict().items()) keys.push_back(item.first);
      return keys;
    }
    // Splits the string per UTF-8 code point using the decoded length, so "aé" yields "a" and the
    // two-byte "é".
    case Value::Kind::string: {
      List chars;
      const std::string& s = value.as_string();
      std::size_t i = 0;
      while (i < s.size()) {
        const std::size_t n = util::utf8_decode_at(s, i).length;
        chars.emplace_back(std::string_view(s).substr(i, n));
        i += n;
      }
      return chars;
    }
    default:
      throw RenderError("'" + value.type_name() + "' object is not iterable");
  }
}

std::int64_t py_len(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::undefined:
      return 0;
    case Value::Kind::string:
      // Counts code points, not bytes, so "é" has length 1.
      return static_cast<std::int64_t>(util::utf8_length(value.as_string()));
    case Value::Kind::list:
    case Value::Kind::tuple:
      return static_cast<std::int64_t>(value.as_list().size());
    case Value::Kind::dict:
      return static_cast<std::int64_t>(value.as_dict().size());
    default:
      throw RenderError("object of type '" + value.type_name() + "' has no len()");
  }
}

}  // namespace korvel::generators

#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvel::util {

// The character a two-character JSON escape stands for ('n' -> '\n', '"' -> '"'), or 0 for
// "\u" and for letters that are no escape.
constexpr char json_short_escape(char e) {
  switch (e) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

class Json;
struct JsonMember;
using JsonArray = std::vector<Json>;

// An object that keeps its members in insertion order (like a Python dict). Lookups are
// linear: the objects of this tool are rows and small settings records.
class JsonObject {
 public:
  JsonObject() = default;
  JsonObject(std::initializer_list<JsonMember> members);
  // Defined below JsonMember: clang instantiates the vector's constexpr members where they are
  // first used, which needs the member type complete.
  JsonObject(const JsonObject& other);
  JsonObject(JsonObject&& other) noexcept;
  JsonObject& operator=(const JsonObject& other);
  JsonObject& operator=(JsonObject&& other) noexcept;
  ~JsonObject();

  bool empty() const { return m_members.empty(); }
  std::size_t size() const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  const Json* find(std::string_view key) const;
  Json* find(std::string_view key);
  // Value of `key`; throws std::out_of_range when absent.
  const Json& at(std::string_view key) const;
  // Inserts a null member at the end when absent (like dict.setdefault).
  Json& operator[](std::string_view key);
  // Replaces the value of an existing member in place, else appends.
  void set(std::string key, Json value);
  bool erase(std::string_view key);

  auto begin() const { return m_members.begin(); }
  auto end() const { return m_members.end(); }
  auto begin() { return m_members.begin(); }
  auto end() { return m_members.end(); }
  const std::vector<JsonMember>& members() const { return m_members; }
  std::vector<JsonMember>& members() { return m_members; }

  bool operator==(const JsonObject& other) const;

 private:
  std::vector<JsonMember> m_members;
};

// A JSON value with Python's distinction between integers and floats.
class Json {
 public:
  enum class Type { null, boolean, integer, number, string, array, object };

  Json() = default;
  Json(std::nullptr_t) {}
  Json(bool v) : m_value(v) {}
  Json(int v) : m_value(static_cast<std::int64_t>(v)) {}
  Json(long v) : m_value(static_cast<std::int64_t>(v)) {}
  Json(long long v) : m_value(static_cast<std::int64_t>(v)) {}
  Json(unsigned v) : m_value(static_cast<std::int64_t>(v)) {}
  Json(unsigned long v) : m_value(static_cast<std::int64_t>(v)) {}
  Json(double v) : m_value(v) {}
  Json(const char* v) : m_value(std::string(v)) {}
  Json(std::string v) : m_value(std::move(v)) {}
  Json(std::string_view v) : m_value(std::string(v)) {}
  Json(JsonArray v) : m_value(std::move(v)) {}
  Json(JsonObject v) : m_value(std::move(v)) {}

  Type type() const { return static_cast<Type>(m_value.index()); }
  bool is_null() const { return type() == Type::null; }
  bool is_bool() const { return type() == Type::boolean; }
  bool is_int() const { return type() == Type::integer; }
  bool is_float() const { return type() == Type::number; }
  bool is_number() const { return is_int() || is_float(); }
  bool is_string() const { return type() == Type::string; }
  bool is_array() const { return type() == Type::array; }
  bool is_object() const { return type() == Type::object; }

  // Accessors throw std::bad_variant_access on a kind mismatch.
  bool as_bool() const { return std::get<bool>(m_value); }
  std::int64_t as_int() const { return std::get<std::int64_t>(m_value); }
  double as_float() const { return std::get<double>(m_value); }
  double as_double() const { return is_int() ? static_cast<double>(as_int()) : as_float(); }
  const std::string& as_string() const { return std::get<std::string>(m_value); }
  std::string& as_string() { return std::get<std::string>(m_value); }
  const JsonArray& as_array() const { return std::get<JsonArray>(m_value); }
  JsonArray& as_array() { return std::get<JsonArray>(m_value); }
  const JsonObject& as_object() const { return std::get<JsonObject>(m_value); }
  JsonObject& as_object() { return std::get<JsonObject>(m_value); }

  // Object member or nullptr (also for non-objects).
  const Json* get(std::string_view key) const;
  // Text of a string value, else `fallback`.
  std::string string_or(std::string_view fallback = {}) const;

  bool operator==(const Json& other) const { return m_value == other.m_value; }

  // Python name of the kind, as json.loads would give it: "object" -> dict etc. Used in
  // messages that name what was found: "array", "string", "number", "boolean", "null", "object".
  std::string_view kind_name() const;

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, JsonArray, JsonObject> m_value;
};

struct JsonMember {
  std::string key;
  Json value;
  bool operator==(const JsonMember& other) const { return key == other.key && value == other.value; }
};

inline JsonObject::JsonObject(const JsonObject& other) = default;
inline JsonObject::JsonObject(JsonObject&& other) noexcept = default;
inline JsonObject& JsonObject::operator=(const JsonObject& other) = default;
inline JsonObject& JsonObject::operator=(JsonObject&& other) noexcept = default;
inline JsonObject::~JsonObject() = default;
inline std::size_t JsonObject::size() const { return m_members.size(); }

// Raised by parse_json; `what()` is the detail in the style of Python's json module
// ("Expecting value: line 1 column 1 (char 0)").
class JsonParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Deepest nesting the parser accepts; deeper documents fail cleanly instead of exhausting the
// stack.
inline constexpr int k_json_max_depth = 1000;

// Parses one JSON document (surrounding whitespace allowed). Accepts what Python's json.loads
// accepts, including NaN/Infinity; rejects invalid UTF-8.
Json parse_json(std::string_view text);

struct JsonFormat {
  int indent = -1;  // -1: single line
  std::string_view item_separator = ", ";
  std::string_view key_separator = ": ";
  bool sort_keys = false;
};

// Line form of the store: ", " and ": ", non-ASCII written as itself.
std::string dump_json(const Json& value);
// Two-space indented form of the JSON files (json.dumps(indent=2, ensure_ascii=False)).
std::string dump_json_pretty(const Json& value, int indent = 2);
std::string dump_json(const Json& value, const JsonFormat& format);
void dump_json_to(std::string& out, const Json& value, const JsonFormat& format);

// A JSON string literal with the standard escapes, non-ASCII kept.
void append_json_string(std::string& out, std::string_view text);
// The same written at `at`, which has room for 6 * text.size() + 2 bytes; returns the end.
char* write_json_string(char* at, std::string_view text);

}  // namespace korvel::util

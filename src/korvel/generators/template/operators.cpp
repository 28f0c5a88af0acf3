// Python operators and formatting on template values.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "korvel/generators/template/interpreter.hpp"
#include "korvel/generators/template/text.hpp"
#include "korvel/util/json.hpp"
#include "korvel/util/python_text.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::generators {

namespace {

// Booleans act as 0 and 1, so True + 1 gives 2.
std::int64_t int_of(const Value& v) { return v.is_bool() ? (v.as_bool() ? 1 : 0) : v.as_int(); }
bool is_integral(const Value& v) { return v.is_int() || v.is_bool(); }

[[noreturn]] void unsupported(std::string_view op, const Value& a, const Value& b) {
  throw RenderError("unsupported operand type(s) for " + std::string(op) + ": '" + a.type_name() + "' and '" +
                    b.type_name() + "'");
}

// Takes the flag from an overflow builtin and raises instead of returning a wrapped int64.
Value checked(bool overflow, std::int64_t result) {
  if (overflow) throw RenderError("integer result too large for this template engine");
  return Value(static_cast<long long>(result));
}

// Python's modulo sign rule: the result takes the divisor's sign, so fmod(-7, 3) = -1 becomes -1 +
// 3 = 2.
double py_fmod(double a, double b) {
  double m = std::fmod(a, b);
  if (m != 0 && ((b < 0) != (m < 0))) m += b;
  return m;
}

// A count of zero or less gives an empty string or sequence; a tuple stays a tuple and any other
// sequence becomes a list.
Value repeat(const Value& seq, std::int64_t n) {
  if (seq.is_string()) {
    std::string out;
    for (std::int64_t i = 0; i < n; ++i) out += seq.as_string();
    return Value(std::move(out));
  }
  List out;
  for (std::int64_t i = 0; i < n; ++i) out.insert(out.end(), seq.as_list().begin(), seq.as_list().end());
  return seq.is_tuple() ? Value::tuple(std::move(out)) : Value(std::move(out));
}

}  // namespace

// Undefined operands are rejected first. For numbers, any float operand makes the operation double
// arithmetic; otherwise int64 arithmetic is used with overflow detection.
Value binary_op(std::string_view op, const Value& a, const Value& b) {
  fail_if_undefined(a);
  fail_if_undefined(b);
  bool numbers = a.is_number() && b.is_number();
  bool floats = numbers && (a.is_float() || b.is_float());
  if (op == "+") {
    if (floats) return Value(a.to_double() + b.to_double());
    if (numbers) {
      std::int64_t r = 0;
      bool overflow = __builtin_add_overflow(int_of(a), int_of(b), &r);
      return checked(overflow, r);
    }
    if (a.is_string() && b.is_string()) return Value(a.as_string() + b.as_string());
    // Only list + list or tuple + tuple concatenate; list + tuple falls through to the error
    // below.
    if (a.kind() == b.kind() && a.is_sequence()) {
      List out = a.as_list();
      out.insert(out.end(), b.as_list().begin(), b.as_list().end());
      return a.is_tuple() ? Value::tuple(std::move(out)) : Value(std::move(out));
    }
    if (a.is_string() || a.is_sequence()) {
      throw RenderError("can only concatenate " + a.type_name() + " (not \"" + b.type_name() + "\") to " +
                        a.type_name());
    }
    unsupported("+", a, b);
  }
  if (op == "-") {
    if (floats) return Value(a.to_double() - b.to_double());
    if (numbers) {
      std::int64_t r = 0;
      bool overflow = __builtin_sub_overflow(int_of(a), int_of(b), &r);
      return checked(overflow, r);
    }
    unsupported("-", a, b);
  }
  if (op == "*") {
    if (floats) return Value(a.to_double() * b.to_double());
    if (numbers) {
      std::int64_t r = 0;
      bool overflow = __builtin_mul_overflow(int_of(a), int_of(b), &r);
      return checked(overflow, r);
    }
    // Either order works, so "ab" * 3 and 3 * "ab" both give "ababab".
    if ((a.is_string() || a.is_sequence()) && is_integral(b)) return repeat(a, int_of(b));
    if ((b.is_string() || b.is_sequence()) && is_integral(a)) return repeat(b, int_of(a));
    if (a.is_string() || b.is_string() || a.is_sequence() || b.is_sequence()) {
      const Value& other = (a.is_string() || a.is_sequence()) ? b : a;
      throw RenderError("can't multiply sequence by non-int of type '" + other.type_name() + "'");
    }
    unsupported("*", a, b);
  }
  if (op == "/") {
    if (!numbers) unsupported("/", a, b);
    // True division always yields a float, even for two ints: 7 / 2 gives 3.5.
    if (b.to_double() == 0.0) throw RenderError(floats ? "float division by zero" : "division by zero");
    return Value(a.to_double() / b.to_double());
  }
  if (op == "//") {
    if (!numbers) unsupported("//", a, b);
    if (floats) {
      if (b.to_double() == 0.0) throw RenderError("float floor division by zero");
      return Value(std::floor(a.to_double() / b.to_double()));
    }
    std::int64_t x = int_of(a);
    std::int64_t y = int_of(b);
    if (y == 0) throw RenderError("integer division or modulo by zero");
    // Rounds toward negative infinity: for -7 // 2, C++ gives -3 with remainder -1, and since the
    // signs differ q becomes -4.
    std::int64_t q = x / y;
    if ((x % y != 0) && ((x < 0) != (y < 0))) --q;
    return Value(static_cast<long long>(q));
  }
  if (op == "%") {
    // A string left operand means printf-style formatting, checked before the numeric rules.
    if (a.is_string()) return Value(percent_format(a.as_string(), b));
    if (!numbers) unsupported("%", a, b);
    if (floats) {
      if (b.to_double() == 0.0) throw RenderError("float modulo");
      return Value(py_fmod(a.to_double(), b.to_double()));
    }
    std::int64_t x = int_of(a);
    std::int64_t y = int_of(b);
    if (y == 0) throw RenderError("integer division or modulo by zero");
    std::int64_t m = x % y;
    // Python modulo: -7 % 3 gives C++ remainder -1, whose sign differs from 3, so the result is 2.
    if (m != 0 && ((m < 0) != (y < 0))) m += y;
    return Value(static_cast<long long>(m));
  }
  if (op == "**") {
    if (!numbers) unsupported("** or pow()", a, b);
    // Exponentiation by squaring for non-negative int exponents: 2 ** 10 walks the exponent bits
    // 1010 and multiplies result by base 4 and then 256, giving 1024. Negative exponents such as 2
    // ** -1 fall through to pow and give 0.5.
    if (!floats && int_of(b) >= 0) {
      std::int64_t base = int_of(a);
      std::int64_t exp = int_of(b);
      std::int64_t result = 1;
      bool overflow = false;
      while (exp > 0) {
        if (exp & 1) overflow |= __builtin_mul_overflow(result, base, &result);
        exp >>= 1;
        if (exp) overflow |= __builtin_mul_overflow(base, base, &base);
      }
      return checked(overflow, result);
    }
    // Zero to a negative power raises instead of returning infinity from pow.
    if (a.to_double() == 0.0 && b.to_double() < 0) {
      throw RenderError("0.0 cannot be raised to a negative power");
    }
    return Value(std::pow(a.to_double(), b.to_double()));
  }
  throw RenderError("unknown operator " + std::string(op));
}

// An undefined container contains nothing. Strings use substring search, lists and tuples use
// py_equal on each element, and dicts look up keys.
bool contains(const Value& container, const Value& item) {
  switch (container.kind()) {
    case Value::Kind::undefined:
      return false;
    case Value::Kind::string:
      if (!item.is_string()) {
        fail_if_undefined(item);
        throw RenderError("'in <string>' requires string as left operand, not " + item.type_name());
      }
      return container.as_string().find(item.as_string()) != std::string::npos;
    case Value::Kind::list:
    case Value::Kind::tuple:
      for (const auto& v : container.as_list()) {
        if (py_equal(v, item)) return true;
      }
      return false;
    case Value::Kind::dict:
      return container.as_dict().find(item) != nullptr;
    default:
      throw RenderError("argument of type '" + container.type_name() + "' is not iterable");
  }
}

// Equality and membership are decided before the undefined check below; "notin" is the spelling
// for the negated membership test.
bool compare_op(std::string_view op, const Value& a, const Value& b) {
  if (op == "==") return py_equal(a, b);
  if (op == "!=") return !py_equal(a, b);
  if (op == "in") return contains(b, a);
  if (op == "notin") return !contains(b, a);
  fail_if_undefined(a);
  fail_if_undefined(b);
  // Ordering is allowed between two numbers, two strings, or two sequences of the same kind.
  bool orderable = (a.is_number() && b.is_number()) || (a.is_string() && b.is_string()) ||
                   (a.kind() == b.kind() && a.is_sequence());
  if (!orderable) {
    throw RenderError("'" + std::string(op) + "' not supported between instances of '" + a.type_name() +
                      "' and '" + b.type_name() + "'");
  }
  // If either number is a float, both are compared as doubles.
  if (a.is_number() && (a.is_float() || b.is_float())) {
    double x = a.to_double();
    double y = b.to_double();
    if (op == "<") return x < y;
    if (op == "<=") return x <= y;
    if (op == ">") return x > y;
    return x >= y;
  }
  // Every remaining operator is built from py_less: a <= b is not (b < a), and a >= b is not (a <
  // b).
  if (op == "<") return py_less(a, b);
  if (op == "<=") return !py_less(b, a);
  if (op == ">") return py_less(b, a);
  return !py_less(a, b);
}

// Strings are sliced by their iterated elements and rejoined; lists and tuples keep their kind.
// Negative indices add n, then clamp to [0, n] for a positive step or to [-1, n-1] for a negative
// one, so on five items [10:0:-1] starts at 4 and yields indices 4, 3, 2, 1.
Value slice_value(const Value& obj, const Value& start_v, const Value& stop_v, const Value& step_v) {
  auto index_of = [](const Value& v) -> std::optional<std::int64_t> {
    if (v.is_none()) return std::nullopt;
    if (!v.is_int() && !v.is_bool()) {
      throw RenderError("slice indices must be integers or None or have an __index__ method");
    }
    return int_of(v);
  };
  List items;
  bool is_string = obj.is_string();
  if (is_string) {
    items = iterate(obj);
  } else if (obj.is_sequence()) {
    items = obj.as_list();
  } else {
    throw RenderError("'" + obj.type_name() + "' object is not subscriptable");
  }
  auto n = static_cast<std::int64_t>(items.size());
  std::int64_t step = index_of(step_v).value_or(1);
  if (step == 0) throw RenderError("slice step cannot be zero");
  auto clamp = [&](std::optional<std::int64_t> v, std::int64_t def) {
    if (!v) return def;
    std::int64_t i = *v;
    if (i < 0) i += n;
    if (step > 0) return std::clamp<std::int64_t>(i, 0, n);
    return std::clamp<std::int64_t>(i, -1, n - 1);
  };
  std::int64_t start = clamp(index_of(start_v), step > 0 ? 0 : n - 1);
  std::int64_t stop = clamp(index_of(stop_v), step > 0 ? n : -1);
  List out;
  for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step)
    out.push_back(items[static_cast<std::size_t>(i)]);
  if (is_string) {
    std::string text;
    for (const auto& c : out) text += c.as_string();
    return Value(std::move(text));
  }
  return obj.is_tuple() ? Value::tuple(std::move(out)) : Value(std::move(out));
}

// ---- printf-style formatting ------------------------------------------------------------

namespace {

// The spec is a printf pattern built by the callers here; output longer than the buffer is cut off
// by snprintf.
std::string c_format(const std::string& spec, double value) {
  char buf[512];
  std::snprintf(buf, sizeof(buf), spec.c_str(), value);
  return buf;
}

std::string c_format_int(const std::string& spec, long long value) {
  char buf[512];
  std::snprintf(buf, sizeof(buf), spec.c_str(), value);
  return buf;
}

// Width is measured in UTF-8 characters. Left alignment always pads with spaces, and zero fill
// goes after a leading sign: "-5" at width 4 becomes "-005".
std::string pad(std::string body, long long width, bool left_align, bool zero) {
  auto len = static_cast<long long>(util::utf8_length(body));
  if (len >= width) return body;
  std::string fill(static_cast<std::size_t>(width - len), zero ? '0' : ' ');
  if (left_align) return body + std::string(static_cast<std::size_t>(width - len), ' ');
  if (zero && !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) {
    return body.substr(0, 1) + fill + body.substr(1);
  }
  return fill + body;
}

// Called only for infinities and NaN.
std::string special_float(double v) {
  if (std::isnan(v)) return "nan";
  return v > 0 ? "inf" : "-inf";
}

}  // namespace

// A tuple supplies positional arguments; a dict supplies keys for "%(name)" fields and is also the
// single positional argument, so "%s" prints the whole dict; any other value is the single
// positional argument.
std::string percent_format(std::string_view format, const Value& args) {
  std::vector<Value> positional;
  const Dict* mapping = nullptr;
  if (args.is_tuple()) {
    positional = args.as_list();
  } else if (args.is_dict()) {
    mapping = &args.as_dict();
    positional.push_back(args);
  } else {
    positional.push_back(args);
  }
  std::size_t next_arg = 0;
  bool used_mapping = false;
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // A '%' at the very end of the format is an error.
    if (++i >= format.size()) throw RenderError("incomplete format");
    const Value* arg = nullptr;
    // "%(key)" takes its argument from the mapping, and i moves past the ')'.
    if (format[i] == '(') {
      std::size_t close = format.find(')', i);
      if (close == std::string_view::npos) throw RenderError("incomplete format key");
      if (!mapping) throw RenderError("format requires a mapping");
      std::string key(format.substr(i + 1, close - i - 1));
      arg = mapping->find(std::string_view(key));
      if (!arg) throw RenderError("'" + key + "'");
      used_mapping = true;
      i = close + 1;
    }
    std::string flags;
    while (i < format.size() && std::string_view("-+ #0").find(format[i]) != std::string_view::npos)
      flags += format[i++];
    long long width = 0;
    while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i])))
      width = width * 10 + (format[i++] - '0');
    int precision = -1;
    if (i < format.size() && format[i] == '.') {
      ++i;
      precision = 0;
      while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i])))
        precision = precision * 10 + (format[i++] - '0');
    }
    while (i < format.size() && (format[i] == 'l' || format[i] == 'h' || format[i] == 'L')) ++i;
    if (i >= format.size()) throw RenderError("incomplete format");
    char conv = format[i];
    // "%%" emits a literal percent and consumes no argument.
    if (conv == '%') {
      out += '%';
      continue;
    }
    if (!arg) {
      if (next_arg >= positional.size()) throw RenderError("not enough arguments for format string");
      arg = &positional[next_arg++];
    }
    bool left = flags.find('-') != std::string::npos;
    // The '-' flag overrides '0'.
    bool zero = flags.find('0') != std::string::npos && !left;
    std::string body;
    switch (conv) {
      case 's':
      case 'r':
      case 'a': {
        // %s uses str, while %r and %a both use py_repr; precision truncates by characters, so
        // "%.2s" of "hello" gives "he".
        body = conv == 's' ? arg->str() : py_repr(*arg);
        if (precision >= 0) body = text::substr(body, 0, precision);
        zero = false;
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        if (!arg->is_number()) {
          throw RenderError(std::string("%") + conv + " format: a real number is required, not " +
                            arg->type_name());
        }
        // Floats are truncated toward zero, so %d of -2.7 prints "-2".
        long long v = arg->is_float() ? static_cast<long long>(std::trunc(arg->as_float())) : int_of(*arg);
        // The '-' and '0' flags are left out of the printf spec because pad applies alignment and
        // zero fill afterwards.
        std::string spec = "%";
        for (char f : flags) {
          if (f != '-' && f != '0') spec += f;
        }
        spec += "ll";
        spec += conv == 'i' || conv == 'u' ? 'd' : conv;
        body = c_format_int(spec, v);
        // "%#o" of 8: printf gives "010", and 'o' is inserted after the first '0' to form "0o10".
        if (conv == 'o' && flags.find('#') != std::string::npos && body.find("0") != std::string::npos) {
          auto p = body.find('0');
          body.insert(p + 1, "o");
        }
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G': {
        if (!arg->is_number()) throw RenderError("must be real number, not " + arg->type_name());
        double v = arg->to_double();
        // Infinities and NaN are written by hand; '+' is added only to positive infinity, since
        // NaN fails v > 0.
        if (std::isinf(v) || std::isnan(v)) {
          body = special_float(v);
          if (conv == 'E' || conv == 'F' || conv == 'G') body = text::upper(body);
          if (v > 0 && flags.find('+') != std::string::npos) body = "+" + body;
          zero = false;
          break;
        }
        std::string spec = "%";
        for (char f : flags) {
          if (f != '-' && f != '0') spec += f;
        }
        // Precision defaults to 6.
        spec += "." + std::to_string(precision < 0 ? 6 : precision);
        spec += conv;
        body = c_format(spec, v);
        break;
      }
      // A string argument is used as-is; an int is taken as a code point and encoded as UTF-8.
      case 'c': {
        if (arg->is_string()) {
          body = arg->as_string();
        } else {
          util::append_utf8(body, static_cast<char32_t>(int_of(*arg)));
        }
        zero = false;
        break;
      }
      default:
        throw RenderError(std::string("unsupported format character '") + conv + "'");
    }
    out += pad(std::move(body), width, left, zero);
  }
  // Leftover positional arguments are an error only when no mapping was given; a mapping argument
  // never triggers it.
  if (!used_mapping && !mapping && next_arg < positional.size()) {
    throw RenderError("not all arguments converted during string formatting");
  }
  return out;
}

// ---- str.format -------------------------------------------------------------------------

namespace {

// Inserts the separator every three digits from the right: "1234567" with ',' gives "1,234,567".
std::string group_thousands(const std::string& digits, char sep) {
  std::string out;
  int count = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (count && count % 3 == 0) out += sep;
    out += *it;
    ++count;
  }
  return std::string(out.rbegin(), out.rend());
}

// The fill may be a multibyte character: the first decoded character counts as fill only when an
// alignment character follows it, so "*^7" gives fill '*', align '^', while "<5" gives align '<'
// with a space fill.
std::string format_spec(const Value& value, std::string_view spec) {
  // [[fill]align][sign][#][0][width][grouping][.precision][type]
  std::string fill = " ";
  char align = 0;
  std::size_t i = 0;
  auto is_align = [](char ch) { return ch == '<' || ch == '>' || ch == '^' || ch == '='; };
  if (!spec.empty()) {
    const std::size_t first_len = util::utf8_decode_at(spec, 0).length;
    if (spec.size() > first_len && is_align(spec[first_len])) {
      fill = std::string(spec.substr(0, first_len));
      align = spec[first_len];
      i = first_len + 1;
    } else if (is_align(spec[0])) {
      align = spec[0];
      i = 1;
    }
  }
  char sign = '-';
  if (i < spec.size() && (spec[i] == '+' || spec[i] == '-' || spec[i] == ' ')) sign = spec[i++];
  bool alternate = false;
  if (i < spec.size() && spec[i] == '#') {
    alternate = true;
    ++i;
  }
  // A '0' with no explicit alignment means '=' with zero fill: "08" on -42 gives "-" + "00000" +
  // "42".
  if (i < spec.size() && spec[i] == '0') {
    if (!align) {
      align = '=';
      fill = "0";
    }
    ++i;
  }
  long long width = 0;
  while (i < spec.size() && std::isdigit(static_cast<unsigned char>(spec[i])))
    width = width * 10 + (spec[i++] - '0');
  char grouping = 0;
  if (i < spec.size() && (spec[i] == ',' || spec[i] == '_')) grouping = spec[i++];
  int precision = -1;
  if (i < spec.size() && spec[i] == '.') {
    ++i;
    precision = 0;
    while (i < spec.size() && std::isdigit(static_cast<unsigned char>(spec[i])))
      precision = precision * 10 + (spec[i++] - '0');
  }
  // The type is the single character after precision; anything left over is an invalid spec.
  char type = i < spec.size() ? spec[i++] : 0;
  if (i != spec.size()) throw RenderError("Invalid format specifier");

  std::string body;
  std::string sign_text;
  // Strings and other non-numeric, non-None values format through str with only type 's' allowed,
  // and are left-aligned by default.
  if (value.is_string() || (!value.is_number() && !value.is_none())) {
    if (type && type != 's') {
      throw RenderError(std::string("Unknown format code '") + type + "' for object of type '" +
                        value.type_name() + "'");
    }
    body = value.str();
    if (precision >= 0) body = text::substr(body, 0, precision);
    if (!align) align = '<';
  } else if (value.is_none()) {
    body = "None";
    if (!align) align = '<';
  } else {
    // Numbers are right-aligned by default.
    if (!align) align = '>';
    bool as_int =
        (value.is_int() || value.is_bool()) && (type == 0 || type == 'd' || type == 'x' || type == 'X' ||
                                                type == 'o' || type == 'b' || type == 'n' || type == 'c');
    if (as_int) {
      long long v = int_of(value);
      bool negative = v < 0;
      // The magnitude is taken by unsigned negation, so the most negative int64 still converts
      // without overflow.
      unsigned long long mag =
          negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
      if (type == 'x' || type == 'X' || type == 'o' || type == 'b') {
        int base = type == 'o' ? 8 : type == 'b' ? 2 : 16;
        const char* digits = type == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        // Digits are produced least significant first: 255 with 'x' gives "ff", and with '#' it
        // becomes "0xff".
        do {
          body.insert(body.begin(), digits[mag % static_cast<unsigned>(base)]);
          mag /= static_cast<unsigned>(base);
        } while (mag);
        if (alternate)
          body = std::string("0") + (type == 'o' ? "o" : type == 'b' ? "b" : type == 'X' ? "X" : "x") + body;
      } else if (type == 'c') {
        util::append_utf8(body, static_cast<char32_t>(v));
      } else {
        body = std::to_string(mag);
        if (grouping) body = group_thousands(body, grouping);
      }
      // The sign is kept apart from the body so '=' alignment can place the fill between them.
      sign_text = negative ? "-" : sign == '+' ? "+" : sign == ' ' ? " " : "";
    } else {
      // Ints with these codes took the integer branch, so only floats reach this check.
      if (type == 'd' || type == 'x' || type == 'X' || type == 'o' || type == 'b' || type == 'c') {
        throw RenderError(std::string("Unknown format code '") + type + "' for object of type 'float'");
      }
      double v = value.to_double();
      // signbit keeps the minus of -0.0.
      bool negative = std::signbit(v) && !std::isnan(v);
      double mag = std::fabs(v);
      if (std::isinf(v) || std::isnan(v)) {
        body = std::isnan(v) ? "nan" : "inf";
        if (type == 'F' || type == 'E' || type == 'G') body = text::upper(body);
        if (type == '%') body += "%";
      } else if (type == 0 && precision < 0) {
        // With no type and no precision the shortest round-trip repr is used, so 2.5 prints "2.5".
        body = util::python_float_repr(mag);
      } else if (type == '%') {
        // The value is scaled by 100 and printed fixed-point: 0.125 with ".1%" gives "12.5%".
        body = c_format("%." + std::to_string(precision < 0 ? 6 : precision) + "f", mag * 100) + "%";
      } else if (type == 0 || type == 'g' || type == 'G' || type == 'n') {
        // General format treats precision 0 as 1.
        int p = precision < 0 ? 6 : precision == 0 ? 1 : precision;
        body = c_format(
            std::string("%") + (alternate ? "#" : "") + "." + std::to_string(p) + (type == 'G' ? "G" : "g"),
            mag);
        // With no type, an integral-looking result gets ".0": "{:.3}" on 2.0 gives "%.3g" output
        // "2", then "2.0".
        if (type == 0 && body.find_first_of(".eEn") == std::string::npos) body += ".0";
      } else {
        int p = precision < 0 ? 6 : precision;
        body = c_format(std::string("%") + (alternate ? "#" : "") + "." + std::to_string(p) + type, mag);
      }
      // Grouping touches only the leading digit run: 1234567.891 with ",.2f" gives "1,234,567.89".
      if (grouping && !std::isinf(v) && !std::isnan(v)) {
        std::size_t end = body.find_first_not_of("0123456789");
        if (end == std::string::npos) end = body.size();
        body = group_thousands(body.substr(0, end), grouping) + body.substr(end);
      }
      sign_text = negative ? "-" : sign == '+' ? "+" : sign == ' ' ? " " : "";
    }
  }
  // Width is compared against sign plus body in characters.
  auto len = static_cast<long long>(util::utf8_length(sign_text) + util::utf8_length(body));
  if (len >= width) return sign_text + body;
  long long padding = width - len;
  auto fill_n = [&](long long n) {
    std::string out;
    for (long long k = 0; k < n; ++k) out += fill;
    return out;
  };
  switch (align) {
    case '<':
      return sign_text + body + fill_n(padding);
    case '^':
      // Centering gives the odd extra fill to the right: padding 3 becomes 1 on the left and 2 on
      // the right.
      return fill_n(padding / 2) + sign_text + body + fill_n(padding - padding / 2);
    case '=':
      return sign_text + fill_n(padding) + body;
    default:
      return fill_n(padding) + sign_text + body;
  }
}

}  // namespace

// Copies literal text, turns "{{" and "}}" into single braces, and resolves each replacement field
// through its head name or index, then an attribute/index chain, then a conversion, then a format
// spec.
std::string str_format(std::string_view format, const CallArgs& args, Interpreter& interp) {
  std::string out;
  std::size_t auto_index = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '}') {
      if (i + 1 < format.size() && format[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      throw RenderError("Single '}' encountered in format string");
    }
    if (c != '{') {
      out += c;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    // The field end is found by counting nested braces, so "{0:{1}}" keeps "{1}" inside its spec.
    int depth = 1;
    std::size_t j = i + 1;
    while (j < format.size() && depth) {
      if (format[j] == '{') ++depth;
      if (format[j] == '}') --depth;
      if (depth) ++j;
    }
    if (j >= format.size()) throw RenderError("expected '}' before end of string");
    std::string field(format.substr(i + 1, j - i - 1));
    i = j;
    std::string spec;
    char conversion = 0;
    // The spec is split off at the first ':' before the '!' conversion is read, so "x!r:>5" gives
    // spec ">5" and conversion 'r'.
    std::size_t colon = field.find(':');
    if (colon != std::string::npos) {
      spec = field.substr(colon + 1);
      field.resize(colon);
    }
    std::size_t bang = field.find('!');
    if (bang != std::string::npos) {
      if (bang + 1 < field.size()) conversion = field[bang + 1];
      field.resize(bang);
    }
    std::size_t name_end = field.find_first_of(".[");
    std::string head = field.substr(0, name_end);
    Value value;
    // An empty head takes the next automatic index; explicit numeric heads do not advance it.
    if (head.empty()) {
      if (auto_index >= args.positional.size()) {
        throw RenderError("Replacement index " + std::to_string(auto_index) +
                          " out of range for positional args tuple");
      }
      value = args.positional[auto_index++];
    } else if (std::isdigit(static_cast<unsigned char>(head[0]))) {
      std::size_t index = std::stoul(head);
      if (index >= args.positional.size()) {
        throw RenderError("Replacement index " + head + " out of range for positional args tuple");
      }
      value = args.positional[index];
    } else {
      const Value* v = args.keyword(head);
      if (!v) throw RenderError("'" + head + "'");
      value = *v;
    }
    std::size_t p = name_end;
    // ".name" calls getattr and "[key]" calls getitem, with all-digit keys passed as integers, so
    // "{0[1].name}" indexes item 1 and then reads name.
    while (p != std::string::npos && p < field.size()) {
      if (field[p] == '.') {
        std::size_t e = field.find_first_of(".[", p + 1);
        value = interp.getattr(value,
                               field.substr(p + 1, e == std::string::npos ? std::string::npos : e - p - 1));
        p = e;
      } else {
        std::size_t e = field.find(']', p);
        if (e == std::string::npos) throw RenderError("Missing ']' in format string");
        std::string key = field.substr(p + 1, e - p - 1);
        bool numeric = !key.empty() && key.find_first_not_of("0123456789") == std::string::npos;
        value = interp.getitem(value, numeric ? Value(std::stoll(key)) : Value(key));
        p = e + 1;
      }
    }
    // The conversion is applied before the spec, so "!r" output is formatted as a string.
    if (conversion == 'r' || conversion == 'a') {
      value = Value(py_repr(value));
    } else if (conversion == 's') {
      value = Value(value.str());
    }
    // Nested fields in the spec are formatted with the same arguments; the recursive call starts
    // its own automatic index at 0.
    if (spec.find('{') != std::string::npos) {
      CallArgs nested = args;
      spec = str_format(spec, nested, interp);
    }
    out += format_spec(value, spec);
  }
  return out;
}

// ---- JSON and rounding ------------------------------------------------------------------

namespace {

void json_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  auto unicode_escape = [&](unsigned cp) {
    out += "\\u";
    // Writes four hex digits, most significant nibble first.
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 0xf];
  };
  out += '"';
  for (char32_t c : util::utf8_decode(s)) {
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\b':
        out += "\\b";
        break;
      case U'\f':
        out += "\\f";
        break;
      case U'<':
        out += "\\u003c";
        break;
      case U'>':
        out += "\\u003e";
        break;
      case U'&':
        out += "\\u0026";
        break;
      case U'\'':
        out += "\\u0027";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          if (c >= 0x10000) {
            unsigned v = static_cast<unsigned>(c) - 0x10000;
            unicode_escape(0xd800 + (v >> 10));
            unicode_escape(0xdc00 + (v & 0x3ff));
          } else {
            unicode_escape(static_cast<unsigned>(c));
          }
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Object keys must end up as strings: booleans and None become their JSON literals, numbers use
// str, and any other kind raises.
std::string json_key(const Value& key) {
  switch (key.kind()) {
    case Value::Kind::string:
      return key.as_string();
    case Value::Kind::boolean:
      return key.as_bool() ? "true" : "false";
    case Value::Kind::none:
      return "null";
    case Value::Kind::integer:
    case Value::Kind::floating:
      return key.str();
    default:
      throw RenderError("keys must be str, int, float, bool or None, not " + key.type_name());
  }
}

// A negative indent gives compact single-line output with ", " separators; otherwise each item
// goes on its own line indented indent * level spaces, with "," separators.
void json_value(std::string& out, const Value& v, int indent, int level) {
  auto newline = [&](int lvl) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent * lvl), ' ');
  };
  switch (v.kind()) {
    case Value::Kind::none:
      out += "null";
      return;
    case Value::Kind::boolean:
      out += v.as_bool() ? "true" : "false";
      return;
    case Value::Kind::integer:
      out += std::to_string(v.as_int());
      return;
    case Value::Kind::floating: {
      double d = v.as_float();
      // NaN and infinities are emitted as the bare tokens NaN, Infinity and -Infinity.
      if (std::isnan(d))
        out += "NaN";
      else if (std::isinf(d))
        out += d > 0 ? "Infinity" : "-Infinity";
      else
        out += util::python_float_repr(d);
      return;
    }
    case Value::Kind::string:
      json_string(out, v.as_string());
      return;
    case Value::Kind::list:
    case Value::Kind::tuple: {
      const List& items = v.as_list();
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += indent >= 0 ? "," : ", ";
        newline(level + 1);
        json_value(out, items[i], indent, level + 1);
      }
      newline(level);
      out += ']';
      return;
    }
    case Value::Kind::dict: {
      std::vector<std::pair<std::string, const Value*>> members;
      // Keys are stringified and then sorted; the stable sort keeps the dict's order for keys that
      // convert to the same string, such as 1 and "1".
      for (const auto& [key, value] : v.as_dict().items()) members.emplace_back(json_key(key), &value);
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      if (members.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out += indent >= 0 ? "," : ", ";
        newline(level + 1);
        json_string(out, members[i].first);
        out += ": ";
        json_value(out, *members[i].second, indent, level + 1);
      }
      newline(level);
      out += '}';
      return;
    }
    case Value::Kind::undefined:
      // Undefined values raise through fail_if_undefined.
      fail_if_undefined(v);
      return;
    default:
      throw RenderError("Object of type " + v.type_name() + " is not JSON serializable");
  }
}

}  // namespace

std::string to_json(const Value& value, int indent) {
  std::string out;
  json_value(out, value, indent, 0);
  return out;
}

// Rounds numbers with one of three methods, and any other method name raises.
Value py_round(const Value& value, int precision, std::string_view method) {
  fail_if_undefined(value);
  if (!value.is_number()) throw RenderError("type " + value.type_name() + " doesn't define __round__ method");
  if (method != "common" && method != "ceil" && method != "floor") {
    throw RenderError("method must be common, ceil or floor");
  }
  if (method == "common") {
    if (is_integral(value)) {
      // Ints with non-negative precision are returned unchanged. Negative precision rounds to
      // tens, hundreds and so on through nearbyint, so under the default rounding mode 25 at -1
      // becomes 2.5, then 2, then 20.
      if (precision >= 0) return Value(static_cast<long long>(int_of(value)));
      double scale = std::pow(10.0, -precision);
      double r = std::nearbyint(static_cast<double>(int_of(value)) / scale) * scale;
      return Value(static_cast<long long>(r));
    }
    double v = value.as_float();
    if (std::isinf(v) || std::isnan(v)) return Value(v);
    if (precision < 0) {
      double scale = std::pow(10.0, -precision);
      return Value(std::nearbyint(v / scale) * scale);
    }
    // Positive precision rounds via printf's decimal text and parses it back, so 2.675 at 2 gives
    // "2.67" because its binary value lies just below 2.675.
    char buf[512];
    std::snprintf(buf, sizeof(buf), "%.*f", precision, v);
    return Value(std::strtod(buf, nullptr));
  }
  // Ceil and floor scale, round and unscale: 2.341 floored at precision 2 gives 234.1, then 234,
  // then 2.34. The result is always a float, even for int input.
  double scale = std::pow(10.0, precision);
  double scaled = value.to_double() * scale;
  double r = method == "ceil" ? std::ceil(scaled) : std::floor(scaled);
  return Value(r / scale);
}

}  // namespace korvel::generators

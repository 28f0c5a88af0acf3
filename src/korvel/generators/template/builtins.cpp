// Built-in filters, tests, globals and methods of the template engine.

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "korvel/generators/template/interpreter.hpp"
#include "korvel/generators/template/text.hpp"
#include "korvel/util/python_text.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::generators {

namespace {

// Binds positional and keyword arguments of a built-in to its parameter names.
class Params {
 public:
  // Picks the wording of argument errors: filter messages count the subject as the first argument,
  // while method messages count only the explicit arguments.
  enum class Of { filter, method };

  // Validates the whole call before any work starts. The i-th positional argument binds to
  // names[i]; too many positionals or a keyword outside `names` throws RenderError. For example,
  // `join` declares {"d", "attribute"}, so three positionals give "do_join() takes from 1 to 3
  // positional arguments but 4 were given".
  Params(const CallArgs& args, std::string_view function, std::initializer_list<std::string_view> names,
         Of of = Of::filter)
      : m_args(args), m_names(names) {
    if (args.positional.size() > m_names.size()) {
      if (of == Of::filter) {
        // The subject counts as the first argument, as in the Python implementation.
        throw RenderError("do_" + std::string(function) + "() takes from 1 to " +
                          std::to_string(m_names.size() + 1) + " positional arguments but " +
                          std::to_string(args.positional.size() + 1) + " were given");
      }
      // Method form, for example `"x".strip(1, 2)` with names {"chars"}: "strip expected at most 1
      // argument(s), got 2".
      throw RenderError(std::string(function) + " expected at most " + std::to_string(m_names.size()) +
                        " argument(s), got " + std::to_string(args.positional.size()));
    }
    // A keyword is accepted only when it matches a declared parameter name exactly.
    for (const auto& [key, value] : args.keywords) {
      if (std::find(m_names.begin(), m_names.end(), key) == m_names.end()) {
        throw RenderError(std::string(function) + "() got an unexpected keyword argument " +
                          util::python_repr(key));
      }
    }
  }

  // Looks up the positional slot first and the keyword named names[i] second, so a positional
  // value wins over a keyword for the same parameter. Returns null when neither was given. `i`
  // must be below the number of declared names, because the keyword lookup indexes m_names.
  const Value* get(std::size_t i) const {
    if (i < m_args.positional.size()) return &m_args.positional[i];
    return m_args.keyword(m_names[i]);
  }
  Value get(std::size_t i, Value fallback) const {
    const Value* v = get(i);
    return v ? *v : std::move(fallback);
  }
  // Any value counts through its truthiness, so `reverse=1` or `reverse="x"` both mean true.
  bool flag(std::size_t i, bool fallback) const {
    const Value* v = get(i);
    return v ? v->truthy() : fallback;
  }
  // A missing value or None yields `fallback`, and a bool yields 0 or 1. A float is truncated
  // toward zero by the cast (2.9 → 2, -2.9 → -2). Every other type throws, which mirrors the error
  // Python raises for a non-integer.
  long long integer(std::size_t i, long long fallback) const {
    const Value* v = get(i);
    if (!v || v->is_none()) return fallback;
    if (v->is_int()) return v->as_int();
    if (v->is_bool()) return v->as_bool();
    if (v->is_float()) return static_cast<long long>(v->as_float());
    throw RenderError("'" + v->type_name() + "' object cannot be interpreted as an integer");
  }
  // Maps None to nullopt, so callers treat an explicit None like an omitted argument; for example
  // `strip(None)` strips whitespace.
  std::optional<std::string> text(std::size_t i) const {
    const Value* v = get(i);
    if (!v || v->is_none()) return std::nullopt;
    return v->str();
  }

 private:
  // Held by reference, so a Params must not outlive the CallArgs it was built from.
  const CallArgs& m_args;
  std::vector<std::string_view> m_names;
};

// Moves each string into a List value so split results can be returned to templates.
Value string_list(std::vector<std::string> parts) {
  List items;
  items.reserve(parts.size());
  for (auto& p : parts) items.emplace_back(std::move(p));
  return Value(std::move(items));
}

// An undefined value raises its own undefined error through fail_if_undefined before the generic
// type error is thrown.
const std::string& require_string(const Value& v, std::string_view what) {
  if (!v.is_string()) {
    fail_if_undefined(v);
    throw RenderError(std::string(what) + " must be str, not " + v.type_name());
  }
  return v.as_string();
}

// ---- attribute getters (dotted paths, comma lists) ----------------------------------------

std::vector<Value> attribute_parts(const Value& attribute) {
  // Turns a dotted attribute into a lookup path, for example "rows.0.name" → ["rows", 0, "name"],
  // so that a digit-only piece indexes a list. None or undefined gives an empty path, and the
  // getter then returns the item itself. A non-string attribute such as the int 2 becomes a
  // one-step path.
  std::vector<Value> parts;
  if (attribute.is_none() || attribute.is_undefined()) return parts;
  if (!attribute.is_string()) {
    parts.push_back(attribute);
    return parts;
  }
  for (const auto& piece : util::split(attribute.as_string(), '.')) {
    // Only plain digits count as numeric, so "-1" stays a string key.
    bool numeric = !piece.empty() && piece.find_first_not_of("0123456789") == std::string::npos;
    parts.push_back(numeric ? Value(std::stoll(piece)) : Value(piece));
  }
  return parts;
}

// Lower-cases strings only; numbers and other values pass through unchanged, so mixed keys still
// compare.
Value ignore_case(const Value& v) { return v.is_string() ? Value(text::lower(v.as_string())) : v; }

// Resolves one attribute path on an item. The fallback replaces only an undefined result, and
// lower-casing is applied after the fallback, so a string fallback is lower-cased as well.
struct AttrGetter {
  std::vector<Value> parts;
  Value fallback;
  bool has_fallback = false;
  bool lower = false;

  Value operator()(Interpreter& interp, const Value& item) const {
    Value v = item;
    // Each step goes through interp.getitem, so dict keys, list indexes and object attributes all
    // follow the interpreter's lookup rules.
    for (const auto& p : parts) v = interp.getitem(v, p);
    if (has_fallback && v.is_undefined()) v = fallback;
    return lower ? ignore_case(v) : v;
  }
};

// A fallback of None counts as no fallback, so an undefined lookup stays undefined.
AttrGetter make_getter(const Value* attribute, bool lower, const Value* fallback = nullptr) {
  AttrGetter g;
  if (attribute) g.parts = attribute_parts(*attribute);
  g.lower = lower;
  if (fallback && !fallback->is_none()) {
    g.fallback = *fallback;
    g.has_fallback = true;
  }
  return g;
}

// A sort key of several attributes ("a,b.c").
std::vector<AttrGetter> make_multi_getter(const Value* attribute, bool lower) {
  // Splits "a,b.c" into two getters with the paths ["a"] and ["b", "c"], which gives a composite
  // key. A non-string or missing attribute gives a single getter.
  std::vector<AttrGetter> getters;
  if (attribute && attribute->is_string()) {
    for (const auto& part : util::split(attribute->as_string(), ',')) {
      Value p(part);
      getters.push_back(make_getter(&p, lower));
    }
  } else {
    getters.push_back(make_getter(attribute, lower));
  }
  return getters;
}

// Packs the getter results into one List, so the key of an item is a list value that sorted()
// compares with py_less as a whole.
Value multi_key(Interpreter& interp, const std::vector<AttrGetter>& getters, const Value& item) {
  List key;
  for (const auto& g : getters) key.push_back(g(interp, item));
  return Value(std::move(key));
}

// Sorts indexes rather than items so that keys[i] stays aligned with items[i]. For reverse, the
// comparator swaps its operands instead of reversing the result, so equal keys keep input order in
// both directions: keys [2, 1, 2] with reverse give the order 0, 2, 1.
List sorted(List items, const std::vector<Value>& keys, bool reverse) {
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return reverse ? py_less(keys[b], keys[a]) : py_less(keys[a], keys[b]);
  });
  List out;
  out.reserve(items.size());
  // Each index occurs exactly once in `order`, so moving items out of `items` never reads a
  // moved-from value.
  for (std::size_t i : order) out.push_back(std::move(items[i]));
  return out;
}

// ---- filters ------------------------------------------------------------------------------

using Filter = FilterFn;

// The separator goes through str(), so join(0) uses "0". The attribute getter is used only when an
// attribute was passed. Each item is appended as text, so [1, 2, 3]|join("-") gives "1-2-3".
Value f_join(Interpreter& interp, const Value& v, CallArgs& a) {
  Params p(a, "join", {"d", "attribute"});
  std::string sep = p.get(0, Value("")).str();
  AttrGetter getter = make_getter(p.get(1), false);
  std::string out;
  bool first = true;
  for (const auto& item : iterate(v)) {
    if (!first) out += sep;
    first = false;
    (p.get(1) ? getter(interp, item) : item).append_str(out);
  }
  return Value(std::move(out));
}

// By default only undefined triggers the default, so None, 0 and "" are kept. With boolean=true
// every falsy value is replaced as well.
Value f_default(Interpreter&, const Value& v, CallArgs& a) {
  Params p(a, "default", {"default_value", "boolean"});
  bool boolean = p.flag(1, false);
  if (v.is_undefined() || (boolean && !v.truthy())) return p.get(0, Value(""));
  return v;
}

// Iterates the whole value. An empty sequence yields an undefined value that carries the message,
// so the error surfaces only when the result is actually used.
Value f_first(Interpreter&, const Value& v, CallArgs&) {
  List items = iterate(v);
  if (items.empty()) return Value::undefined("No first item, sequence was empty.");
  return items.front();
}

Value f_last(Interpreter&, const Value& v, CallArgs&) {
  List items = iterate(v);
  if (items.empty()) return Value::undefined("No last item, sequence was empty.");
  return items.back();
}

// Case-insensitive unless case_sensitive is set, because the getters lower strings when
// !case_sensitive. Each key is computed once per item before sorting.
Value f_sort(Interpreter& interp, const Value& v, CallArgs& a) {
  Params p(a, "sort", {"reverse", "case_sensitive", "attribute"});
  bool reverse = p.flag(0, false);
  bool case_sensitive = p.flag(1, false);
  auto getters = make_multi_getter(p.get(2), !case_sensitive);
  List items = iterate(v);
  std::vector<Value> keys;
  keys.reserve(items.size());
  for (const auto& item : items) keys.push_back(multi_key(interp, getters, item));
  return Value(sorted(std::move(items), keys, reverse));
}

// Produces (key, value) tuples in the chosen order. The `by` argument is validated before the
// subject's type is checked. Example: {"b": 1, "A": 2} sorted by key without case sensitivity
// compares "b" with "a" and gives [("A", 2), ("b", 1)].
Value f_dictsort(Interpreter&, const Value& v, CallArgs& a) {
  Params p(a, "dictsort", {"case_sensitive", "by", "reverse"});
  bool case_sensitive = p.flag(0, false);
  std::string by = p.get(1, Value("key")).str();
  bool reverse = p.flag(2, false);
  if (by != "key" && by != "value") throw RenderError("You can only sort by either \"key\" or \"value\"");
  if (!v.is_dict()) throw RenderError("'" + v.type_name() + "' object has no attribute 'items'");
  List items;
  std::vector<Value> keys;
  for (const auto& [key, value] : v.as_dict().items()) {
    items.push_back(Value::tuple({key, value}));
    const Value& k = by == "key" ? key : value;
    keys.push_back(case_sensitive ? k : ignore_case(k));
  }
  return Value(sorted(std::move(items), keys, reverse));
}

// Keeps the first item for each key, returning the original item rather than its lowered key, so
// ["A", "a", "b"] gives ["A", "b"]. Keys are compared with py_equal by a linear scan of the keys
// already seen, so each item costs one pass over the kept keys.
Value f_unique(Interpreter& interp, const Value& v, CallArgs& a) {
  Params p(a, "unique", {"case_sensitive", "attribute"});
  AttrGetter getter = make_getter(p.get(1), !p.flag(0, false));
  List out;
  List seen;
  for (const auto& item : iterate(v)) {
    Value key = getter(interp, item);
    bool found = false;
    for (const auto& s : seen) {
      if (py_equal(s, key)) {
        found = true;
        break;
      }
    }
    if (!found) {
      seen.push_back(key);
      out.push_back(item);
    }
  }
  return Value(std::move(out));
}

// Returns the winning item, not its key. The comparison is strict, so on ties the earliest item
// wins. Params validates the arguments before the empty check, so bad arguments throw even for an
// empty sequence.
Value min_or_max(Interpreter& interp, const Value& v, CallArgs& a, bool want_max, const char* name) {
  Params p(a, name, {"case_sensitive", "attribute"});
  List items = iterate(v);
  if (items.empty()) return Value::undefined("No aggregated item, sequence was empty.");
  AttrGetter getter = make_getter(p.get(1), !p.flag(0, false));
  std::size_t best = 0;
  Value best_key = getter(interp, items[0]);
  for (std::size_t i = 1; i < items.size(); ++i) {
    Value key = getter(interp, items[i]);
    if (want_max ? py_less(best_key, key) : py_less(key, best_key)) {
      best = i;
      best_key = key;
    }
  }
  return items[best];
}

// Works in two modes. With only the `attribute` and `default` keywords it performs an attribute
// lookup per item; otherwise the first positional names a filter, and the remaining arguments are
// forwarded to every call. A falsy subject (undefined, None, empty) returns an empty list in
// either mode.
Value f_map(Interpreter& interp, const Value& v, CallArgs& a) {
  List out;
  if (!v.truthy()) return Value(std::move(out));
  // When a positional argument is present, an `attribute` keyword is forwarded to the named filter
  // instead of selecting this mode.
  if (a.positional.empty() && a.keyword("attribute")) {
    const Value* fallback = a.keyword("default");
    for (const auto& [key, value] : a.keywords) {
      if (key != "attribute" && key != "default")
        throw RenderError("Unexpected keyword argument " + util::python_repr(key));
    }
    AttrGetter getter = make_getter(a.keyword("attribute"), false, fallback);
    for (const auto& item : iterate(v)) out.push_back(getter(interp, item));
    return Value(std::move(out));
  }
  if (a.positional.empty()) throw RenderError("map requires a filter argument");
  std::string name = a.positional[0].str();
  CallArgs rest;
  rest.positional.assign(a.positional.begin() + 1, a.positional.end());
  rest.keywords = a.keywords;
  for (const auto& item : iterate(v)) {
    // Each call gets its own copy of the arguments, because the filter receives them by mutable
    // reference.
    CallArgs call = rest;
    out.push_back(interp.call_filter(name, item, call));
  }
  return Value(std::move(out));
}

// With lookup_attr, the first positional is the attribute and the next one is the test name;
// otherwise the test name comes first. Without a test the subject's truthiness decides. An item is
// kept when the outcome equals `select`, so rejectattr("n", "gt", 2) keeps the items whose n is
// not greater than 2.
Value select_or_reject(Interpreter& interp, const Value& v, CallArgs& a, bool select, bool lookup_attr) {
  List out;
  if (!v.truthy()) return Value(std::move(out));
  std::size_t off = 0;
  AttrGetter getter;
  if (lookup_attr) {
    if (a.positional.empty()) throw RenderError("Missing parameter for attribute name");
    getter = make_getter(&a.positional[0], false);
    off = 1;
  }
  std::optional<std::string> test;
  CallArgs rest;
  if (a.positional.size() > off) {
    test = a.positional[off].str();
    // The test's own arguments start after the test name; keywords all go to the test.
    rest.positional.assign(a.positional.begin() + static_cast<std::ptrdiff_t>(off) + 1, a.positional.end());
    rest.keywords = a.keywords;
  }
  for (const auto& item : iterate(v)) {
    Value subject = lookup_attr ? getter(interp, item) : item;
    bool passed;
    if (test) {
      CallArgs call = rest;
      passed = interp.call_test(*test, subject, call);
    } else {
      passed = subject.truthy();
    }
    if (passed == select) out.push_back(item);
  }
  return Value(std::move(out));
}

// A string width is used verbatim as the indentation. A numeric width becomes that many spaces,
// with negative values clamped to 0. Without `blank`, empty lines after the first get no
// indentation; with `blank` every line after the first is indented. `first` also prefixes the
// first line.
Value f_indent(Interpreter&, const Value& v, CallArgs& a) {
  Params p(a, "indent", {"width", "first", "blank"});
  Value width = p.get(0, Value(4));
  std::string indention = width.is_string()
                              ? width.as_string()
                              : std::string(static_cast<std::size_t>(std::max(0LL, p.integer(0, 4))), ' ');
  bool first = p.flag(1, false);
  bool blank = p.flag(2, false);
  std::string s = v.str() + "\n";
  std::vector<std::string> lines = text::splitlines(s);
  std::string rv;
  if (blank) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) rv += "\n" + indention;
      rv += lines[i];
    }
  } else {
    // The first line is never indented here; only `first` adds indentation to it.
    rv = lines.empty() ? std::string() : lines[0];
    if (lines.size() > 1) {
      rv += "\n";
      for (std::size_t i = 1; i < lines.size(); ++i) {
        if (i > 1) rv += "\n";
        if (!lines[i].empty()) rv += indention;
        rv += lines[i];
      }
    }
  }
  if (first) rv = indention + rv;
  return Value(std::move(rv));
}

// Converts to int and returns `default` instead of throwing on a bad value, except that an
// undefined subject throws. `base` applies only to strings. Examples: "1_000" → 1000; "0x1A" with
// base 16 → 26; "3.7" fails the integer parse and falls back to the float parse, giving 3; "abc" →
// default.
Value f_int(Interpreter&, const Value& v, CallArgs& a) {
  Params p(a, "int", {"default", "base"});
  Value fallback = p.get(0, Value(0));
  long long base = p.integer(1, 10);
  fail_if_undefined(v);
  if (v.is_int()) return v;
  if (v.is_bool()) return Value(v.as_bool() ? 1 : 0);
  if (v.is_float()) {
    // NaN and infinity have no integer value, so they give the default.
    if (std::isnan(v.as_float()) || std::isinf(v.as_float())) return fallback;
    return Value(static_cast<long long>(std::trunc(v.as_float())));
  }
  if (v.is_string()) {
    std::string s = util::py_strip(v.as_string());
    std::string digits;
    for (char c : s) {
      if (c != '_') digits += c;
    }
    // Underscores were removed from `digits`, but a doubled underscore in the original text
    // disqualifies the integer path, so "1__0" is not read as 10.
    if (!digits.empty() && s.find("__") == std::string::npos) {
      // The sign is removed before strtoll and reapplied afterwards: "-0x10" with base 16 parses
      // "10" as 16 and returns -16.
      std::size_t start = (digits[0] == '-' || digits[0] == '+') ? 1 : 0;
      std::string body = digits.substr(start);
      int b = static_cast<int>(base);
      // A 0x, 0o or 0b prefix is stripped only when it matches the base, so "0x10" with base 10
      // fails here.
      if (b == 16 && body.size() > 2 && (body.substr(0, 2) == "0x" || body.substr(0, 2) == "0X"))
        body = body.substr(2);
      if (b == 8 && body.size() > 2 && (body.substr(0, 2) == "0o" || body.substr(0, 2) == "0O"))
        body = body.substr(2);
      if (b == 2 && body.size() > 2 && (body.substr(0, 2) == "0b" || body.substr(0, 2) == "0B"))
        body = body.substr(2);
      // Rejects a second sign or embedded blanks ("--5", "- 5"), which strtoll would otherwise
      // accept as leading whitespace or sign.
      if (!body.empty() && body.find_first_of("+- ") == std::string::npos) {
        char* end = nullptr;
        errno = 0;
        long long r = std::strtoll(body.c_str(), &end, b);
        // The end pointer must reach the terminator so that trailing junk fails; errno catches
        // values that overflow long long.
        if (end && *end == 0 && errno == 0) return Value(digits[0] == '-' ? -r : r);
      }
    }
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // The float fallback rejects hexadecimal spellings (x, p) that strtod would accept, and
    // rejects non-finite results. Example: "1e3" parses to 1000.0 and gives 1000.
    if (!s.empty() && end && *end == 0 && std::isfinite(d) && s.find_first_of("xXpP") == std::string::npos) {
      return Value(static_cast<long long>(std::trunc(d)));
    }
    return fallback;
  }
  return fallback;
}

// Numbers convert directly, and an undefined subject throws. NaN and infinity spellings are
// matched case-insensitively before strtod. Strings must parse completely, and hexadecimal forms
// are refused. Anything else, including lists, gives `default` (0.0): "2.5" → 2.5, "1e3" → 1000.0,
// "abc" → 0.0.
Value f_float(Interpreter&, const Value& v, CallArgs& a) {
  Params p(a, "float", {"default"});
  Value fallback = p.get(0, Value(0.0));
  fail_if_undefined(v);
  if (v.is_number()) return Value(v.to_double());
  if (v.is_string()) {
    std::string s = util::py_strip(v.as_string());
    std::string lowered = text::lower(s);
    if (lowered == "nan" || lowered == "+nan" || lowered == "-nan") return Value(std::nan(""));
    if (lowered == "inf" || lowered == "+inf" || lowered == "infinity" || lowered == "+infinity") {
      return Value(std::numeric_limits<double>::infinity());
    }
    if (lowered == "-inf" || lowered == "-infinity") return Value(-std::numeric_limits<double>::infinity());
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (!s.empty() && end && *end == 0 && s.find_first_of("xXpP") == std::string::npos) return Value(d);
  }
  return fallback;
}

// A bool becomes the int 0 or 1; types other than numbers and bools throw, and undefined throws
// its own error.
Value f_abs(Interpreter&, const Value& v, CallArgs&) {
  fail_if_undefined(v);
  if (v.is_float()) return Value(std::fabs(v.as_float()));
  if (v.is_int()) return Value(static_cast<long long>(std::llabs(v.as_int())));
  if (v.is_bool()) return Value(v.as_bool() ? 1 : 0);
  throw RenderError("bad operand type for abs(): '" + v.type_name() + "'");
}

// Precision defaults to 0 and the method to "common"; py_round performs the rounding.
Value f_round(Interpreter&, const Value& v, CallArgs& a) {
  Params p(a, "round", {"precision", "method"});
  return py_round(v, static_cast<int>(p.integer(0, 0)), p.get(1, Value("common")).str());
}

// Splits the items into lists of `count` items, starting a new list when the current one is full
// and another item arrives. Only the last, short list is padded, and only when fill_with is given
// and not None. [1, 2, 3, 4, 5]|batch(2, "x") → [[1, 2], [3, 4], [5, "x"]].
Value f_batch(Interpreter&, const Value& v, CallArgs& a) {
  Params p(a, "batch", {"linecount", "fill_with"});
  long long count = p.integer(0, 1);
  if (count <= 0) throw RenderError("batch size must be positive");
  const Value* fill = p.get(1);
  List out;
  List current;
  for (const auto& item : iterate(v)) {
    if (static_cast<long long>(current.size()) == count) {
      out.emplace_back(std::move(current));
      current = List();
    }
    current.push_back(item);
  }
  if (!current.empty()) {
    if (fill && !fill->is_none()) {
      while (static_cast<long long>(current.size()) < count) current.push_back(*fill);
    }
    out.emplace_back(std::move(current));
  }
  return Value(std::move(out));
}

// Wraps each source line on its own and joins both the wrapped pieces and the source lines with
// wrapstring. A wrapstring of None falls back to "\n" through text().
Value f_wordwrap(Interpreter&, const Value& v, CallArgs& a) {
  Params p(a, "wordwrap", {"width", "break_long_words", "wrapstring", "break_on_hyphens"});
  long long width = p.integer(0, 79);
  bool break_long = p.flag(1, true);
  std::string wrapstring = p.text(2).value_or("\n");
  bool hyphens = p.flag(3, true);
  std::string out;
  bool first_line = true;
  for (const auto& line : text::splitlines(v.str())) {
    if (!first_line) out += wrapstring;
    first_line = false;
    auto pieces = text::wrap(line, width, break_long, hyphens);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i) out += wrapstring;
      out += pieces[i];
    }
  }
  return Value(std::move(out));
}

// Lengths are measured with text::length, not bytes. The input is returned unchanged when it fits
// within length + leeway. Example: length 10 with end "..." and leeway 5 returns a 15-character
// string as is, while for 20 characters it keeps the first 7 and appends "...".
Value f_truncate(Interpreter&, const Value& v, CallArgs& a) {
  Params p(a, "truncate", {"length", "killwords", "end", "leeway"});
  long long length = p.integer(0, 255);
  bool killwords = p.flag(1, false);
  std::string end = p.get(2, Value("...")).str();
  long long leeway = p.integer(3, 5);
  auto end_len = static_cast<long long>(text::length(end));
  // The end marker must fit inside the target length, otherwise length - end_len would be
  // negative.
  if (length < end_len)
    throw RenderError("expected length >= " + std::to_string(end_len) + ", got " + std::to_string(length));
  if (leeway < 0) throw RenderError("expected leeway >= 0, got " + std::to_string(leeway));
  std::string s = v.str();
  if (static_cast<long long>(text::length(s)) <= length + leeway) return Value(s);
  std::string head = text::substr(s, 0, length - end_len);
  if (killwords) return Value(head + end);
  // Without killwords, only the part of the head before its last space is kept, so a partial last
  // word is dropped before the end marker is appended.
  auto parts = text::rsplit(head, std::string(" "), 1);
  return Value(parts[0] + end);
}

// Starts from `start` (0 by default) and folds the values with binary_op("+"), so the start
// value's type decides what the addition means. The attribute is used only when given.
Value f_sum(Interpreter& interp, const Value& v, CallArgs& a) {
  Params p(a, "sum", {"attribute", "start"});
  Value total = p.get(1, Value(0));
  AttrGetter getter = make_getter(p.get(0), false);
  for (const auto& item : iterate(v)) total = binary_op("+", total, p.get(0) ? getter(interp, item) : item);
  return total;
}

// Strings are reversed by text::reverse; any other iterable is materialised into a list and
// reversed.
Value f_reverse(Interpreter&, const Value& v, CallArgs&) {
  if (v.is_string()) return Value(text::reverse(v.as_string()));
  List items = iterate(v);
  std::reverse(items.begin(), items.end());
  return Value(std::move(items));
}

// Both old and new are required; count defaults to -1, which is forwarded to text::replace.
Value f_replace(Interpreter&, const Value& v, CallArgs& a) {
  Params p(a, "replace", {"old", "new", "count"});
  if (!p.get(0) || !p.get(1)) throw RenderError("replace() missing required argument");
  return Value(text::replace(v.str(), p.get(0)->str(), p.get(1)->str(), p.integer(2, -1)));
}

// indent defaults to -1, which is passed on to to_json unchanged.
Value f_tojson(Interpreter&, const Value& v, CallArgs& a) {
  Params p(a, "tojson", {"indent"});
  return Value(to_json(v, static_cast<int>(p.integer(0, -1))));
}

// Positional and keyword arguments cannot be mixed. Keywords become a dict for name-based
// placeholders, and positionals become a tuple, before percent_format applies them.
Value f_format(Interpreter&, const Value& v, CallArgs& a) {
  if (!a.positional.empty() && !a.keywords.empty()) {
    throw RenderError("can't handle positional and keyword arguments at the same time");
  }
  if (!a.keywords.empty()) {
    Dict kw;
    for (const auto& [k, val] : a.keywords) kw.set(std::string_view(k), val);
    return Value(percent_format(v.str(), Value(std::move(kw))));
  }
  return Value(percent_format(v.str(), Value::tuple(a.positional)));
}

// The width defaults to 80.
Value f_center(Interpreter&, const Value& v, CallArgs& a) {
  Params p(a, "center", {"width"});
  return Value(text::center(v.str(), p.integer(0, 80)));
}

// chars of None means whitespace; both ends are stripped.
Value f_trim(Interpreter&, const Value& v, CallArgs& a) {
  Params p(a, "trim", {"chars"});
  return Value(text::strip(v.str(), p.text(0), true, true));
}

// Replaces the five HTML-special ASCII characters byte by byte. UTF-8 continuation and lead bytes
// never equal these characters, so multi-byte text passes through intact.
Value f_escape(Interpreter&, const Value& v, CallArgs&) {
  std::string out;
  for (char c : v.str()) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return Value(std::move(out));
}

// An undefined subject yields an empty list; any other non-mapping throws.
Value f_items(Interpreter&, const Value& v, CallArgs&) {
  List out;
  if (v.is_undefined()) return Value(std::move(out));
  if (!v.is_dict()) throw RenderError("Can only get item pairs from a mapping.");
  for (const auto& [key, value] : v.as_dict().items()) out.push_back(Value::tuple({key, value}));
  return Value(std::move(out));
}

// An object answers through get_attr. A dict exposes only its built-in methods, never its keys.
// Other kinds expose their built-in methods. When nothing matches, an undefined subject raises,
// and any other subject yields an undefined value whose message names the type and attribute.
Value f_attr(Interpreter& interp, const Value& v, CallArgs& a) {
  Params p(a, "attr", {"name"});
  std::string name = p.get(0, Value("")).str();
  if (v.is_object()) {
    if (auto r = v.as_object()->get_attr(name)) return *r;
  } else if (v.is_dict()) {
    if (has_method(v, name)) return interp.getattr(v, name);
  } else if (!v.is_undefined() && has_method(v, name)) {
    return interp.getattr(v, name);
  }
  fail_if_undefined(v);
  return Value::undefined(util::python_repr(v.type_repr()) + " has no attribute " + util::python_repr(name));
}

// A word is a run of '_', ASCII letters or digits, or any non-ASCII code point that is not
// whitespace; ASCII punctuation and spaces separate words. "foo-bar baz" → 3.
Value f_wordcount(Interpreter&, const Value& v, CallArgs&) {
  long long n = 0;
  bool in_word = false;
  for (char32_t c : util::utf8_decode(v.str())) {
    bool word = c == U'_' || (c < 0x80 ? std::isalnum(static_cast<int>(c)) != 0 : !util::py_isspace(c));
    if (word && !in_word) ++n;
    in_word = word;
  }
  return Value(n);
}

// Keys are lower-cased unless case_sensitive is set. The items are stable-sorted by key, and
// consecutive equal keys form one group. Example with the attribute c over items b, A, a: the keys
// "b", "a", "a" give ("A", [A, a]) and ("b", [b]).
Value f_groupby(Interpreter& interp, const Value& v, CallArgs& a) {
  Params p(a, "groupby", {"attribute", "default", "case_sensitive"});
  AttrGetter getter = make_getter(p.get(0), !p.flag(2, false), p.get(1));
  // Same path and fallback as `getter`, but without lower-casing; it supplies the displayed
  // grouper.
  AttrGetter raw = make_getter(p.get(0), false, p.get(1));
  List items = iterate(v);
  std::vector<Value> keys;
  for (const auto& item : items) keys.push_back(getter(interp, item));
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return py_less(keys[x], keys[y]); });
  List groups;
  for (std::size_t k = 0; k < order.size();) {
    std::size_t start = k;
    List members;
    while (k < order.size() && py_equal(keys[order[k]], keys[order[start]]))
      members.push_back(items[order[k++]]);
    // When case-insensitive, the grouper is the unlowered value of the group's first member after
    // sorting; when case-sensitive, the key is already unlowered.
    Value grouper = p.flag(2, false) ? keys[order[start]] : raw(interp, items[order[start]]);
    groups.push_back(Value::tuple({grouper, Value(std::move(members))}));
  }
  return Value(std::move(groups));
}

Value text_filter(const Value& v, std::string (*fn)(std::string_view)) { return Value(fn(v.str())); }

// Example: "hELLO-world (foo)" → "Hello-World (Foo)". A letter directly after a digit or an
// apostrophe is lowered, because only the listed separators start a word.
std::string jinja_title(std::string_view s) {
  // Words start after blanks, hyphens and opening brackets.
  std::u32string cps = util::utf8_decode(s);
  std::string out;
  bool at_start = true;
  for (char32_t c : cps) {
    bool sep = c == U'-' || c == U'(' || c == U'{' || c == U'[' || c == U'<' || util::py_isspace(c);
    // Each code point is re-encoded on its own so that upper and lower apply to one character at a
    // time.
    std::string ch;
    util::append_utf8(ch, c);
    if (sep) {
      out += ch;
      at_start = true;
    } else if (at_start) {
      out += text::upper(ch);
      at_start = false;
    } else {
      out += text::lower(ch);
    }
  }
  return out;
}

// ---- tests --------------------------------------------------------------------------------

const Value& arg0(const CallArgs& a, const char* test) {
  // Without positional arguments, the first keyword's value is used whatever its name.
  if (a.positional.empty()) {
    if (!a.keywords.empty()) return a.keywords.front().second;
    throw RenderError(std::string(test) + "() missing 1 required positional argument");
  }
  return a.positional[0];
}

}  // namespace

// Registers every built-in filter under its template name; "d", "e" and "count" are aliases that
// share the same function as "default", "escape" and "length".
void register_builtin_filters(FilterMap& f) {
  f["join"] = f_join;
  f["default"] = f["d"] = f_default;
  f["first"] = f_first;
  f["last"] = f_last;
  f["sort"] = f_sort;
  f["dictsort"] = f_dictsort;
  f["unique"] = f_unique;
  // Lambdas bind the direction and the name used in argument error messages.
  f["min"] = [](Interpreter& i, const Value& v, CallArgs& a) { return min_or_max(i, v, a, false, "min"); };
  f["max"] = [](Interpreter& i, const Value& v, CallArgs& a) { return min_or_max(i, v, a, true, "max"); };
  f["map"] = f_map;
  f["select"] = [](Interpreter& i, const Value& v, CallArgs& a) {
    return select_or_reject(i, v, a, true, false);
  };
  f["reject"] = [](Interpreter& i, const Value& v, CallArgs& a) {
    return select_or_reject(i, v, a, false, false);
  };
  f["selectattr"] = [](Interpreter& i, const Value& v, CallArgs& a) {
    return select_or_reject(i, v, a, true, true);
  };
  f["rejectattr"] = [](Interpreter& i, const Value& v, CallArgs& a) {
    return select_or_reject(i, v, a, false, true);
  };
  f["indent"] = f_indent;
  f["int"] = f_int;
  f["float"] = f_float;
  f["abs"] = f_abs;
  f["round"] = f_round;
  f["batch"] = f_batch;
  f["wordwrap"] = f_wordwrap;
  f["truncate"] = f_truncate;
  f["sum"] = f_sum;
  f["reverse"] = f_reverse;
  f["replace"] = f_replace;
  f["tojson"] = f_tojson;
  f["format"] = f_format;
  f["center"] = f_center;
  f["trim"] = f_trim;
  f["escape"] = f["e"] = f_escape;
  f["items"] = f_items;
  f["attr"] = f_attr;
  f["wordcount"] = f_wordcount;
  f["groupby"] = f_groupby;
  f["lower"] = [](Interpreter&, const Value& v, CallArgs&) { return text_filter(v, text::lower); };
  f["upper"] = [](Interpreter&, const Value& v, CallArgs&) { return text_filter(v, text::upper); };
  f["capitalize"] = [](Interpreter&, const Value& v, CallArgs&) { return text_filter(v, text::capitalize); };
  f["title"] = [](Interpreter&, const Value& v, CallArgs&) { return text_filter(v, jinja_title); };
  f["string"] = [](Interpreter&, const Value& v, CallArgs&) { return Value(v.str()); };
  // Returns the value unchanged; there is no markup type, which is also why the "escaped" test is
  // always false.
  f["safe"] = [](Interpreter&, const Value& v, CallArgs&) { return v; };
  f["length"] = f["count"] = [](Interpreter&, const Value& v, CallArgs&) {
    return Value(static_cast<long long>(py_len(v)));
  };
  f["list"] = [](Interpreter&, const Value& v, CallArgs&) { return Value(iterate(v)); };
}

// Registers the built-in tests; each receives the subject plus the arguments written after the
// test name.
void register_builtin_tests(TestMap& t) {
  t["defined"] = [](Interpreter&, const Value& v, CallArgs&) { return !v.is_undefined(); };
  t["undefined"] = [](Interpreter&, const Value& v, CallArgs&) { return v.is_undefined(); };
  t["none"] = [](Interpreter&, const Value& v, CallArgs&) { return v.is_none(); };
  t["boolean"] = [](Interpreter&, const Value& v, CallArgs&) { return v.is_bool(); };
  t["true"] = [](Interpreter&, const Value& v, CallArgs&) { return v.is_bool() && v.as_bool(); };
  t["false"] = [](Interpreter&, const Value& v, CallArgs&) { return v.is_bool() && !v.as_bool(); };
  t["integer"] = [](Interpreter&, const Value& v, CallArgs&) { return v.is_int(); };
  t["float"] = [](Interpreter&, const Value& v, CallArgs&) { return v.is_float(); };
  t["number"] = [](Interpreter&, const Value& v, CallArgs&) { return v.is_number(); };
  t["string"] = [](Interpreter&, const Value& v, CallArgs&) { return v.is_string(); };
  t["mapping"] = [](Interpreter&, const Value& v, CallArgs&) { return v.is_dict(); };
  // "sequence" and "iterable" share one predicate, and undefined counts as both.
  t["sequence"] = [](Interpreter&, const Value& v, CallArgs&) {
    return v.is_string() || v.is_sequence() || v.is_dict() || v.is_undefined();
  };
  t["iterable"] = [](Interpreter&, const Value& v, CallArgs&) {
    return v.is_string() || v.is_sequence() || v.is_dict() || v.is_undefined();
  };
  // The loop object is recognised by its type_repr string, so it counts as callable like real
  // callables and undefined.
  t["callable"] = [](Interpreter&, const Value& v, CallArgs&) {
    return v.is_callable() || v.is_undefined() ||
           (v.is_object() && v.as_object()->type_repr() == "jinja2.runtime.LoopContext object");
  };
  t["sameas"] = [](Interpreter&, const Value& v, CallArgs& a) { return v.same_as(arg0(a, "sameas")); };
  t["escaped"] = [](Interpreter&, const Value&, CallArgs&) { return false; };
  // The argument order is reversed here: the test argument is the container and the subject is the
  // element.
  t["in"] = [](Interpreter&, const Value& v, CallArgs& a) { return contains(arg0(a, "in"), v); };
  t["eq"] = t["=="] = t["equalto"] = [](Interpreter&, const Value& v, CallArgs& a) {
    return compare_op("==", v, arg0(a, "eq"));
  };
  t["ne"] =
      t["!="] = [](Interpreter&, const Value& v, CallArgs& a) { return compare_op("!=", v, arg0(a, "ne")); };
  t["lt"] = t["<"] = t["lessthan"] = [](Interpreter&, const Value& v, CallArgs& a) {
    return compare_op("<", v, arg0(a, "lt"));
  };
  t["le"] =
      t["<="] = [](Interpreter&, const Value& v, CallArgs& a) { return compare_op("<=", v, arg0(a, "le")); };
  t["gt"] = t[">"] = t["greaterthan"] = [](Interpreter&, const Value& v, CallArgs& a) {
    return compare_op(">", v, arg0(a, "gt"));
  };
  t["ge"] =
      t[">="] = [](Interpreter&, const Value& v, CallArgs& a) { return compare_op(">=", v, arg0(a, "ge")); };
  // Uses binary_op("%") and compares numerically, so `6 is divisibleby 3` gives 6 % 3 = 0, which
  // is true.
  t["divisibleby"] = [](Interpreter&, const Value& v, CallArgs& a) {
    Value r = binary_op("%", v, arg0(a, "divisibleby"));
    return r.to_double() == 0.0;
  };
  // True only when binary_op's remainder by 2 is exactly 1.
  t["odd"] = [](Interpreter&, const Value& v, CallArgs&) {
    return binary_op("%", v, Value(2)).to_double() == 1.0;
  };
  t["even"] = [](Interpreter&, const Value& v, CallArgs&) {
    return binary_op("%", v, Value(2)).to_double() == 0.0;
  };
  // Requires at least one cased character: "abc1" is true, while "123" is false because upper
  // leaves it unchanged.
  t["lower"] = [](Interpreter&, const Value& v, CallArgs&) {
    std::string s = v.str();
    return text::lower(s) == s && text::upper(s) != s;
  };
  t["upper"] = [](Interpreter&, const Value& v, CallArgs&) {
    std::string s = v.str();
    return text::upper(s) == s && text::lower(s) != s;
  };
  // True when the subject string names a registered filter; non-strings are false.
  t["filter"] = [](Interpreter& i, const Value& v, CallArgs&) {
    return v.is_string() && i.environment_has_filter(v.as_string());
  };
  t["test"] = [](Interpreter& i, const Value& v, CallArgs&) {
    return v.is_string() && i.environment_has_test(v.as_string());
  };
}

// ---- globals ------------------------------------------------------------------------------

namespace {

// Accepts ints and bools (as 0 or 1) only. One argument is the stop; two or three are start, stop
// and step. Example: range(5, 0, -2) → [5, 3, 1]. Zero or more than three arguments throw, and the
// output is capped at 10,000,000 items to bound memory.
Value g_range(CallArgs& a) {
  if (!a.keywords.empty()) throw RenderError("range() takes no keyword arguments");
  std::vector<long long> n;
  for (const auto& v : a.positional) {
    if (!v.is_int() && !v.is_bool()) {
      fail_if_undefined(v);
      throw RenderError("'" + v.type_name() + "' object cannot be interpreted as an integer");
    }
    n.push_back(v.is_bool() ? v.as_bool() : v.as_int());
  }
  long long start = 0, stop = 0, step = 1;
  if (n.size() == 1) {
    stop = n[0];
  } else if (n.size() == 2 || n.size() == 3) {
    start = n[0];
    stop = n[1];
    if (n.size() == 3) step = n[2];
  } else {
    throw RenderError("range expected at most 3 arguments, got " + std::to_string(n.size()));
  }
  if (step == 0) throw RenderError("range() arg 3 must not be zero");
  List out;
  // The loop condition flips with the sign of the step, so a negative step counts down while i >
  // stop.
  for (long long i = start; step > 0 ? i < stop : i > stop; i += step) {
    out.emplace_back(i);
    if (out.size() > 10000000)
      throw RenderError("range() too large for a template (more than 10000000 items)");
  }
  return Value(std::move(out));
}

// Positional dicts are merged in order; any other positional must iterate to two-element pairs.
// Keywords are applied last, so they override: dict([("a", 1)], a=2) → {"a": 2}.
Value g_dict(CallArgs& a) {
  Dict d;
  for (const auto& v : a.positional) {
    if (v.is_dict()) {
      for (const auto& [k, val] : v.as_dict().items()) d.set(k, val);
    } else {
      for (const auto& pair : iterate(v)) {
        List kv = iterate(pair);
        if (kv.size() != 2) throw RenderError("dictionary update sequence element has wrong length");
        d.set(kv[0], kv[1]);
      }
    }
  }
  for (const auto& [k, v] : a.keywords) d.set(std::string_view(k), v);
  return Value(std::move(d));
}

// Positional arguments other than dicts are ignored; keyword values override dict values with the
// same name.
Value g_namespace(CallArgs& a) {
  auto ns = std::make_shared<Namespace>();
  for (const auto& v : a.positional) {
    if (v.is_dict()) {
      for (const auto& [k, val] : v.as_dict().items()) ns->values().set(k, val);
    }
  }
  for (const auto& [k, v] : a.keywords) ns->values().set(std::string_view(k), v);
  return Value(std::shared_ptr<Object>(ns));
}

// Cycles through a fixed item list with a shared position. Attributes are built on each access,
// and "next" and "reset" capture this object by raw pointer rather than by shared ownership, so
// the object must stay alive while those callables are used.
class Cycler : public Object {
 public:
  explicit Cycler(List items) : m_items(std::move(items)) {}
  std::optional<Value> get_attr(std::string_view name) const override {
    auto* self = const_cast<Cycler*>(this);
    // "current" reads the position without advancing it; empty items give None, although cycler()
    // always supplies at least one.
    if (name == "current") return m_items.empty() ? Value() : m_items[m_pos];
    if (name == "next") {
      // Returns the current item, then advances with wrap-around: with items [a, b], next() gives
      // a (position 1), then b (position 0).
      return Value(std::shared_ptr<Callable>(std::make_shared<FunctionCallable>([self](CallArgs&) {
        Value v = self->m_items[self->m_pos];
        self->m_pos = (self->m_pos + 1) % self->m_items.size();
        return v;
      })));
    }
    if (name == "reset") {
      return Value(std::shared_ptr<Callable>(std::make_shared<FunctionCallable>([self](CallArgs&) {
        self->m_pos = 0;
        return Value();
      })));
    }
    return std::nullopt;
  }
  // Reports the same type string as the Python implementation, so type-based checks match.
  std::string type_repr() const override { return "jinja2.utils.Cycler object"; }
  std::string repr() const override { return "<Cycler>"; }

 private:
  List m_items;
  std::size_t m_pos = 0;
};

}  // namespace

// The callables are function-local statics built once on first use and shared by every render;
// each call returns a copy of the Value. An unknown name gives an undefined value with an empty
// hint.
Value builtin_global(std::string_view name) {
  static const Value range(std::shared_ptr<Callable>(std::make_shared<FunctionCallable>(g_range, "range")));
  static const Value dict(std::shared_ptr<Callable>(std::make_shared<FunctionCallable>(g_dict, "dict")));
  static const Value ns(
      std::shared_ptr<Callable>(std::make_shared<FunctionCallable>(g_namespace, "namespace")));
  static const Value cycler(std::shared_ptr<Callable>(std::make_shared<FunctionCallable>(
      [](CallArgs& a) {
        if (a.positional.empty()) throw RenderError("at least one item has to be provided");
        return Value(std::shared_ptr<Object>(std::make_shared<Cycler>(a.positional)));
      },
      "cycler")));
  // Each joiner() call creates a fresh shared flag, so separate joiners do not interfere. With j =
  // joiner("|"), j() gives "" the first time and "|" on each later call.
  static const Value joiner(std::shared_ptr<Callable>(std::make_shared<FunctionCallable>(
      [](CallArgs& a) {
        std::string sep = a.positional.empty() ? ", " : a.positional[0].str();
        auto used = std::make_shared<bool>(false);
        return Value(std::shared_ptr<Callable>(std::make_shared<FunctionCallable>([sep, used](CallArgs&) {
          if (!*used) {
            *used = true;
            return Value("");
          }
          return Value(sep);
        })));
      },
      "joiner")));
  if (name == "range") return range;
  if (name == "dict") return dict;
  if (name == "namespace") return ns;
  if (name == "cycler") return cycler;
  if (name == "joiner") return joiner;
  return Value::undefined({});
}

// ---- methods of built-in values -----------------------------------------------------------

namespace {

// These names gate attribute access through has_method; string_method must handle each of them, or
// the call falls through to its error.
const std::vector<std::string_view>& string_methods() {
  static const std::vector<std::string_view> names = {
      "upper",     "lower",      "strip",        "lstrip",     "rstrip",    "startswith",   "endswith",
      "replace",   "split",      "rsplit",       "join",       "format",    "title",        "capitalize",
      "count",     "find",       "rfind",        "isdigit",    "isalpha",   "isalnum",      "isupper",
      "islower",   "isspace",    "zfill",        "ljust",      "rjust",     "center",       "splitlines",
      "casefold",  "index",      "isidentifier", "isnumeric",  "isdecimal", "removeprefix", "removesuffix",
      "partition", "rpartition", "swapcase",     "expandtabs", "istitle",   "format_map"};
  return names;
}

const std::vector<std::string_view>& dict_methods() {
  static const std::vector<std::string_view> names = {"items",  "keys", "values", "get",
                                                      "update", "pop",  "copy",   "setdefault"};
  return names;
}

const std::vector<std::string_view>& list_methods() {
  static const std::vector<std::string_view> names = {
      "append", "extend", "pop", "index", "count", "insert", "copy", "remove", "reverse", "sort", "clear"};
  return names;
}

bool listed(const std::vector<std::string_view>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The first argument may be a string or a tuple of strings; any candidate that matches gives true,
// and an empty tuple gives false.
bool starts_or_ends(const Value& self, const CallArgs& a, bool starts) {
  if (a.positional.empty())
    throw RenderError(std::string(starts ? "startswith" : "endswith") +
                      "() takes at least 1 argument (0 given)");
  const std::string& s = self.as_string();
  std::vector<std::string> candidates;
  const Value& arg = a.positional[0];
  if (arg.is_tuple()) {
    for (const auto& c : arg.as_list()) candidates.push_back(require_string(c, "tuple for startswith"));
  } else if (arg.is_string()) {
    candidates.push_back(arg.as_string());
  } else {
    fail_if_undefined(arg);
    throw RenderError(std::string(starts ? "startswith" : "endswith") +
                      " first arg must be str or a tuple of str, not " + arg.type_name());
  }
  for (const auto& c : candidates) {
    if (starts ? util::starts_with(s, c) : util::ends_with(s, c)) return true;
  }
  return false;
}

// Only ASCII digits count, so isdigit, isnumeric and isdecimal behave the same.
int is_digit_cp(unsigned c) { return c < 0x80 ? std::isdigit(static_cast<int>(c)) : 0; }
// Non-ASCII code points count as letters when utf8proc places them in the letter categories, from
// uppercase through other letters.
int is_alpha_cp(unsigned c) {
  if (c < 0x80) return std::isalpha(static_cast<int>(c));
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
}
int is_alnum_cp(unsigned c) { return is_alpha_cp(c) || is_digit_cp(c); }
int is_space_cp(unsigned c) { return util::py_isspace(static_cast<char32_t>(c)); }

// Dispatches on the method name with a chain of comparisons; the caller guarantees that `self`
// holds a string.
Value string_method(Interpreter& interp, const Value& self, std::string_view name, CallArgs& a) {
  const std::string& s = self.as_string();
  if (name == "upper") return Value(text::upper(s));
  // casefold is treated the same as lower.
  if (name == "lower" || name == "casefold") return Value(text::lower(s));
  if (name == "title") return Value(text::title(s));
  if (name == "capitalize") return Value(text::capitalize(s));
  // Per code point, a character that upper leaves unchanged is lowered, and any other character is
  // raised; uncased characters come out unchanged either way.
  if (name == "swapcase") {
    std::string out;
    for (char32_t c : util::utf8_decode(s)) {
      std::string ch;
      util::append_utf8(ch, c);
      out += text::upper(ch) == ch ? text::lower(ch) : text::upper(ch);
    }
    return Value(out);
  }
  // strip, lstrip and rstrip share one path: lstrip disables the right side and rstrip the left.
  if (name == "strip" || name == "lstrip" || name == "rstrip") {
    Params p(a, name, {"chars"}, Params::Of::method);
    return Value(text::strip(s, p.text(0), name != "rstrip", name != "lstrip"));
  }
  if (name == "startswith") return Value(starts_or_ends(self, a, true));
  if (name == "endswith") return Value(starts_or_ends(self, a, false));
  if (name == "replace") {
    Params p(a, "replace", {"old", "new", "count"}, Params::Of::method);
    if (!p.get(0) || !p.get(1)) throw RenderError("replace expected at least 2 arguments");
    return Value(text::replace(s, require_string(*p.get(0), "replace() argument 1"),
                               require_string(*p.get(1), "replace() argument 2"), p.integer(2, -1)));
  }
  if (name == "split" || name == "rsplit") {
    Params p(a, name, {"sep", "maxsplit"}, Params::Of::method);
    auto sep = p.text(0);
    // An empty separator is an error; None splits on whitespace through text::split.
    if (sep && sep->empty()) throw RenderError("empty separator");
    long long maxsplit = p.integer(1, -1);
    return string_list(name == "split" ? text::split(s, sep, maxsplit) : text::rsplit(s, sep, maxsplit));
  }
  if (name == "splitlines") {
    Params p(a, name, {"keepends"}, Params::Of::method);
    return string_list(text::splitlines(s, p.flag(0, false)));
  }
  // Stricter than the join filter: a non-string item throws instead of being converted.
  if (name == "join") {
    if (a.positional.size() != 1) throw RenderError("join() takes exactly one argument");
    std::string out;
    bool first = true;
    for (const auto& item : iterate(a.positional[0])) {
      if (!first) out += s;
      first = false;
      if (!item.is_string()) {
        throw RenderError("sequence item: expected str instance, " + item.type_name() + " found");
      }
      out += item.as_string();
    }
    return Value(std::move(out));
  }
  if (name == "format") return Value(str_format(s, a, interp));
  // Dict keys are converted with str() into keyword arguments; an argument that is not a dict
  // gives no keywords at all.
  if (name == "format_map") {
    CallArgs kw;
    if (!a.positional.empty() && a.positional[0].is_dict()) {
      for (const auto& [k, v] : a.positional[0].as_dict().items()) kw.keywords.emplace_back(k.str(), v);
    }
    return Value(str_format(s, kw, interp));
  }
  if (name == "count")
    return Value(text::count(s, require_string(Params(a, name, {"sub"}, Params::Of::method).get(0, Value("")),
                                               "count() argument")));
  if (name == "find" || name == "rfind" || name == "index") {
    // A copy: the argument's value is a temporary that ends with this statement.
    const std::string sub =
        require_string(Params(a, name, {"sub"}, Params::Of::method).get(0, Value("")), "find() argument");
    // find and rfind return -1 when the substring is absent; index throws instead.
    long long r = name == "rfind" ? text::rfind(s, sub) : text::find(s, sub);
    if (name == "index" && r < 0) throw RenderError("substring not found");
    return Value(r);
  }
  if (name == "isdigit" || name == "isnumeric" || name == "isdecimal")
    return Value(text::is_all(s, is_digit_cp));
  if (name == "isalpha") return Value(text::is_all(s, is_alpha_cp));
  if (name == "isalnum") return Value(text::is_all(s, is_alnum_cp));
  if (name == "isspace") return Value(text::is_all(s, is_space_cp));
  // Requires a non-empty string that does not start with an ASCII digit, made only of '_' and
  // letter or digit code points: "_a1" is true, "1a" is false.
  if (name == "isidentifier") {
    bool ok = !s.empty() && !std::isdigit(static_cast<unsigned char>(s[0]));
    for (char32_t c : util::utf8_decode(s)) ok = ok && (c == U'_' || is_alnum_cp(static_cast<unsigned>(c)));
    return Value(ok);
  }
  // Needs at least one cased character, as in the "upper" test: "ABC" is true, "123" is false.
  if (name == "isupper") return Value(text::upper(s) == s && text::lower(s) != s);
  if (name == "islower") return Value(text::lower(s) == s && text::upper(s) != s);
  // Title case must survive text::title unchanged and contain a cased character.
  if (name == "istitle") return Value(text::title(s) == s && text::lower(s) != s);
  if (name == "zfill")
    return Value(text::zfill(s, Params(a, name, {"width"}, Params::Of::method).integer(0, 0)));
  if (name == "ljust" || name == "rjust" || name == "center") {
    Params p(a, name, {"width", "fillchar"}, Params::Of::method);
    long long width = p.integer(0, 0);
    std::string fill = p.text(1).value_or(" ");
    if (name == "ljust") return Value(text::ljust(s, width, fill));
    if (name == "rjust") return Value(text::rjust(s, width, fill));
    return Value(text::center(s, width, fill));
  }
  // An empty prefix always matches and substr(0) returns the string unchanged.
  if (name == "removeprefix") {
    std::string prefix = Params(a, name, {"prefix"}, Params::Of::method).get(0, Value("")).str();
    return Value(util::starts_with(s, prefix) ? s.substr(prefix.size()) : s);
  }
  if (name == "removesuffix") {
    std::string suffix = Params(a, name, {"suffix"}, Params::Of::method).get(0, Value("")).str();
    return Value(!suffix.empty() && util::ends_with(s, suffix) ? s.substr(0, s.size() - suffix.size()) : s);
  }
  if (name == "partition" || name == "rpartition") {
    std::string sep = Params(a, name, {"sep"}, Params::Of::method).get(0, Value("")).str();
    if (sep.empty()) throw RenderError("empty separator");
    // "a=b=c".partition("=") → ("a", "=", "b=c"); rpartition → ("a=b", "=", "c").
    std::size_t hit = name == "partition" ? s.find(sep) : s.rfind(sep);
    // When the separator is absent, partition puts the string first and rpartition puts it last.
    if (hit == std::string::npos) {
      if (name == "partition") return Value::tuple({Value(s), Value(""), Value("")});
      return Value::tuple({Value(""), Value(""), Value(s)});
    }
    return Value::tuple({Value(s.substr(0, hit)), Value(sep), Value(s.substr(hit + sep.size()))});
  }
  // Columns count code points, and a newline or carriage return resets the column. A tab pads to
  // the next multiple of tabsize: with 4, "ab\tc" → "ab  c". A tabsize of 0 or less drops tabs.
  if (name == "expandtabs") {
    long long tab = Params(a, name, {"tabsize"}, Params::Of::method).integer(0, 8);
    std::string out;
    long long col = 0;
    for (char32_t c : util::utf8_decode(s)) {
      if (c == U'\t') {
        long long n = tab > 0 ? tab - col % tab : 0;
        out.append(static_cast<std::size_t>(n), ' ');
        col += n;
      } else {
        util::append_utf8(out, c);
        col = (c == U'\n' || c == U'\r') ? 0 : col + 1;
      }
    }
    return Value(out);
  }
  throw RenderError("'str' object has no attribute " + util::python_repr(name));
}

// Read-only methods run on a const view. The mutating methods that follow cast away const and
// modify the Dict held by `self` in place.
Value dict_method(Interpreter&, const Value& self, std::string_view name, CallArgs& a) {
  const Dict& d = self.as_dict();
  if (name == "items") {
    List out;
    for (const auto& [k, v] : d.items()) out.push_back(Value::tuple({k, v}));
    return Value(std::move(out));
  }
  if (name == "keys" || name == "values") {
    List out;
    for (const auto& [k, v] : d.items()) out.push_back(name == "keys" ? k : v);
    return Value(std::move(out));
  }
  if (name == "get") {
    if (a.positional.empty()) throw RenderError("get expected at least 1 argument, got 0");
    if (const Value* v = d.find(a.positional[0])) return *v;
    // A missing key without a second argument gives None.
    return a.positional.size() > 1 ? a.positional[1] : Value();
  }
  if (name == "copy") return Value(Dict(d));
  Dict& m = const_cast<Value&>(self).as_dict();
  if (name == "update") {
    for (const auto& v : a.positional) {
      if (!v.is_dict()) throw RenderError("update() argument must be a mapping");
      for (const auto& [k, val] : v.as_dict().items()) m.set(k, val);
    }
    for (const auto& [k, v] : a.keywords) m.set(std::string_view(k), v);
    return Value();
  }
  if (name == "pop") {
    if (a.positional.empty()) throw RenderError("pop expected at least 1 argument, got 0");
    if (const Value* v = m.find(a.positional[0])) {
      Value r = *v;
      m.erase(a.positional[0]);
      return r;
    }
    if (a.positional.size() > 1) return a.positional[1];
    // A missing key without a default throws with the key's repr as the message.
    throw RenderError(py_repr(a.positional[0]));
  }
  if (name == "setdefault") {
    if (a.positional.empty()) throw RenderError("setdefault expected at least 1 argument, got 0");
    if (const Value* v = m.find(a.positional[0])) return *v;
    Value fallback = a.positional.size() > 1 ? a.positional[1] : Value();
    // The key is stored with the default (None when omitted), and the same value is returned.
    m.set(a.positional[0], fallback);
    return fallback;
  }
  throw RenderError("'dict' object has no attribute " + util::python_repr(name));
}

// index, count and copy also work on tuples; every method after the tuple check needs a mutable
// list and is refused for tuples.
Value list_method(Interpreter&, const Value& self, std::string_view name, CallArgs& a) {
  const List& items = self.as_list();
  if (name == "index" || name == "count") {
    if (a.positional.empty())
      throw RenderError(std::string(name) + "() takes exactly one argument (0 given)");
    long long n = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (py_equal(items[i], a.positional[0])) {
        if (name == "index") return Value(static_cast<long long>(i));
        ++n;
      }
    }
    if (name == "index") throw RenderError(py_repr(a.positional[0]) + " is not in list");
    return Value(n);
  }
  if (name == "copy") return Value(List(items));
  if (self.is_tuple()) throw RenderError("'tuple' object has no attribute " + util::python_repr(name));
  List& m = const_cast<Value&>(self).as_list();
  if (name == "append") {
    if (a.positional.size() != 1) throw RenderError("append() takes exactly one argument");
    m.push_back(a.positional[0]);
    return Value();
  }
  if (name == "extend") {
    if (a.positional.size() != 1) throw RenderError("extend() takes exactly one argument");
    for (auto& v : iterate(a.positional[0])) m.push_back(std::move(v));
    return Value();
  }
  if (name == "insert") {
    if (a.positional.size() != 2) throw RenderError("insert expected 2 arguments");
    auto n = static_cast<long long>(m.size());
    // A non-int index counts as 0. A negative index counts from the end and both ends are clamped:
    // with three items, insert(-5, x) inserts at 0 and insert(10, x) appends.
    long long i = a.positional[0].is_int() ? a.positional[0].as_int() : 0;
    if (i < 0) i = std::max(0LL, i + n);
    i = std::min(i, n);
    m.insert(m.begin() + i, a.positional[1]);
    return Value();
  }
  if (name == "pop") {
    if (m.empty()) throw RenderError("pop from empty list");
    auto n = static_cast<long long>(m.size());
    // The default is the last item, and a negative index counts from the end: with three items
    // pop(-1) removes index 2, while pop(3) throws.
    long long i = a.positional.empty() ? n - 1 : a.positional[0].as_int();
    if (i < 0) i += n;
    if (i < 0 || i >= n) throw RenderError("pop index out of range");
    Value r = m[static_cast<std::size_t>(i)];
    m.erase(m.begin() + i);
    return r;
  }
  // Removes only the first element equal to the argument; with no argument nothing matches and the
  // call throws.
  if (name == "remove") {
    for (auto it = m.begin(); it != m.end(); ++it) {
      if (!a.positional.empty() && py_equal(*it, a.positional[0])) {
        m.erase(it);
        return Value();
      }
    }
    throw RenderError("list.remove(x): x not in list");
  }
  if (name == "reverse") {
    std::reverse(m.begin(), m.end());
    return Value();
  }
  if (name == "clear") {
    m.clear();
    return Value();
  }
  if (name == "sort") {
    Params p(a, "sort", {"key", "reverse"}, Params::Of::method);
    bool reverse = p.flag(1, false);
    // The keys are copies of the items themselves, and the shared stable helper sorts with them.
    std::vector<Value> keys(m.begin(), m.end());
    m = sorted(std::move(m), keys, reverse);
    return Value();
  }
  throw RenderError("'list' object has no attribute " + util::python_repr(name));
}

}  // namespace

// Lists and tuples share one table of method names; list_method decides which of them tuples
// accept.
bool has_method(const Value& obj, std::string_view name) {
  switch (obj.kind()) {
    case Value::Kind::string:
      return listed(string_methods(), name);
    case Value::Kind::dict:
      return listed(dict_methods(), name);
    case Value::Kind::list:
    case Value::Kind::tuple:
      return listed(list_methods(), name);
    default:
      return false;
  }
}

// Routes a method call to the handler for the subject's kind; every other kind throws a
// missing-attribute error.
Value call_method(Interpreter& interp, const Value& obj, std::string_view name, CallArgs& args) {
  switch (obj.kind()) {
    case Value::Kind::string:
      return string_method(interp, obj, name, args);
    case Value::Kind::dict:
      return dict_method(interp, obj, name, args);
    case Value::Kind::list:
    case Value::Kind::tuple:
      return list_method(interp, obj, name, args);
    default:
      throw RenderError("'" + obj.type_name() + "' object has no attribute " + util::python_repr(name));
  }
}

}  // namespace korvel::generators

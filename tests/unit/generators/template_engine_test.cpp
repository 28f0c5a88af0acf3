/*
 * Checks the Jinja-compatible template engine against a fixture corpus and against small inline
 * templates. Each corpus case is a .j2 template with an optional JSON context and either the exact
 * expected text (.out) or the expected error (.err.json). The environment is built over a
 * directory, filters are registered on it, and render or render_string returns text or throws
 * TemplateError carrying the template name, line and message. The remaining tests pin Python-like
 * value behaviour and literal output, the finalize step, caching per environment, path confinement
 * and depth limits.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "korvel/generators/template/environment.hpp"
#include "korvel/util/files.hpp"
#include "korvel/util/json.hpp"

namespace kg = korvel::generators;
namespace fs = std::filesystem;

namespace {

// k_cases must stay above INSTANTIATE_TEST_SUITE_P: both are namespace-scope statics in this file
// and are initialized in order, and case_names reads k_cases during test registration.
const fs::path k_cases = fs::path(KORVEL_TEST_FIXTURES) / "jinja" / "cases";

// Sorting the template stems keeps parameter order and generated test names stable across
// filesystems.
std::vector<std::string> case_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(k_cases)) {
    if (entry.is_regular_file() && entry.path().extension() == ".j2")
      names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

kg::Value load_context(const std::string& name) {
  fs::path path = k_cases / (name + ".json");
  // A case with no context file renders against an empty dict.
  if (!fs::exists(path)) return kg::Value(kg::Dict());
  return kg::Value::from_json(korvel::util::parse_json(korvel::util::read_file(path)));
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains `from` cannot loop
  // forever.
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

class TemplateCorpus : public ::testing::TestWithParam<std::string> {};

// Every case renders byte for byte what Jinja2 rendered (regenerate.py), or fails with the
// template, line and message Jinja2 reported.
TEST_P(TemplateCorpus, MatchesJinja) {
  const std::string name = GetParam();
  kg::TemplateEnvironment env(k_cases);
  env.add_filter("py_repr", kg::py_repr_filter);
  kg::Value context = load_context(name);
  fs::path out_path = k_cases / (name + ".out");
  fs::path err_path = k_cases / (name + ".err.json");
  // A .out file means the render must succeed and match byte for byte. Otherwise a .err.json file
  // must exist and the render must fail exactly as it describes.
  if (fs::exists(out_path)) {
    std::string rendered;
    try {
      rendered = env.render(name + ".j2", context);
    } catch (const kg::TemplateError& e) {
      FAIL() << "unexpected error: " << e.what();
    }
    EXPECT_EQ(rendered, korvel::util::read_file(out_path));
    return;
  }
  ASSERT_TRUE(fs::exists(err_path)) << "no expected file for " << name;
  auto expected = korvel::util::parse_json(korvel::util::read_file(err_path));
  // The stored message uses a {template_dir} placeholder where the real path of the case directory
  // belongs.
  std::string message = replace_all(expected.get("message")->as_string(), "{template_dir}", k_cases.string());
  try {
    std::string rendered = env.render(name + ".j2", context);
    FAIL() << "rendered without error: " << rendered;
  } catch (const kg::TemplateError& e) {
    EXPECT_EQ(e.template_name(), expected.get("template")->as_string());
    EXPECT_EQ(e.line(), expected.get("line")->as_int());
    EXPECT_EQ(e.message(), message);
    // what() always has the form "name, line N: message".
    EXPECT_EQ(std::string(e.what()),
              e.template_name() + ", line " + std::to_string(e.line()) + ": " + e.message());
  }
}

// Each test is named after its template stem. GoogleTest accepts only letters, digits and
// underscores in names, so fixture stems must keep to those.
INSTANTIATE_TEST_SUITE_P(Jinja, TemplateCorpus, ::testing::ValuesIn(case_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// Single quotes are the default. Double quotes are used when only a single quote occurs, and with
// both kinds the single quote is escaped. Backslash and control characters get escapes. A float
// keeps ".0" or switches to exponent form. A one-element tuple keeps its comma, and a dict keeps
// insertion order.
TEST(PyRepr, WritesPythonLiterals) {
  struct Case {
    kg::Value value;
    std::string expected;
  };
  kg::Dict record{{"name", "x"}, {"n", 1}};
  std::vector<Case> cases = {
      {kg::Value("plain"), "'plain'"},
      {kg::Value("it's"), "\"it's\""},
      {kg::Value("both ' and \""), "'both \\' and \"'"},
      {kg::Value("a\\b\n\r\t"), "'a\\\\b\\n\\r\\t'"},
      {kg::Value("\x01\x7f"), "'\\x01\\x7f'"},
      {kg::Value("\xc2\x85\xe2\x80\x8b\xf0\x9f\x98\x80\xc3\xa9"), "'\\x85\\u200b\xf0\x9f\x98\x80\xc3\xa9'"},
      {kg::Value("\xf3\xa0\x80\x81"), "'\\U000e0001'"},
      {kg::Value(), "None"},
      {kg::Value(true), "True"},
      {kg::Value(2.0), "2.0"},
      {kg::Value(1e16), "1e+16"},
      {kg::Value(-7), "-7"},
      {kg::Value(kg::List{kg::Value(1), kg::Value("a")}), "[1, 'a']"},
      {kg::Value::tuple({kg::Value(1)}), "(1,)"},
      {kg::Value(record), "{'name': 'x', 'n': 1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(kg::py_repr(c.value), c.expected);
}

// Only whitespace at the very end of the text is trimmed ("mid  " in the middle keeps its spaces),
// and exactly one "\n" is then appended; empty input becomes "\n".
TEST(FinalizeOutput, StripsTrailingWhitespaceAndEndsWithOneNewline) {
  struct Case {
    std::string rendered;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"", "\n"},
      {"x", "x\n"},
      {"x\n\n\n", "x\n"},
      {"x  \t\n  ", "x\n"},
      {"  lead\nmid  \nend", "  lead\nmid  \nend\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(kg::finalize_output(c.rendered), c.expected);
}

TEST(TemplateEnvironment, RendersNativeContextsAndCustomFilters) {
  kg::TemplateEnvironment env;
  env.add_filter("suffix", kg::FilterFn([](kg::Interpreter&, const kg::Value& v, kg::CallArgs& args) {
                   std::string tail = args.positional.empty() ? "!" : args.positional[0].str();
                   if (const kg::Value* kw = args.keyword("times")) {
                     std::string r = v.str();
                     for (long long i = 0; i < kw->as_int(); ++i) r += tail;
                     return kg::Value(r);
                   }
                   return kg::Value(v.str() + tail);
                 }));
  kg::List columns;
  columns.push_back(kg::Value(kg::Dict{{"name", "id"}, {"pk", true}}));
  columns.push_back(kg::Value(kg::Dict{{"name", "title"}, {"pk", false}}));
  kg::Dict table{{"name", "book"}, {"columns", kg::Value(std::move(columns))}};
  kg::Dict context{{"table", kg::Value(std::move(table))}};
  std::string out = env.render_string(
      "{{ table.name|suffix }} {{ table.name|suffix('?', times=2) }}"
      "{% for c in table.columns if c.pk %} pk={{ c.name }}{% endfor %}",
      kg::Value(std::move(context)));
  EXPECT_EQ(out, "book! book?? pk=id");
}

// Contexts are records: a field named like a dict method ("values", "items") is the field when
// read as an attribute, while a call still reaches the method.
TEST(TemplateEnvironment, RecordFieldsWinOverDictMethods) {
  kg::TemplateEnvironment env;
  kg::Dict enum_context{{"values", kg::Value(kg::List{kg::Value("new"), kg::Value("done")})}, {"items", 3}};
  kg::Dict context{{"enum", kg::Value(std::move(enum_context))}};
  // The attribute reads give the fields (the list, 3), the call reaches keys(), the subscript
  // reads the field, and a plain dict literal still yields item tuples.
  EXPECT_EQ(env.render_string("{{ enum.values|join(',') }} {{ enum.items }} {{ enum.keys()|list }} "
                              "{{ enum['values'][1] }} {{ {'a': 1}.items()|list }}",
                              kg::Value(std::move(context))),
            "new,done 3 ['values', 'items'] done [('a', 1)]");
}

TEST(TemplateEnvironment, ParsesEachTemplateOnce) {
  // The process id in the name keeps concurrent test runs from sharing the directory.
  fs::path dir = fs::temp_directory_path() / ("korvel_jinja_cache_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  korvel::util::write_file(dir / "t.j2", "first {{ x }}");
  kg::TemplateEnvironment env(dir);
  kg::Dict context{{"x", 1}};
  EXPECT_EQ(env.render("t.j2", kg::Value(context)), "first 1");
  korvel::util::write_file(dir / "t.j2", "second {{ x }}");
  // The same environment keeps its parsed template, so the rewrite is not seen until a new
  // environment is built.
  EXPECT_EQ(env.render("t.j2", kg::Value(context)), "first 1");
  kg::TemplateEnvironment fresh(dir);
  EXPECT_EQ(fresh.render("t.j2", kg::Value(context)), "second 1");
  fs::remove_all(dir);
}

TEST(TemplateEnvironment, RefusesNamesOutsideTheDirectory) {
  kg::TemplateEnvironment env(k_cases / "_lib");
  // Names that climb out through ".." are refused just like a missing file: has_template is false
  // and render throws.
  for (std::string name : {"../literals.j2", "x/../../literals.j2", "missing.j2"}) {
    EXPECT_FALSE(env.has_template(name)) << name;
    EXPECT_THROW(env.render(name, kg::Value()), kg::TemplateError) << name;
  }
  EXPECT_TRUE(env.has_template("./simple.j2"));
}

TEST(TemplateEnvironment, ErrorsNameStringTemplates) {
  kg::TemplateEnvironment env;
  try {
    env.render_string("a\n{% if x %}\n", kg::Value(), "inline.j2");
    FAIL();
  } catch (const kg::TemplateError& e) {
    EXPECT_EQ(
        std::string(e.what()),
        "inline.j2, line 2: Unexpected end of template. Jinja was looking for the following tags: 'elif' or "
        "'else' or 'endif'. The innermost block that needs to be closed is 'if'.");
  }
}

// Runaway recursion and absurd nesting are template errors, not crashes.
TEST(TemplateEnvironment, LimitsRecursionAndNesting) {
  kg::TemplateEnvironment env;
  auto repeat = [](std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string source;
    std::string what;
  };
  // Cases with `what` are complete templates whose full error text is checked. The others are
  // expressions wrapped in {{ }} below, and only their message is compared: 5000 parentheses, 2000
  // unary minuses, 50000-link operator and filter chains, and 300000-link postfix chains.
  std::vector<Case> cases = {
      {"{% macro m(n) %}{{ m(n + 1) }}{% endmacro %}\n{{ m(0) }}",
       "loop.j2, line 1: maximum recursion depth exceeded"},
      {"{% for x in [1] recursive %}{{ loop([1]) }}{% endfor %}",
       "loop.j2, line 1: maximum recursion depth exceeded"},
      {"{{ " + std::string(5000, '(') + "1" + std::string(5000, ')') + " }}",
       "loop.j2, line 1: maximum recursion depth exceeded"},
      {std::string(2000, '-') + "1", ""},
      {"1" +
           [] {
             std::string chain;
             for (int i = 0; i < 50000; ++i) chain += " + 1";
             return chain;
           }(),
       ""},
      {"'x'" +
           [] {
             std::string chain;
             for (int i = 0; i < 50000; ++i) chain += "|upper";
             return chain;
           }(),
       ""},
      // Chains far deeper than the limit: the rejected tree is freed without exhausting the stack.
      {"x" + repeat(".a", 300000), ""},
      {"x" + repeat("[0]", 300000), ""},
      {"x" + repeat("()", 300000), ""},
      {"1" + repeat(" ~ 1 + 1", 200000), ""},
  };
  for (const auto& c : cases) {
    std::string source = c.what.empty() ? "{{ " + c.source + " }}" : c.source;
    try {
      env.render_string(source, kg::Value(), "loop.j2");
      FAIL() << "no error for " << source.substr(0, 40);
    } catch (const kg::TemplateError& e) {
      if (!c.what.empty())
        EXPECT_EQ(std::string(e.what()), c.what);
      else
        EXPECT_EQ(e.message(), "maximum recursion depth exceeded");
    }
  }
}

TEST(Value, FollowsPythonSemantics) {
  // Numbers compare by value across int, float and bool, but a string never equals a number.
  EXPECT_TRUE(kg::py_equal(kg::Value(1), kg::Value(1.0)));
  EXPECT_TRUE(kg::py_equal(kg::Value(true), kg::Value(1)));
  EXPECT_FALSE(kg::py_equal(kg::Value("1"), kg::Value(1)));
  EXPECT_FALSE(kg::Value(kg::List{}).truthy());
  EXPECT_FALSE(kg::Value(0.0).truthy());
  EXPECT_TRUE(kg::Value(" ").truthy());
  // An undefined value is falsy and renders as empty text.
  EXPECT_FALSE(kg::Value::undefined("u").truthy());
  EXPECT_EQ(kg::Value::undefined("u").str(), "");
  EXPECT_EQ(kg::Value(0.1).str(), "0.1");
  // Ordering a string against a number throws RenderError.
  EXPECT_THROW(kg::py_less(kg::Value("a"), kg::Value(1)), kg::RenderError);
  auto json = korvel::util::parse_json(R"({"b": [1, 2.5, null, true], "a": {"k": "v"}})");
  // from_json keeps key order (b before a) and prints Python spellings (None, True).
  EXPECT_EQ(kg::Value::from_json(json).str(), "{'b': [1, 2.5, None, True], 'a': {'k': 'v'}}");
}

}  // namespace

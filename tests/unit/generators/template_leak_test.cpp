// A render frees everything it made: the terminal UI renders models again and again in one
// process. Every case of the template corpus, and a few shapes that tie a macro to the scope
// it was made in, is rendered again and must leave no block behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/live_blocks.hpp"
#include "korvel/generators/template/environment.hpp"
#include "korvel/util/files.hpp"
#include "korvel/util/json.hpp"

namespace kg = korvel::generators;
namespace fs = std::filesystem;
using korvel::testing::live_blocks;

namespace {

const fs::path k_cases = fs::path(KORVEL_TEST_FIXTURES) / "jinja" / "cases";

// Blocks left behind by a few more calls of `render` after the first (which may fill caches).
template <class Render>
long long blocks_left_by_renders(Render&& render) {
  render();
  const long long before = live_blocks();
  for (int i = 0; i < 3; ++i) render();
  return live_blocks() - before;
}

// Renders without letting an error escape: failing cases must free what they made, too.
void render_quietly(kg::TemplateEnvironment& env, const std::string& name, const kg::Value& context) {
  try {
    env.render(name, context);
  } catch (const kg::TemplateError&) {
  }
}

TEST(TemplateRenderLeaks, NoCaseOfTheCorpusLeavesAnythingBehind) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(k_cases)) {
    if (entry.is_regular_file() && entry.path().extension() == ".j2")
      names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  ASSERT_GT(names.size(), 50u);
  kg::TemplateEnvironment env(k_cases);
  env.add_filter("py_repr", kg::py_repr_filter);
  for (const std::string& name : names) {
    fs::path context_path = k_cases / (name + ".json");
    kg::Value context =
        fs::exists(context_path)
            ? kg::Value::from_json(korvel::util::parse_json(korvel::util::read_file(context_path)))
            : kg::Value(kg::Dict());
    EXPECT_EQ(blocks_left_by_renders([&] { render_quietly(env, name + ".j2", context); }), 0) << name;
  }
}

TEST(TemplateRenderLeaks, MacrosHeldByTheirOwnScopeAreFreed) {
  struct Case {
    const char* name;
    const char* source;
    const char* output;
  };
  const Case cases[] = {
      {"top-level macro", "{% macro m(x) %}<{{ x }}>{% endmacro %}{{ m(1) }}", "<1>"},
      {"macro calling itself",
       "{% macro m(n) %}{{ n }}{% if n %}{{ m(n - 1) }}{% endif %}{% endmacro %}{{ m(2) }}", "210"},
      {"macro made in each loop pass",
       "{% for i in [1, 2] %}{% macro m() %}{{ i }}{% endmacro %}{{ m() }}{% endfor %}", "12"},
      {"call block", "{% macro w() %}[{{ caller() }}]{% endmacro %}{% call w() %}in{% endcall %}", "[in]"},
      {"macro kept in a namespace",
       "{% set ns = namespace(f=none) %}{% macro m() %}ok{% endmacro %}{% set ns.f = m %}{{ ns.f() }}", "ok"},
      {"macro outliving its with block",
       "{% set ns = namespace(f=none) %}{% with a = 5 %}{% macro m() %}{{ a }}{% endmacro %}{% set ns.f = m "
       "%}"
       "{% endwith %}{{ ns.f() }}",
       "5"},
      {"recursive loop",
       "{% for x in [[1, [2]], 3] recursive %}{% if x is iterable %}{{ loop(x) }}{% else %}"
       "{{ x }}{% endif %}{% endfor %}",
       "123"},
  };
  kg::TemplateEnvironment env;
  for (const Case& c : cases) {
    EXPECT_EQ(env.render_string(c.source, kg::Value(kg::Dict())), c.output) << c.name;
    EXPECT_EQ(blocks_left_by_renders([&] { env.render_string(c.source, kg::Value(kg::Dict())); }), 0)
        << c.name;
  }
}

}  // namespace

/*
 * Exercises project initialization, covering the text-level upsert of paths.alembic_ini_file and
 * the rule that the ini path must resolve inside the project root. It also covers the INI reader,
 * script_location resolution, detection of invalid init-managed files, and initialize_project in
 * create, repair and force modes. Most tests build a throwaway project with the local TempDir, run
 * init, then overwrite one file and compare snapshots of every regular file to show exactly what
 * init changed or left alone.
 */
#include "korvel/storage/init.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "korvel/storage/config.hpp"
#include "korvel/storage/init_ini.hpp"
#include "korvel/storage/template_config.hpp"
#include "korvel/util/files.hpp"
#include "korvel/util/json.hpp"

namespace fs = std::filesystem;
namespace ks = korvel::storage;
using korvel::util::read_file;
using korvel::util::write_file;

namespace {

// Owns a unique scratch tree whose "proj" subdirectory is the project root, so base() offers a
// place outside the project for escape and symlink cases.
class TempDir {
 public:
  TempDir() {
    // Static and atomic so every TempDir in the process gets a distinct number, while the pid
    // keeps parallel test processes apart.
    static std::atomic<int> counter{0};
    m_path = fs::temp_directory_path() /
             ("korvel-init-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Clears leftovers from an earlier run that reused the same pid and counter.
    fs::remove_all(m_path);
    fs::create_directories(m_path / "proj");
    // Canonicalizing resolves any symlink in the temp path, so expected strings built from root()
    // match the resolved paths the code under test reports.
    m_path = fs::canonical(m_path);
  }
  ~TempDir() {
    std::error_code ec;
    // Owner permissions are restored first because one test makes the root read-only, which would
    // stop remove_all from deleting its contents. The error_code overloads keep the destructor
    // from throwing.
    fs::permissions(root(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(m_path, ec);
  }
  fs::path root() const { return m_path / "proj"; }
  const fs::path& base() const { return m_path; }

 private:
  fs::path m_path;
};

// Every regular file under `dir` with its content.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Keys are paths relative to dir, so two snapshots compare equal only when the same files exist
  // with the same bytes. Directories are not recorded.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) out[fs::relative(entry.path(), dir).string()] = read_file(entry.path());
  }
  return out;
}

// Builds the project-relative path of a file in the template-config directory.
std::string tc(const std::string& name) { return ".korvel/template-config/" + name; }

}  // namespace

// The cases show how the key is upserted. A missing [paths] section is appended, after adding a
// newline if the text lacks one. An existing key is rewritten in place whatever its quoting, and a
// new key goes directly before the next header. Headers match in any case and with trailing blanks
// or a comment. The path is trimmed, backslashes become slashes, quotes are escaped, and a blank
// path returns the text unchanged.
TEST(InitUpsert, EditsOnlyTheKeyLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"empty file", "", "alembic/alembic.ini", "[paths]\nalembic_ini_file = \"alembic/alembic.ini\"\n"},
      {"no paths section, no final newline", "[sync]\nx = 1", "a.ini",
       "[sync]\nx = 1\n[paths]\nalembic_ini_file = \"a.ini\"\n"},
      {"replace double-quoted", "[paths]\nalembic_ini_file = \"old.ini\"\noutput_dir = \"o\"\n", "new.ini",
       "[paths]\nalembic_ini_file = \"new.ini\"\noutput_dir = \"o\"\n"},
      {"replace single-quoted with trailing blanks", "[paths]\n  alembic_ini_file='old.ini'  \n", "new.ini",
       "[paths]\nalembic_ini_file = \"new.ini\"\n"},
      {"append at the end of the section before the next header",
       "# top\n[paths]\noutput_dir = \"o\"\n\n[sync]\nignore_patterns = []\n", "x/a.ini",
       "# top\n[paths]\noutput_dir = \"o\"\n\nalembic_ini_file = \"x/a.ini\"\n[sync]\nignore_patterns = "
       "[]\n"},
      {"section at the end without a final newline", "[paths]\noutput_dir = \"o\"", "a.ini",
       "[paths]\noutput_dir = \"o\"\nalembic_ini_file = \"a.ini\"\n"},
      {"header in any case with trailing blanks", "[PATHS]  \n", "a.ini",
       "[PATHS]  \nalembic_ini_file = \"a.ini\"\n"},
      {"backslashes and blanks", "[paths]\n", "  sub\\alembic.ini ",
       "[paths]\nalembic_ini_file = \"sub/alembic.ini\"\n"},
      {"blank path changes nothing", "[paths]\nfoo\n", "   ", "[paths]\nfoo\n"},
      // A trailing comment must not hide the key: a second key would make the file invalid TOML.
      {"trailing comment kept", "[paths]\nalembic_ini_file = \"x\" # my ini\n[xlsx]\n", "y.ini",
       "[paths]\nalembic_ini_file = \"y.ini\" # my ini\n[xlsx]\n"},
      {"non-text value replaced", "[paths]\nalembic_ini_file = 5\n", "y.ini",
       "[paths]\nalembic_ini_file = \"y.ini\"\n"},
      {"quotes in the path are escaped", "", "a\"b.ini", "[paths]\nalembic_ini_file = \"a\\\"b.ini\"\n"},
      {"only the paths section is touched",
       "[database]\nalembic_ini_file = \"keep\"\n[paths]\nxlsx_file = \"x\"\n", "a.ini",
       "[database]\nalembic_ini_file = \"keep\"\n[paths]\nxlsx_file = \"x\"\nalembic_ini_file = \"a.ini\"\n"},
      {"header with a comment", "[paths] # where things go\n", "a.ini",
       "[paths] # where things go\nalembic_ini_file = \"a.ini\"\n"},
  };
  for (const Case& c : cases) {
    // Labels any failure inside the loop with the case name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ks::upsert_alembic_ini_path_text(c.text, c.path), c.expected);
  }
}

// Round-trips through load_config to show that the rewritten line, with its kept trailing comment,
// still parses and that the [xlsx] section survives.
TEST(InitUpsert, ResultStaysLoadable) {
  TempDir dir;
  fs::create_directories(dir.root() / ".korvel");
  const fs::path config = ks::get_config_path(dir.root());
  write_file(config, "[paths]\nalembic_ini_file = \"x\" # comment\n\n[xlsx]\ntarget = \"yandex\"\n");
  ks::upsert_alembic_ini_path(config, "cfg/alembic.ini");
  const auto loaded = ks::load_config(dir.root(), false).config;
  EXPECT_EQ(loaded.paths.alembic_ini_file, "cfg/alembic.ini");
  EXPECT_EQ(loaded.xlsx.target, "yandex");
}

// The config is a symlink to a file outside the project, so the new text must land in the link
// target and the link itself must stay a symlink.
TEST(InitUpsert, WritesThroughALinkedConfig) {
  TempDir dir;
  fs::create_directories(dir.root() / ".korvel");
  write_file(dir.base() / "shared.toml", "[paths]\n");
  fs::create_symlink(dir.base() / "shared.toml", ks::get_config_path(dir.root()));
  ks::upsert_alembic_ini_path(ks::get_config_path(dir.root()), "a.ini");
  EXPECT_TRUE(fs::is_symlink(ks::get_config_path(dir.root())));
  EXPECT_EQ(read_file(dir.base() / "shared.toml"), "[paths]\nalembic_ini_file = \"a.ini\"\n");
}

TEST(InitIniPathRule, AcceptsInsideRejectsOutside) {
  TempDir dir;
  const fs::path root = dir.root();
  const fs::path config = ks::get_config_path(root);
  fs::create_directories(dir.base() / "outside");
  // "link" points outside the project, while "inlink" points to a directory inside it, so
  // containment must be judged after symlinks resolve.
  fs::create_directory_symlink(dir.base() / "outside", root / "link");
  fs::create_directories(root / "real");
  fs::create_directory_symlink(root / "real", root / "inlink");
  struct Case {
    const char* ini;
    std::string expected_path;  // "" when it fails
    std::string message;
  };
  const std::string root_text = root.string();
  // A successful case expects the normalized absolute path ("a/../b" becomes root/b, "inlink"
  // becomes root/real). A failing case expects the exact ConfigError text, which differs for
  // absolute paths and for paths that escape the root.
  const Case cases[] = {
      {"alembic/alembic.ini", root_text + "/alembic/alembic.ini", ""},
      {"a/../b/alembic.ini", root_text + "/b/alembic.ini", ""},
      {"inlink/alembic.ini", root_text + "/real/alembic.ini", ""},
      {"/abs/alembic.ini", "",
       "paths.alembic_ini_file must be a relative path inside project root; absolute paths are not allowed: "
       "/abs/alembic.ini"},
      {"../alembic.ini", "",
       "paths.alembic_ini_file must resolve inside project root: ../alembic.ini (project_root=" + root_text +
           ")"},
      {"link/alembic.ini", "",
       "paths.alembic_ini_file must resolve inside project root: link/alembic.ini (project_root=" +
           root_text + ")"},
      {"sub/../../proj2/alembic.ini", "",
       "paths.alembic_ini_file must resolve inside project root: sub/../../proj2/alembic.ini (project_root=" +
           root_text + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    // A case that should fail but returns, or should succeed but throws, trips the message check
    // because exactly one of expected_path and message is non-empty.
    try {
      EXPECT_EQ(ks::resolve_managed_alembic_ini_path(root, c.ini, config).string(), c.expected_path);
      EXPECT_TRUE(c.message.empty());
    } catch (const ks::ConfigError& error) {
      EXPECT_EQ(error.message(), c.message);
      // The error carries the config file path so callers can point the user at it.
      EXPECT_EQ(error.path(), config);
    }
  }
}

// The expectations show several reading rules. Section names are case-sensitive ("Other" is found,
// "other" is not), while option names are lowercased. DEFAULT is not listed as a section, but its
// keys are visible through every section. Indented lines continue the previous value, joined with
// a newline after trailing blanks are trimmed. Whole-line "#" and ";" comments are skipped, an
// inline "#" stays part of the value, and ":" works as a separator.
TEST(InitIni, ParsesLikeConfigParser) {
  const auto doc = ks::IniDocument::parse(
      "# comment\n[DEFAULT]\nshared = d\n[alembic]\nScript_Location = %(here)s \n  continued\n"
      "; note\nempty =\n[Other]\nx: 1 # not a comment\n",
      "test.ini");
  EXPECT_TRUE(doc.has_section("alembic"));
  EXPECT_FALSE(doc.has_section("DEFAULT"));
  EXPECT_FALSE(doc.has_section("other"));
  EXPECT_EQ(doc.get("alembic", "script_location"), "%(here)s\ncontinued");
  EXPECT_EQ(doc.get("alembic", "empty"), "");
  EXPECT_EQ(doc.get("alembic", "shared"), "d");
  EXPECT_EQ(doc.get("Other", "x"), "1 # not a comment");
  EXPECT_EQ(doc.get("alembic", "missing"), std::nullopt);

  // Each bad input must throw IniParseError, covering text before any header, a duplicate section,
  // an option repeated in another case, and a line with no separator.
  const std::pair<const char*, const char*> bad[] = {
      {"x = 1\n[alembic]\n", "File contains no section headers."},
      {"[a]\n[a]\n", "While reading from 'f.ini' [line  2]: section 'a' already exists"},
      {"[a]\nk = 1\nK = 2\n",
       "While reading from 'f.ini' [line  3]: option 'k' in section 'a' already exists"},
      {"[a]\njunk\n", "Source contains parsing errors: 'f.ini'"},
  };
  for (const auto& [text, prefix] : bad) {
    SCOPED_TRACE(text);
    try {
      ks::IniDocument::parse(text, "f.ini");
      ADD_FAILURE() << "expected IniParseError";
    } catch (const ks::IniParseError& error) {
      // rfind(prefix, 0) == 0 is a starts-with test, so only the leading part of the message is
      // pinned.
      EXPECT_EQ(std::string(error.what()).rfind(prefix, 0), 0U) << error.what();
    }
  }
}

// One ini file is rewritten for each case, and expected holds either the resolved path or the
// exception text.
TEST(InitScriptLocation, ResolvesOrExplains) {
  TempDir dir;
  const fs::path ini = dir.root() / "cfg" / "alembic.ini";
  fs::create_directories(ini.parent_path());
  const std::string here = ini.parent_path().string();
  struct Case {
    std::string text;
    std::string expected;  // resolved path or error message
  };
  // %(here)s expands to the ini's directory, and "here/../alembic" normalizes to root/alembic. A
  // relative value resolves against that directory, while an absolute one is kept. A blank value,
  // a key in another section and an empty file all report a missing script_location, and a value
  // with a URL scheme is rejected.
  const Case cases[] = {
      {"[alembic]\nscript_location = %(here)s\n", here},
      {"[alembic]\nscript_location = %(here)s/../alembic\n", dir.root().string() + "/alembic"},
      {"[alembic]\nscript_location = migrations\n", here + "/migrations"},
      {"[alembic]\nscript_location = /opt/env\n", "/opt/env"},
      {"[alembic]\nscript_location =   \n", "Missing 'script_location' in alembic.ini"},
      {"[other]\nscript_location = x\n", "Missing 'script_location' in alembic.ini"},
      {"", "Missing 'script_location' in alembic.ini"},
      {"[alembic]\nscript_location = s3://bucket/env\n",
       "Invalid script_location in alembic.ini: s3://bucket/env"},
      {"[alembic]\nscript_location = \xff\n",
       "'utf-8' codec can't decode byte 0xff in position 28: invalid start byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(ini, c.text);
    try {
      EXPECT_EQ(ks::resolve_script_location(ini).string(), c.expected);
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()), c.expected);
    }
  }
}

// Each case starts from a fresh initialized project and overwrites one file, expecting
// invalid_managed_files to report exactly that path or nothing.
TEST(InitInvalidFiles, EachCheckFindsItsFault) {
  struct Case {
    const char* name;
    std::string file;     // relative to the project root
    std::string content;  // replaces the default file
    bool invalid;
  };
  const std::string indexes_rule_from_tables =
      R"({"rules": [{"sheet_id": "tech.indexes", "column_header": "Columns", "source": {"sheet_id": "tables"}}]})";
  // The cases show what makes a file invalid. A config that is not TOML, not UTF-8 or names an
  // escaping ini counts, but a bad xlsx target alone does not. Styles need four tech.indexes
  // widths, not three, and a non-list root. Validation rules need a tech.indexes rule not sourced
  // from the tables sheet. Other template files need only be UTF-8 JSON of any shape. The
  // gitignore must be non-empty, and the ini must give a usable script_location.
  const Case cases[] = {
      {"config not TOML", ".korvel/config.toml", "[paths\n", true},
      {"config not UTF-8", ".korvel/config.toml", "x = \"\xff\"\n", true},
      {"config fails typed checks only", ".korvel/config.toml", "[xlsx]\ntarget = \"nope\"\n", false},
      {"config names an absolute ini", ".korvel/config.toml",
       "[paths]\nalembic_ini_file = \"/etc/alembic.ini\"\n", true},
      {"config names an escaping ini", ".korvel/config.toml", "[paths]\nalembic_ini_file = \"../a.ini\"\n",
       true},
      {"sheet meta not JSON", tc("sheet_meta.json"), "{", true},
      {"sheet meta without sheets list", tc("sheet_meta.json"), R"({"sheets": {}})", true},
      {"styles with 3 index widths", tc("styles.json"),
       R"({"column_widths": {"tech.indexes": {"A": 1, "B": 2, "C": 3}}})", true},
      {"styles with 4 index widths", tc("styles.json"),
       R"({"column_widths": {"tech.indexes": {"A": 1, "B": 2, "C": 3, "D": 4}}})", false},
      {"styles root a list", tc("styles.json"), "[]", true},
      {"validation rules without an index rule", tc("validation_rules.json"), R"({"rules": []})", true},
      {"validation rules with an index list from tables", tc("validation_rules.json"),
       indexes_rule_from_tables, true},
      {"validation rules minimal", tc("validation_rules.json"),
       R"({"rules": [{"sheet_id": "tech.indexes"}]})", false},
      {"other template file not JSON", tc("tech_ref.json"), "nope", true},
      {"other template file any JSON", tc("tech_ref.json"), "42", false},
      {"other template file not UTF-8", tc("domains_default.json"), "\"\xc3\x28\"", true},
      {"empty gitignore", ".korvel/.gitignore", "", true},
      {"one-byte gitignore", ".korvel/.gitignore", "\n", false},
      {"ini without script_location", "alembic/alembic.ini", "[alembic]\n", true},
      {"ini with a URL location", "alembic/alembic.ini", "[alembic]\nscript_location = http://x\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ks::initialize_project(dir.root());
    write_file(dir.root() / c.file, c.content);
    const auto invalid = ks::invalid_managed_files(dir.root());
    if (c.invalid) {
      // ASSERT stops the case here, so invalid[0] below is never read from an empty vector.
      ASSERT_EQ(invalid.size(), 1U);
      EXPECT_EQ(invalid[0], dir.root() / c.file);
    } else {
      // The streamed invalid[0] is evaluated only when the expectation fails, that is when the
      // vector is non-empty.
      EXPECT_TRUE(invalid.empty()) << invalid[0];
    }
  }
}

TEST(InitInvalidFiles, SheetMetaFaults) {
  using korvel::util::Json;
  using korvel::util::JsonArray;
  // Finds a sheet by id and throws when none matches, so a misspelled id in a case errors out
  // instead of editing nothing.
  auto entry = [](JsonArray& sheets, std::string_view id) -> korvel::util::JsonObject& {
    for (Json& sheet : sheets) {
      if (sheet.as_object().at("id").as_string() == id) return sheet.as_object();
    }
    throw std::out_of_range(std::string(id));
  };
  struct Case {
    const char* name;
    // std::function gives the capturing and non-capturing lambdas one element type.
    std::function<void(JsonArray&)> change;
    bool invalid;
  };
  // The cases show the rules for sheet metadata. The index sheet must not list QualifiedTable and
  // must keep freeze_panes at B2. Every default sheet must stay, and Column may not drop to
  // optional-system, though Color may be raised to required. column_classes is required on domains
  // but optional on tech.schemaLegend, and extra user sheets are allowed.
  const Case cases[] = {
      {"defaults", [](JsonArray&) {}, false},
      {"index headers hold QualifiedTable",
       [&](JsonArray& s) { entry(s, "tech.indexes")["headers"].as_array().emplace_back("QualifiedTable"); },
       true},
      {"index freeze pane not B2", [&](JsonArray& s) { entry(s, "tech.indexes").set("freeze_panes", "A2"); },
       true},
      {"index freeze pane missing", [&](JsonArray& s) { entry(s, "tech.indexes").erase("freeze_panes"); },
       true},
      {"a known sheet missing", [](JsonArray& s) { s.erase(s.begin() + 3); }, true},
      {"Column weakened to optional-system",
       [&](JsonArray& s) {
         entry(s, "columns")["column_classes"].as_object().set("Column", "optional-system");
       },
       true},
      {"Color made required",
       [&](JsonArray& s) { entry(s, "columns")["column_classes"].as_object().set("Color", "required"); },
       false},
      {"column classes missing", [&](JsonArray& s) { entry(s, "domains").erase("column_classes"); }, true},
      {"legend without classes is fine",
       [&](JsonArray& s) { entry(s, "tech.schemaLegend").erase("column_classes"); }, false},
      {"extra user sheet",
       [](JsonArray& s) {
         s.emplace_back(korvel::util::JsonObject{{"id", "mine"}});
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ks::initialize_project(dir.root());
    Json meta = ks::default_sheet_meta();
    c.change(meta.as_object()["sheets"].as_array());
    // Writing the default text back with one change keeps sheet_meta.json the only altered file.
    write_file(dir.root() / tc("sheet_meta.json"), korvel::util::dump_json_pretty(meta));
    EXPECT_EQ(ks::invalid_managed_files(dir.root()).size(), c.invalid ? 1U : 0U);
  }
}

// A fresh run creates the listed files and directories and writes the default config text. Because
// the ini sits in alembic/, script_location is plain %(here)s. Reruns in create and repair mode
// both report already_initialized and leave every file's content unchanged.
TEST(InitProject, FreshThenRerunChangesNothing) {
  TempDir dir;
  EXPECT_EQ(ks::initialize_project(dir.root()), ks::InitResult::initialized);
  const auto first = snapshot(dir.root());
  for (const char* file :
       {".korvel/config.toml", ".korvel/.gitignore", "alembic/alembic.ini", "alembic/env.py",
        "alembic/script.py.mako", "alembic/utils.py", ".korvel/sqlalchemy-templates/model.py.j2",
        ".korvel/template-config/conditional_formatting.json"}) {
    EXPECT_TRUE(first.count(file)) << file;
  }
  for (const char* d : {".korvel/data", ".korvel/output/logs", "alembic/versions"}) {
    EXPECT_TRUE(fs::is_directory(dir.root() / d)) << d;
  }
  EXPECT_EQ(first.at(".korvel/config.toml"), ks::default_config_toml());
  EXPECT_NE(first.at("alembic/alembic.ini")
                .find("\nscript_location = %(here)s\nversion_locations = %(here)s/versions\n"),
            std::string::npos);
  EXPECT_EQ(ks::initialize_project(dir.root()), ks::InitResult::already_initialized);
  EXPECT_EQ(snapshot(dir.root()), first);
  EXPECT_EQ(ks::initialize_project(dir.root(), ks::InitMode::repair), ks::InitResult::already_initialized);
  EXPECT_EQ(snapshot(dir.root()), first);
}

// script_location is written relative to the ini's directory so it always reaches root/alembic.
// For example, a/b/alembic.ini gives here = root/a/b, two ".." reach root, then "alembic". The
// scaffolding itself stays in root/alembic, and the config records the chosen ini path.
TEST(InitProject, ScriptLocationFollowsTheIniDirectory) {
  const std::pair<const char*, const char*> cases[] = {
      {"alembic/alembic.ini", "%(here)s"},
      {"alembic.ini", "%(here)s/alembic"},
      {"config/alembic.ini", "%(here)s/../alembic"},
      {"a/b/alembic.ini", "%(here)s/../../alembic"},
  };
  for (const auto& [ini, location] : cases) {
    SCOPED_TRACE(ini);
    TempDir dir;
    EXPECT_EQ(ks::initialize_project(dir.root(), ks::InitMode::create, std::string(ini)),
              ks::InitResult::initialized);
    const std::string text = read_file(dir.root() / ini);
    EXPECT_NE(text.find(std::string("\nscript_location = ") + location + "\n"), std::string::npos) << text;
    EXPECT_TRUE(fs::is_regular_file(dir.root() / "alembic" / "env.py"));
    EXPECT_TRUE(fs::is_directory(dir.root() / "alembic" / "versions"));
    EXPECT_NE(
        read_file(ks::get_config_path(dir.root())).find(std::string("alembic_ini_file = \"") + ini + "\"\n"),
        std::string::npos);
  }
}

// The expected list follows neither alphabetical order nor write order, so it pins the order in
// which the checks run. Create must throw and touch nothing, while repair must rewrite all four
// files.
TEST(InitProject, CreateRefusesInvalidFilesInCheckOrder) {
  TempDir dir;
  ks::initialize_project(dir.root());
  write_file(dir.root() / ".korvel/.gitignore", "");
  write_file(dir.root() / tc("tech_ref.json"), "{");
  write_file(dir.root() / tc("styles.json"), "{}");
  write_file(dir.root() / "alembic/alembic.ini", "[alembic]\n");
  const auto before = snapshot(dir.root());
  try {
    ks::initialize_project(dir.root());
    FAIL() << "expected InitRepairRequiredError";
  } catch (const ks::InitRepairRequiredError& error) {
    EXPECT_STREQ(error.what(), "Project has invalid init-managed files");
    EXPECT_EQ(error.invalid_paths(),
              (std::vector<fs::path>{dir.root() / tc("styles.json"), dir.root() / tc("tech_ref.json"),
                                     dir.root() / ".korvel/.gitignore", dir.root() / "alembic/alembic.ini"}));
  }
  EXPECT_EQ(snapshot(dir.root()), before);

  EXPECT_EQ(ks::initialize_project(dir.root(), ks::InitMode::repair), ks::InitResult::repaired);
  EXPECT_TRUE(ks::invalid_managed_files(dir.root()).empty());
  EXPECT_NE(read_file(dir.root() / ".korvel/.gitignore"), "");
}

// Force restores default content for config, gitignore, template JSON and alembic scaffolding.
// Data files, migration versions, output and the sqlalchemy template must keep user content, even
// though init created that template.
TEST(InitProject, ForceRestoresDefaultsAndKeepsUserData) {
  TempDir dir;
  ks::initialize_project(dir.root());
  const auto defaults = snapshot(dir.root());
  const std::map<std::string, std::string> edits = {
      {".korvel/config.toml", "[xlsx]\ntarget = \"yandex\"\n"},
      {".korvel/.gitignore", "mine\n"},
      {tc("styles.json"), "{\"edited\": 1}\n"},
      {tc("conditional_formatting.json"), "{\"rules\": []}\n"},
      {"alembic/alembic.ini", "[alembic]\nscript_location = %(here)s\n# edited\n"},
      {"alembic/env.py", "# edited\n"},
      {"alembic/utils.py", "# edited\n"},
      {"alembic/script.py.mako", "# edited\n"},
  };
  const std::map<std::string, std::string> kept = {
      {".korvel/data/tables.jsonl", "{\"Schema\": \"s\"}\n"},
      {"alembic/versions/0001_first.py", "revision = '1'\n"},
      {".korvel/sqlalchemy-templates/model.py.j2", "my template\n"},
      {".korvel/output/schema.xlsx", "binary"},
  };
  for (const auto& [file, text] : edits) write_file(dir.root() / file, text);
  for (const auto& [file, text] : kept) write_file(dir.root() / file, text);
  EXPECT_EQ(ks::initialize_project(dir.root(), ks::InitMode::force), ks::InitResult::forced);
  const auto after = snapshot(dir.root());
  for (const auto& [file, text] : edits) EXPECT_EQ(after.at(file), defaults.at(file)) << file;
  for (const auto& [file, text] : kept) EXPECT_EQ(after.at(file), text) << file;
}

TEST(InitProject, BadIniPathCreatesNothing) {
  // The backslash case climbs two levels out of the root once backslashes act as separators. Each
  // path must be rejected before anything is created, leaving the root empty.
  for (const char* ini : {"/abs/alembic.ini", "../alembic.ini", "x\\..\\..\\alembic.ini"}) {
    SCOPED_TRACE(ini);
    TempDir dir;
    EXPECT_THROW(ks::initialize_project(dir.root(), ks::InitMode::create, std::string(ini)), ks::ConfigError);
    EXPECT_TRUE(fs::is_empty(dir.root()));
  }
}

// A pre-existing ini without script_location stops a first init with an AlembicIniError that names
// the ini and the key to change. Repair then rewrites the ini so script_location resolves to
// root/alembic.
TEST(InitProject, UnusableIniStopsWithItsReason) {
  TempDir dir;
  fs::create_directories(dir.root() / "alembic");
  write_file(dir.root() / "alembic/alembic.ini", "[alembic]\nsqlalchemy.url = x\n");
  try {
    ks::initialize_project(dir.root());
    FAIL() << "expected AlembicIniError";
  } catch (const ks::AlembicIniError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Invalid alembic.ini at " + (dir.root() / "alembic/alembic.ini").string() +
                  ": Missing 'script_location' in alembic.ini. Fix [alembic].script_location.");
  }
  // With .korvel present, plain init lists the ini instead.
  try {
    ks::initialize_project(dir.root());
    FAIL() << "expected InitRepairRequiredError";
  } catch (const ks::InitRepairRequiredError& error) {
    EXPECT_EQ(error.invalid_paths(), std::vector<fs::path>{dir.root() / "alembic/alembic.ini"});
  }
  EXPECT_EQ(ks::initialize_project(dir.root(), ks::InitMode::repair), ks::InitResult::repaired);
  EXPECT_EQ(ks::resolve_script_location(dir.root() / "alembic/alembic.ini"), dir.root() / "alembic");
}

// The ini points two levels up, so resolving script_location would place scaffolding under base().
// Init must throw before creating anything there.
TEST(InitProject, ScaffoldingIsNeverWrittenOutsideTheProject) {
  TempDir dir;
  fs::create_directories(dir.root() / "alembic");
  write_file(dir.root() / "alembic/alembic.ini", "[alembic]\nscript_location = %(here)s/../../elsewhere\n");
  EXPECT_THROW(ks::initialize_project(dir.root()), ks::AlembicIniError);
  EXPECT_FALSE(fs::exists(dir.base() / "elsewhere"));
}

// A typed config error (an unknown xlsx target) makes repair throw after the corrupted
// tech_ref.json is gone but before it is rewritten. Once the target is valid, repair recreates the
// file, appends the missing [paths] key after the user's section, and reports already_initialized.
TEST(InitProject, RepairStopsAtATypedConfigError) {
  TempDir dir;
  ks::initialize_project(dir.root());
  write_file(ks::get_config_path(dir.root()), "[xlsx]\ntarget = \"nope\"\n");
  write_file(dir.root() / tc("tech_ref.json"), "{");
  EXPECT_THROW(ks::initialize_project(dir.root(), ks::InitMode::repair), ks::ConfigError);
  EXPECT_FALSE(fs::exists(dir.root() / tc("tech_ref.json")));
  write_file(ks::get_config_path(dir.root()), "[xlsx]\ntarget = \"yandex\"\n");
  EXPECT_EQ(ks::initialize_project(dir.root(), ks::InitMode::repair), ks::InitResult::already_initialized);
  EXPECT_TRUE(fs::exists(dir.root() / tc("tech_ref.json")));
  EXPECT_NE(read_file(ks::get_config_path(dir.root()))
                .find("[xlsx]\ntarget = \"yandex\"\n[paths]\n"
                      "alembic_ini_file = \"alembic/alembic.ini\"\n"),
            std::string::npos);
}

TEST(InitProject, FileSystemFaultsAreClearErrors) {
  {
    TempDir dir;
    // .korvel exists as a regular file, so creating the directory fails with the errno-style
    // EEXIST message.
    write_file(dir.root() / ".korvel", "a file");
    try {
      ks::initialize_project(dir.root());
      FAIL();
    } catch (const korvel::util::FileError& error) {
      EXPECT_EQ(std::string(error.what()),
                "[Errno 17] File exists: '" + (dir.root() / ".korvel").string() + "'");
    }
  }
  {
    TempDir dir;
    ks::initialize_project(dir.root());
    fs::remove(ks::get_config_path(dir.root()));
    // With the config path turned into a directory, create lists it as invalid, while repair
    // throws FileError and leaves the directory in place.
    fs::create_directory(ks::get_config_path(dir.root()));
    try {
      ks::initialize_project(dir.root());
      FAIL();
    } catch (const ks::InitRepairRequiredError& error) {
      EXPECT_EQ(error.invalid_paths(), std::vector<fs::path>{ks::get_config_path(dir.root())});
    }
    EXPECT_THROW(ks::initialize_project(dir.root(), ks::InitMode::repair), korvel::util::FileError);
    EXPECT_TRUE(fs::is_directory(ks::get_config_path(dir.root())));
  }
  // Skipped when running as root, since root ignores permission bits; TempDir's destructor
  // restores owner access for cleanup.
  if (::geteuid() != 0) {
    TempDir dir;
    fs::permissions(dir.root(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(ks::initialize_project(dir.root()), korvel::util::FileError);
  }
}

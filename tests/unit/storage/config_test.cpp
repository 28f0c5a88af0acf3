/*
 * Exercises load_config over config.toml files written into throwaway project directories. It
 * covers defaults when the file is absent, normalising of choice and path values, every accepted
 * key, the exact text of validation errors and read failures, the limit on dotted key parts,
 * password hiding, and the per-root cache. Most cases go through load_text, which returns the
 * parsed config, or load_error, which returns the ConfigError message after checking its path and
 * formatting. Passing false as the second argument skips the cache, so each case reads its own
 * file.
 */
#include "korvel/storage/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "korvel/util/files.hpp"
#include "korvel/util/json.hpp"

namespace fs = std::filesystem;
using korvel::storage::ConfigError;
using korvel::storage::KorvelToolConfig;
using korvel::storage::load_config;

namespace {

// Each instance gets a new root under the system temp directory, named from the process id and a
// shared atomic counter, so instances in one process and separate test processes get distinct
// names. Only .korvel is created; config.toml is not.
class TempProject {
 public:
  TempProject() {
    static std::atomic<int> counter{0};
    m_root = fs::temp_directory_path() /
             ("korvel-config-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Clears anything left by an earlier run that had the same process id and counter.
    fs::remove_all(m_root);
    fs::create_directories(m_root / ".korvel");
  }
  ~TempProject() {
    std::error_code ec;
    // Restores owner permissions first, because a test may have removed them from .korvel, and
    // remove_all cannot delete inside such a directory. The error_code overloads keep the
    // destructor from throwing.
    fs::permissions(m_root, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(m_root, ec);
  }
  const fs::path& root() const { return m_root; }
  fs::path config_path() const { return m_root / ".korvel" / "config.toml"; }
  void write_config(const std::string& text) const { korvel::util::write_file(config_path(), text); }

 private:
  fs::path m_root;
};

// Message of the ConfigError the text raises, or "" when it loads.
std::string load_error(const std::string& text) {
  TempProject project;
  project.write_config(text);
  try {
    load_config(project.root(), false);
  } catch (const ConfigError& error) {
    // Every ConfigError must carry the config file path. Its CLI form is that path, ": " and the
    // message, and what() is the bare message.
    EXPECT_EQ(error.path(), project.config_path());
    EXPECT_EQ(error.format_for_cli(), project.config_path().string() + ": " + error.message());
    EXPECT_EQ(std::string(error.what()), error.message());
    return error.message();
  }
  return "";
}

KorvelToolConfig load_text(const std::string& text) {
  TempProject project;
  project.write_config(text);
  return load_config(project.root(), false).config;
}

}  // namespace

// With no config.toml the defaults load with no warnings: google target, public as the only import
// schema, tech.schemaLegend ignored, and no enabled_screens list at all.
TEST(Config, MissingFileGivesDefaultsAndNoWarnings) {
  TempProject project;
  auto [config, warnings] = load_config(project.root(), false);
  EXPECT_EQ(config, KorvelToolConfig{});
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(config.target(), "google");
  EXPECT_EQ(config.paths.alembic_ini_file, "alembic/alembic.ini");
  EXPECT_EQ(config.sync.ignore_sheets, std::vector<std::string>{"tech.schemaLegend"});
  EXPECT_EQ(config.database.import_schemas, std::vector<std::string>{"public"});
  EXPECT_FALSE(config.tui.enabled_screens.has_value());
}

TEST(Config, DefaultTextLoadsAsDefaults) {
  const std::string& text = korvel::storage::default_config_toml();
  // The default text starts with a fixed 46-character header line, shows the password only as a
  // commented example, ends with the tui section and has 48 lines; loading it gives exactly the
  // defaults.
  EXPECT_EQ(text.substr(0, 46), "# Korvel configuration (local, DO NOT commit)\n");
  EXPECT_NE(text.find("\n# password = \"sample_pw_01\"\n"), std::string::npos);
  const std::string tail = "\n[tui]\nenabled_screens = []\ndisabled_screens = []\n";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 48);
  EXPECT_EQ(load_text(text), KorvelToolConfig{});
}

// The first call creates .korvel and the default file and returns its path; a second call leaves
// the edited file untouched.
TEST(Config, EnsureDefaultFileWritesOnceAndKeepsEdits) {
  TempProject project;
  fs::remove_all(project.root() / ".korvel");
  const fs::path path = korvel::storage::ensure_default_config_file(project.root());
  EXPECT_EQ(path, project.config_path());
  EXPECT_EQ(korvel::util::read_file(path), korvel::storage::default_config_toml());
  project.write_config("[xlsx]\ntarget = \"yandex\"\n");
  korvel::storage::ensure_default_config_file(project.root());
  EXPECT_EQ(korvel::util::read_file(path), "[xlsx]\ntarget = \"yandex\"\n");
}

// Choice values are trimmed of spaces and tabs and lowercased, and free text such as base_class
// keeps its spaces. Paths are normalised: doubled slashes collapse, and a leading ./ and a
// trailing / are dropped.
TEST(Config, NormalisesValues) {
  struct Case {
    const char* toml;
    // Reads the field under test as text; enum fields go through option_text.
    std::string (*get)(const KorvelToolConfig&);
    const char* expected;
  };
  const Case cases[] = {
      {"[xlsx]\ntarget = \" YANDEX \"\n", [](const KorvelToolConfig& c) { return c.xlsx.target; }, "yandex"},
      {"[generator.sqlalchemy]\nmodel_mode = \"  CORE \"\n",
       [](const KorvelToolConfig& c) { return std::string(option_text(c.generator.sqlalchemy.model_mode)); },
       "core"},
      {"[generator.sqlalchemy]\nrelationship_mode = \"All\"\n",
       [](const KorvelToolConfig& c) {
         return std::string(option_text(c.generator.sqlalchemy.relationship_mode));
       },
       "all"},
      {"[generator.sqlalchemy]\ndomain_dir_naming = \"\\tPascal_Case\"\n",
       [](const KorvelToolConfig& c) {
         return std::string(option_text(c.generator.sqlalchemy.domain_dir_naming));
       },
       "pascal_case"},
      {"[generator.sqlalchemy]\nemit_typing_imports = \"FULL\"\n",
       [](const KorvelToolConfig& c) {
         return std::string(option_text(c.generator.sqlalchemy.emit_typing_imports));
       },
       "full"},
      {"[generator.sqlalchemy]\nlayout = \" domain_per_dir_table_per_file \"\n",
       [](const KorvelToolConfig& c) { return std::string(option_text(c.generator.sqlalchemy.layout)); },
       "domain_per_dir_table_per_file"},
      {"[database.validation]\ndml_mode_default = \"STRICT\"\n",
       [](const KorvelToolConfig& c) { return c.database.validation.dml_mode_default; }, "strict"},
      // Non-choice texts are kept as written.
      {"[generator.sqlalchemy]\nbase_class = \" MyBase \"\n",
       [](const KorvelToolConfig& c) { return c.generator.sqlalchemy.base_class; }, " MyBase "},
      {"[paths]\nxlsx_file = \"out//book.xlsx\"\n",
       [](const KorvelToolConfig& c) { return c.paths.xlsx_file.string(); }, "out/book.xlsx"},
      {"[paths]\noutput_dir = \"./gen/\"\n",
       [](const KorvelToolConfig& c) { return c.paths.output_dir.string(); }, "gen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    EXPECT_EQ(c.get(load_text(c.toml)), c.expected);
  }
}

// Each value of every choice reads back from the text it is written as, so a table that spells
// two values alike or maps a text to the wrong value shows here.
TEST(Config, GeneratorChoicesReadBackFromTheirText) {
  namespace st = korvel::storage;
  using Sqlalchemy = st::KorvelGeneratorSqlalchemyConfig;
  // Writes the value as option_text spells it, loads that text, and requires the same enum back,
  // so option_text and the parser must agree on every listed value.
  auto check = [](const char* key, auto value, auto get) {
    const std::string toml =
        "[generator.sqlalchemy]\n" + std::string(key) + " = \"" + std::string(option_text(value)) + "\"\n";
    SCOPED_TRACE(toml);
    EXPECT_EQ(get(load_text(toml).generator.sqlalchemy), value);
  };
  for (auto v : {st::ModelMode::orm, st::ModelMode::core}) {
    check("model_mode", v, [](const Sqlalchemy& s) { return s.model_mode; });
  }
  for (auto v :
       {st::RelationshipMode::none, st::RelationshipMode::exclude_junctions, st::RelationshipMode::all}) {
    check("relationship_mode", v, [](const Sqlalchemy& s) { return s.relationship_mode; });
  }
  for (auto v : {st::DomainDirNaming::snake_case, st::DomainDirNaming::camel_case,
                 st::DomainDirNaming::pascal_case, st::DomainDirNaming::preserve}) {
    check("domain_dir_naming", v, [](const Sqlalchemy& s) { return s.domain_dir_naming; });
  }
  // option_text spells automatic as "auto", the spelling the emit_typing_imports error message
  // lists.
  for (auto v : {st::TypingImports::automatic, st::TypingImports::minimal, st::TypingImports::full}) {
    check("emit_typing_imports", v, [](const Sqlalchemy& s) { return s.emit_typing_imports; });
  }
  check("layout", st::ModelLayout::domain_per_dir_table_per_file,
        [](const Sqlalchemy& s) { return s.layout; });
}

// The accessors db_validation(), codegen() and ignored_patterns() return the values loaded from
// database.validation, generator and sync.ignore_patterns.
TEST(Config, LoadsEveryKey) {
  const KorvelToolConfig config = load_text(
      "[database]\nhost = \"db\"\nport = 6543\ndatabase = \"app\"\nuser = \"u\"\n"
      "password = \"secret\"\nimport_schemas = [\"a\", \"b\"]\n"
      "[database.validation]\nmax_dml_diffs = 5\ndefault_schema = \"core\"\n"
      "[generator.sqlalchemy]\ninclude_comments = false\nbase_import = \"pkg.base\"\n"
      "[sync]\nignore_patterns = [\"^tmp\", \"x.*\"]\n"
      "[tui]\nenabled_screens = [\"sync\"]\ndisabled_screens = [\"logs\"]\n");
  EXPECT_EQ(config.database.host, "db");
  EXPECT_EQ(config.database.port, 6543);
  EXPECT_EQ(config.database.password, "secret");
  EXPECT_EQ(config.database.import_schemas, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(config.db_validation().max_dml_diffs, 5);
  EXPECT_EQ(config.db_validation().default_schema, "core");
  EXPECT_FALSE(config.codegen().sqlalchemy.include_comments);
  EXPECT_EQ(config.codegen().sqlalchemy.base_import, "pkg.base");
  EXPECT_EQ(config.ignored_patterns(), (std::vector<std::string>{"^tmp", "x.*"}));
  EXPECT_EQ(config.tui.enabled_screens, std::vector<std::string>{"sync"});
  EXPECT_EQ(config.tui.disabled_screens, std::vector<std::string>{"logs"});
}

// An empty enabled_screens list loads the same as leaving the key out.
TEST(Config, EmptyEnabledScreensIsAbsent) {
  EXPECT_FALSE(load_text("[tui]\nenabled_screens = []\n").tui.enabled_screens.has_value());
}

// Every problem found is prefixed with its dotted key path, and problems are joined with "; " into
// one message. Allowed choices are listed alphabetically. A legacy top-level key such as db,
// target, codegen or version stops validation, and only the alphabetically first one is named.
TEST(Config, InvalidFilesRaiseOneErrorWithLocations) {
  struct Case {
    const char* toml;
    const char* expected;  // the whole message
  };
  // Errors follow the schema's field order, not the file's: model_mode is reported before
  // emit_typing_imports though written after it, and paths comes before xlsx.
  const Case cases[] = {
      {"db = 1\n",
       "Legacy key is not supported: db. Use canonical namespaces: paths.*, sync.*, xlsx.*, "
       "database.*, generator.sqlalchemy.*, tui.*"},
      // Several legacy keys: the alphabetically first is named.
      {"target = \"google\"\ncodegen = 1\n",
       "Legacy key is not supported: codegen. Use canonical namespaces: paths.*, sync.*, xlsx.*, "
       "database.*, generator.sqlalchemy.*, tui.*"},
      // The legacy check comes before every other check.
      {"zzz = 1\nversion = 2\n[paths]\nfoo = 1\n",
       "Legacy key is not supported: version. Use canonical namespaces: paths.*, sync.*, xlsx.*, "
       "database.*, generator.sqlalchemy.*, tui.*"},
      {"[paths]\nfoo = \"x\"\n", "paths.foo: Extra inputs are not permitted"},
      {"extra = 1\n", "extra: Extra inputs are not permitted"},
      {"[generator.sqlalchemy]\nrelationship_mode = \"some\"\n",
       "generator.sqlalchemy.relationship_mode: relationship_mode must be one of: all, "
       "exclude_junctions, none"},
      {"[xlsx]\ntarget = \"excel\"\n", "xlsx.target: target must be one of: google, yandex"},
      {"[generator.sqlalchemy]\nlayout = \"Domain_Per_Dir_Table_Per_File\"\n",
       "generator.sqlalchemy.layout: layout must be one of: domain_per_dir_table_per_file"},
      {"[generator.sqlalchemy]\ndomain_dir_naming = \"kebab\"\n",
       "generator.sqlalchemy.domain_dir_naming: domain_dir_naming must be one of: camel_case, "
       "pascal_case, preserve, snake_case"},
      {"[generator.sqlalchemy]\nemit_typing_imports = \"some\"\nmodel_mode = \"x\"\n",
       "generator.sqlalchemy.model_mode: model_mode must be one of: core, orm; "
       "generator.sqlalchemy.emit_typing_imports: emit_typing_imports must be one of: auto, full, "
       "minimal"},
      {"[database.validation]\ndml_mode_default = \"loose\"\n",
       "database.validation.dml_mode_default: dml_mode_default must be one of: strict, subset"},
      {"[sync]\nignore_patterns = [\"ok\", \"(\"]\n",
       "sync.ignore_patterns: sync.ignore_patterns[1] invalid regex: missing closing parenthesis "
       "at position 1"},
      {"[sync]\nignore_sheets = [\"a\", 3]\n", "sync.ignore_sheets.1: Input should be a valid string"},
      {"[sync]\nignore_sheets = \"a\"\n", "sync.ignore_sheets: Input should be a valid list"},
      {"[database]\nport = \"5432x\"\n", "database.port: Input should be a valid integer"},
      {"[database]\nport = 1.5\n",
       "database.port: Input should be a valid integer, got a number with a fractional part"},
      {"[generator.sqlalchemy]\nemit_sequences = \"yes\"\n",
       "generator.sqlalchemy.emit_sequences: Input should be a valid boolean"},
      {"paths = 3\n", "paths: Input should be a valid table"},
      {"[database]\nvalidation = 1\n", "database.validation: Input should be a valid table"},
      {"[generator]\nsqlalchemy = []\nother = 1\n",
       "generator.sqlalchemy: Input should be a valid table; generator.other: Extra inputs are "
       "not permitted"},
      {"[tui]\nenabled_screens = [[]]\n", "tui.enabled_screens.0: Input should be a valid string"},
      // Two failures in different sections, in section order.
      {"[xlsx]\ntarget = \"x\"\n[paths]\nxlsx_file = 1\n",
       "paths.xlsx_file: Input should be a valid string; xlsx.target: target must be one of: "
       "google, yandex"},
      {"[paths]\nxlsx_file = 2024-01-01\n", "paths.xlsx_file: Input should be a valid string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    EXPECT_EQ(load_error(c.toml), c.expected);
  }
}

TEST(Config, UnreadableOrMalformedFiles) {
  struct Case {
    std::string content;
    const char* prefix;
  };
  // Malformed TOML has only its message prefix checked. Invalid UTF-8 is reported by byte offset
  // from the start of the file: "[xlsx]\n" and "target = \"" take 7 + 10 = 17 bytes, so the bad
  // byte is at position 17. A value nested 300 arrays deep is rejected as invalid TOML.
  const Case cases[] = {
      {"[paths\n", "Invalid TOML: "},
      {"a = 1\na = 2\n", "Invalid TOML: "},
      {std::string("[xlsx]\ntarget = \"\xff\"\n"),
       "Failed to read config file: 'utf-8' codec can't decode byte 0xff in position 17: invalid "
       "start byte"},
      {std::string("x = \"\xe4\xbd\""),
       "Failed to read config file: 'utf-8' codec can't decode bytes in position 5-6: invalid "
       "continuation byte"},
      {std::string("x = \"\xe4\xbd"),
       "Failed to read config file: 'utf-8' codec can't decode bytes in position 5-6: unexpected "
       "end of data"},
      {std::string("a = ") + std::string(300, '[') + std::string(300, ']') + "\n", "Invalid TOML: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    const std::string message = load_error(c.content);
    EXPECT_EQ(message.rfind(c.prefix, 0), 0U) << message;
  }
}

// toml++ nests one table per key part and walks them recursively: a key of 300,000 parts
// crashed the loader. Dots in strings and comments are text, not key parts.
TEST(Config, KeysOfTooManyPartsAreInvalidToml) {
  // Builds "a.a.a..." with the given number of parts.
  auto dotted = [](int parts) {
    std::string key = "a";
    for (int i = 1; i < parts; ++i) key += ".a";
    return key;
  };
  const std::string dots(200, '.');
  struct Case {
    std::string content;
    std::string message;
  };
  // 32 parts is the most a key may have. Thirty-two parts take 63 characters, so column 64 is the
  // dot that would begin part 33. A leading "[" shifts the column to 65, and "x = { " shifts it to
  // 70. A 32-part key parses and fails only validation, as an unknown top-level key.
  const Case cases[] = {
      {"\n" + dotted(300000) + " = 1\n",
       "Invalid TOML: a key has more than 32 dotted parts (at line 2, column 64)"},
      {"[" + dotted(300000) + "]\n",
       "Invalid TOML: a key has more than 32 dotted parts (at line 1, column 65)"},
      {"x = { " + dotted(40) + " = 1 }\n",
       "Invalid TOML: a key has more than 32 dotted parts (at line 1, column 70)"},
      {dotted(32) + " = 1\n", "a: Extra inputs are not permitted"},
      {"[sync] # " + dots + "\nignore_patterns = ['" + dots + "', \"" + dots + "\", \"\"\"\n" + dots +
           "\"\"\"]\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 40));
    EXPECT_EQ(load_error(c.content), c.message);
  }
}

TEST(Config, HugeStringValueLoads) {
  // A 1 MiB value loads intact into a free-text field, and an invalid choice of that size is
  // reported without echoing its value.
  const std::string big(1 << 20, 'x');
  EXPECT_EQ(load_text("[generator.sqlalchemy]\nbase_class = \"" + big + "\"\n")
                .generator.sqlalchemy.base_class.size(),
            big.size());
  const std::string message = load_error("[xlsx]\ntarget = \"" + big + "\"\n");
  EXPECT_EQ(message, "xlsx.target: target must be one of: google, yandex");
}

// A directory at the config path is reported as a read failure with an errno-style prefix, not
// treated as a missing file.
TEST(Config, ConfigPathThatIsADirectory) {
  TempProject project;
  fs::create_directories(project.config_path());
  try {
    load_config(project.root(), false);
    FAIL() << "expected ConfigError";
  } catch (const ConfigError& error) {
    EXPECT_EQ(error.message().rfind("Failed to read config file: [Errno 21] Is a directory", 0), 0U)
        << error.message();
  }
}

// Removing every permission from .korvel makes config.toml unreadable. Root bypasses permission
// checks, so the test is skipped there. ADD_FAILURE, unlike FAIL, does not return, so the
// permissions are still restored below.
TEST(Config, UnreachableConfigIsAReadFailure) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads everything";
  TempProject project;
  project.write_config("");
  fs::permissions(project.root() / ".korvel", fs::perms::none);
  try {
    load_config(project.root(), false);
    ADD_FAILURE() << "expected ConfigError";
  } catch (const ConfigError& error) {
    EXPECT_EQ(error.message().rfind("Failed to read config file: [Errno 13] Permission denied", 0), 0U);
  }
  fs::permissions(project.root() / ".korvel", fs::perms::owner_all);
}

// The password appears as a valid value and again as the value of an unknown key; neither the
// error message nor model_dump_public may contain it.
TEST(Config, ErrorsNeverShowThePassword) {
  const std::string message =
      load_error("[database]\npassword = \"hunter2-secret\"\nport = \"x\"\nbogus = \"hunter2-secret\"\n");
  EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
  const KorvelToolConfig config = load_text("[database]\npassword = \"hunter2-secret\"\n");
  EXPECT_EQ(korvel::util::dump_json(config.model_dump_public()).find("hunter2"), std::string::npos);
}

// model_dump_public lifts some settings to top-level keys (ignored_sheets, xlsx_path, target),
// nests generator settings under codegen, and has no database section. as_config_mapping gives
// that same mapping from either the dump or the config.
TEST(Config, ModelDumpPublic) {
  const KorvelToolConfig config =
      load_text("[generator.sqlalchemy]\noutput_dir = \"gen/models\"\nbase_import = \"a.b\"\n");
  const korvel::util::Json dump = config.model_dump_public();
  EXPECT_EQ(korvel::util::dump_json(dump),
            "{\"ignored_sheets\": [\"tech.schemaLegend\"], \"ignored_patterns\": [], "
            "\"output_dir\": \".korvel/output\", \"xlsx_path\": \".korvel/output/schema.xlsx\", "
            "\"template_config_dir\": \".korvel/template-config\", \"target\": \"google\", "
            "\"codegen\": {\"sqlalchemy\": {\"output_dir\": \"gen/models\", \"template_dir\": "
            "\".korvel/sqlalchemy-templates\", \"include_comments\": true, \"model_mode\": \"orm\", "
            "\"relationship_mode\": \"exclude_junctions\", \"common_dir_name\": \"common\", "
            "\"domain_dir_naming\": \"snake_case\", \"layout\": \"domain_per_dir_table_per_file\", "
            "\"emit_init_imports\": true, \"emit_typing_imports\": \"auto\", \"emit_sequences\": "
            "true, \"include_domain_init\": false, \"base_class\": \"Base\", \"base_import\": "
            "\"a.b\"}}}");
  EXPECT_EQ(korvel::storage::as_config_mapping(dump), dump);
  EXPECT_EQ(korvel::storage::as_config_mapping(config), dump);
}

// Cached loads return the first config read for a root even after the file changes; an uncached
// load reads the file again without updating the cache.
TEST(ConfigCache, CachedLoadsIgnoreChangesUncachedSeesThem) {
  TempProject project;
  project.write_config("[xlsx]\ntarget = \"yandex\"\n");
  EXPECT_EQ(load_config(project.root()).config.target(), "yandex");
  project.write_config("[xlsx]\ntarget = \"google\"\n");
  EXPECT_EQ(load_config(project.root()).config.target(), "yandex");
  EXPECT_EQ(load_config(project.root(), false).config.target(), "google");
  // The uncached load did not replace the remembered value.
  EXPECT_EQ(load_config(project.root()).config.target(), "yandex");
}

// A load that throws leaves nothing cached, so the next cached call reads the corrected file.
TEST(ConfigCache, FailuresAreNotRemembered) {
  TempProject project;
  project.write_config("[xlsx]\ntarget = \"bad\"\n");
  EXPECT_THROW(load_config(project.root()), ConfigError);
  project.write_config("[xlsx]\ntarget = \"yandex\"\n");
  EXPECT_EQ(load_config(project.root()).config.target(), "yandex");
}

// The cache holds sixteen roots. Loading roots 0 to 15 fills it, touching 0 again leaves 1 least
// recently used, and loading 16 evicts 1. After every file switches to google, only root 1 is read
// again.
TEST(ConfigCache, KeepsSixteenRootsDroppingLeastRecentlyUsed) {
  std::vector<std::unique_ptr<TempProject>> projects;
  for (int i = 0; i < 17; ++i) {
    projects.push_back(std::make_unique<TempProject>());
    projects.back()->write_config("[xlsx]\ntarget = \"yandex\"\n");
  }
  for (int i = 0; i < 16; ++i) load_config(projects[i]->root());
  load_config(projects[0]->root());   // 0 becomes most recent; 1 is now the oldest
  load_config(projects[16]->root());  // drops 1
  for (const auto& p : projects) p->write_config("[xlsx]\ntarget = \"google\"\n");
  EXPECT_EQ(load_config(projects[0]->root()).config.target(), "yandex");
  EXPECT_EQ(load_config(projects[16]->root()).config.target(), "yandex");
  EXPECT_EQ(load_config(projects[1]->root()).config.target(), "google");
}

// Eight threads make 50 loads each over 20 roots, every fifth one uncached. Even roots have an
// empty file (google by default) and odd roots yandex, and no load may return another root's
// value.
TEST(ConfigCache, ConcurrentFirstLoadsAgree) {
  std::vector<std::unique_ptr<TempProject>> projects;
  for (int i = 0; i < 20; ++i) {
    projects.push_back(std::make_unique<TempProject>());
    projects.back()->write_config(i % 2 ? "[xlsx]\ntarget = \"yandex\"\n" : "");
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        // (t + round) % 20 staggers the threads so that several reach the same root during its
        // first loads.
        const std::size_t i = static_cast<std::size_t>((t + round) % projects.size());
        const auto result = load_config(projects[i]->root(), round % 5 != 0);
        if (result.config.target() != (i % 2 ? "yandex" : "google")) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// The services screens share: the state file, the database status, the external editor and the
// small path and data helpers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "../db/pg_test_support.hpp"
#include "../storage/temp_dir.hpp"
#include "korvel/storage/layout.hpp"
#include "korvel/tui/support/db_status.hpp"
#include "korvel/tui/support/external_editor.hpp"
#include "korvel/tui/support/screen_helpers.hpp"
#include "korvel/tui/support/state_file.hpp"
#include "korvel/util/files.hpp"

namespace korvel::tui::support {
namespace {

using storage::testing::TempDir;
using util::JsonObject;

// --- state file ------------------------------------------------------------------------------

TEST(StateFile, WhatLoadsFromEachKindOfFile) {
  struct Case {
    std::string name;
    // An absent content means no state file is created.
    std::optional<std::string> content;  // absent: no file
    JsonObject expected;
  };
  // Only a JSON object loads. Broken JSON, arrays, plain strings and invalid UTF-8 all give an
  // empty object.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, {}},
      {"not JSON", std::string("{\"validate\": "), {}},
      {"an array", std::string("[{\"validate\": {}}]"), {}},
      {"text", std::string("\"state\""), {}},
      {"invalid UTF-8", std::string("{\"a\": \"\xff\"}"), {}},
      {"object", std::string(R"({"validate": {"target": "db"}, "n": 1, "l": [true, null]})"),
       JsonObject{
           {"validate", JsonObject{{"target", "db"}}}, {"n", 1}, {"l", util::JsonArray{true, nullptr}}}},
  };
  // Each case starts in a fresh directory, so no state file carries over between them.
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path path = dir.path() / "state.json";
    if (c.content) util::write_file(path, *c.content);
    EXPECT_EQ(load_state(path), c.expected) << c.name;
  }
  TempDir dir;
  fs::create_directories(dir.path() / "state.json");  // unreadable as a file
  EXPECT_TRUE(load_state(dir.path() / "state.json").empty());
}

// The state file goes to .korvel/state.json under the root. Members keep the order they were first
// saved in. The file uses a two-space indent, keeps non-ASCII text unescaped, writes an empty
// object as {}, and has no final line feed.
TEST(StateFile, WrittenIndentedWithNonAsciiAsItselfAndNoFinalLineFeed) {
  TempDir dir;
  save_screen_params(dir.path(), "xlsx", JsonObject{{"target", "google"}, {"output_path", "схема.xlsx"}});
  save_screen_params(dir.path(), "codegen", JsonObject{{"output_dir", "out"}, {"overwrite", true}});
  save_screen_params(dir.path(), "logs", JsonObject{});
  EXPECT_EQ(util::read_file(dir.path() / ".korvel" / "state.json"), R"({
  "xlsx": {
    "target": "google",
    "output_path": "схема.xlsx"
  },
  "codegen": {
    "output_dir": "out",
    "overwrite": true
  },
  "logs": {}
})");
}

// Saving a screen replaces its whole member, so "confirm_overwrite" disappears while the other
// screen's member stays. A screen never saved loads as empty.
TEST(StateFile, SavingReplacesOnlyTheScreensMemberWhole) {
  TempDir dir;
  save_screen_params(dir.path(), "import", JsonObject{{"schemas", "public"}, {"confirm_overwrite", true}});
  save_screen_params(dir.path(), "validate", JsonObject{{"target", "db"}});
  save_screen_params(dir.path(), "import", JsonObject{{"schemas", "sales"}});  // no merge
  EXPECT_EQ(load_screen_params(dir.path(), "import"), (JsonObject{{"schemas", "sales"}}));
  EXPECT_EQ(load_screen_params(dir.path(), "validate"), (JsonObject{{"target", "db"}}));
  EXPECT_TRUE(load_screen_params(dir.path(), "migrations").empty());
}

// A file that fails to load reads as empty for every screen, and the next save rewrites it with
// only the new member. When the top level is still an object, the other members survive.
TEST(StateFile, CorruptOrOddFilesAreReplacedOnTheNextSave) {
  struct Case {
    std::string content;
    std::string screen;
    JsonObject params;
    JsonObject after;
  };
  const std::vector<Case> cases = {
      // An array: the save writes an object with the single member.
      {"[1, 2]", "validate", JsonObject{{"target", "ssot"}},
       JsonObject{{"validate", JsonObject{{"target", "ssot"}}}}},
      {"{broken", "validate", JsonObject{{"target", "db"}},
       JsonObject{{"validate", JsonObject{{"target", "db"}}}}},
      // A member that is not an object reads as empty and is replaced; the others stay.
      {R"({"codegen": "out", "xlsx": {"target": "yandex"}})", "codegen", JsonObject{{"overwrite", false}},
       JsonObject{{"codegen", JsonObject{{"overwrite", false}}}, {"xlsx", JsonObject{{"target", "yandex"}}}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directories(dir.path() / ".korvel");
    // get_state_path names the same file that save_screen_params writes.
    util::write_file(storage::get_state_path(dir.path()), c.content);
    EXPECT_TRUE(load_screen_params(dir.path(), c.screen).empty()) << c.content;
    save_screen_params(dir.path(), c.screen, c.params);
    EXPECT_EQ(load_state(storage::get_state_path(dir.path())), c.after) << c.content;
  }
}

// A plain file at .korvel blocks the state directory, so the save throws util::FileError with a
// message naming it.
TEST(StateFile, UnwritableStateIsAnErrorNamingTheFile) {
  TempDir dir;
  util::write_file(dir.path() / ".korvel", "a file where the directory should be");
  try {
    save_screen_params(dir.path(), "validate", JsonObject{{"target", "db"}});
    FAIL() << "no error";
  } catch (const util::FileError& error) {
    EXPECT_NE(std::string(error.what()).find(".korvel"), std::string::npos) << error.what();
  }
}

// --- helpers ---------------------------------------------------------------------------------

TEST(ScreenHelpers, ResolvePathKeepsAbsolutePaths) {
  // An absolute path is returned unchanged, and a relative one is joined to the project root.
  EXPECT_EQ(resolve_path("/p", "/abs/x.xlsx"), fs::path("/abs/x.xlsx"));
  EXPECT_EQ(resolve_path("/p", ".korvel/output/schema.xlsx"), fs::path("/p/.korvel/output/schema.xlsx"));
}

// has_ssot_data is true only for a regular file ending in .jsonl directly inside the directory. A
// .jsonl.bak file, a sheet in a subdirectory and a directory named like a sheet do not count.
TEST(ScreenHelpers, SsotDataMeansAJsonlFileDirectlyInTheDirectory) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"missing directory", {}, {}, false},
      {"empty", {}, {"."}, false},
      {"one sheet", {"tables.jsonl"}, {}, true},
      {"other files only", {"notes.txt", "tables.jsonl.bak"}, {}, false},
      {"sheets only in a subdirectory", {"old/tables.jsonl"}, {"old"}, false},
      {"a directory named like a sheet", {}, {"columns.jsonl"}, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    // The "." entry creates the data directory itself for the empty case.
    for (const auto& d : c.dirs) fs::create_directories(data / d);
    for (const auto& f : c.files) {
      fs::create_directories((data / f).parent_path());
      util::write_file(data / f, "{}\n");
    }
    EXPECT_EQ(has_ssot_data(data), c.expected) << c.name;
  }
}

// --- database status -------------------------------------------------------------------------

storage::KorvelDbConfig full_db() {
  // Sets all five connection fields. Port 5433 is also what FakeConnector checks it receives.
  storage::KorvelDbConfig db;
  db.host = "db.local";
  db.port = 5433;
  db.database = "shop";
  db.user = "app";
  db.password = "s3cret pass";
  return db;
}

// missing_db_fields reports fields in the order host, port, database, user, password. An empty
// string counts as missing, and so does port 0.
TEST(DbStatus, MissingFieldsInTheirOrder) {
  struct Case {
    std::string name;
    storage::KorvelDbConfig db;
    std::vector<std::string> missing;
  };
  storage::KorvelDbConfig empty_texts = full_db();
  empty_texts.host = "";
  empty_texts.password = "";
  storage::KorvelDbConfig port_zero = full_db();
  port_zero.port = 0;
  // Only host and port are set; the rest stay unset.
  storage::KorvelDbConfig host_and_port;
  host_and_port.host = "localhost";
  host_and_port.port = 5432;
  const std::vector<Case> cases = {
      {"nothing", {}, {"host", "port", "database", "user", "password"}},
      {"all set", full_db(), {}},
      {"empty texts", empty_texts, {"host", "password"}},
      {"port 0", port_zero, {"port"}},
      {"host and port", host_and_port, {"database", "user", "password"}},
  };
  for (const auto& c : cases) EXPECT_EQ(missing_db_fields(c.db), c.missing) << c.name;
}

// A connector that records whether it was asked and fails with `error` when given.
struct FakeConnector {
  std::optional<std::string> error;
  int calls = 0;
  std::chrono::milliseconds timeout{};
  // The returned function captures this, so the FakeConnector must outlive it. Each call counts
  // itself, keeps the timeout it was given, and throws DbConnectError when an error text is set.
  DbConnector get() {
    return [this](const db::ConnectionSettings& settings, std::chrono::milliseconds t) {
      ++calls;
      timeout = t;
      EXPECT_EQ(settings.port, 5433);
      if (error) throw db::DbConnectError(*error);
    };
  }
};

// check_database_status gives the header text, and check_database_connection gives the checklist
// row. Nothing is probed without a config or with only partial settings. A probe succeeds when the
// connector returns and fails when it throws; the failure label collapses the line feed and tab
// into one space and masks the password as ***. Success names host and database, failure names
// host and port.
TEST(DbStatus, HeaderStatusAndChecklistRowForEachConfiguration) {
  struct Case {
    std::string name;
    bool has_config;
    storage::KorvelDbConfig db;
    std::optional<std::string> probe_error;
    std::string_view header;
    StatusItem row;
    bool probes;
  };
  storage::KorvelDbConfig partial;
  partial.host = "localhost";
  partial.port = 5433;
  const std::vector<Case> cases = {
      {"no configuration", false, {}, std::nullopt, "—", {}, false},
      {"nothing set",
       true,
       {},
       std::nullopt,
       "off",
       {"Database connection: not configured", CheckState::warn},
       false},
      {"host and port only",
       true,
       partial,
       std::nullopt,
       "off",
       {"Database connection: partially configured", CheckState::warn},
       false},
      {"login works",
       true,
       full_db(),
       std::nullopt,
       "connected",
       {"Database connection: OK (db.local:shop)", CheckState::ok},
       true},
      {"login fails",
       true,
       full_db(),
       std::string("connection refused\n\tIs the server running?"),
       "fail",
       {"Database connection: failed (db.local:5433, connection refused Is the server running?)",
        CheckState::error},
       true},
      // The client's text names the password: it is masked before it reaches a label.
      {"error text carrying the password",
       true,
       full_db(),
       std::string("password authentication failed for \"s3cret pass\""),
       "fail",
       {"Database connection: failed (db.local:5433, password authentication failed for \"***\")",
        CheckState::error},
       true},
  };
  for (const auto& c : cases) {
    storage::KorvelToolConfig config;
    config.database = c.db;
    FakeConnector connector{c.probe_error};
    // The header call probes exactly once for a full configuration, and none for the other cases.
    EXPECT_EQ(check_database_status(c.has_config ? &config : nullptr, connector.get()), c.header) << c.name;
    EXPECT_EQ(connector.calls, c.probes ? 1 : 0) << c.name;
    // Without a configuration there is no checklist row to check.
    if (!c.has_config) continue;
    EXPECT_EQ(check_database_connection(config, connector.get()), c.row) << c.name;
    // The row's probe uses a one-second timeout.
    if (c.probes) {
      EXPECT_EQ(connector.timeout, std::chrono::seconds(1)) << c.name;
    }
  }
}

// A TCP port on the loopback interface: listening (accepting but never answering) or closed.
class LoopbackPort {
 public:
  // The address is zero-initialized, so port 0 lets the system pick a free loopback port, and
  // getsockname reads the chosen port back. A listening socket completes connections that nothing
  // ever reads. A closed one gives a port number where the tests expect connection refused.
  explicit LoopbackPort(bool listening) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("bind");
    socklen_t size = sizeof address;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size);
    // The port comes back in network byte order.
    m_port = ntohs(address.sin_port);
    if (listening) {
      ::listen(m_fd, 4);
    } else {
      ::close(m_fd);
      m_fd = -1;
    }
  }
  // Only a socket that is still open is closed.
  ~LoopbackPort() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int port() const { return m_port; }

 private:
  int m_fd = -1;
  int m_port = 0;
};

// probe_tcp returns quietly for a listening port. For a closed port it throws a runtime_error with
// an errno-style text. A name under the reserved .invalid domain cannot resolve, so it also
// throws.
TEST(DbStatus, TcpProbeReportsTheSocketError) {
  LoopbackPort open_port(true);
  EXPECT_NO_THROW(probe_tcp("127.0.0.1", open_port.port(), std::chrono::milliseconds(500)));
  LoopbackPort closed_port(false);
  try {
    probe_tcp("127.0.0.1", closed_port.port(), std::chrono::milliseconds(500));
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "[Errno 111] Connection refused");
  }
  EXPECT_THROW(probe_tcp("no-such-host.invalid", 5432, std::chrono::milliseconds(500)), std::runtime_error);
}

// Full settings aimed at the loopback interface and the given port.
storage::KorvelDbConfig loopback_db(int port) {
  storage::KorvelDbConfig db = full_db();
  db.host = "127.0.0.1";
  db.port = port;
  return db;
}

// A server that accepts the connection but never answers the login: the probe gives up after
// its timeout instead of waiting for libpq's own (at least two seconds, or none).
TEST(DbStatus, LibpqProbeGivesUpOnASilentServer) {
  // The listening socket never answers the login, so the 300 ms timeout ends the probe with
  // "timeout expired".
  LoopbackPort silent(true);
  LoginProbeResult result =
      probe_database_login(loopback_db(silent.port()), {}, std::chrono::milliseconds(300));
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "timeout expired");
}

// This goes through the default connector rather than a fake. The row keeps the client's
// "Connection refused" text on one line after "host:port, ", and the header reads as failed.
TEST(DbStatus, LibpqProbeOfAClosedPortCarriesTheClientsText) {
  LoopbackPort closed(false);
  storage::KorvelToolConfig config;
  config.database = loopback_db(closed.port());
  const StatusItem row = check_database_connection(config);
  EXPECT_EQ(row.state, CheckState::error);
  EXPECT_TRUE(
      row.label.starts_with("Database connection: failed (127.0.0.1:" + std::to_string(closed.port()) + ", "))
      << row.label;
  EXPECT_NE(row.label.find("Connection refused"), std::string::npos) << row.label;
  EXPECT_EQ(row.label.find('\n'), std::string::npos);
  EXPECT_EQ(check_database_status(&config), DB_STATUS_FAIL);
}

// A real login gives the connected header and a label with host and database. A wrong password
// gives an error row that does not repeat the password.
TEST(DbStatus, LoginToTheTestServer) {
  KORVEL_REQUIRE_TEST_PG();
  const db::ConnectionSettings server = *db::testing::test_server_settings();
  storage::KorvelToolConfig config;
  config.database.host = server.host;
  config.database.port = server.port;
  config.database.database = server.database;
  config.database.user = server.user;
  config.database.password = server.password;
  EXPECT_EQ(check_database_status(&config), DB_STATUS_OK);
  EXPECT_EQ(check_database_connection(config).label,
            "Database connection: OK (" + server.host + ":" + server.database + ")");
  config.database.password = server.password + "-wrong";
  const StatusItem row = check_database_connection(config);
  EXPECT_EQ(row.state, CheckState::error);
  EXPECT_EQ(row.label.find(*config.database.password), std::string::npos) << row.label;
}

// --- external editor -------------------------------------------------------------------------

TEST(ShellWords, SplitLikeAPosixShell) {
  struct Case {
    std::string command;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"vim", {"vim"}},
      {"  code   --wait ", {"code", "--wait"}},
      {"'/opt/My Editor/bin/ed' -n", {"/opt/My Editor/bin/ed", "-n"}},
      {R"("a \"b\" \c" d\ e)", {R"(a "b" \c)", "d e"}},
      {R"(x''y "" z)", {"xy", "", "z"}},
      {R"(emacsclient -a '' -t)", {"emacsclient", "-a", "", "-t"}},
      {R"(a\'b "it's")", {"a'b", "it's"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_shell_words(c.command), c.words) << c.command;
  struct Bad {
    std::string command;
    std::string error;
  };
  // An unclosed quote and a trailing backslash, inside or outside quotes, throw
  // std::invalid_argument with the texts checked below.
  for (const Bad& bad : {Bad{"vim 'unclosed", "No closing quotation"},
                         Bad{"vim \"a\\", "No escaped character"}, Bad{"vim \\", "No escaped character"}}) {
    try {
      split_shell_words(bad.command);
      ADD_FAILURE() << bad.command;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), bad.error) << bad.command;
    }
  }
}

// Under Windows rules only unquoted blanks split words. Quotes stay in the words, and backslashes
// are ordinary characters.
TEST(ShellWords, WindowsRulesKeepQuotesAndBackslashes) {
  EXPECT_EQ(split_shell_words(R"("C:\Program Files\ed.exe" /w a"b)", ShellSyntax::windows),
            (std::vector<std::string>{R"("C:\Program Files\ed.exe")", "/w", R"(a"b)"}));
}

// Records what the action starts and answers as told.
struct FakeProcesses : EditorProcesses {
  // Without an exit status, run_and_wait throws as if the editor could not be started.
  std::optional<int> exit_status = 0;  // absent: cannot be started
  bool handler_starts = true;
  std::vector<std::vector<std::string>> waited;
  std::vector<std::vector<std::string>> detached;
  // The argv is recorded before any throw, so failed starts are still listed.
  int run_and_wait(const std::vector<std::string>& argv) override {
    waited.push_back(argv);
    if (!exit_status) throw std::runtime_error("[Errno 2] No such file or directory");
    return *exit_status;
  }
  void start_detached(const std::vector<std::string>& argv) override {
    detached.push_back(argv);
    if (!handler_starts) throw std::runtime_error("[Errno 2] No such file or directory");
  }
};

// VISUAL is tried before EDITOR, and a blank value counts as unset. The command's words get the
// config path appended and are run and waited on. A split error, a start error or a non-zero exit
// falls back to the platform handler with the path: xdg-open on linux, open on darwin, cmd /c
// start with an empty argument on win32. The result is nothing on success; when both fail, the two
// errors are joined with "; ".
TEST(ExternalEditor, CommandThenPlatformHandler) {
  using Words = std::vector<std::vector<std::string>>;
  const std::string cfg = "/p/.korvel/config.toml";
  struct Case {
    std::string name;
    Environment env;
    std::string platform;
    std::optional<int> exit_status;
    bool handler_starts;
    Words waited;
    Words detached;
    std::optional<std::string> result;
  };
  const std::vector<Case> cases = {
      {"blank VISUAL, EDITOR runs",
       {{"VISUAL", "  "}, {"EDITOR", "nano -w"}},
       "linux",
       0,
       true,
       Words{{"nano", "-w", cfg}},
       {},
       std::nullopt},
      {"VISUAL before EDITOR",
       {{"VISUAL", "code --wait"}, {"EDITOR", "vim"}},
       "linux",
       0,
       true,
       Words{{"code", "--wait", cfg}},
       {},
       std::nullopt},
      {"editor cannot start, handler works",
       {{"VISUAL", "no-such-editor"}},
       "linux",
       std::nullopt,
       true,
       Words{{"no-such-editor", cfg}},
       Words{{"xdg-open", cfg}},
       std::nullopt},
      {"no command", {{"PATH", "/bin"}}, "linux", 0, true, {}, Words{{"xdg-open", cfg}}, std::nullopt},
      {"macOS handler", {}, "darwin", 0, true, {}, Words{{"open", cfg}}, std::nullopt},
      {"Windows handler",
       {{"EDITOR", "  "}},
       "win32",
       0,
       true,
       {},
       Words{{"cmd", "/c", "start", "", cfg}},
       std::nullopt},
      {"both fail",
       {{"EDITOR", "vim"}},
       "linux",
       1,
       false,
       Words{{"vim", cfg}},
       Words{{"xdg-open", cfg}},
       "Editor 'vim' exited with status 1; 'xdg-open' could not open '" + cfg +
           "': [Errno 2] No such file or directory"},
      {"command that cannot be split",
       {{"EDITOR", "vim 'x"}},
       "linux",
       0,
       false,
       {},
       Words{{"xdg-open", cfg}},
       "Editor command 'vim 'x' could not be split: No closing quotation; 'xdg-open' could not open '" + cfg +
           "': [Errno 2] No such file or directory"},
  };
  for (const auto& c : cases) {
    FakeProcesses processes;
    processes.exit_status = c.exit_status;
    processes.handler_starts = c.handler_starts;
    // Each case also checks exactly which commands were waited on and which were detached.
    EXPECT_EQ(open_config_in_external_editor(cfg, c.env, c.platform, processes), c.result) << c.name;
    EXPECT_EQ(processes.waited, c.waited) << c.name;
    EXPECT_EQ(processes.detached, c.detached) << c.name;
  }
}

// The real processes: the editor edits the file while the terminal is handed over.
TEST(ExternalEditor, RealEditorCommandRunsWithTheTerminalHandedOver) {
  // The handover callback wraps the editor run, so "released" and "taken back" bracket the work.
  // With sh -c, the appended config path becomes $0, and the script appends a line to it.
  TempDir dir;
  const fs::path cfg = dir.path() / "config.toml";
  util::write_file(cfg, "[paths]\n");
  std::vector<std::string> events;
  SystemEditorProcesses processes([&](const std::function<void()>& work) {
    events.push_back("released");
    work();
    events.push_back("taken back");
  });
  Environment env{{"EDITOR", R"(sh -c 'printf "edited\n" >> "$0"')"}};
  EXPECT_EQ(open_config_in_external_editor(cfg, env, "linux", processes), std::nullopt);
  EXPECT_EQ(util::read_file(cfg), "[paths]\nedited\n");
  EXPECT_EQ(events, (std::vector<std::string>{"released", "taken back"}));
}

// The real processes return the child's exit status, here 3. A missing program throws with its
// errno text, whether run and waited on or started detached.
TEST(ExternalEditor, RealProcessesReportExitStatusAndStartErrors) {
  SystemEditorProcesses processes;
  EXPECT_EQ(processes.run_and_wait({"sh", "-c", "exit 3"}), 3);
  try {
    processes.run_and_wait({"korvel-no-such-editor"});
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "[Errno 2] No such file or directory");
  }
  EXPECT_THROW(processes.start_detached({"korvel-no-such-opener", "x"}), std::runtime_error);
  EXPECT_NO_THROW(processes.start_detached({"true"}));
}

}  // namespace
}  // namespace korvel::tui::support

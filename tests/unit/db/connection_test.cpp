/*
 * Tests checking of connection settings, identifier quoting, masking of secrets in messages,
 * connect failures and parameterised queries. The fault tests use LocalSocket to make a loopback
 * port that refuses connections or one that accepts and then stays silent, so they need no
 * database server. Tests that do need one start with KORVEL_REQUIRE_TEST_PG and connect with
 * testing::test_server_settings(). connect_error turns a failed Connection::open into its message,
 * so tests can check what that text shows and what it hides.
 */
#include "korvel/db/connection.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "pg_test_support.hpp"

namespace korvel::db {
namespace {

// A TCP socket on 127.0.0.1 with a kernel-chosen port. With `listen` it accepts connections
// into its backlog and never answers; without, the port is reserved but refuses connections.
class LocalSocket {
 public:
  // Binding to port 0 lets the kernel pick a free port, and getsockname reads back which one. The
  // listen backlog of 8 lets clients complete the TCP handshake without anything ever accepting
  // them.
  explicit LocalSocket(bool listen_for_clients) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    if (listen_for_clients && ::listen(m_fd, 8) != 0) throw std::runtime_error("listen");
  }
  // Closing the descriptor frees the port, so a test keeps the object alive for as long as the
  // port must stay refused or silent.
  ~LocalSocket() { ::close(m_fd); }
  int port() const { return m_port; }

 private:
  int m_fd = -1;
  int m_port = 0;
};

// Settings for a client of the loopback address on the given port. The password is a distinctive
// string that the fault tests search for in error messages.
ConnectionSettings local_settings(int port) {
  ConnectionSettings settings;
  settings.host = "127.0.0.1";
  settings.port = port;
  settings.database = "korvel";
  settings.user = "korvel";
  settings.password = "Very-Secret-Pa55";
  return settings;
}

// Returns the message of the DbConnectError that Connection::open throws. If the open succeeds it
// records a test failure and returns an empty string, and any other exception type propagates to
// the test.
std::string connect_error(const ConnectionSettings& settings) {
  try {
    Connection::open(settings);
  } catch (const DbConnectError& error) {
    return error.what();
  }
  ADD_FAILURE() << "connected unexpectedly";
  return {};
}

// Every failing case throws DbSettingsError with the same message, whichever setting is missing.
// An empty string counts as missing, and port 0 and port 70000 are both rejected.
TEST(ConnectionSettingsTest, AllFiveSettingsAreRequired) {
  const std::optional<std::string> host = "db", db = "app", user = "me", password = "pw";
  const std::optional<std::int64_t> port = 5432;
  EXPECT_NO_THROW(require_connection_settings(host, port, db, user, password));
  const struct {
    const char* what;
    std::optional<std::string> host;
    std::optional<std::int64_t> port;
    std::optional<std::string> db, user, password;
  } cases[] = {
      {"host", std::nullopt, port, db, user, password},
      {"empty host", "", port, db, user, password},
      {"port", host, std::nullopt, db, user, password},
      {"port 0", host, 0, db, user, password},
      {"port too big", host, 70000, db, user, password},
      {"database", host, port, std::nullopt, user, password},
      {"user", host, port, db, "", password},
      {"password", host, port, db, user, std::nullopt},
      {"empty password", host, port, db, user, ""},
  };
  for (const auto& c : cases) {
    try {
      require_connection_settings(c.host, c.port, c.db, c.user, c.password);
      ADD_FAILURE() << c.what;
    } catch (const DbSettingsError& error) {
      EXPECT_STREQ(error.what(), "Missing DB connection settings (host/port/database/user/password).");
    }
  }
}

TEST(QuoteTest, IdentifiersAreDoubleQuotedWithQuotesDoubled) {
  const struct {
    std::string name, quoted;
  } cases[] = {
      {"users", "\"users\""},   {"Users", "\"Users\""},
      {"a\"b", "\"a\"\"b\""},   {"x\"; DROP TABLE t; --", "\"x\"\"; DROP TABLE t; --\""},
      {"Straße", "\"Straße\""}, {"", "\"\""},
  };
  // Quoting wraps the name in double quotes and doubles each embedded quote, so the hostile name
  // stays one identifier. An empty name becomes two quote characters.
  for (const auto& c : cases) EXPECT_EQ(quote_ident(c.name), c.quoted) << c.name;
  // Schema and table are quoted separately and joined by a dot.
  EXPECT_EQ(quote_qualified("s\"", "t"), "\"s\"\"\".\"t\"");
}

TEST(SanitizeTest, SecretsAreMaskedAndTrailingNewlinesDropped) {
  const struct {
    std::string text, secret, expected;
  } cases[] = {
      {"FATAL: bad\n", "pw", "FATAL: bad"},
      {"user=x password=hunter2 failed\n", "hunter2", "user=x password=*** failed"},
      {"hunter2hunter2", "hunter2", "******"},
      {"nothing to hide", "", "nothing to hide"},
  };
  // Each occurrence of the secret becomes three asterisks, so two back-to-back copies give six. An
  // empty secret masks nothing, and a trailing newline is dropped.
  for (const auto& c : cases) EXPECT_EQ(sanitize_message(c.text, c.secret), c.expected) << c.text;
}

TEST(ConnectFaultTest, RefusedConnectionIsAConnectError) {
  int port;
  {
    // The socket stays bound inside this block while connecting, so no other process can take the
    // port and answer.
    LocalSocket reserved(false);  // bound, not listening: connections are refused
    port = reserved.port();
    const std::string message = connect_error(local_settings(port));
    EXPECT_NE(message.find("127.0.0.1"), std::string::npos) << message;
    EXPECT_NE(message.find("refused"), std::string::npos) << message;
    EXPECT_EQ(message.find("Very-Secret-Pa55"), std::string::npos);
    EXPECT_NE(message.back(), '\n');
  }
}

TEST(ConnectFaultTest, SilentServerEndsAtTheConnectTimeout) {
  LocalSocket silent(true);  // accepts the TCP handshake, never speaks the protocol
  ConnectionSettings settings = local_settings(silent.port());
  // The connect timeout is cut to two seconds, so the test ends soon after that if the timeout
  // works.
  settings.connect_timeout_seconds = 2;
  const auto start = std::chrono::steady_clock::now();
  const std::string message = connect_error(settings);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_NE(message.find("timeout"), std::string::npos) << message;
  // Without the timeout the call would wait forever; the bound is generous on purpose.
  EXPECT_LT(elapsed, std::chrono::seconds(30));
}

TEST(ConnectFaultTest, WrongPasswordNeverShowsThePassword) {
  KORVEL_REQUIRE_TEST_PG();
  ConnectionSettings settings = *testing::test_server_settings();
  // The user name is one of the passwords tried, which checks that masking still hides it even
  // though the server's message names the user.
  for (std::string password : {std::string("Wrong-Pa55-word"), settings.user, std::string("x")}) {
    settings.password = password;
    const std::string message = connect_error(settings);
    EXPECT_NE(message.find("password authentication failed"), std::string::npos) << message;
    // Also when the password equals the user name that the message names.
    EXPECT_EQ(message.find(password), std::string::npos) << message;
  }
}

// Both the key=value text and the URI must be taken as one literal database name, so the server
// reports that the database does not exist.
TEST(ConnectFaultTest, DatabaseNameIsNeverReadAsAConnectionString) {
  KORVEL_REQUIRE_TEST_PG();
  ConnectionSettings settings = *testing::test_server_settings();
  const std::string real_db = settings.database;
  // Parsed as a connection string this would reach the real database on another port.
  settings.database = "dbname=" + real_db + " port=1";
  const std::string message = connect_error(settings);
  EXPECT_NE(message.find("does not exist"), std::string::npos) << message;
  settings.database = "postgresql://127.0.0.1/" + real_db;
  EXPECT_NE(connect_error(settings).find("does not exist"), std::string::npos);
}

TEST(ConnectionTest, ParametersAreBoundNotInterpolated) {
  KORVEL_REQUIRE_TEST_PG();
  Connection conn = Connection::open(*testing::test_server_settings());
  const std::string hostile = "'); DROP TABLE x; --\"";
  // $1 and $2 are sent as bound parameters, and std::nullopt binds SQL NULL. The server returns a
  // boolean as the text "t", and column_index finds a column by its result name.
  const Result r = conn.query("SELECT $1::text, $2::text IS NULL, length($1)", {hostile, std::nullopt});
  ASSERT_EQ(r.rows(), 1);
  EXPECT_EQ(r.text(0, 0), hostile);
  EXPECT_EQ(r.text(0, 1), "t");
  EXPECT_EQ(r.text(0, 2), std::to_string(hostile.size()));
  EXPECT_EQ(r.column_index("length"), 2);
  // One statement per query: a second one is an error, not executed.
  EXPECT_THROW(conn.query("SELECT 1; SELECT 2"), DbQueryError);
}

// what() holds only the server's primary message, with no prefix added. The connection stays
// usable after the failed query.
TEST(ConnectionTest, QueryErrorsCarryTheServerMessage) {
  KORVEL_REQUIRE_TEST_PG();
  Connection conn = Connection::open(*testing::test_server_settings());
  try {
    conn.query("SELECT * FROM no_such_table_here");
    ADD_FAILURE();
  } catch (const DbQueryError& error) {
    EXPECT_STREQ(error.what(), "relation \"no_such_table_here\" does not exist");
  }
  EXPECT_EQ(conn.query("SELECT 2").text(0, 0), "2");
}

}  // namespace
}  // namespace korvel::db

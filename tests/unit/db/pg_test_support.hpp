#pragma once

// The test PostgreSQL of tests/support/pg_server.sh, reached through the KORVEL_TEST_PG_*
// variables. Tests that need it skip when the variables are absent.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "korvel/db/connection.hpp"

namespace korvel::db::testing {

inline std::optional<ConnectionSettings> test_server_settings() {
  const char* host = std::getenv("KORVEL_TEST_PG_HOST");
  const char* port = std::getenv("KORVEL_TEST_PG_PORT");
  const char* user = std::getenv("KORVEL_TEST_PG_USER");
  const char* password = std::getenv("KORVEL_TEST_PG_PASSWORD");
  const char* db = std::getenv("KORVEL_TEST_PG_DB");
  if (!host || !port || !user || !password || !db) return std::nullopt;
  ConnectionSettings settings;
  settings.host = host;
  settings.port = std::atoi(port);
  settings.user = user;
  settings.password = password;
  settings.database = db;
  return settings;
}

#define KORVEL_REQUIRE_TEST_PG()                                                     \
  do {                                                                               \
    if (!::korvel::db::testing::test_server_settings()) {                            \
      GTEST_SKIP() << "KORVEL_TEST_PG_* not set (start tests/support/pg_server.sh)"; \
    }                                                                                \
  } while (0)

// A database of its own for one test program (test programs run in parallel), created from
// the server's test database and dropped at the end.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(const std::string& prefix) {
    auto server = test_server_settings();
    if (!server) return;
    m_admin = *server;
    m_settings = *server;
    m_settings.database = prefix + "_" + std::to_string(::getpid());
    Connection admin = Connection::open(m_admin);
    admin.execute_script("DROP DATABASE IF EXISTS " + quote_ident(m_settings.database));
    admin.execute_script("CREATE DATABASE " + quote_ident(m_settings.database));
    m_created = true;
  }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;
  ~ScratchDatabase() {
    if (!m_created) return;
    try {
      Connection admin = Connection::open(m_admin);
      admin.execute_script("DROP DATABASE IF EXISTS " + quote_ident(m_settings.database) + " WITH (FORCE)");
    } catch (const DbError&) {
      // The server is torn down with its directory anyway.
    }
  }

  const ConnectionSettings& settings() const { return m_settings; }
  Connection connect() const { return Connection::open(m_settings); }

 private:
  ConnectionSettings m_admin;
  ConnectionSettings m_settings;
  bool m_created = false;
};

}  // namespace korvel::db::testing

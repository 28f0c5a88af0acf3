#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// libpq's handle types, declared here so that callers never include libpq-fe.h.
struct pg_conn;
struct pg_result;

namespace korvel::db {

// Everything needed to reach the database. `password` is handed to libpq only: no message,
// log, argument vector or environment variable ever carries it.
struct ConnectionSettings {
  std::string host;
  int port = 5432;
  std::string database;
  std::string user;
  std::string password;
  int connect_timeout_seconds = 10;
};

inline constexpr std::string_view k_missing_settings_message =
    "Missing DB connection settings (host/port/database/user/password).";

// Base of every database failure. `what()` is safe to show: it never contains the password.
class DbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One of the five connection settings is absent or empty.
class DbSettingsError : public DbError {
 public:
  DbSettingsError() : DbError(std::string(k_missing_settings_message)) {}
};

// The server could not be reached or refused the login; the text is libpq's, sanitised.
class DbConnectError : public DbError {
 public:
  using DbError::DbError;
};

// The PostgreSQL client library (libpq) is not installed or lacks a function korvel needs.
class DbClientLibraryError : public DbError {
 public:
  using DbError::DbError;
};

// A statement failed on an open connection; the text is the server's message.
class DbQueryError : public DbError {
 public:
  using DbError::DbError;
};

// The five settings as the configuration holds them (each may be absent). Throws
// DbSettingsError unless all are present and non-empty (the port also positive).
ConnectionSettings require_connection_settings(const std::optional<std::string>& host,
                                               const std::optional<std::int64_t>& port,
                                               const std::optional<std::string>& database,
                                               const std::optional<std::string>& user,
                                               const std::optional<std::string>& password);

// A double-quoted SQL identifier: "a""b" for a"b. Every identifier put into SQL text goes
// through this; values are always bound parameters instead.
std::string quote_ident(std::string_view name);
// "schema"."table".
std::string quote_qualified(std::string_view schema, std::string_view name);

// `text` with every occurrence of `secret` masked and trailing whitespace removed.
std::string sanitize_message(std::string_view text, std::string_view secret);

// A query result (always text format). Move-only; frees the PGresult.
class Result {
 public:
  Result() = default;
  explicit Result(pg_result* result);
  Result(Result&&) noexcept = default;
  Result& operator=(Result&&) noexcept = default;

  int rows() const;
  int columns() const;
  bool is_null(int row, int column) const;
  // Cell text; empty for NULL. Valid while the Result lives.
  std::string_view text(int row, int column) const;
  std::optional<std::string> optional_text(int row, int column) const;
  // Column of that name, or -1.
  int column_index(const char* name) const;
  std::string column_name(int column) const;
  // Type OID of a result column.
  std::uint32_t column_type(int column) const;

 private:
  struct Deleter {
    void operator()(pg_result* r) const;
  };
  std::unique_ptr<pg_result, Deleter> m_result;
};

using Params = std::vector<std::optional<std::string>>;

// An open libpq connection. Move-only; closes on destruction.
class Connection {
 public:
  // Connects with PQconnectdbParams (the database name is never parsed as a connection
  // string) and the connect timeout of the settings. Throws DbConnectError.
  static Connection open(const ConnectionSettings& settings);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection() = default;

  // Logs in and disconnects at once, giving up after `timeout` (libpq's own connect_timeout
  // counts whole seconds and never less than two). Throws DbConnectError ("timeout expired" when
  // the server did not finish the login in time) or DbClientLibraryError.
  static void probe_login(const ConnectionSettings& settings, std::chrono::milliseconds timeout);

  // Runs one statement with bound text parameters ($1, $2, ...; nullopt is NULL) and returns
  // its rows. Throws DbQueryError.
  Result query(std::string_view sql, const Params& params = {});
  // Runs one or more trusted statements without parameters (fixtures, benchmarks, the
  // cursor commands of this library). Throws DbQueryError.
  void execute_script(std::string_view sql);

  // Server version as libpq reports it (150004 for 15.4).
  int server_version() const;
  // True inside an open (or failed) transaction block.
  bool in_transaction() const;

 private:
  struct Deleter {
    void operator()(pg_conn* c) const;
  };
  explicit Connection(pg_conn* conn) : m_conn(conn) {}
  std::string last_error(const pg_result* result) const;

  std::unique_ptr<pg_conn, Deleter> m_conn;
};

}  // namespace korvel::db

/*
 * Wraps libpq for the rest of the database code. require_connection_settings turns the configured
 * values into a ConnectionSettings. Connection::open logs in with them and fixes the session's
 * text formats. query and execute_script run statements and hand back a Result that owns and frees
 * the PGresult. Login errors pass through sanitize_message, which masks the password and trims
 * libpq's trailing newline. probe_login is a separate path that only tests a login against a
 * deadline.
 */
#include "korvel/db/connection.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "korvel/util/log.hpp"

namespace korvel::db {

namespace {

// True only for a value that is both set and non-empty, so an empty host or password counts as
// missing.
bool present(const std::optional<std::string>& value) { return value.has_value() && !value->empty(); }

std::string rtrim(std::string text) {
  // Only trailing newlines, carriage returns, spaces and tabs go; libpq messages end in a newline
  // that would otherwise end up in every exception text.
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
    text.pop_back();
  }
  return text;
}

// Session settings that fix the text forms the row reader parses.
constexpr const char* k_session_setup =
    "SET DateStyle TO 'ISO, MDY'; SET IntervalStyle TO 'postgres'; SET extra_float_digits TO 1";

// Server notices ("table ... does not exist, skipping") go to the debug log, not to stderr.
void forward_notice(void*, const char* message) {
  // A null message becomes an empty line, and nothing is formatted unless debug logging is on.
  if (util::debug_enabled()) util::log_debug(rtrim(message ? message : ""));
}

}  // namespace

ConnectionSettings require_connection_settings(const std::optional<std::string>& host,
                                               const std::optional<std::int64_t>& port,
                                               const std::optional<std::string>& database,
                                               const std::optional<std::string>& user,
                                               const std::optional<std::string>& password) {
  // The port must lie in 1..65535, which makes the narrowing to int below lossless; every failure
  // throws the same DbSettingsError without naming the setting.
  if (!present(host) || !port.has_value() || *port <= 0 || *port > 65535 || !present(database) ||
      !present(user) || !present(password)) {
    throw DbSettingsError();
  }
  ConnectionSettings settings;
  settings.host = *host;
  settings.port = static_cast<int>(*port);
  settings.database = *database;
  settings.user = *user;
  settings.password = *password;
  return settings;
}

std::string quote_ident(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  // Each double quote is doubled inside the wrapping quotes, so the name keeps its case and cannot
  // end the identifier early; the reserve covers the plain case.
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string quote_qualified(std::string_view schema, std::string_view name) {
  return quote_ident(schema) + "." + quote_ident(name);
}

std::string sanitize_message(std::string_view text, std::string_view secret) {
  std::string out(text);
  if (!secret.empty()) {
    std::size_t pos = 0;
    // Scanning resumes after the three asterisks just written, so a mask is never matched again
    // and the loop ends even for a secret made of asterisks; an empty secret is skipped because it
    // would match everywhere.
    while ((pos = out.find(secret, pos)) != std::string::npos) {
      out.replace(pos, secret.size(), "***");
      pos += 3;
    }
  }
  return rtrim(std::move(out));
}

// --- Result ---------------------------------------------------------------------------------

void Result::Deleter::operator()(pg_result* r) const { PQclear(r); }

Result::Result(pg_result* result) : m_result(result) {}

// A default-constructed Result reports zero rows and columns; the cell accessors below have no
// such check and need a real result and an in-range cell.
int Result::rows() const { return m_result ? PQntuples(m_result.get()) : 0; }

int Result::columns() const { return m_result ? PQnfields(m_result.get()) : 0; }

bool Result::is_null(int row, int column) const { return PQgetisnull(m_result.get(), row, column) != 0; }

std::string_view Result::text(int row, int column) const {
  const char* value = PQgetvalue(m_result.get(), row, column);
  // The length comes from PQgetlength, so the view has the exact size of the value.
  return std::string_view(value, static_cast<std::size_t>(PQgetlength(m_result.get(), row, column)));
}

std::optional<std::string> Result::optional_text(int row, int column) const {
  if (is_null(row, column)) return std::nullopt;
  return std::string(text(row, column));
}

// PQfnumber folds an unquoted name to lower case, so a mixed-case column must be asked for in
// double quotes.
int Result::column_index(const char* name) const { return PQfnumber(m_result.get(), name); }

std::string Result::column_name(int column) const {
  const char* name = PQfname(m_result.get(), column);
  return name ? std::string(name) : std::string();
}

std::uint32_t Result::column_type(int column) const { return PQftype(m_result.get(), column); }

// --- Connection -----------------------------------------------------------------------------

void Connection::Deleter::operator()(pg_conn* c) const { PQfinish(c); }

Connection Connection::open(const ConnectionSettings& settings) {
  const std::string port = std::to_string(settings.port);
  const std::string timeout = std::to_string(settings.connect_timeout_seconds);
  // keywords and values are parallel arrays ended by nullptr; the port and timeout strings are
  // locals that outlive the call.
  const char* keywords[] = {
      "host", "port", "dbname", "user", "password", "connect_timeout", "client_encoding", "application_name",
      nullptr};
  const char* values[] = {settings.host.c_str(),
                          port.c_str(),
                          settings.database.c_str(),
                          settings.user.c_str(),
                          settings.password.c_str(),
                          timeout.c_str(),
                          "UTF8",
                          "korvel",
                          nullptr};
  // expand_dbname = 0: a database name containing "=" or a URI stays a plain name.
  Connection conn(PQconnectdbParams(keywords, values, 0));
  // Null comes back only when libpq could not allocate; any other failure is a handle with a bad
  // status, whose message is read and masked.
  if (!conn.m_conn) throw DbConnectError("out of memory while connecting");
  if (PQstatus(conn.m_conn.get()) != CONNECTION_OK) {
    std::string message = sanitize_message(PQerrorMessage(conn.m_conn.get()), settings.password);
    if (message.empty()) message = "connection failed";
    throw DbConnectError(message);
  }
  // Installed before the session setup, so notices from those SET statements also reach the debug
  // log.
  PQsetNoticeProcessor(conn.m_conn.get(), forward_notice, nullptr);
  try {
    conn.execute_script(k_session_setup);
  } catch (const DbQueryError& error) {
    // A failing SET surfaces as a connection failure, masked like the login errors.
    throw DbConnectError(sanitize_message(error.what(), settings.password));
  }
  return conn;
}

void Connection::probe_login(const ConnectionSettings& settings, std::chrono::milliseconds timeout) {
  const std::string port = std::to_string(settings.port);
  const char* keywords[] = {"host", "port", "dbname", "user", "password", "application_name", nullptr};
  const char* values[] = {settings.host.c_str(),
                          port.c_str(),
                          settings.database.c_str(),
                          settings.user.c_str(),
                          settings.password.c_str(),
                          "korvel",
                          nullptr};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The non-blocking login, polled against our own deadline.
  Connection conn(PQconnectStartParams(keywords, values, 0));
  if (!conn.m_conn) throw DbConnectError("out of memory while connecting");
  auto failure = [&] {
    std::string message = sanitize_message(PQerrorMessage(conn.m_conn.get()), settings.password);
    return DbConnectError(message.empty() ? "connection failed" : message);
  };
  if (PQstatus(conn.m_conn.get()) == CONNECTION_BAD) throw failure();
  // The first wait after PQconnectStartParams is for writability, as libpq expects.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) throw failure();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is recomputed each round, so the timeout bounds the whole login; a poll that
    // timed out returns here and ends in "timeout expired".
    if (left.count() <= 0) throw DbConnectError("timeout expired");
    pollfd waiting{PQsocket(conn.m_conn.get()),
                   static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    // An interrupted poll just loops with the time still left; on readiness PQconnectPoll advances
    // the login and says what to wait for next. The destructor closes the handle on every exit.
    if (ready < 0 && errno != EINTR)
      throw DbConnectError(std::string("poll failed: ") + std::strerror(errno));
    if (ready > 0) state = PQconnectPoll(conn.m_conn.get());
  }
}

std::string Connection::last_error(const pg_result* result) const {
  // The server's primary message alone; libpq's full text adds "ERROR:" and statement excerpts.
  const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  // For a null result, or one without that field, the connection's own message is used.
  std::string message = rtrim(primary ? primary : PQerrorMessage(m_conn.get()));
  return message.empty() ? std::string("query failed") : message;
}

Result Connection::query(std::string_view sql, const Params& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  // nullopt becomes a null pointer, which libpq sends as SQL NULL.
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  const std::string statement(sql);
  // No parameter types are given, so the server infers each from its use; format 0 asks for text
  // results.
  PGresult* raw = PQexecParams(m_conn.get(), statement.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0);
  // Wrapping before the status check frees the result on the throw path too.
  Result result(raw);
  // A null result reports PGRES_FATAL_ERROR.
  const ExecStatusType status = PQresultStatus(raw);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw DbQueryError(last_error(raw));
  return result;
}

void Connection::execute_script(std::string_view sql) {
  const std::string statement(sql);
  // PQexec accepts several semicolon-separated statements, which is how the three SET commands of
  // the session setup run in one call.
  PGresult* raw = PQexec(m_conn.get(), statement.c_str());
  Result result(raw);
  const ExecStatusType status = PQresultStatus(raw);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw DbQueryError(last_error(raw));
}

int Connection::server_version() const { return PQserverVersion(m_conn.get()); }

bool Connection::in_transaction() const {
  const PGTransactionStatusType status = PQtransactionStatus(m_conn.get());
  // A failed block counts as open as well, so callers pick a savepoint instead of BEGIN.
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
}

}  // namespace korvel::db

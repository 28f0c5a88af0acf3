/*
 * Decides the database status for the header and the checklist row. missing_db_fields checks the
 * five connection settings, and only when all are set does probe_database_login copy them into
 * db::ConnectionSettings and run a connector, turning any exception into a one-line text with the
 * password masked. The default connector tries a libpq login and, only when the client library
 * itself fails, falls back to probe_tcp. probe_tcp resolves the host and tries each address in
 * turn with a non-blocking connect, all under one shared deadline.
 */
#include "korvel/tui/support/db_status.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "korvel/util/whitespace.hpp"

namespace korvel::tui::support {

namespace {

using std::chrono::milliseconds;

// The fallback's own bound; it replaces the caller's timeout whenever libpq cannot be loaded.
constexpr milliseconds k_tcp_fallback_timeout{500};

// A string counts as set only when present and non-empty; a port only when present and non-zero,
// so port 0 is reported as missing.
bool is_set(const std::optional<std::string>& value) { return value.has_value() && !value->empty(); }
bool is_set(const std::optional<std::int64_t>& value) { return value.has_value() && *value != 0; }

// Formats an errno the way the header documents, e.g. 111 gives "[Errno 111] Connection refused".
std::string errno_text(int error) { return "[Errno " + std::to_string(error) + "] " + std::strerror(error); }

// Owns one descriptor and closes it on every return from connect_before; a negative descriptor
// from a failed socket() is never closed.
class Socket {
 public:
  explicit Socket(int fd) : m_fd(fd) {}
  ~Socket() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

// One address: a non-blocking connect waited for until the deadline. Returns 0 or an errno
// value; ETIMEDOUT when the deadline passed.
int connect_before(const addrinfo& address, std::chrono::steady_clock::time_point deadline) {
  // SOCK_NONBLOCK makes connect return EINPROGRESS instead of blocking, so poll can bound the wait
  // by the deadline.
  Socket socket(
      ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol));
  if (socket.get() < 0) return errno;
  if (::connect(socket.get(), address.ai_addr, address.ai_addrlen) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  while (true) {
    // Recomputed on each pass, so a retry after EINTR waits only for what remains: with a 500 ms
    // deadline interrupted at 200 ms, the next poll gets 300 ms.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd waiting{socket.get(), POLLOUT, 0};
    // Writability means the connect has finished, successfully or not; SO_ERROR below tells which.
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    int error = 0;
    socklen_t size = sizeof error;
    // A pending error of 0 means connected; otherwise it is the connect's own errno, such as
    // ECONNREFUSED.
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
  }
}

}  // namespace

std::vector<std::string> missing_db_fields(const storage::KorvelDbConfig& db) {
  std::vector<std::string> missing;
  if (!is_set(db.host)) missing.emplace_back("host");
  if (!is_set(db.port)) missing.emplace_back("port");
  if (!is_set(db.database)) missing.emplace_back("database");
  if (!is_set(db.user)) missing.emplace_back("user");
  if (!is_set(db.password)) missing.emplace_back("password");
  return missing;
}

void probe_tcp(const std::string& host, int port, milliseconds timeout) {
  // One deadline for all resolved addresses, so several slow addresses cannot add up beyond
  // `timeout`.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // A resolution failure uses the same "[Errno N]" form, but with getaddrinfo's code and
  // gai_strerror text.
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    throw std::runtime_error("[Errno " + std::to_string(rc) + "] " + ::gai_strerror(rc));
  }
  // Frees the address list on every exit, including the throw at the end.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  int error = 0;
  // Addresses are tried in resolver order. A refused address moves on to the next, but a timeout
  // ends the search, because the shared deadline has already passed.
  for (const addrinfo* address = found; address; address = address->ai_next) {
    error = connect_before(*address, deadline);
    if (error == 0) return;
    if (error == ETIMEDOUT) break;
  }
  throw std::runtime_error(error == ETIMEDOUT ? "timed out" : errno_text(error));
}

void connect_with_libpq_or_tcp(const db::ConnectionSettings& settings, milliseconds timeout) {
  try {
    // The login gets the caller's timeout, which defaults to one second.
    db::Connection::probe_login(settings, timeout);
  } catch (const db::DbClientLibraryError&) {
    // Only DbClientLibraryError falls back to TCP; a failed login propagates as is and becomes the
    // probe's error text.
    probe_tcp(settings.host, settings.port, k_tcp_fallback_timeout);
  }
}

LoginProbeResult probe_database_login(const storage::KorvelDbConfig& db, const DbConnector& connector,
                                      milliseconds timeout) {
  // Missing fields would become "" or port 0; the caller is expected to have checked that all five
  // are set.
  db::ConnectionSettings settings;
  settings.host = db.host.value_or("");
  settings.port = static_cast<int>(db.port.value_or(0));
  settings.database = db.database.value_or("");
  settings.user = db.user.value_or("");
  settings.password = db.password.value_or("");
  // An empty connector selects connect_with_libpq_or_tcp, and any std::exception it throws becomes
  // (false, text).
  try {
    (connector ? connector : DbConnector(connect_with_libpq_or_tcp))(settings, timeout);
    return {true, std::nullopt};
  } catch (const std::exception& error) {
    // libpq's messages span lines; a status line needs one. Masked before the whitespace is
    // folded, so that a password with blanks still matches.
    return {false, util::collapse_whitespace(db::sanitize_message(error.what(), settings.password))};
  }
}

std::string_view check_database_status(const storage::KorvelToolConfig* config,
                                       const DbConnector& connector) {
  // No configuration is "—", an incomplete one is "off", and only a complete one pays for a login
  // probe.
  if (!config) return DB_STATUS_NA;
  if (!missing_db_fields(config->database).empty()) return DB_STATUS_OFF;
  return probe_database_login(config->database, connector).success ? DB_STATUS_OK : DB_STATUS_FAIL;
}

StatusItem check_database_connection(const storage::KorvelToolConfig& config, const DbConnector& connector) {
  const storage::KorvelDbConfig& db = config.database;
  const std::size_t missing = missing_db_fields(db).size();
  // All five missing means nothing is configured; with only host and port set, three are missing
  // and the row reads partially configured.
  if (missing == 5) return {"Database connection: not configured", CheckState::warn};
  if (missing > 0) return {"Database connection: partially configured", CheckState::warn};
  const std::string host = db.host.value_or("");
  LoginProbeResult probe = probe_database_login(db, connector);
  if (!probe.success) {
    // For example "Database connection: failed (localhost:5432, timed out)".
    return {"Database connection: failed (" + host + ":" + std::to_string(db.port.value_or(0)) + ", " +
                probe.error.value_or("") + ")",
            CheckState::error};
  }
  // The success row joins host and database name with ":", e.g. "OK (localhost:app)".
  return {"Database connection: OK (" + host + ":" + db.database.value_or("") + ")", CheckState::ok};
}

}  // namespace korvel::tui::support

#pragma once

// The database status behind the header and the Project screen's checklist: which of the five
// connection settings are set, and whether a login succeeds within a second. Every call blocks;
// the interface runs them on a worker thread. No text produced here carries the password.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/db/connection.hpp"
#include "korvel/storage/config.hpp"
#include "korvel/tui/support/status_item.hpp"

namespace korvel::tui::support {

// The header's database status texts.
inline constexpr std::string_view DB_STATUS_OK = "connected";
inline constexpr std::string_view DB_STATUS_OFF = "off";
inline constexpr std::string_view DB_STATUS_FAIL = "fail";
inline constexpr std::string_view DB_STATUS_NA = "—";

// Names of the unset fields among "host", "port", "database", "user", "password", in that order.
// A field is set when present and not empty; a port of 0 counts as not set.
std::vector<std::string> missing_db_fields(const storage::KorvelDbConfig& db_config);

struct LoginProbeResult {
  bool success = false;
  std::optional<std::string> error;  // the client's error text on failure
};

// Logs in and disconnects, throwing on failure (any std::exception; its text is shown). Tests
// replace the real one.
using DbConnector =
    std::function<void(const db::ConnectionSettings& settings, std::chrono::milliseconds timeout)>;

// The real connector: a libpq login bounded by `timeout`; where libpq cannot be loaded, a plain
// TCP connection to host and port within half a second.
void connect_with_libpq_or_tcp(const db::ConnectionSettings& settings, std::chrono::milliseconds timeout);
// A TCP connection to host and port opened and closed within `timeout`. Throws
// std::runtime_error with the socket error ("[Errno 111] Connection refused", "timed out").
void probe_tcp(const std::string& host, int port, std::chrono::milliseconds timeout);

// Needs all five fields set (the caller checks). Any error of the connector gives (false, text).
LoginProbeResult probe_database_login(const storage::KorvelDbConfig& db_config,
                                      const DbConnector& connector = {},
                                      std::chrono::milliseconds timeout = std::chrono::seconds(1));

// The header's status: "—" without a configuration, "off" unless every field is set, else
// "connected" or "fail" by a login probe.
std::string_view check_database_status(const storage::KorvelToolConfig* config,
                                       const DbConnector& connector = {});

// The checklist row "Database connection: ..." (not configured, partially configured, failed
// with host, port and the client's error, or OK with host and database).
StatusItem check_database_connection(const storage::KorvelToolConfig& config,
                                     const DbConnector& connector = {});

}  // namespace korvel::tui::support

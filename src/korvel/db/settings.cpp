/*
 * Passes the section's host, port, database, user and password to the five-argument overload.
 */
#include "korvel/db/settings.hpp"

namespace korvel::db {

ConnectionSettings require_connection_settings(const storage::KorvelDbConfig& config) {
  return require_connection_settings(config.host, config.port, config.database, config.user, config.password);
}

}  // namespace korvel::db

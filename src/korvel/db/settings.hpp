#pragma once

#include "korvel/db/connection.hpp"
#include "korvel/storage/config.hpp"

namespace korvel::db {

// The connection of the [database] section. Throws DbSettingsError ("Missing DB connection
// settings (host/port/database/user/password).") unless host, port, database, user and
// password are all set.
ConnectionSettings require_connection_settings(const storage::KorvelDbConfig& config);

}  // namespace korvel::db

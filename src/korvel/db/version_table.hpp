#pragma once

// The table in which the project's Alembic environment records the applied revision. It is
// korvel's bookkeeping, not part of the user's schema: import leaves it out of the store and
// database validation does not report it.

#include <filesystem>
#include <string>

namespace korvel::db {

struct VersionTable {
  std::string schema = "public";
  std::string name = "alembic_version";

  bool is(const std::string& table_schema, const std::string& table) const {
    return table_schema == schema && table == name;
  }
};

// The version table of the environment the project's configuration names: the scaffolded
// env.py keeps Alembic's table name and takes the schema from the ini file's
// version_table_schema ("public" when absent). A configuration or ini file that cannot be read
// gives the defaults; the commands that need them report those files themselves.
VersionTable project_version_table(const std::filesystem::path& project_root);

}  // namespace korvel::db

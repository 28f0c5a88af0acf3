#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::migrations {

namespace fs = std::filesystem;

// Where a project's Alembic environment lives, as its alembic.ini describes it.
struct AlembicEnvironment {
  fs::path ini_path;
  fs::path root;             // script_location, else the ini file's directory
  fs::path env_py;           // root/env.py
  fs::path script_template;  // root/script.py.mako
  fs::path versions_dir;     // first version_locations entry, else root/versions
  // Every directory the engine reads revisions from: each version_locations entry in order
  // (versions_dir first), else root/versions alone.
  std::vector<fs::path> version_locations;
  std::string version_table_schema = "public";

  // Root, versions directory, env.py, the template and the ini file all exist.
  bool complete() const;
};

// Finds the environment of `project_root` from the configured ini path (relative to the root
// unless absolute). A missing or unreadable ini file reads as one without options; an ini file
// that does not parse is an AlembicEnvironmentError.
AlembicEnvironment discover_environment(const fs::path& project_root, const fs::path& configured_ini);

// The entries of a version_locations value. `separator` is the path_separator option: "os"
// means the platform's path-list separator, any other text is the separator itself, absent
// means runs of commas and whitespace. Empty entries are dropped.
std::vector<std::string> split_version_locations(std::string_view value,
                                                 const std::optional<std::string>& separator);

}  // namespace korvel::migrations

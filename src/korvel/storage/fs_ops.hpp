#pragma once

// File helpers of the store: the writers of files a user may edit, which are created only when
// missing. (Directories are switched in by util::StagedDir.)

#include <filesystem>

#include "korvel/util/json.hpp"

namespace korvel::storage {

namespace fs = std::filesystem;

// Writes `data` as two-space JSON with a final newline, only when `path` does not exist yet.
// Returns whether it wrote.
bool write_json(const fs::path& path, const util::Json& data);

// Writes ".gitignore" into the project directory when missing. Returns whether it wrote.
bool create_gitignore(const fs::path& korvel_dir);

inline constexpr const char* KORVEL_GITIGNORE_TEXT =
    "# Korvel generated files (not committed)\n"
    "config.toml\n"
    "schema.xlsx\n"
    "output/\n"
    "sqlalchemy-templates/\n"
    "reports/\n"
    "state.json\n"
    "*.tmp\n"
    "*.bak\n";

}  // namespace korvel::storage

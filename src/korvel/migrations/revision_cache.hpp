#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "korvel/migrations/environment.hpp"
#include "korvel/migrations/revisions.hpp"
#include "korvel/util/json.hpp"

namespace korvel::migrations {

// The engine's answer about the revision files: every revision oldest first and the heads.
struct RevisionMap {
  std::vector<RevisionItem> revisions;
  std::vector<std::string> heads;
};

// "{project}/.korvel/output/cache/alembic-revisions.json".
fs::path revision_cache_path(const fs::path& project_root);

// What a cached answer is valid for: the interpreter, the ini file and, for every version location,
// its listing with each entry's name, size and modification time in nanoseconds.
util::Json revision_map_key(const AlembicEnvironment& env, const fs::path& interpreter);

// The cached map when the file holds one for exactly `key`; nothing when it is missing, stale or
// corrupt.
std::optional<RevisionMap> load_revision_map(const fs::path& cache_file, const util::Json& key);

// Replaces the cache file. Best effort: a failure is logged and otherwise ignored.
void store_revision_map(const fs::path& cache_file, const util::Json& key, const RevisionMap& map);

}  // namespace korvel::migrations

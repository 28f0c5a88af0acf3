/*
 * Caches the engine's revision listing on disk under a key built from file metadata, so a later
 * run can skip asking the engine. revision_map_key describes the interpreter, the ini file and
 * each version directory's sorted listing. load_revision_map returns the stored map only when the
 * stored key serializes to exactly the same text as a freshly built one. store_revision_map writes
 * the key, heads and revisions together. Both loading and storing treat any failure as a missed
 * shortcut, logging it instead of raising.
 */
#include "korvel/migrations/revision_cache.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "korvel/util/files.hpp"
#include "korvel/util/log.hpp"

namespace korvel::migrations {

namespace {

// Part of every key, so changing this number makes every existing cache file stale with no other
// change.
constexpr int k_cache_format = 2;

// A path that cannot be stat'ed still yields an entry marked "missing" rather than being left out,
// so a file that appears or disappears changes the key.
util::Json stat_entry(const fs::path& path, const std::string& name) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return util::JsonObject{{"name", name}, {"missing", true}};
  // Seconds and nanoseconds folded into one integer, e.g. tv_sec 2 and tv_nsec 5 give 2000000005,
  // so a rewrite within the same second still changes the key.
  const long long mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
  return util::JsonObject{{"name", name},
                          {"dir", S_ISDIR(st.st_mode)},
                          {"size", static_cast<long long>(st.st_size)},
                          {"mtime_ns", mtime_ns}};
}

}  // namespace

fs::path revision_cache_path(const fs::path& project_root) {
  return project_root / ".korvel" / "output" / "cache" / "alembic-revisions.json";
}

util::Json revision_map_key(const AlembicEnvironment& env, const fs::path& interpreter) {
  // The engine reads every location, so a change in any of them must make the answer stale.
  util::JsonArray locations;
  for (const fs::path& directory : env.version_locations) {
    std::vector<std::string> names;
    std::error_code ec;
    // An unreadable or absent directory sets ec and ends the loop, leaving an empty listing for
    // that location instead of failing.
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      // Python's byte-code cache changes as a side effect of reading; it says nothing new.
      if (name != "__pycache__") names.push_back(std::move(name));
    }
    // Sorting makes the key independent of the order the directory iterator yields entries, so the
    // same contents always serialize to the same text.
    std::sort(names.begin(), names.end());
    util::JsonArray listing;
    for (const std::string& name : names) listing.push_back(stat_entry(directory / name, name));
    locations.push_back(util::JsonObject{{"dir", directory.string()}, {"listing", std::move(listing)}});
  }
  return util::JsonObject{{"format", k_cache_format},
                          {"interpreter", interpreter.string()},
                          {"ini", stat_entry(env.ini_path, env.ini_path.string())},
                          {"version_locations", std::move(locations)}};
}

std::optional<RevisionMap> load_revision_map(const fs::path& cache_file, const util::Json& key) {
  std::error_code ec;
  if (!fs::exists(cache_file, ec)) return std::nullopt;
  try {
    const util::Json cached = util::parse_json(util::read_file(cache_file));
    const util::Json* cached_key = cached.get("key");
    // Keys are compared as serialized text, so any difference in format, interpreter, ini stat or
    // any listing entry counts as stale.
    if (!cached_key || util::dump_json(*cached_key) != util::dump_json(key)) return std::nullopt;
    RevisionMap map;
    for (const util::Json& head : cached.get("heads")->as_array()) map.heads.push_back(head.as_string());
    for (const util::Json& entry : cached.get("revisions")->as_array()) {
      RevisionItem item;
      item.revision = entry.get("revision")->as_string();
      const util::Json* down = entry.get("down_revision");
      // A non-string down_revision, such as the JSON null store_revision_map writes for a root
      // revision, leaves the field absent.
      if (down && down->is_string()) item.down_revision = down->as_string();
      item.message = entry.get("message")->as_string();
      // is_head is not stored per revision; it is recomputed from the heads list on every load.
      item.is_head = std::find(map.heads.begin(), map.heads.end(), item.revision) != map.heads.end();
      map.revisions.push_back(std::move(item));
    }
    return map;
  } catch (const std::exception& error) {
    // A damaged cache is only a missed shortcut: the engine answers and the file is rewritten.
    util::log_best_effort("Revision cache ignored", "migrations.load_revision_map", cache_file.string(),
                          error);
    return std::nullopt;
  }
}

void store_revision_map(const fs::path& cache_file, const util::Json& key, const RevisionMap& map) {
  util::JsonArray heads(map.heads.begin(), map.heads.end());
  util::JsonArray revisions;
  for (const RevisionItem& item : map.revisions) {
    revisions.push_back(util::JsonObject{
        {"revision", item.revision},
        {"down_revision", item.down_revision ? util::Json(*item.down_revision) : util::Json()},
        {"message", item.message}});
  }
  const util::Json document =
      util::JsonObject{{"key", key}, {"heads", std::move(heads)}, {"revisions", std::move(revisions)}};
  try {
    // The cache directory may not exist on the first store, so it is created here.
    fs::create_directories(cache_file.parent_path());
    // Any exception from creating the directory or writing the file is caught below, so a
    // read-only project still works, only without the cache.
    util::write_file_atomic(cache_file, util::dump_json(document) + "\n");
  } catch (const std::exception& error) {
    util::log_best_effort("Revision cache not written", "migrations.store_revision_map", cache_file.string(),
                          error);
  }
}

}  // namespace korvel::migrations

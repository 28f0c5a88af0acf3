/*
 * Works out the program version once per process. It tries pyproject.toml beside the executable,
 * then in that directory's parent, and takes the first non-blank, trimmed [project].version it
 * finds. Otherwise it falls back to the compiled-in KORVEL_VERSION, or "0.0.0". A candidate that
 * fails to read or parse is passed over, and the search moves on to the next.
 */
#include "korvel/cli/version.hpp"

#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "korvel/storage/toml_text.hpp"
#include "korvel/util/files.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::cli {
namespace fs = std::filesystem;

namespace {

// KORVEL_VERSION exists only when defined at build time. A blank value falls through to "0.0.0".
std::string compiled_version() {
#ifdef KORVEL_VERSION
  std::string_view version = KORVEL_VERSION;
  if (!util::is_blank(version)) return util::py_strip(version);
#endif
  return "0.0.0";
}

}  // namespace

std::optional<std::string> read_pyproject_version(const fs::path& file) {
  try {
    std::error_code ec;
    // The error_code overload turns a missing path or an access failure into false instead of an
    // exception.
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    std::string content = util::read_file(file);
    toml::table document = storage::parse_toml(content, file.string());
    const toml::table* project = document["project"].as_table();
    if (project == nullptr) return std::nullopt;
    // get_as<std::string> gives null for a version that is not a TOML string, such as a number, so
    // that case counts as absent.
    const toml::value<std::string>* version = project->get_as<std::string>("version");
    if (version == nullptr) return std::nullopt;
    const std::string& text = version->get();
    if (util::is_blank(text)) return std::nullopt;
    return util::py_strip(text);
  } catch (const std::exception&) {
    // An unreadable or malformed candidate is passed over silently.
    return std::nullopt;
  }
}

std::vector<fs::path> version_candidates() {
  std::vector<fs::path> out;
  fs::path exe = util::executable_path();
  // An unknown executable path gives no candidates, and resolve_version goes straight to the
  // compiled version.
  if (exe.empty()) return out;
  fs::path dir = exe.parent_path();
  for (const fs::path& candidate : {dir / "pyproject.toml", dir.parent_path() / "pyproject.toml"}) {
    // At the filesystem root the parent equals the directory itself, so the duplicate path is kept
    // only once.
    if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(candidate);
  }
  return out;
}

std::string resolve_version(const std::vector<fs::path>& candidates) {
  for (const fs::path& candidate : candidates) {
    if (std::optional<std::string> version = read_pyproject_version(candidate)) return *version;
  }
  return compiled_version();
}

// The function-local static is initialised on the first call, and C++ makes that initialisation
// thread-safe. Later changes to the files are not seen.
const std::string& program_version() {
  static const std::string version = resolve_version(version_candidates());
  return version;
}

}  // namespace korvel::cli

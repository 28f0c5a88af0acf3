#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::cli {

// [project].version of a pyproject file, trimmed, when it is a text that is not blank. Nothing
// when the file is missing, unreadable or not valid TOML.
std::optional<std::string> read_pyproject_version(const std::filesystem::path& file);

// "pyproject.toml" beside the running executable, then in that directory's parent.
std::vector<std::filesystem::path> version_candidates();

// The first version found in `candidates`, else the compiled-in version, else "0.0.0".
std::string resolve_version(const std::vector<std::filesystem::path>& candidates);

// The program version, resolved once per process.
const std::string& program_version();

}  // namespace korvel::cli

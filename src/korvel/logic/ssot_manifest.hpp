#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/model/records.hpp"
#include "korvel/util/json.hpp"

namespace korvel::logic {

inline constexpr int k_manifest_schema_version = 1;
inline constexpr std::string_view k_snapshot_at_format_message =
    "snapshot_at must be UTC ISO-8601 in format YYYY-MM-DDTHH:MM:SSZ";

// Current UTC time truncated to seconds: "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_iso_now();
// Strict form check plus a real calendar date and time of day.
bool is_valid_snapshot_at(std::string_view value);

// The schema-relevant part of a project, with every list sorted, as a JSON object.
util::Json schema_payload(const model::Project& project);
// Sorted-key, whitespace-free serialisation of the payload that the fingerprint hashes.
std::string canonical_json(const util::Json& value);
std::string schema_fingerprint(const model::Project& project);
// Parses the store; parse and read failures propagate unchanged.
std::string schema_fingerprint(const std::filesystem::path& project_root);

// {"schema_version", "schema_fingerprint", "snapshot_at", "source", "generator_version"}.
// Throws std::invalid_argument with k_snapshot_at_format_message before reading the project
// when `snapshot_at` is given, not empty and invalid.
util::Json build_ssot_manifest(const std::filesystem::path& project_root,
                               const std::optional<std::string>& snapshot_at = std::nullopt);
// The version stamped into manifests: the version this build was made as.
std::string manifest_generator_version();

}  // namespace korvel::logic

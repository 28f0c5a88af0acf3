#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace korvel::resources {

// Bytes of the file embedded from resources/<path>, or nothing when no such file was embedded.
std::optional<std::string_view> find(std::string_view path);

// Relative paths of every embedded file below `folder` (e.g. "sqlalchemy_templates"), sorted.
std::vector<std::string_view> list(std::string_view folder);

}  // namespace korvel::resources

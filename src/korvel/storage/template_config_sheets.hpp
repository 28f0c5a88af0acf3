#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::storage {

// Canonical headers of a known sheet, in record field order, as the template defaults lay them
// out from column A. Throws std::out_of_range for an unknown sheet.
const std::vector<std::string>& template_sheet_headers(std::string_view sheet_id);

// Default column classes of a known sheet, header -> "required" / "optional-system" in header
// order; nothing for a sheet without default classes. Throws std::out_of_range for an unknown
// sheet.
std::optional<std::vector<std::pair<std::string, std::string>>> template_sheet_column_classes(
    std::string_view sheet_id);

}  // namespace korvel::storage

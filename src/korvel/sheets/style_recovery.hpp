#pragma once

// Opening a workbook whose stylesheet carries one of two known defects written by some tools
// (border style "solid", colour rgb "none"): the package is copied with a repaired stylesheet
// to a temporary file, which is read and deleted. The user's file is never modified.

#include <filesystem>
#include <string_view>

#include "korvel/xlsx/reader.hpp"
#include "korvel/xlsx/workbook.hpp"

namespace korvel::sheets {

inline constexpr std::string_view STYLES_XML_PATH = "xl/styles.xml";
inline constexpr std::string_view STYLE_LOAD_FAILURE_MARKER = "could not read stylesheet";
inline constexpr std::string_view INVALID_BORDER_STYLE_XML = "style=\"solid\"";
inline constexpr std::string_view SANITIZED_BORDER_STYLE_XML = "style=\"thin\"";
inline constexpr std::string_view INVALID_COLOR_RGB_XML = "rgb=\"none\"";
inline constexpr std::string_view SANITIZED_COLOR_RGB_XML = "rgb=\"00000000\"";
inline constexpr std::string_view WORKBOOK_RECOVERY_WARNING =
    "Workbook stylesheet is invalid; sync continued in stylesheet recovery mode.";
inline constexpr std::string_view SANITIZED_COPY_PREFIX = "korvel-sync-sanitized-";

struct LoadedWorkbook {
  xlsx::Workbook workbook;
  bool recovered = false;  // read from a repaired copy
};

// Reads the workbook; when that fails on the stylesheet and replacing the two known defects in
// "xl/styles.xml" changes it, reads a repaired temporary copy instead. Otherwise the first
// error propagates.
LoadedWorkbook load_workbook_with_stylesheet_recovery(
    const std::filesystem::path& path, xlsx::ReadMode mode = xlsx::ReadMode::formulas_and_styles,
    const xlsx::ReaderLimits& limits = {});

}  // namespace korvel::sheets

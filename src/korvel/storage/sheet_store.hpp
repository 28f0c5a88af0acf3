#pragma once

// The JSONL sheet store: one file per sheet under ".korvel/data/", an optional "_meta" record
// on line 1 and one JSON object per data row, written in the store's line form.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/util/json.hpp"

namespace korvel::storage {

namespace fs = std::filesystem;

inline constexpr std::string_view META_KEY = "_meta";
inline constexpr std::string_view META_FORMATTING_KEY = "formatting";
inline constexpr std::string_view META_SHEET_INDEX_KEY = "sheet_index";
inline constexpr std::string_view META_LAYOUT_KEY = "layout";
// A "formatting" object is written only when one of these members is non-empty.
inline constexpr std::array<std::string_view, 4> META_FORMATTING_MEANINGFUL_KEYS = {
    "column_widths", "row_heights", "cell_styles", "freeze_panes"};

// Malformed content of a sheet file: "Invalid JSON in {path} at line {line}: {detail}" or
// "Invalid row in {path} at line {line}: expected object".
class SheetDataError : public std::runtime_error {
 public:
  SheetDataError(const std::string& message, fs::path path, std::size_t line);
  const fs::path& path() const { return m_path; }
  std::size_t line() const { return m_line; }

 private:
  fs::path m_path;
  std::size_t m_line;
};

// A sheet file could not be written because a text is not valid UTF-8 (it could not be read
// back): "Invalid UTF-8 text for {path} at line {line}; file not written".
class SheetWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SheetData {
  std::vector<util::JsonObject> rows;
  std::optional<util::JsonObject> formatting;
  std::optional<std::int64_t> sheet_index;
};

using SheetWarningCallback = std::function<void(const std::string&)>;

// An integer, or a text of ASCII decimal digits that fits 64 bits; nullopt otherwise.
std::optional<std::int64_t> normalize_sheet_index(const util::Json& value);
// Whether a "formatting" value is worth writing: an object with a non-empty meaningful member.
bool is_meaningful_formatting(const util::Json& formatting);
// The metadata object as it is written: formatting and sheet index filtered, other keys kept.
util::JsonObject normalize_sheet_meta(const util::JsonObject& meta);

// The whole "_meta" object of line 1, or an empty object. Never fails on content; problems
// go to `on_warning` when given. Fails only when the file exists but cannot be read.
util::JsonObject read_sheet_meta(const fs::path& data_path, const SheetWarningCallback& on_warning = {});

// Rows, formatting and sheet index of a sheet file; a missing file gives nothing. Throws
// SheetDataError on malformed content, util::FileError when the file cannot be read.
SheetData read_sheet_data(const fs::path& data_path);

// Writes the file whole (beside the target, then renamed in). A metadata line is written
// first only when the normalised metadata is non-empty. Throws SheetWriteError, before
// touching the file, when a key or text is not valid UTF-8.
void write_sheet_data(const fs::path& data_path, std::span<const util::JsonObject> rows,
                      const std::optional<util::JsonObject>& formatting = std::nullopt,
                      const std::optional<util::Json>& sheet_index = std::nullopt);
void write_sheet_data_with_meta(const fs::path& data_path, std::span<const util::JsonObject> rows,
                                const std::optional<util::JsonObject>& meta);

// How many leading rows reading back the file that write_sheet_data_with_meta writes from
// `rows` and `meta` takes for metadata: 1 when no metadata line is written and the first row
// has a "_meta" member, else 0.
std::size_t rows_taken_for_meta(std::span<const util::JsonObject> rows,
                                const std::optional<util::JsonObject>& meta);

// The file text that write_sheet_data_with_meta writes (not checked for UTF-8 validity).
std::string serialize_sheet(std::span<const util::JsonObject> rows,
                            const std::optional<util::JsonObject>& meta);

// Data rows of a sheet, metadata ignored; synthetic analytical keys removed on known sheets.
std::vector<util::JsonObject> read_sheet_rows(const fs::path& project_root, std::string_view sheet_id);

struct SheetWriteOptions {
  std::optional<util::JsonObject> formatting;
  std::optional<util::Json> sheet_index;
  // Written whole; takes precedence over `formatting` and `sheet_index`.
  std::optional<util::JsonObject> meta;
  // A staging directory; the project's data directory when absent.
  std::optional<fs::path> data_dir;
};

// Writes "{sheet_id}.jsonl"; returns its path.
fs::path write_sheet_rows(const fs::path& project_root, std::string_view sheet_id,
                          std::span<const util::JsonObject> rows, const SheetWriteOptions& options = {});

// Sheet identifiers ordered by their "sheet_index" (ties by file name); nullopt when the data
// directory is missing or no file carries an index. Malformed files fail as read_sheet_data.
std::optional<std::vector<std::string>> load_sheet_order(const fs::path& project_root);

}  // namespace korvel::storage

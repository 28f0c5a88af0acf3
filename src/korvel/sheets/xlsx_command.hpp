#pragma once

// The pieces of `korvel xlsx` below the command line: key=value words, the workbook flavour,
// and the template-then-fill build that the command and the terminal UI share.

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/storage/config.hpp"

namespace korvel::sheets {

namespace fs = std::filesystem;

// An unknown workbook flavour: "Invalid target '{target}'. Valid targets: google, yandex".
class XlsxTargetError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Words holding "=" split at the first "=" (kept exactly as written; a later key wins); other
// words are ignored.
std::map<std::string, std::string> parse_key_value_args(const std::vector<std::string>& words);

// The first non-empty of: `target_override`, the "target" word, the configured target,
// "google". Throws XlsxTargetError when it is not one of `valid_targets`.
std::string resolve_xlsx_target(const std::map<std::string, std::string>& kv_args,
                                const storage::KorvelToolConfig& config,
                                const std::vector<std::string>& valid_targets,
                                const std::optional<std::string>& target_override = std::nullopt);

// Whether ".korvel/data" holds a non-empty regular "*.jsonl" file.
bool store_has_data(const fs::path& project_root);

enum class XlsxBuildMode { template_only, template_and_data };

// Builds the template and, in template_and_data mode when the store has data, fills it, all in
// memory, then saves it to `output_path` in one switch. Returns true when the workbook was
// filled. Any failure leaves the previous workbook as it was.
bool build_xlsx_workbook(const fs::path& project_root, const fs::path& template_config_dir,
                         const fs::path& output_path, const std::string& target, XlsxBuildMode mode);

// The project has no template configuration directory: "Project not initialized. Run 'korvel
// init' first."
class ProjectNotInitializedError : public std::runtime_error {
 public:
  ProjectNotInitializedError();
};

struct XlsxRequest {
  fs::path project_root;
  // The configuration already loaded (and its warnings shown) by the caller.
  storage::KorvelToolConfig config;
  // key=value words (target=..., xlsx_path=...); other words are ignored.
  std::vector<std::string> key_values;
  // Win over the key=value words and the configuration when set and not empty.
  std::optional<std::string> target;
  std::optional<std::string> xlsx_path;
  XlsxBuildMode mode = XlsxBuildMode::template_and_data;
};

struct XlsxOutcome {
  // Absolute when the project root is.
  fs::path output;
  std::string target;
  // Whether the workbook was filled from the store.
  bool populated = false;
};

// `korvel xlsx`: under the project lock, resolves the workbook's flavour and path (a relative
// path is under the project root; its directory is made) and builds it (build_xlsx_workbook).
// Throws ProjectNotInitializedError, XlsxTargetError, TemplateConfigError,
// storage::ProjectLockedError and file errors; the previous workbook is kept on any failure.
XlsxOutcome write_xlsx_workbook(const XlsxRequest& request);

}  // namespace korvel::sheets

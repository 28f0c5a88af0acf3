/*
 * Carries out the xlsx command. Under the project lock it checks that the template-configuration
 * directory exists, then resolves the target and the output path. Explicit request fields come
 * first, then key=value words, then the tool configuration. It then builds the template workbook,
 * fills it from stored data when the mode asks for that and data exists, and saves it. Relative
 * paths are taken against the project root.
 */
#include "korvel/sheets/xlsx_command.hpp"

#include "korvel/sheets/populate.hpp"
#include "korvel/sheets/template_generator.hpp"
#include "korvel/storage/layout.hpp"
#include "korvel/storage/project_lock.hpp"
#include "korvel/storage/template_config.hpp"
#include "korvel/util/utf8.hpp"
#include "korvel/xlsx/writer.hpp"

namespace korvel::sheets {

// Words without "=" are ignored, and a repeated key keeps its last value. Only the first "="
// splits, so "a=b=c" gives key "a" and value "b=c".
std::map<std::string, std::string> parse_key_value_args(const std::vector<std::string>& words) {
  std::map<std::string, std::string> out;
  for (const std::string& word : words) {
    auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    out[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return out;
}

std::string resolve_xlsx_target(const std::map<std::string, std::string>& kv_args,
                                const storage::KorvelToolConfig& config,
                                const std::vector<std::string>& valid_targets,
                                const std::optional<std::string>& target_override) {
  // Precedence is the non-empty override, then a non-empty "target" argument, then the configured
  // target, then "google". Whichever wins must be in valid_targets, the fallback included.
  std::string target;
  if (target_override && !target_override->empty()) {
    target = *target_override;
  } else if (auto it = kv_args.find("target"); it != kv_args.end() && !it->second.empty()) {
    target = it->second;
  } else if (!config.target().empty()) {
    target = config.target();
  } else {
    target = "google";
  }
  if (std::find(valid_targets.begin(), valid_targets.end(), target) == valid_targets.end()) {
    throw XlsxTargetError("Invalid target '" + target +
                          "'. Valid targets: " + util::join(valid_targets, ", "));
  }
  return target;
}

// True only when the data directory holds at least one non-empty regular ".jsonl" file. A missing
// data directory gives false.
bool store_has_data(const fs::path& project_root) {
  const fs::path data_dir = storage::get_data_dir(project_root);
  std::error_code ec;
  if (!fs::is_directory(data_dir, ec)) return false;
  for (const auto& item : fs::directory_iterator(data_dir, ec)) {
    if (item.is_regular_file(ec) && item.path().extension() == ".jsonl" && item.file_size(ec) > 0)
      return true;
  }
  return false;
}

bool build_xlsx_workbook(const fs::path& project_root, const fs::path& template_config_dir,
                         const fs::path& output_path, const std::string& target, XlsxBuildMode mode) {
  xlsx::Workbook wb = build_template(template_config_dir, target);
  // Filling needs both the template_and_data mode and stored data; the return value reports
  // whether filling happened.
  const bool fill = mode == XlsxBuildMode::template_and_data && store_has_data(project_root);
  if (fill) populate_all_sheets(wb, output_path, project_root, std::nullopt, target);
  xlsx::save_workbook(std::move(wb), output_path);
  return fill;
}

ProjectNotInitializedError::ProjectNotInitializedError()
    : std::runtime_error("Project not initialized. Run 'korvel init' first.") {}

namespace {

fs::path under_root(const fs::path& root, const fs::path& path) {
  return path.is_relative() ? root / path : path;
}

}  // namespace

XlsxOutcome write_xlsx_workbook(const XlsxRequest& request) {
  const fs::path& root = request.project_root;
  const storage::KorvelToolConfig& config = request.config;
  // The lock object lives until the function returns, so the build and save happen while it is
  // held.
  storage::ProjectLock lock(root);

  const fs::path template_dir = under_root(root, config.template_config_dir());
  if (!fs::exists(template_dir)) throw ProjectNotInitializedError();

  const auto kv = parse_key_value_args(request.key_values);
  const std::vector<std::string> valid(std::begin(storage::VALID_TARGETS), std::end(storage::VALID_TARGETS));
  XlsxOutcome outcome;
  outcome.target = resolve_xlsx_target(kv, config, valid, request.target);

  // The output path follows the same precedence as the target: request field, then "xlsx_path"
  // argument, then the configuration's effective path.
  if (request.xlsx_path && !request.xlsx_path->empty()) {
    outcome.output = *request.xlsx_path;
  } else if (auto it = kv.find("xlsx_path"); it != kv.end() && !it->second.empty()) {
    outcome.output = it->second;
  } else {
    outcome.output = config.effective_xlsx_path();
  }
  outcome.output = under_root(root, outcome.output);
  // Missing parent directories are created before building, so the save has a directory to write
  // into.
  if (outcome.output.has_parent_path()) fs::create_directories(outcome.output.parent_path());

  outcome.populated = build_xlsx_workbook(root, template_dir, outcome.output, outcome.target, request.mode);
  return outcome;
}

}  // namespace korvel::sheets

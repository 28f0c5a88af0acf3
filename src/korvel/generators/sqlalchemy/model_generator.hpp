#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvel/model/records.hpp"
#include "korvel/util/progress.hpp"

namespace korvel::generators {

// A generator failure whose message is shown to the user unchanged.
class CodegenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A required template or directory is missing; shown as "Error: {message}".
class CodegenFileNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct GenerateModelsOptions {
  std::filesystem::path output_dir;
  std::filesystem::path template_dir;
  std::string base_class = "Base";
  std::optional<std::string> base_import;
  bool include_comments = true;
  std::string model_mode = "orm";
  std::string relationship_mode = "exclude_junctions";
  std::string common_dir_name = "common";
  std::string domain_dir_naming = "snake_case";
  std::string layout = "domain_per_dir_table_per_file";
  bool include_domain_init = false;
  bool emit_init_imports = true;
  std::string emit_typing_imports = "auto";
  bool emit_sequences = true;
};

inline constexpr const char* k_model_template = "model.py.j2";
inline constexpr const char* k_package_init_template = "package_init.py.j2";
inline constexpr const char* k_base_template = "base.py.j2";
inline constexpr const char* k_domain_init_template = "domain_init.py.j2";

// Names of the templates a run needs that are missing from `template_dir`, in check order.
std::vector<std::string> missing_templates(const std::filesystem::path& template_dir, bool require_base,
                                           bool include_domain_init);

// Writes the model package into `options.output_dir` (built in a staging directory beside it and
// switched in whole, with the marker that makes the directory korvel's) and returns the warnings in
// the order they arose. The previous output is untouched when anything fails. Throws
// OutputDirRefused, before anything is written, when the output directory is not one korvel may
// replace (see check_output_dir), and util::ReadOnlyDirectoryError when it has no write permission.
std::vector<std::string> generate_models(const std::filesystem::path& project_root, const model::Project& project,
                                         const GenerateModelsOptions& options, util::ProgressSink* progress);

}  // namespace korvel::generators

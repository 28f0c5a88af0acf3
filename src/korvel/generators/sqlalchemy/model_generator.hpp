#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvel/model/records.hpp"
#include "korvel/storage/config.hpp"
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

inline constexpr const char* k_model_template = "model.py.j2";
inline constexpr const char* k_package_init_template = "package_init.py.j2";
inline constexpr const char* k_base_template = "base.py.j2";
inline constexpr const char* k_domain_init_template = "domain_init.py.j2";

// Names of the templates a run needs that are missing from `template_dir`, in check order.
std::vector<std::string> missing_templates(const std::filesystem::path& template_dir, bool require_base,
                                           bool include_domain_init);

// Writes the model package into `settings.output_dir_under(project_root)` (built in a staging
// directory beside it and switched in whole, with the marker that makes the directory korvel's)
// from the templates in `settings.template_dir_under(project_root)`, and returns the warnings by
// kind (indexes, the missing index sheet, columns, relationships, domains), each kind in the
// order it arose. The previous output is untouched when anything fails. Throws
// OutputDirRefused, before anything is written, when the output directory is not one korvel may
// replace (see check_output_dir), and util::ReadOnlyDirectoryError when it has no write
// permission; CodegenFileNotFound when a template is missing.
std::vector<std::string> generate_models(const std::filesystem::path& project_root,
                                         const model::Project& project,
                                         const storage::KorvelGeneratorSqlalchemyConfig& settings,
                                         util::ProgressSink* progress);

}  // namespace korvel::generators

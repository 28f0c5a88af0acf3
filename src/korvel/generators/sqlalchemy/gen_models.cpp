#include "korvel/generators/sqlalchemy/gen_models.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "korvel/generators/sqlalchemy/model_generator.hpp"
#include "korvel/logic/parser.hpp"
#include "korvel/logic/validation.hpp"
#include "korvel/storage/project_lock.hpp"
#include "korvel/util/files.hpp"

namespace korvel::generators {

namespace fs = std::filesystem;

namespace {

// A fresh directory "korvel-codegen-XXXXXX" under the system's temporary directory, removed with
// everything in it when the object goes.
class TemporaryDir {
 public:
  TemporaryDir() {
    std::string pattern = (fs::temp_directory_path() / "korvel-codegen-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      throw util::FileError(std::string("Cannot create a temporary directory: ") + std::strerror(errno),
                            fs::path(pattern).parent_path());
    }
    m_path = pattern;
  }
  ~TemporaryDir() {
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
  }
  TemporaryDir(const TemporaryDir&) = delete;
  TemporaryDir& operator=(const TemporaryDir&) = delete;
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

// Copies the file and its access and modification times, as a user copying the module would.
// The copy is written beside its target and renamed in, so a run killed mid-copy never leaves a
// truncated module in the user's folder.
void copy_keeping_times(const fs::path& from, const fs::path& to) {
  util::write_file_atomic(to, util::read_file(from));
  struct stat source {};
  if (::stat(from.c_str(), &source) != 0) return;
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  // A copy whose times could not be set is still the right module.
  (void)::utimensat(AT_FDCWD, to.c_str(), times, 0);
}

// Copies each staged module whose relative path the output directory lacks.
void add_new_modules(const fs::path& staged, const fs::path& output_dir, GenModelsOutcome& outcome) {
  std::error_code error;
  fs::create_directories(output_dir, error);
  if (error)
    throw util::FileError("Cannot create " + output_dir.string() + ": " + error.message(), output_dir);
  for (const std::string& relative : collect_python_files(staged)) {
    const fs::path target = output_dir / fs::path(relative);
    if (fs::exists(fs::symlink_status(target))) {
      outcome.skipped_files.push_back(relative);
      continue;
    }
    fs::create_directories(target.parent_path(), error);
    if (error) {
      throw util::FileError("Cannot create " + target.parent_path().string() + ": " + error.message(),
                            target.parent_path());
    }
    copy_keeping_times(staged / fs::path(relative), target);
    outcome.created_files.push_back(relative);
  }
}

}  // namespace

std::vector<std::string> collect_python_files(const fs::path& dir) {
  std::vector<std::string> files;
  std::error_code error;
  if (!fs::is_directory(dir, error)) return files;
  for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
    if (it->path().extension() != ".py") continue;
    files.push_back(it->path().lexically_relative(dir).generic_string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

GenModelsOutcome gen_models(const GenModelsRequest& request) {
  const fs::path& root = request.project_root;
  auto step = [&](GenModelsStep which) {
    if (request.on_step) request.on_step(which);
  };
  storage::KorvelGeneratorSqlalchemyConfig settings = request.settings;
  if (request.output_dir) settings.output_dir = *request.output_dir;

  GenModelsOutcome outcome;
  outcome.output_dir = settings.output_dir_under(root);
  // Held from the read of the store to the switch of the models: they belong together.
  storage::ProjectLock lock(root);

  step(GenModelsStep::parse);
  model::Project project;
  try {
    project = logic::parse_project(root);
  } catch (const logic::ProjectParseError& error) {
    outcome.parse_issues = error.diagnostics();
    return outcome;
  }

  step(GenModelsStep::validate);
  outcome.findings = logic::split_by_severity(logic::validate_project(project, root, request.progress));
  if (request.on_findings) request.on_findings(outcome.findings);
  if (!outcome.findings.errors.empty()) return outcome;

  // Before the step starts, so that a caller reporting the step never reports a generation that
  // could not begin.
  const fs::path template_dir = settings.template_dir_under(root);
  if (!fs::is_directory(template_dir)) {
    throw CodegenFileNotFound("Template directory does not exist: " + template_dir.string());
  }
  step(GenModelsStep::generate);
  if (request.existing == ExistingModels::replace) {
    outcome.warnings = generate_models(root, project, settings, request.progress);
    outcome.created_files = collect_python_files(outcome.output_dir);
  } else {
    TemporaryDir temporary;
    storage::KorvelGeneratorSqlalchemyConfig staged = settings;
    staged.output_dir = temporary.path() / "models";
    staged.template_dir = template_dir;
    outcome.warnings = generate_models(root, project, staged, request.progress);
    add_new_modules(staged.output_dir, outcome.output_dir, outcome);
  }
  outcome.generated = true;
  return outcome;
}

}  // namespace korvel::generators

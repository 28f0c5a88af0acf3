#pragma once

// `gen models` as one call: parse the store, check it as `validate` does, and write the model
// package, either replacing the output directory whole or adding only the modules it lacks.
// The command line and the terminal UI both call it and only present what it returns; nothing
// of a run outlives the call, so a long-lived process can run it again and again.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "korvel/logic/diagnostics.hpp"
#include "korvel/logic/validation.hpp"
#include "korvel/storage/config.hpp"
#include "korvel/util/progress.hpp"

namespace korvel::generators {

// What happens to modules already in the output directory.
enum class ExistingModels {
  // The package is switched in whole (see generate_models): the directory afterwards holds only
  // what this run generated.
  replace,
  // The package is generated into a fresh temporary directory, and only the ".py" files whose
  // relative path is not in the output directory yet are copied there (timestamps kept); the
  // rest of the output directory is left as it is.
  keep,
};

enum class GenModelsStep { parse, validate, generate };

// The store's findings by severity, in the order validation made them.
using GenModelsFindings = logic::FindingsBySeverity;

struct GenModelsRequest {
  std::filesystem::path project_root;
  // The generator section of the configuration the caller loaded (and reported warnings of).
  storage::KorvelGeneratorSqlalchemyConfig settings;
  // Overrides the configured output directory; a relative path is taken under the project root.
  std::optional<std::filesystem::path> output_dir;
  ExistingModels existing = ExistingModels::replace;
  // Sees the validation rules and the generation of the modules (not the parse).
  util::ProgressSink* progress = nullptr;
  // Called as each step starts, on the calling thread.
  std::function<void(GenModelsStep)> on_step;
  // Called with the validation findings before anything is generated (not after a failed parse).
  std::function<void(const GenModelsFindings&)> on_findings;
};

struct GenModelsOutcome {
  std::filesystem::path output_dir;  // resolved
  // The store could not be read into a project: nothing was validated or generated.
  std::optional<std::vector<logic::Diagnostic>> parse_issues;
  GenModelsFindings findings;
  // False after parse issues or validation errors.
  bool generated = false;
  // The generator's warnings, by kind (see generate_models).
  std::vector<std::string> warnings;
  // Paths relative to the output directory with "/" separators, sorted. With `replace` every
  // ".py" file under the output directory afterwards; with `keep` the files copied in.
  std::vector<std::string> created_files;
  // With `keep`: the generated files left out because the output directory had them already.
  std::vector<std::string> skipped_files;

  bool failed() const { return !generated; }
};

// Runs the whole of `gen models` under the project lock. A store that does not parse or has
// validation errors is an outcome, not an error. Throws what generate_models throws
// (CodegenError, CodegenFileNotFound, OutputDirRefused, util::ReadOnlyDirectoryError),
// storage::ProjectLockedError, and util::FileError when the temporary directory or a copy fails;
// the temporary directory of `keep` is removed on every way out.
GenModelsOutcome gen_models(const GenModelsRequest& request);

// The ".py" files anywhere under `dir` (regular files, symbolic links not followed), relative
// with "/" separators, sorted. Empty for a missing directory.
std::vector<std::string> collect_python_files(const std::filesystem::path& dir);

}  // namespace korvel::generators

/*
 * Shared helpers for command handlers: line output flushed at once, the check run before a command
 * reads the project store, and SSOT validation with its findings split by severity.
 */
#include "korvel/cli/command_support.hpp"

#include <string>

#include "korvel/logic/validation.hpp"
#include "korvel/storage/layout.hpp"

namespace korvel::cli {

namespace fs = std::filesystem;

void print_line(std::FILE* stream, std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fputs(line.c_str(), stream);
  std::fflush(stream);
}

void print_project_locked(const std::exception& error) {
  print_line(stderr, std::string("Error: ") + error.what());
}

bool has_jsonl_file(const fs::path& data_dir) {
  std::error_code ec;
  // With the error_code overload, a missing or unreadable directory gives an empty loop, so the
  // result is false rather than an exception.
  for (const auto& entry : fs::directory_iterator(data_dir, ec)) {
    if (entry.path().extension() == ".jsonl") return true;
  }
  return false;
}

bool require_project_data(const fs::path& root) {
  std::error_code ec;
  // One error_code serves both checks; a failed query makes is_directory return false, which is
  // reported as not initialized.
  if (!fs::is_directory(storage::get_korvel_dir(root), ec) ||
      !fs::is_directory(storage::get_data_dir(root), ec)) {
    print_line(stderr, "Error: Project not initialized. Run 'korvel init' first.");
    return false;
  }
  if (!has_jsonl_file(storage::get_data_dir(root))) {
    print_line(stderr, "Error: No data found. Run 'korvel sync' first.");
    return false;
  }
  return true;
}

SsotFindings run_ssot_validation(const model::Project& project, const fs::path& root,
                                 util::ProgressSink* progress) {
  return logic::split_by_severity(logic::validate_project(project, root, progress));
}

}  // namespace korvel::cli

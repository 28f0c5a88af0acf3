/*
 * Implements `korvel init`. run_init picks the init mode from the flags and runs project
 * initialization in the current directory with the optional alembic.ini path. It then prints the
 * message for the result it gets. Failures come as exceptions that the failure table maps: a
 * required repair prints its list, and a held project lock prints as it is.
 */
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "korvel/cli/command_support.hpp"
#include "korvel/cli/dispatch.hpp"
#include "korvel/storage/init.hpp"
#include "korvel/storage/project_lock.hpp"

namespace korvel::cli {

namespace {

const char* success_message(storage::InitResult result) {
  switch (result) {
    case storage::InitResult::initialized:
      return "Project initialized successfully.";
    case storage::InitResult::already_initialized:
      return "Project already initialized.";
    case storage::InitResult::repaired:
      return "Project repaired successfully.";
    case storage::InitResult::forced:
      return "Project init files overwritten successfully.";
  }
  // Reached only for a value outside the four handled cases; it falls back to the plain success
  // text.
  return "Project initialized successfully.";
}

void declare_options(CommandSpec& level) {
  level.options.push_back(flag_option(
      {"--repair"}, "Repair missing/invalid init-managed files (does not overwrite valid ones).", 0));
  level.options.push_back(
      flag_option({"--force"}, "Overwrite all init-managed files with defaults (keeps user JSONL data).", 0));
  level.options.push_back(text_option(
      {"--alembic-ini"}, "Path to alembic.ini (saved to .korvel/config.toml as paths.alembic_ini_file)."));
}

int run_init(const ParsedArgs& args) {
  storage::InitMode mode = storage::InitMode::create;
  if (args.get_flag("repair")) mode = storage::InitMode::repair;
  // --force is checked last, so when both flags are given, force wins over repair.
  if (args.get_flag("force")) mode = storage::InitMode::force;
  const storage::InitResult result =
      storage::initialize_project(std::filesystem::current_path(), mode, args.get_string("alembic_ini"));
  std::printf("%s\n", success_message(result));
  std::fflush(stdout);
  return 0;
}

// Repair-required errors are shown as a list of files; lock errors keep their own message.
constexpr KnownFailure k_failures[] = {
    {is_a<storage::InitRepairRequiredError>, FailureForm::repair_list},
    {is_a<storage::ProjectLockedError>, FailureForm::as_is},
};

}  // namespace

extern const CommandEntry k_init_command{"init",
                                         "Initialize Korvel project directory",
                                         OutputOptions::shared,
                                         declare_options,
                                         run_init,
                                         "Error initializing project: ",
                                         k_failures};

}  // namespace korvel::cli

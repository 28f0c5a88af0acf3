#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "korvel/cli/command_support.hpp"
#include "korvel/cli/commands.hpp"
#include "korvel/storage/init.hpp"
#include "korvel/storage/project_lock.hpp"

namespace korvel::cli {

namespace {

const char* success_message(storage::InitResult result) {
  switch (result) {
    case storage::InitResult::initialized: return "Project initialized successfully.";
    case storage::InitResult::already_initialized: return "Project already initialized.";
    case storage::InitResult::repaired: return "Project repaired successfully.";
    case storage::InitResult::forced: return "Project init files overwritten successfully.";
  }
  return "Project initialized successfully.";
}

}  // namespace

int cmd_init(const ParsedArgs& args) {
  storage::InitMode mode = storage::InitMode::create;
  if (args.get_flag("repair")) mode = storage::InitMode::repair;
  if (args.get_flag("force")) mode = storage::InitMode::force;
  try {
    // A project being made has nothing to protect yet; repairing or forcing one that exists
    // waits for the other writers.
    storage::ProjectLock lock(std::filesystem::current_path());
    const storage::InitResult result =
        storage::initialize_project(std::filesystem::current_path(), mode, args.get_string("alembic_ini"));
    std::printf("%s\n", success_message(result));
    std::fflush(stdout);
    return 0;
  } catch (const storage::InitRepairRequiredError& error) {
    std::string text =
        "Error: Project has invalid init-managed file(s). Run `korvel init --repair` or `korvel init "
        "--force`.\n";
    for (const auto& path : error.invalid_paths()) text += "  - " + path.string() + "\n";
    std::fputs(text.c_str(), stderr);
    return 1;
  } catch (const storage::ProjectLockedError& error) {
    print_project_locked(error);
    return 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Error initializing project: %s\n", error.what());
    return 1;
  }
}

}  // namespace korvel::cli

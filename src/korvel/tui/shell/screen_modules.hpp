/*
 * Declares the factory of each built-in screen module. Each factory takes an optional project root
 * and an optional logs directory and returns the screen's id, title, help text and build function.
 * The built-in table in navigation.cpp holds all eight factories.
 */
#pragma once

// The module factory of every built-in screen, each defined in its screen folder
// (src/korvel/tui/screens/<screen_id>/).

#include <filesystem>
#include <optional>

#include "korvel/tui/shell/screen.hpp"

namespace korvel::tui::shell {

using OptionalPath = std::optional<std::filesystem::path>;

// The parameter list must keep the ModuleFactory shape used in navigation.cpp, which stores these
// factories as plain function pointers. Default arguments do not pass through such a pointer, so
// build_registry always supplies both paths itself.
ScreenModule create_project_screen_module(const OptionalPath& project_root = {},
                                          const OptionalPath& logs_dir = {});
ScreenModule create_sync_screen_module(const OptionalPath& project_root = {},
                                       const OptionalPath& logs_dir = {});
ScreenModule create_validate_screen_module(const OptionalPath& project_root = {},
                                           const OptionalPath& logs_dir = {});
ScreenModule create_codegen_screen_module(const OptionalPath& project_root = {},
                                          const OptionalPath& logs_dir = {});
ScreenModule create_xlsx_screen_module(const OptionalPath& project_root = {},
                                       const OptionalPath& logs_dir = {});
ScreenModule create_logs_screen_module(const OptionalPath& project_root = {},
                                       const OptionalPath& logs_dir = {});
ScreenModule create_import_screen_module(const OptionalPath& project_root = {},
                                         const OptionalPath& logs_dir = {});
ScreenModule create_migrations_screen_module(const OptionalPath& project_root = {},
                                             const OptionalPath& logs_dir = {});

}  // namespace korvel::tui::shell

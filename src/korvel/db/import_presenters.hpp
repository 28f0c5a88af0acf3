#pragma once

// How an import result is shown by the terminal UI's import screen.

#include <string>
#include <vector>

#include "korvel/db/import.hpp"

namespace korvel::db {

struct TuiImportRender {
  std::vector<std::string> stdout_lines;
  std::vector<std::string> stderr_lines;
  std::vector<std::string> failure_errors;
};

// stderr: "Warning: {warning}" per warning, then the compact form of each error; stdout: the
// compact form of the other findings; failure_errors: the error lines unless the result is a
// success.
TuiImportRender adapt_import_result_for_tui(const ImportResult& result);

}  // namespace korvel::db

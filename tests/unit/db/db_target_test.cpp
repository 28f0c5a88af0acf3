/*
 * Checks validate_db_target on a project whose config has only a host: it gives one DB_CONN_ERROR
 * and sends only the start line to the message callback. When the config file is then broken, a
 * cached read still passes, while cached_config = false reads the file again and throws
 * ConfigError.
 */
#include "korvel/db/db_target.hpp"

#include <gtest/gtest.h>

#include "../storage/temp_dir.hpp"
#include "korvel/storage/config.hpp"
#include "korvel/util/files.hpp"

namespace korvel::db {
namespace {

using storage::testing::TempDir;

TEST(DbTarget, MissingSettingsAreAFindingAndAFreshReadSeesAnEditedConfiguration) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / ".korvel");
  util::write_file(dir.path() / ".korvel/config.toml", "[database]\nhost = \"localhost\"\n");
  const model::Project project;
  std::vector<std::string> lines;
  DbTargetRequest request;
  request.project_root = dir.path();
  request.project = &project;
  request.message = [&lines](std::string_view line) { lines.emplace_back(line); };
  const DbTargetOutcome outcome = validate_db_target(request);
  ASSERT_EQ(outcome.diagnostics.size(), 1u);
  EXPECT_EQ(outcome.diagnostics[0].code, "DB_CONN_ERROR");
  EXPECT_EQ(lines, std::vector<std::string>{"Running DB validation against SSOT..."});

  // The file changes under a long-lived process: only a fresh read notices.
  util::write_file(dir.path() / ".korvel/config.toml", "[database\n");
  EXPECT_NO_THROW(validate_db_target(request));
  request.cached_config = false;
  EXPECT_THROW(validate_db_target(request), storage::ConfigError);
  // Clears the cached config so that later tests do not see this directory's config.
  storage::clear_config_cache();
}

}  // namespace
}  // namespace korvel::db

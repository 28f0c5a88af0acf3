#pragma once

#include <stdexcept>
#include <string>

namespace korvel::migrations {

// Base of every failure of the migration adapter. `what()` is the user-facing message and never
// holds the database password.
class AlembicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The ini file, environment root, env.py, script.py.mako or versions directory is missing.
class AlembicEnvironmentError : public AlembicError {
 public:
  AlembicEnvironmentError() : AlembicError("Alembic environment not initialized") {}
};

// One of host, port, database, user or password of [database] is missing or empty.
class DbConfigMissingError : public AlembicError {
 public:
  DbConfigMissingError()
      : AlembicError("Database configuration is incomplete. Configure [database] in .korvel/config.toml") {}
};

// The database could not be reached, refused the login, or failed a query. Holds the text
// after "Database connection failed: ".
class DbConnectError : public AlembicError {
 public:
  explicit DbConnectError(const std::string& text) : AlembicError("Database connection failed: " + text) {}
};

// The revisions do not form one line (several heads, a merge, a cycle).
class BranchedHistoryError : public AlembicError {
 public:
  BranchedHistoryError() : AlembicError("branched history not supported") {}
};

// The engine failed, a target or revision is unknown, or the Python side could not run.
class AlembicCommandError : public AlembicError {
 public:
  explicit AlembicCommandError(const std::string& text)
      : AlembicError(text.empty() ? std::string("Alembic command failed") : text) {}
};

}  // namespace korvel::migrations

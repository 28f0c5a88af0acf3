/*
 * Reads Alembic revision files from a versions folder with regular expressions, without running
 * them, and orders them into a single line of history. scan_history gathers one RevisionItem per
 * distinct revision id, and local_heads and linear_chain turn that list into an oldest-first
 * chain. pending_after and plan_over_chain then pick the revisions to run from the database's
 * current revision. Branches, cycles, unknown targets and a current revision missing from the
 * chain are raised as errors.
 */
#include "korvel/migrations/revisions.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "korvel/migrations/errors.hpp"
#include "korvel/util/files.hpp"
#include "korvel/util/log.hpp"
#include "korvel/util/regex.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::migrations {

namespace {

const util::Regex& revision_pattern() {
  // Matches a whole line such as revision = "ab12" or revision: str = 'ab12'; the id may hold only
  // letters, digits and underscores, and the first matching line wins.
  static const util::Regex k_pattern(
      R"((?m)^\s*revision(?:\s*:\s*[^=]+)?\s*=\s*['"]([A-Za-z0-9_]+)['"]\s*$)");
  return k_pattern;
}

const util::Regex& down_revision_pattern() {
  // Captures the rest of the line after '=', trimmed, such as None, 'ab12' or ('ab12', 'cd34'),
  // for scan_down_revision to interpret.
  static const util::Regex k_pattern(R"((?m)^\s*down_revision(?:\s*:\s*[^=]+)?\s*=\s*(.+?)\s*$)");
  return k_pattern;
}

const util::Regex& quoted_id_pattern() {
  static const util::Regex k_pattern(R"(['"]([A-Za-z0-9_]+)['"])");
  return k_pattern;
}

std::optional<std::string> read_text(const fs::path& file) {
  try {
    return util::read_file(file);
  } catch (const std::exception& error) {
    // An unreadable file is logged and treated as absent, so one bad file does not stop a scan.
    util::log_best_effort("Revision file skipped", "migrations.scan_revision_files", file.string(), error);
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> scan_revision_id(std::string_view text) {
  auto m = revision_pattern().search(text);
  if (!m) return std::nullopt;
  return (*m)[1];
}

std::optional<std::string> scan_down_revision(std::string_view text) {
  auto m = down_revision_pattern().search(text);
  if (!m || !(*m)[1]) return std::nullopt;
  const std::string& value = *(*m)[1];
  // A single quoted id gives that id, and a tuple gives its first quoted id, so ('ab12', 'cd34')
  // gives "ab12"; None or any other value gives nothing, and the revision then counts as a root.
  if (auto whole = quoted_id_pattern().full_match(value)) return (*whole)[1];
  if (!value.empty() && value.front() == '(') {
    if (auto first = quoted_id_pattern().search(value)) return (*first)[1];
  }
  return std::nullopt;
}

std::string scan_message(std::string_view text, const fs::path& file) {
  std::string_view first_line = text.substr(0, text.find('\n'));
  // Only a docstring opening on the very first line counts: """Add users table gives "Add users
  // table", and a line of quotes alone gives an empty message.
  if (util::starts_with(first_line, "\"\"\"") || util::starts_with(first_line, "'''")) {
    std::string line = util::py_strip(first_line);
    std::size_t begin = line.find_first_not_of("\"'");
    std::size_t end = line.find_last_not_of("\"'");
    if (begin == std::string::npos) return std::string();
    return util::py_strip(std::string_view(line).substr(begin, end - begin + 1));
  }
  // With no such docstring the file stem is used, so ab12_add_users.py gives "ab12_add_users".
  return file.stem().string();
}

std::vector<fs::path> revision_files(const fs::path& versions_dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(versions_dir, ec);
  if (ec) throw util::FileError("Cannot list " + versions_dir.string() + ": " + ec.message(), versions_dir);
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    // Skips __init__.py and other names starting with "__", and anything not ending in .py.
    if (name.size() < 3 || !util::ends_with(name, ".py") || util::starts_with(name, "__")) continue;
    std::error_code type_ec;
    // An entry whose type cannot be read is kept as a file.
    if (entry.is_directory(type_ec)) continue;
    files.push_back(entry.path());
  }
  // Sorting by file name makes scans repeatable, and it decides which file wins when two carry the
  // same id.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return files;
}

std::vector<RevisionItem> scan_history(const fs::path& versions_dir) {
  std::error_code ec;
  if (!fs::is_directory(versions_dir, ec)) throw AlembicEnvironmentError();
  std::vector<RevisionItem> items;
  std::unordered_set<std::string> seen;
  for (const fs::path& file : revision_files(versions_dir)) {
    std::optional<std::string> text = read_text(file);
    if (!text) continue;
    std::optional<std::string> id = scan_revision_id(*text);
    // Files without an id are skipped, and a repeated id keeps only the first file in name order.
    if (!id || !seen.insert(*id).second) continue;
    RevisionItem item;
    item.revision = *id;
    item.down_revision = scan_down_revision(*text);
    item.message = scan_message(*text, file);
    items.push_back(std::move(item));
  }
  return items;
}

std::optional<fs::path> find_revision_file(const fs::path& versions_dir, std::string_view revision) {
  // Rereads the files on each call and returns the first one in name order whose id matches.
  for (const fs::path& file : revision_files(versions_dir)) {
    std::optional<std::string> text = read_text(file);
    if (!text) continue;
    std::optional<std::string> id = scan_revision_id(*text);
    if (id && *id == revision) return file;
  }
  return std::nullopt;
}

// A head is a revision that no item names as its down_revision, listed in history order: A←B←C
// gives parents {A, B} and the single head C.
std::vector<std::string> local_heads(const std::vector<RevisionItem>& history) {
  std::unordered_set<std::string> parents;
  for (const RevisionItem& item : history) {
    if (item.down_revision) parents.insert(*item.down_revision);
  }
  std::vector<std::string> heads;
  for (const RevisionItem& item : history) {
    if (!parents.count(item.revision)) heads.push_back(item.revision);
  }
  return heads;
}

std::vector<RevisionItem> linear_chain(const std::vector<RevisionItem>& history) {
  const std::vector<std::string> heads = local_heads(history);
  if (heads.size() > 1) throw BranchedHistoryError();
  if (heads.empty()) {
    // Revisions that all name one another form a cycle, which is no line either.
    if (!history.empty()) throw BranchedHistoryError();
    return {};
  }
  std::unordered_map<std::string, const RevisionItem*> by_id;
  for (const RevisionItem& item : history) by_id.emplace(item.revision, &item);
  std::vector<RevisionItem> chain;
  std::unordered_set<std::string> met;
  std::optional<std::string> next = heads.front();
  while (next) {
    auto found = by_id.find(*next);
    // The walk stops at a down_revision absent from the history, so the oldest local revision may
    // name a parent that no file carries.
    if (found == by_id.end()) break;
    // Meeting an id a second time means the walk has looped.
    if (!met.insert(*next).second) throw BranchedHistoryError();
    chain.push_back(*found->second);
    next = found->second->down_revision;
  }
  // Reversed so the chain runs oldest first, with the root at index 0.
  std::reverse(chain.begin(), chain.end());
  return chain;
}

namespace {

// Index of the applied revision in the chain, -1 when none is applied.
long applied_index(const std::vector<RevisionItem>& chain, const std::optional<std::string>& current) {
  if (!current) return -1;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (chain[i].revision == *current) return static_cast<long>(i);
  }
  throw AlembicCommandError("Current database revision '" + *current + "' not found in local history");
}

}  // namespace

std::vector<RevisionItem> pending_after(const std::vector<RevisionItem>& chain,
                                        const std::optional<std::string>& current) {
  const long c = applied_index(chain, current);
  // With c = -1 (nothing applied) this returns the whole chain; with current at the last index it
  // returns nothing.
  return std::vector<RevisionItem>(chain.begin() + (c + 1), chain.end());
}

MigrationPlan plan_over_chain(const std::vector<RevisionItem>& chain,
                              const std::optional<std::string>& current, std::string_view direction,
                              std::string_view target) {
  if (direction != "upgrade" && direction != "downgrade") {
    throw std::invalid_argument("direction must be 'upgrade' or 'downgrade'");
  }
  // t ends as the last index that matches the target.
  long t = -1;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (chain[i].revision == target) t = static_cast<long>(i);
  }
  if (t < 0) throw AlembicCommandError("Unknown target revision '" + std::string(target) + "'");
  const long c = applied_index(chain, current);
  MigrationPlan plan;
  plan.direction = std::string(direction);
  plan.current_db = current;
  plan.target = std::string(target);
  if (direction == "upgrade") {
    // An upgrade runs c+1 through t, oldest first: chain [A, B, C] with nothing applied and target
    // B gives [A, B], and a target at or before current gives an empty plan.
    for (long i = c + 1; i <= t; ++i) plan.revisions.push_back(chain[static_cast<std::size_t>(i)]);
  } else {
    // A downgrade runs from current down to just after the target, newest first, so the target
    // stays applied: current C (2) with target A (0) gives [C, B].
    for (long i = c; i > t; --i) plan.revisions.push_back(chain[static_cast<std::size_t>(i)]);
  }
  return plan;
}

// Produces, for example, "- ab12 [current | head]  Add users", with two spaces before the message
// and no brackets when no flag is set.
std::string format_revision_line(const RevisionItem& item) {
  std::string line = "- " + item.revision;
  std::vector<std::string> flags;
  if (item.is_current) flags.emplace_back("current");
  if (item.is_head) flags.emplace_back("head");
  if (item.is_applied) flags.emplace_back("applied");
  if (!flags.empty()) line += " [" + util::join(flags, " | ") + "]";
  if (!item.message.empty()) line += "  " + item.message;
  return line;
}

}  // namespace korvel::migrations

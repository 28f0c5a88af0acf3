/*
 * Decides whether the models output directory may be replaced wholesale. check_output_dir first
 * rejects, by resolved path, the project root, any directory containing it, .korvel itself, and
 * anything inside .korvel that is not strictly below .korvel/output. It then accepts a missing
 * directory or one holding a regular-file marker. Otherwise it walks the tree and accepts it only
 * if every entry is a regular .py file whose first line matches a template header, with
 * __pycache__ directories skipped. A refusal is an OutputDirRefused that names the reason and the
 * config key to change.
 */
#include "korvel/generators/sqlalchemy/output_dir.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include "korvel/storage/layout.hpp"
#include "korvel/util/staged_dir.hpp"

namespace korvel::generators {

namespace fs = std::filesystem;

namespace {

// First lines of the modules the model templates write (resources/sqlalchemy_templates).
struct GeneratedHeader {
  std::string_view begins;
  std::string_view ends;
};
// A line matches when it starts with `begins` and ends with `ends`, so headers that carry a domain
// or table name in the middle match by both ends. These entries must stay in step with the
// templates' first lines.
constexpr GeneratedHeader k_generated_headers[] = {
    {R"("""SQLAlchemy models generated from the SSOT; regenerate instead of editing by hand.""")", ""},
    {R"("""Declarative base of the generated models; its metadata is what migrations compare with.""")", ""},
    {R"("""Models of the )", R"( domain.""")"},
    {R"("""Model of the table )", "."},
};

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string first_line(const fs::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  // An unreadable file gives an empty line, which matches no header, so it counts as foreign.
  if (!f) return {};
  // Only the first 512 bytes are read, so a longer first line is judged by its first 512 bytes.
  char buf[512];
  const std::size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  std::string_view text(buf, n);
  text = text.substr(0, text.find('\n'));
  // Files with CRLF line endings compare the same as files with LF.
  if (ends_with(text, "\r")) text.remove_suffix(1);
  return std::string(text);
}

bool is_generated_module(const fs::path& file) {
  if (file.extension() != ".py") return false;
  const std::string line = first_line(file);
  return std::any_of(std::begin(k_generated_headers), std::end(k_generated_headers),
                     [&](const GeneratedHeader& h) {
                       // The length test keeps `begins` and `ends` from sharing characters of the
                       // line.
                       return line.size() >= h.begins.size() + h.ends.size() &&
                              line.compare(0, h.begins.size(), h.begins) == 0 && ends_with(line, h.ends);
                     });
}

// The first entry under `dir` korvel would not have generated, if any. Links are not followed:
// a link is never generated.
std::optional<fs::path> first_foreign_entry(const fs::path& dir) {
  std::error_code ec;
  // When an iteration error occurs, the loop breaks and the directory itself is returned as
  // foreign, so a directory that cannot be read is refused rather than accepted.
  for (fs::directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    // symlink_status reports a link as a link, so it falls into the else branch and counts as
    // foreign. A status error does the same.
    const fs::file_status status = it->symlink_status(ec);
    if (fs::is_directory(status)) {
      if (it->path().filename() == "__pycache__") continue;
      // An empty subdirectory, or one holding only generated modules, passes. Otherwise the
      // deepest foreign path found is reported.
      if (auto inner = first_foreign_entry(it->path())) return inner;
    } else if (!fs::is_regular_file(status) || !is_generated_module(it->path())) {
      return it->path();
    }
  }
  if (ec) return dir;
  return std::nullopt;
}

// Whether `inner` is `outer` or lies below it (both absolute and normal).
bool is_within(const fs::path& outer, const fs::path& inner) {
  // The comparison is by path component: "/a/b" lies within "/a", but "/a/bc" does not lie within
  // "/a/b", as a plain string prefix would suggest.
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

[[noreturn]] void refuse(const fs::path& dir, const std::string& why) {
  throw OutputDirRefused(
      "Refusing to replace the models output directory '" + dir.string() + "': " + why +
      "; set generator.sqlalchemy.output_dir in .korvel/config.toml to a directory of its own");
}

}  // namespace

void check_output_dir(const fs::path& project_root, const fs::path& output_dir) {
  const fs::path dir = util::final_target(output_dir);
  const fs::path root = util::final_target(project_root);
  const fs::path korvel_dir = util::final_target(storage::get_korvel_dir(root));
  const fs::path korvel_output = util::final_target(korvel_dir / "output");
  // Example: an output directory of "/home/u" for the root "/home/u/proj" is refused, because the
  // root lies beneath it.
  if (is_within(dir, root)) refuse(dir, "it is the project directory or one that contains it");
  if (dir == korvel_dir) refuse(dir, "it is .korvel, which holds the project's store and configuration");
  // Only directories strictly below the output directory are allowed: ".korvel/output/models"
  // passes, while ".korvel/output" itself and ".korvel/store" are refused.
  if (is_within(korvel_dir, dir) && !(is_within(korvel_output, dir) && dir != korvel_output)) {
    refuse(dir,
           "it lies in .korvel, which holds the project's store and configuration (models may go only in a "
           "directory below .korvel/output)");
  }
  std::error_code ec;
  const fs::file_status status = fs::status(dir, ec);
  // A directory that does not exist has nothing to lose and is accepted.
  if (!fs::exists(status)) return;
  if (!fs::is_directory(status)) refuse(dir, "it is not a directory");
  // The marker must be a regular file, not a link, for the directory scan to be skipped.
  if (fs::is_regular_file(fs::symlink_status(dir / k_generated_marker, ec))) return;
  if (auto foreign = first_foreign_entry(dir)) {
    // The entry is shown relative to the output directory, for example "pkg/notes.txt".
    refuse(dir, "it holds files korvel did not generate, such as '" +
                    foreign->lexically_relative(dir).string() + "' (korvel writes " +
                    std::string(k_generated_marker) + " into the directories it generates)");
  }
}

}  // namespace korvel::generators

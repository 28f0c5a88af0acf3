/*
 * Looks up files in the embedded table k_entries, which ends at the first entry with an empty
 * path: find scans for an exact path, list gathers the paths below a folder.
 */
#include "korvel/util/resources.hpp"

#include <algorithm>

namespace korvel::resources {
namespace detail {
struct Entry {
  std::string_view path;
  std::string_view data;
};
extern const Entry k_entries[];
}  // namespace detail

std::optional<std::string_view> find(std::string_view path) {
  for (const detail::Entry* e = detail::k_entries; !e->path.empty(); ++e) {
    if (e->path == path) return e->data;
  }
  return std::nullopt;
}

std::vector<std::string_view> list(std::string_view folder) {
  std::vector<std::string_view> out;
  for (const detail::Entry* e = detail::k_entries; !e->path.empty(); ++e) {
    // The '/' check keeps folder "ab" from matching "abc/x".
    if (e->path.size() > folder.size() && e->path.substr(0, folder.size()) == folder &&
        e->path[folder.size()] == '/') {
      out.push_back(e->path);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace korvel::resources

/*
 * Gives each test a fresh directory under the system temp path with .korvel/data already created,
 * and deletes the whole tree when the object goes out of scope. sheet writes a data file for a
 * sheet id and file writes any relative path; both overwrite and create parent directories.
 */
#pragma once

// A temporary project directory for the logic tests: writes sheet files directly.

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::logic::testing {

class TempProject {
 public:
  TempProject() {
    std::random_device rd;
    // The name joins two random_device draws; an existing directory of that name is reused, not
    // detected.
    m_root = std::filesystem::temp_directory_path() /
             ("korvel-logic-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(m_root / ".korvel" / "data");
  }
  ~TempProject() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::filesystem::remove_all(m_root, ec);
  }
  // Copying is deleted so two objects never delete the same directory.
  TempProject(const TempProject&) = delete;
  TempProject& operator=(const TempProject&) = delete;

  const std::filesystem::path& root() const { return m_root; }

  // Writes ".korvel/data/{sheet}.jsonl" with the given lines.
  void sheet(std::string_view sheet_id, const std::vector<std::string>& lines) const {
    write(m_root / ".korvel" / "data" / (std::string(sheet_id) + ".jsonl"), lines);
  }
  void file(const std::filesystem::path& relative, const std::string& text) const {
    write(m_root / relative, {text});
  }

 private:
  static void write(const std::filesystem::path& path, const std::vector<std::string>& lines) {
    std::filesystem::create_directories(path.parent_path());
    // Binary mode keeps each "\n" as written on every platform, and the file is truncated first.
    std::ofstream out(path, std::ios::binary);
    for (const auto& line : lines) out << line << "\n";
  }
  std::filesystem::path m_root;
};

}  // namespace korvel::logic::testing

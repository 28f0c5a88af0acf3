/*
 * Checks which clipboard programs are tried for each platform and how copy_output_to_clipboard
 * walks through them. Shell scripts stand in for the programs and are installed in a private
 * directory whose path is passed in the options.
 */
#include "korvel/tui/screens/logs/clipboard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../storage/temp_dir.hpp"
#include "korvel/util/files.hpp"

namespace korvel::tui::screens {
namespace {

using storage::testing::TempDir;

// A clipboard program standing in for the real one: a shell script in a directory of its own.
void install(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
  const auto path = dir / name;
  // The shebang line here, together with mode 0755, lets the script run as a program.
  util::write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

TEST(ClipboardCommands, ByPlatform) {
  using Commands = std::vector<std::vector<std::string>>;
  EXPECT_EQ(clipboard_commands("darwin"), (Commands{{"pbcopy"}}));
  EXPECT_EQ(clipboard_commands("win32"), (Commands{{"clip"}}));
  EXPECT_EQ(
      clipboard_commands("linux"),
      (Commands{{"wl-copy"}, {"xclip", "-selection", "clipboard"}, {"xsel", "--clipboard", "--input"}}));
}

TEST(CopyOutputToClipboard, TriesProgramsInOrder) {
  TempDir dir;
  const auto copied = dir.path() / "copied.txt";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> programs;
    std::optional<std::string> error;
    bool copied;
  };
  // A shell snippet that saves its standard input to copied.txt, so the file exists only when a
  // program really read the text.
  const std::string save = "cat > '" + copied.string() + "'";
  // The xclip script saves only when its first two arguments are -selection clipboard, so success
  // also proves the arguments were passed; an xsel that exits 0 without reading gives no error and
  // no file.
  const Case cases[] = {
      {"nothing installed", {}, "Clipboard is not available in this terminal", false},
      {"first fails with a message, the next works",
       {{"wl-copy", "echo 'no compositor' >&2; exit 1"},
        {"xclip", "[ \"$1 $2\" = '-selection clipboard' ] && " + save}},
       std::nullopt,
       true},
      {"every one fails: the last error",
       {{"wl-copy", "echo first >&2; exit 1"}, {"xsel", "exit 3"}},
       "Command '['xsel', '--clipboard', '--input']' returned non-zero exit status 3.",
       false},
      {"a program that does not read its input", {{"xsel", "exit 0"}}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir bin;
    // The file is removed before each case so that the existence check reflects that case alone.
    std::filesystem::remove(copied);
    for (const auto& [name, body] : c.programs) install(bin.path(), name, body);
    const auto error = copy_output_to_clipboard("line one\nстрока два", {"linux", bin.path().string()});
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(std::filesystem::exists(copied), c.copied);
    if (c.copied) {
      EXPECT_EQ(util::read_file(copied), "line one\nстрока два");
    }
  }
}

}  // namespace
}  // namespace korvel::tui::screens

/*
 * Checks ProgressReporter in two modes. The plain mode writes one line per event, and the live
 * mode redraws a bar frame with a status line under it. Output goes to an in-memory POSIX stream,
 * so the tests compare exact text. The calls follow a stage's lifecycle: start_stage, then
 * advance, finish and close, with repeated and out-of-order calls included.
 */
#include "korvel/cli/progress_reporter.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace korvel::cli {
namespace {

// m_buffer and m_size are declared before m_file, so their initializers run first. If the order
// were reversed, they would overwrite what open_memstream stores into them. The destructor must
// fclose before free, because the stream owns the buffer until it is closed.
class Capture {
 public:
  Capture() : m_file(open_memstream(&m_buffer, &m_size)) {}
  ~Capture() {
    std::fclose(m_file);
    std::free(m_buffer);
  }
  std::FILE* file() const { return m_file; }
  std::string text() {
    std::fflush(m_file);
    return std::string(m_buffer, m_size);
  }

 private:
  char* m_buffer = nullptr;
  std::size_t m_size = 0;
  std::FILE* m_file;
};

TEST(PlainProgress, LinesPerEvent) {
  Capture out;
  // The format is "auto" with the terminal flag false, which gives plain lines. "all good" is what
  // a bare finish() prints.
  ProgressReporter reporter("auto", false, out.file(), "all good");
  EXPECT_FALSE(reporter.has_live());
  // A total of 0 prints the default "nothing to import". A negative total (-4) prints the given
  // text, and advance on such a stage prints just "stage: text".
  reporter.start_stage("Import tables", 0);
  reporter.start_stage("Validate SSOT", -4, "nothing to validate");
  reporter.advance("orphan");
  // The bar has 20 cells. For 1/3, 20*1/3 rounds down to 6 '#'. For 2/3, 40/3 rounds down to 13.
  reporter.start_stage("Step", 3, "x");
  reporter.advance("a");
  reporter.advance("b");
  reporter.finish();
  // finish("") prints an empty line. Once the success message is cleared, the bare finish() below
  // prints nothing, and the second close adds nothing either.
  reporter.finish("");
  reporter.set_success_message(std::nullopt);
  reporter.finish();
  reporter.close();
  reporter.close();
  EXPECT_EQ(out.text(),
            "Import tables: nothing to import\n"
            "Validate SSOT: nothing to validate\n"
            "Validate SSOT: orphan\n"
            "Step: a [######..............] 1/3\n"
            "Step: b [#############.......] 2/3\n"
            "all good\n"
            "\n");
}

TEST(LiveProgress, KeepsLastFrameAndStopsOnce) {
  Capture out;
  // A live reporter of width 80 and no colour, writing to the captured stream.
  auto reporter = ProgressReporter::live_for_testing(out.file(), 80, util::ColorSystem::none);
  ASSERT_TRUE(reporter->has_live());
  reporter->advance("before any stage");
  reporter->start_stage("Validate SSOT", 4, "nothing to validate");
  for (int i = 0; i < 4; ++i) reporter->advance("rule " + std::to_string(i));
  reporter->finish("Validation passed: No errors found.");
  reporter->close();
  EXPECT_FALSE(reporter->has_live());
  std::string text = out.text();
  reporter->close();
  reporter->advance("after close");
  // After close, neither another close nor advance writes anything.
  EXPECT_EQ(out.text(), text);

  // The last frame: the full bar, then the status line, then a line break.
  std::string tail = text.substr(text.rfind("Validate SSOT"));
  EXPECT_NE(tail.find("100%"), std::string::npos) << tail;
  EXPECT_NE(tail.find("\n\x1b[2KValidation passed: No errors found.\n"), std::string::npos) << tail;
  // "\x1b[3" would begin a foreground colour code.
  EXPECT_EQ(text.find("\x1b[3"), std::string::npos);  // no colours with ColorSystem::none
  EXPECT_EQ(text.find("[####"), std::string::npos);   // no plain lines
}

TEST(LiveProgress, FinishWithoutTextClearsStatus) {
  Capture out;
  auto reporter = ProgressReporter::live_for_testing(out.file(), 80, util::ColorSystem::truecolor);
  reporter->start_stage("Validate SSOT", 2);
  reporter->advance("one");
  reporter->finish();
  reporter->close();
  std::string text = out.text();
  std::string tail = text.substr(text.rfind("Validate SSOT"));
  // finish() with no text clears the status "one", while the frame still shows 1 of 2 steps as
  // 50%.
  EXPECT_EQ(tail.find("one"), std::string::npos) << tail;
  EXPECT_NE(tail.find("50%"), std::string::npos) << tail;
}

}  // namespace
}  // namespace korvel::cli

/*
 * Tests the plain text progress bar and the defaults of the ProgressSink interface.
 */
#include "korvel/util/progress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::util {
namespace {

TEST(PlainProgressBar, ClampsAndFillsByFloor) {
  struct Case {
    long long current, total;
    int width;
    std::string expected;
  };
  // A total of zero or less gives an empty string; current is clamped into 0..total, and the
  // filled count is current × width / total rounded down, e.g. 3 × 20 / 10 = 6 and 1 × 3 / 3 = 1.
  // A width of 0 leaves empty brackets.
  const Case cases[] = {
      {5, 0, 20, ""},
      {1, -3, 20, ""},
      {12, 10, 20, "[####################] 10/10"},
      {-1, 4, 20, "[....................] 0/4"},
      {3, 10, 20, "[######..............] 3/10"},
      {1, 13, 20, "[#...................] 1/13"},
      {13, 13, 20, "[####################] 13/13"},
      {1, 3, 20, "[######..............] 1/3"},  // 6.67 -> 6
      {2, 3, 20, "[#############.......] 2/3"},  // 13.33 -> 13
      {7, 10, 10, "[#######...] 7/10"},
      {1, 3, 3, "[#..] 1/3"},
      {1, 2, 0, "[] 1/2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plain_progress_bar(c.current, c.total, c.width), c.expected) << c.current << "/" << c.total;
  }
  // Without a width the bar is 20 cells wide.
  EXPECT_EQ(plain_progress_bar(3, 10), "[######..............] 3/10");
}

// A sink that records its calls, to check the interface's defaults.
class RecordingSink : public ProgressSink {
 public:
  void start_stage(std::string_view name, long long total, std::string_view empty_message) override {
    calls.push_back("start " + std::string(name) + " " + std::to_string(total) + " " +
                    std::string(empty_message));
  }
  void advance(std::string_view label) override { calls.push_back("advance " + std::string(label)); }
  std::vector<std::string> calls;
};

TEST(ProgressSink, DefaultEmptyMessageIsNothingToImport) {
  RecordingSink sink;
  ProgressSink& base = sink;
  // Leaving out empty_message passes the interface's default, "nothing to import", on to the
  // override.
  base.start_stage("Import tables", 0);
  base.start_stage("Validate SSOT", 0, "nothing to validate");
  base.advance("t1");
  EXPECT_EQ(sink.calls,
            (std::vector<std::string>{"start Import tables 0 nothing to import",
                                      "start Validate SSOT 0 nothing to validate", "advance t1"}));
  // The null sink takes the same calls without failing.
  null_progress_sink().start_stage("x", 3);
  null_progress_sink().advance("y");
}

}  // namespace
}  // namespace korvel::util

#pragma once

#include <string>
#include <string_view>

namespace korvel::util {

inline constexpr std::string_view k_default_empty_stage_message = "nothing to import";

// Receiver of progress from long operations: stages of a known number of items, one call per
// finished item. A sink holds one current stage; start_stage replaces it and resets the count.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // `empty_message` is what a sink shows when the stage has no items.
  virtual void start_stage(std::string_view name, long long total,
                           std::string_view empty_message = k_default_empty_stage_message) = 0;
  virtual void advance(std::string_view item_label) = 0;
};

// A sink that ignores everything (used where no sink is given).
class NullProgressSink final : public ProgressSink {
 public:
  void start_stage(std::string_view, long long, std::string_view = k_default_empty_stage_message) override {}
  void advance(std::string_view) override {}
};

// The shared do-nothing sink.
ProgressSink& null_progress_sink();

// "[######..............] 3/10": filled cells are floor(current / total * width) with current
// clamped to 0..total; a total of 0 or less gives the empty text.
std::string plain_progress_bar(long long current, long long total, int width = 20);

}  // namespace korvel::util

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "korvel/util/console.hpp"
#include "korvel/util/progress.hpp"

namespace korvel::cli {

// The terminal progress sink. Live mode (format not "plain", stream a terminal, display
// started) shows a bar with a percentage and one status line below it, redrawn at most 10
// times a second; the last frame stays on screen when it stops. Plain mode prints one line
// per event.
class ProgressReporter final : public util::ProgressSink {
 public:
  ProgressReporter(std::string_view format_choice, bool no_color, std::FILE* stream,
                   std::optional<std::string> success_message = std::nullopt);
  ~ProgressReporter() override;
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  void start_stage(std::string_view name, long long total,
                   std::string_view empty_message = util::k_default_empty_stage_message) override;
  void advance(std::string_view item_label) override;
  // The final text is `message`, else the success message. Without one the status line is
  // cleared (live) and nothing is printed; plain mode prints the text (an empty text as an
  // empty line), live mode shows it in the status line in the success style.
  void finish(std::optional<std::string> message = std::nullopt);
  void set_success_message(std::optional<std::string> message);
  // True from construction until close() when live mode is on.
  bool has_live() const;
  // Stops the live display, keeping its last frame. Later calls do nothing.
  void close();

  // Test seam: a reporter in live mode on `stream` with a fixed width and colour depth.
  static std::unique_ptr<ProgressReporter> live_for_testing(std::FILE* stream, int width,
                                                            util::ColorSystem system);

 private:
  struct LiveTag {};
  ProgressReporter(LiveTag, std::FILE* stream, int width, util::ColorSystem system);

  bool start_live();
  void refresh_loop();
  // Draws the current frame; the caller holds m_mutex.
  void draw_locked();
  void write_plain_line(const std::string& line);

  std::FILE* m_stream;
  std::optional<std::string> m_success_message;
  std::string m_stage;
  long long m_total = 0;
  long long m_current = 0;
  bool m_has_stage = false;

  // Live display.
  bool m_live = false;
  int m_width = 80;
  util::ColorSystem m_color_system = util::ColorSystem::none;
  util::Text m_status;
  bool m_dirty = false;
  int m_drawn_lines = 0;
  bool m_stopping = false;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::thread m_refresher;
};

}  // namespace korvel::cli

#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "korvel/tui/jobs/job_runner.hpp"
#include "korvel/util/progress.hpp"

namespace korvel::tui::jobs {

// Carries a library call's progress to its job, from whichever thread the call reports on:
// "{stage}: {item}" as the stage text, the item count against the stage's total.
class JobProgressBridge : public util::ProgressSink {
 public:
  explicit JobProgressBridge(JobEventSink& sink) : m_sink(sink) {}
  void start_stage(std::string_view name, long long total, std::string_view empty_message) override;
  void advance(std::string_view item_label) override;

 private:
  std::mutex m_mutex;
  JobEventSink& m_sink;
  std::string m_stage;
  std::int64_t m_total = 0;
  std::int64_t m_count = 0;
};

}  // namespace korvel::tui::jobs

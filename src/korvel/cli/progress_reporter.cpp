/*
 * Draws progress for long-running work on a terminal stream, or prints it line by line. On a
 * terminal, unless the format is "plain", the constructor starts a thread that wakes every 100 ms
 * and redraws only after start_stage, advance or finish have marked the state dirty. Those methods
 * and the thread share all fields under m_mutex. Without live mode each event writes and flushes a
 * line at once. close, also run by the destructor, joins the thread and leaves the last frame and
 * a newline.
 */
#include "korvel/cli/progress_reporter.hpp"

#include <cmath>
#include <system_error>

#include "korvel/util/palette.hpp"

namespace korvel::cli {
namespace {

constexpr auto k_refresh_interval = std::chrono::milliseconds(100);
constexpr int k_bar_cells = 40;

}  // namespace

ProgressReporter::ProgressReporter(std::string_view format_choice, bool no_color, std::FILE* stream,
                                   std::optional<std::string> success_message)
    : m_stream(stream), m_success_message(std::move(success_message)) {
  // "auto" and "rich" both go live on a terminal. If the thread cannot start, m_live stays false
  // and every event takes the plain path.
  if (format_choice != "plain" && util::is_terminal(stream)) {
    m_width = util::terminal_width(stream);
    m_color_system = util::detect_color_system(stream, no_color);
    m_live = start_live();
  }
}

// Goes live without checking whether the stream is a terminal, with a fixed width and colour
// depth.
ProgressReporter::ProgressReporter(LiveTag, std::FILE* stream, int width, util::ColorSystem system)
    : m_stream(stream), m_width(width), m_color_system(system) {
  m_live = start_live();
}

std::unique_ptr<ProgressReporter> ProgressReporter::live_for_testing(std::FILE* stream, int width,
                                                                     util::ColorSystem system) {
  return std::unique_ptr<ProgressReporter>(new ProgressReporter(LiveTag{}, stream, width, system));
}

ProgressReporter::~ProgressReporter() { close(); }

// Thread creation reports failure as std::system_error, which is turned into false here.
bool ProgressReporter::start_live() {
  try {
    m_refresher = std::thread([this] { refresh_loop(); });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// wait_for releases the lock while sleeping. Drawing only when dirty keeps idle ticks silent and
// caps redraws at one per interval.
void ProgressReporter::refresh_loop() {
  std::unique_lock lock(m_mutex);
  while (!m_stopping) {
    m_wake.wait_for(lock, k_refresh_interval, [this] { return m_stopping; });
    if (m_stopping) break;
    if (m_dirty) draw_locked();
  }
}

void ProgressReporter::draw_locked() {
  m_dirty = false;
  std::vector<util::Text> frame;
  if (m_has_stage) {
    // Example: 3 of 8 gives 0.375, so 15 of 40 cells are filled and lround shows "38%", padded to
    // five characters. A total of 0 always shows 0%.
    double fraction =
        m_total > 0 ? std::min(1.0, static_cast<double>(m_current) / static_cast<double>(m_total)) : 0.0;
    int filled = static_cast<int>(fraction * k_bar_cells);
    bool complete = m_total > 0 && m_current >= m_total;
    util::Style done_style =
        util::Style::foreground(util::token_color(complete ? "status.ok.bg" : "ui.accent"));
    util::Style rest_style = util::Style::foreground(util::token_color("border.default"));
    util::Text bar(m_stage + " ");
    std::string done;
    std::string rest;
    for (int i = 0; i < filled; ++i) done += "━";
    for (int i = filled; i < k_bar_cells; ++i) rest += "━";
    bar.append(done, done_style).append(rest, rest_style);
    long pct = std::lround(fraction * 100.0);
    std::string pct_text = std::to_string(pct) + "%";
    bar.append(std::string(pct_text.size() < 4 ? 5 - pct_text.size() : 1, ' ') + pct_text);
    frame.push_back(std::move(bar));
  }
  frame.push_back(m_status);
  // A frame never shrinks, so the cursor arithmetic below holds.
  while (static_cast<int>(frame.size()) < m_drawn_lines) frame.emplace_back();

  std::string out;
  // The cursor goes back to the start of the first line drawn last time, and each line is erased
  // before it is rewritten.
  if (m_drawn_lines > 0) {
    out += '\r';
    if (m_drawn_lines > 1) out += "\x1b[" + std::to_string(m_drawn_lines - 1) + "A";
  }
  // Lines are cut to the width so that the cursor arithmetic holds.
  int usable = std::max(m_width - 1, 1);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    if (i > 0) out += '\n';
    out += "\x1b[2K";
    util::Text line = frame[i].cell_width() > usable ? util::fit_line(frame[i], usable) : frame[i];
    out += util::to_ansi(line, m_color_system);
  }
  m_drawn_lines = static_cast<int>(frame.size());
  std::fwrite(out.data(), 1, out.size(), m_stream);
  std::fflush(m_stream);
}

void ProgressReporter::write_plain_line(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), m_stream);
  std::fflush(m_stream);
}

void ProgressReporter::start_stage(std::string_view name, long long total, std::string_view empty_message) {
  std::lock_guard lock(m_mutex);
  m_stage = std::string(name);
  // A negative total is treated as 0. In plain mode a stage prints nothing until its first
  // advance, unless its total is 0, in which case only the empty message is printed.
  m_total = total < 0 ? 0 : total;
  m_current = 0;
  if (m_live) {
    if (m_stopping) return;
    m_has_stage = true;
    m_status = util::Text();
    m_dirty = true;
    return;
  }
  m_has_stage = true;
  if (m_total == 0) write_plain_line(m_stage + ": " + std::string(empty_message));
}

void ProgressReporter::advance(std::string_view item_label) {
  std::lock_guard lock(m_mutex);
  if (m_live) {
    if (m_stopping) return;
    // Live mode counts only after a stage has started, while plain mode always counts and adds the
    // bar only when the total is positive.
    if (m_has_stage) ++m_current;
    m_status = util::Text(m_stage + ": " + std::string(item_label));
    m_dirty = true;
    return;
  }
  ++m_current;
  std::string line = m_stage + ": " + std::string(item_label);
  if (m_total > 0) line += " " + util::plain_progress_bar(m_current, m_total);
  write_plain_line(line);
}

void ProgressReporter::finish(std::optional<std::string> message) {
  std::lock_guard lock(m_mutex);
  std::optional<std::string> text = message ? message : m_success_message;
  if (m_live) {
    if (m_stopping) return;
    m_status = text ? util::Text(*text, util::cli_style("status.success")) : util::Text();
    m_dirty = true;
    return;
  }
  if (text) write_plain_line(*text);
}

void ProgressReporter::set_success_message(std::optional<std::string> message) {
  std::lock_guard lock(m_mutex);
  m_success_message = std::move(message);
}

bool ProgressReporter::has_live() const {
  std::lock_guard lock(m_mutex);
  return m_live && !m_stopping;
}

void ProgressReporter::close() {
  {
    std::lock_guard lock(m_mutex);
    if (!m_live || m_stopping) return;
    m_stopping = true;
  }
  // The thread is woken and joined outside the lock because it must reacquire the lock to see
  // m_stopping and exit. A second call returns early because m_stopping is already set.
  m_wake.notify_all();
  if (m_refresher.joinable()) m_refresher.join();
  std::lock_guard lock(m_mutex);
  // The last frame stays on screen, followed by a line break.
  if (m_dirty || m_drawn_lines > 0) {
    draw_locked();
    std::fputc('\n', m_stream);
    std::fflush(m_stream);
  }
}

}  // namespace korvel::cli

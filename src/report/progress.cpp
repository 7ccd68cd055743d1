/*
 * Draws the progress line and estimates the time left. run_starting is to be called once before a
 * run: it counts the run, and redraws when the phase changed, the line is hidden or the interval
 * has passed. The estimate scales the time since construction by the share of runs still to come,
 * so time spent between runs is included in it.
 */
#include "report/progress.hpp"

#include <fmt/format.h>

#include <limits>

namespace kelvo_report {
namespace {

// Return to the start of the line and erase it.
constexpr const char* kClearLine = "\r\033[K";

std::string duration_text(std::chrono::nanoseconds duration) {
  const double seconds = std::chrono::duration<double>(duration).count();
  // Three forms by size: 5 s gives "5.0 s", 75 s gives "1:15 min" and 3725 s gives "1:02:05 h".
  // From a minute upwards the fraction is cut off, not rounded.
  if (seconds < 60.0) return fmt::format("{:.1f} s", seconds);
  const auto whole = static_cast<std::uint64_t>(seconds);
  if (whole < 3600) return fmt::format("{}:{:02} min", whole / 60, whole % 60);
  return fmt::format("{}:{:02}:{:02} h", whole / 3600, whole / 60 % 60, whole % 60);
}

// Saturating product: the estimate only needs to be large, not exact, for absurd run counts.
std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  // Dividing the maximum tests for overflow without causing one; the check for zero protects the
  // division.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

}  // namespace

ProgressLine::ProgressLine(std::FILE* terminal, std::size_t phase_count, std::uint64_t runs_per_phase)
    : terminal_(terminal),
      phase_count_(phase_count),
      runs_total_(times(phase_count, runs_per_phase)),
      started_(std::chrono::steady_clock::now()) {}

ProgressLine::~ProgressLine() { clear(); }

std::string ProgressLine::text(std::size_t phase_index, std::size_t phase_count, std::uint64_t phase_id, RunKind kind,
                               std::uint64_t run, std::uint64_t runs, std::chrono::nanoseconds elapsed,
                               std::uint64_t runs_done, std::uint64_t runs_total) {
  std::string left = "estimating time left";
  // With no run finished there is no average to scale. After 4 of 10 runs in 2 s, a run averages
  // 0.5 s and the 6 others give "about 3.0 s left".
  if (runs_done > 0 && runs_total >= runs_done) {
    const double per_run = static_cast<double>(elapsed.count()) / static_cast<double>(runs_done);
    const double remaining = per_run * static_cast<double>(runs_total - runs_done);
    left = "about " + duration_text(std::chrono::nanoseconds(static_cast<std::int64_t>(remaining))) + " left";
  }
  return fmt::format("phase {}/{} (id {}): {} {}/{}, {} elapsed, {}", phase_index + 1, phase_count, phase_id,
                     kind == RunKind::warmup ? "warm-up run" : "timed run", run, runs, duration_text(elapsed), left);
}

void ProgressLine::run_starting(std::size_t phase_index, std::uint64_t phase_id, RunKind kind, std::uint64_t run,
                                std::uint64_t runs) {
  if (terminal_ == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  // drawn_phase_ starts at SIZE_MAX, so the first call counts as a new phase and draws.
  const bool new_phase = phase_index != drawn_phase_;
  if (!new_phase && visible_ && now - last_draw_ < kRedrawInterval) {
    // A skipped redraw still counts its run, or the later estimates would be too long.
    ++runs_done_;
    return;
  }
  const std::string line = text(phase_index, phase_count_, phase_id, kind, run, runs,
                                std::chrono::duration_cast<std::chrono::nanoseconds>(now - started_), runs_done_,
                                runs_total_);
  fmt::print(terminal_, "{}{}", kClearLine, line);
  std::fflush(terminal_);
  // Raised after the text is made, because the run about to start is not finished yet and must not
  // enter the average.
  ++runs_done_;
  visible_ = true;
  drawn_phase_ = phase_index;
  last_draw_ = now;
}

void ProgressLine::clear() {
  if (terminal_ == nullptr || !visible_) return;
  std::fputs(kClearLine, terminal_);
  std::fflush(terminal_);
  // A hidden line makes the next run_starting draw at once, whatever the interval says.
  visible_ = false;
}

}  // namespace kelvo_report

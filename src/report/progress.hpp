#pragma once
// ProgressLine: one self-rewriting line on a terminal naming the phase and the run under way, the
// elapsed time and an estimate of the time left. It is drawn between runs, never inside a timed span,
// and redrawn at most every kRedrawInterval so that thousands of short runs do not flood the terminal.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kelvo_report {

enum class RunKind : std::uint8_t { warmup, timed };

class ProgressLine {
 public:
  // Minimum time between two redraws of the same phase.
  static constexpr std::chrono::milliseconds kRedrawInterval{100};

  // Draws on `terminal`, or nothing when it is null. `runs_per_phase` is the warm-up plus timed runs of
  // one phase; together with `phase_count` it gives the total the estimate is made against.
  ProgressLine(std::FILE* terminal, std::size_t phase_count, std::uint64_t runs_per_phase);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Run `run` (counted from 1) of `runs` of the given kind is about to start in phase `phase_index`
  // (counted from 0) whose snapshot id is `phase_id`.
  void run_starting(std::size_t phase_index, std::uint64_t phase_id, RunKind kind, std::uint64_t run,
                    std::uint64_t runs);

  // Erases the line if it is shown, so that other output to the same terminal starts on a clean line;
  // the next update draws it again.
  void clear();

  // The line's text, without the terminal controls (exposed for tests).
  static std::string text(std::size_t phase_index, std::size_t phase_count, std::uint64_t phase_id, RunKind kind,
                          std::uint64_t run, std::uint64_t runs, std::chrono::nanoseconds elapsed,
                          std::uint64_t runs_done, std::uint64_t runs_total);

 private:
  std::FILE* terminal_;
  std::size_t phase_count_;
  std::uint64_t runs_total_;
  std::uint64_t runs_done_ = 0;
  std::size_t drawn_phase_ = SIZE_MAX;
  bool visible_ = false;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace kelvo_report

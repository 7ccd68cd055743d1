#pragma once
// The what-if step of a phase (--what-if N): after the phase's timed runs, explain the kept result,
// plan the changes for the first N chain links, measure them on the what-if threads, write the
// changed snapshots (--what-if-dir) and format the phase's whatif lines. Untimed; it works on copies
// and never changes the phase's own result or lines.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "analysis/phase_explanation.hpp"
#include "analysis/what_if.hpp"
#include "arguments.hpp"
#include "phase_runs.hpp"
#include "runtime/report.hpp"

namespace exchange_schedule_bench {

struct WhatIfReport {
  std::vector<kelvo_analysis::WhatIf> changes;  // in rank order
  std::vector<std::string> snapshots;           // per change: the file written, or empty
  std::string lines;                            // the phase's whatif lines
};

// `explanation` is the explanation of `run`'s result.
std::expected<WhatIfReport, kelvo_runtime::Report> what_if_report(const Arguments& arguments, std::uint16_t tile_count,
                                                                  const PhaseRun& run,
                                                                  const kelvo_analysis::PhaseExplanation& explanation);

}  // namespace exchange_schedule_bench

#pragma once
// Warnings of a run report: conditions under which the timings or the schedules of a run should not be
// trusted as they stand. Each has a stable code for scripts and a sentence for people.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvo_report {

struct Warning {
  std::string code;
  std::string message;
  std::optional<std::uint64_t> phase;  // the phase a per-phase warning is about
};

// Coefficient of variation of a phase's timed runs above which its timings count as too spread.
inline constexpr double kSpreadLimit = 0.05;

struct PhaseSpread {
  std::uint64_t phase = 0;
  double coefficient_of_variation = 0;
};

// What the warnings are decided from.
struct WarningInputs {
  std::string build_type;             // the CMake build type of the tool
  bool logging_enabled = false;       // structured logging was switched on
  bool first_iteration_only = false;  // --first-iteration-only
  double load_average = 0;            // one-minute load average at start; negative when unknown
  std::uint64_t logical_cpus = 0;     // 0 when unknown
  std::uint64_t concurrent_runs = 1;  // tool runs sharing the machine (--concurrent-runs)
  std::vector<PhaseSpread> phases;    // the scheduling spread of every phase, in report order
};

// The warnings that apply, in this order: high-spread (one per phase), logging-enabled,
// non-release-build, first-iteration-only, load-above-cpus, contended.
std::vector<Warning> collect_warnings(const WarningInputs& inputs);

}  // namespace kelvo_report

#pragma once
// Arguments: the parsed command line of exchange_schedule_bench.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace exchange_schedule_bench {

// Whether the progress line is drawn on standard error: when it is a terminal, always, or never.
enum class ProgressMode : std::uint8_t { automatic, on, off };

struct Arguments {
  std::filesystem::path snapshot;        // the snapshot file to load
  std::vector<std::uint32_t> phases;     // phases to benchmark, in command-line order; empty means all
  std::uint64_t warmup = 0;              // untimed runs per selected phase
  std::uint64_t iterations = 1;          // timed runs per selected phase
  bool first_iteration_only = false;     // keep only the first source address of every transfer
  bool select_widths = false;            // schedule through the width-selecting recipe cache
  bool replay_cache = false;             // populate the recipe cache before timing and keep it
  std::uint32_t relocate_by = 0;         // bytes added to every address after the cache warm-up
  std::optional<std::uint64_t> dump_tile;  // logical tile whose generated program is dumped
  std::optional<std::filesystem::path> report_json;  // JSON run report written at the end
  std::optional<std::filesystem::path> csv;          // CSV table of the metrics lines written at the end
  ProgressMode progress = ProgressMode::automatic;
  bool single_thread = false;            // scheduling never runs work on a second thread
  std::uint64_t concurrent_runs = 1;     // tool runs sharing the machine, recorded as a report warning
  bool explain = false;                    // print the explain block after each metrics line
  std::optional<std::filesystem::path> timeline;  // directory for the trace-event file and SVG per phase
  std::optional<std::uint32_t> what_if;    // chain links whose what-if changes are measured
  std::optional<std::filesystem::path> what_if_dir;  // where the changed snapshots are written
  unsigned what_if_jobs = 0;                         // threads measuring the changes; 0: one per core
  std::optional<std::filesystem::path> report_html;  // the HTML page of the run
};

}  // namespace exchange_schedule_bench

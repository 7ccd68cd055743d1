#pragma once
// The per-phase loop of the benchmark: warm-up and timed runs, validation, determinism check, tile
// dump, metrics lines and the final total line.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "codegen/exchange/pipeline.hpp"
#include "codegen/exchange/reuse/schedule_cache.hpp"
#include "codegen/exchange/snapshot.hpp"
#include "report/json_report.hpp"
#include "report/progress.hpp"
#include "runtime/report.hpp"

namespace exchange_schedule_bench {

// What a run hands beyond its report lines: the progress line it updates between runs, and, when
// a report or a table is wanted, the record of every phase and the total duration. Both are filled
// outside the measured spans.
struct RunExtras {
  kelvo_report::ProgressLine* progress = nullptr;
  std::vector<kelvo_report::PhaseRecord>* records = nullptr;  // null: keep no records
  std::chrono::nanoseconds total{0};
};

// Runs every selected phase in selection order and prints its lines to standard output, then the
// totalMs line measured from `started` (read just after the header line was printed).
std::expected<void, kelvo_runtime::Report> run_phases(
    const Arguments& arguments, std::uint16_t tile_count,
    const std::vector<const kelvo_codegen::exchange::ExchangeScheduleProblem*>& selection,
    std::chrono::steady_clock::time_point started, RunExtras& extras);

// State of one selected phase from its preparation to its metrics line: the problem in use (the
// selected problem unless the preparation replaces it by a copy of its own). Runs through the recipe
// cache keep the phase's cache here as well.
struct PhaseState {
  const kelvo_codegen::exchange::ExchangeScheduleProblem* selected = nullptr;
  std::optional<kelvo_codegen::exchange::ExchangeScheduleProblem> replacement;
  // The phase's own recipe cache (used under --select-widths); recipes never carry over to the next
  // phase.
  kelvo_codegen::exchange::reuse::ExchangeScheduleCache cache;

  const kelvo_codegen::exchange::ExchangeScheduleProblem& in_use() const {
    return replacement ? *replacement : *selected;
  }
};

// The outcome of one run: the phase result and the problem actually scheduled (the problem in use,
// unless the run scheduled a problem of its own, held in `scheduled_copy`).
struct PhaseRun {
  kelvo_codegen::exchange::PhysicalExchangePhase phase;
  const kelvo_codegen::exchange::ExchangeScheduleProblem* problem_in_use = nullptr;
  std::optional<kelvo_codegen::exchange::ExchangeScheduleProblem> scheduled_copy;

  const kelvo_codegen::exchange::ExchangeScheduleProblem& scheduled() const {
    return scheduled_copy ? *scheduled_copy : *problem_in_use;
  }
};

// Step 1 of every phase: everything the phase needs before its warm-up runs.
std::expected<PhaseState, kelvo_runtime::Report> prepare_phase(
    const Arguments& arguments, std::uint16_t tile_count,
    const kelvo_codegen::exchange::ExchangeScheduleProblem& selected);

// One warm-up or timed run of the phase; the timed span of a run is exactly this call.
std::expected<PhaseRun, kelvo_runtime::Report> one_run(const Arguments& arguments, std::uint16_t tile_count,
                                                       PhaseState& state);

// Index into n ascending durations (n >= 1) of percentile p: rank ceil(n * p / 100) in integers,
// clamped to 1..n, counted from 1.
std::size_t percentile_index(std::size_t n, std::uint64_t p);

// SipHash-1-3 (zero keys) over the tile count, then per tile its program length and its words, all
// little-endian (lengths as 64-bit values, words as 32-bit values).
std::uint64_t row_fingerprint(const std::vector<std::vector<std::uint32_t>>& programs);

}  // namespace exchange_schedule_bench

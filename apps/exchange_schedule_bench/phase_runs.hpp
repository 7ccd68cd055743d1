#pragma once
// The per-phase loop of the benchmark: warm-up and timed runs, validation, determinism check, tile
// dump, metrics lines and the final total line.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <vector>

#include "arguments.hpp"
#include "codegen/exchange/snapshot.hpp"
#include "runtime/report.hpp"

namespace exchange_schedule_bench {

// Runs every selected phase in selection order and prints its lines to `out`, then the totalMs line
// measured from `started` (read just after the header line was printed).
std::expected<void, kelvo_runtime::Report> run_phases(
    const Arguments& arguments, std::uint16_t tile_count,
    const std::vector<const kelvo_codegen::exchange::ExchangeScheduleProblem*>& selection,
    std::chrono::steady_clock::time_point started, std::FILE* out);

// Milliseconds with exactly three decimals from a monotonic-clock duration.
std::string format_ms(std::chrono::nanoseconds duration);

}  // namespace exchange_schedule_bench

#pragma once
// The scheduler's entry point for one physical exchange phase: from a snapshot problem to the
// encoded exchange program of every tile, with the per-tile activities, horizons and figures that
// the driver reports and the invariant check verifies.

#include <cstdint>
#include <expected>
#include <vector>

#include "codegen/exchange/error.hpp"
#include "codegen/exchange/materialize.hpp"
#include "codegen/exchange/optimize.hpp"
#include "codegen/exchange/pending.hpp"
#include "codegen/exchange/snapshot.hpp"
#include "exchange/encoding/word_format.hpp"

namespace kelvo_codegen::exchange {

// The return word of the program format: the whole program of a tile without exchange work.
using kelvo_exchange::encoding::kReturnWord;

// The result of one phase. Every per-tile sequence has one entry per logical tile.
struct PhysicalExchangePhase {
  std::vector<bool> active;                              // the tile has an exchange program of its own
  std::vector<std::vector<std::uint32_t>> programs;      // encoded program words
  std::vector<std::uint32_t> incoming_bases;             // byte addresses of the receive configuration
  std::vector<std::uint32_t> tile_horizons;              // cycles, as reported by the builder
  std::vector<std::vector<ExchangeActivity>> activities;  // the kept schedule's activities
  std::vector<std::vector<ExchangeRowPatch>> repeat_patches;  // always empty for a standalone phase
  std::vector<std::uint32_t> order;                      // the kept schedule's transfers in placement order
  std::uint32_t phase = 0;                               // the problem's phase id
  std::uint32_t horizon = 0;                             // cycles: the kept schedule's horizon
  std::uint64_t neighborhood_improvements = 0;
  std::uint32_t initial_horizon = 0;       // cycles
  std::uint32_t endpoint_lower_bound = 0;  // cycles
  bool reused = false;                     // the schedule was replayed from a cached recipe

  friend bool operator==(const PhysicalExchangePhase&, const PhysicalExchangePhase&) = default;
};

// Schedules one phase on the first `tile_count` tiles of the Q780 topology and finishes its programs.
std::expected<PhysicalExchangePhase, ExchangeLoweringError> schedule_exchange_problem(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem);

// Per tile: how many destination entries land on it, and the base address of a tile whose only
// incoming destination belongs to a single-destination transfer (0 otherwise).
std::expected<ReceiveConfiguration, ExchangeLoweringError> receive_configuration(
    std::span<const PendingTransfer> transfers, std::uint16_t tile_count);

// Encodes the kept schedule's programs (or takes the ones the optimiser already finished) and builds
// the phase result; takes over the incoming bases and the schedule.
std::expected<PhysicalExchangePhase, ExchangeLoweringError> finish_exchange_run(
    std::uint16_t tile_count, ExchangePhaseId phase, std::vector<std::uint32_t> incoming_bases,
    ScheduledPending scheduled);

}  // namespace kelvo_codegen::exchange

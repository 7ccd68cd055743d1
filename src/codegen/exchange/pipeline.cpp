/*
 * Turns one exchange phase into encoded programs for each tile by running a chain of fallible
 * stages, where the first error ends the run and is returned. The problem's transfers become
 * pending transfers, these yield the per-tile receive configuration, and the optimiser uses both
 * to choose a schedule. The last stage encodes that schedule, cross-checks its horizon and moves
 * the pieces into the phase result.
 */
#include "codegen/exchange/pipeline.hpp"

#include <fmt/format.h>

#include <utility>

#include "runtime/assert.hpp"

namespace kelvo_codegen::exchange {

std::expected<PhysicalExchangePhase, ExchangeLoweringError> schedule_exchange_problem(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem) {
  auto topology = phase_topology(tile_count);
  if (!topology) return std::unexpected(std::move(topology.error()));

  auto pending = pending_from_problem(problem, tile_count);
  if (!pending) return std::unexpected(std::move(pending.error()));

  auto receive = receive_configuration(*pending, tile_count);
  if (!receive) return std::unexpected(std::move(receive.error()));

  auto scheduled = optimize_pending_schedule(*topology, *pending, *receive, tile_count);
  if (!scheduled) return std::unexpected(std::move(scheduled.error()));

  // The optimiser has already read the receive configuration by now, so its bases can be moved out
  // here; an earlier move would leave it an emptied list.
  return finish_exchange_run(tile_count, problem.phase, std::move(receive->incoming_bases), std::move(*scheduled));
}

std::expected<ReceiveConfiguration, ExchangeLoweringError> receive_configuration(
    std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  ReceiveConfiguration config{std::vector<std::uint64_t>(tile_count, 0), std::vector<std::uint32_t>(tile_count, 0)};
  for (const PendingTransfer& transfer : transfers) {
    for (const PendingDestination& d : transfer.destinations) {
      // The check must come before the count is used as an index, and it also covers the second
      // loop, which indexes by the same tiles unchecked.
      if (d.tile >= tile_count) return std::unexpected(ExchangeLoweringError::invalid_destination());
      ++config.receive_counts[d.tile];
    }
  }
  // A tile receives at a fixed base only when its one destination entry is the whole transfer; a
  // single-destination transfer is the only kind that can then travel point-to-point.
  for (const PendingTransfer& transfer : transfers) {
    // Needs the complete counts, hence the separate pass. A tile named by one single-destination
    // transfer and one multicast has count 2 and keeps base 0; so does a tile with count 1 whose
    // only entry belongs to a multicast.
    if (transfer.destinations.size() != 1) continue;
    const PendingDestination& d = transfer.destinations.front();
    if (config.receive_counts[d.tile] == 1) config.incoming_bases[d.tile] = d.address;
  }
  return config;
}

std::expected<PhysicalExchangePhase, ExchangeLoweringError> finish_exchange_run(
    std::uint16_t tile_count, ExchangePhaseId phase, std::vector<std::uint32_t> incoming_bases,
    ScheduledPending scheduled) {
  // Programs the optimiser already finished are reused; otherwise the schedule's builder is
  // consumed here to encode them.
  auto finished = scheduled.finished ? std::expected<kelvo_exchange::FinishedPrograms, kelvo_exchange::ExchangeError>(
                                           std::move(*scheduled.finished))
                                     : std::move(scheduled.schedule.builder).finish();
  if (!finished) return std::unexpected(ExchangeLoweringError(finished.error()));
  // A mismatch means the encoded programs and the schedule disagree on timing, so the phase fails
  // instead of returning inconsistent cycles.
  if (finished->horizon != scheduled.schedule.horizon) {
    return std::unexpected(ExchangeLoweringError::invariant(
        fmt::format("phase {} row horizon {} differs from scheduled horizon {}", phase, finished->horizon,
                    scheduled.schedule.horizon)));
  }

  KELVO_ASSERT(finished->programs.size() == tile_count, "finished programs cover every tile");

  PhysicalExchangePhase result;
  result.active.resize(tile_count, false);
  result.programs.resize(tile_count);
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    auto& row = finished->programs[tile];
    // Kept separately because an idle tile's program is not empty either, so program length cannot
    // tell the two apart.
    result.active[tile] = row.has_value();
    // A tile without exchange work still runs a program: the lone return word.
    result.programs[tile] = row ? std::move(*row) : std::vector<std::uint32_t>{kelvo_exchange::encoding::kReturnWord};
  }
  result.incoming_bases = std::move(incoming_bases);
  result.tile_horizons = std::move(finished->horizons);
  result.activities = std::move(scheduled.schedule.activities);
  result.order = std::move(scheduled.schedule.order);
  result.repeat_patches.resize(tile_count);
  result.phase = phase;
  result.horizon = scheduled.schedule.horizon;
  result.neighborhood_improvements = scheduled.neighborhood_improvements;
  result.initial_horizon = scheduled.initial_horizon;
  result.endpoint_lower_bound = scheduled.endpoint_lower_bound;
  result.reused = scheduled.strategy == ScheduleStrategy::Reused;
  return result;
}

}  // namespace kelvo_codegen::exchange

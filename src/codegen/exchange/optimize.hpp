#pragma once
// The optimisation driver: turns the pending transfers of one phase into the best schedule the
// scheduler finds. The greedy list schedule comes first; matching waves and critical-neighbourhood
// repair then propose other transfer orders, each materialised through the real program builder and
// kept only when its horizon is strictly shorter.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "codegen/exchange/error.hpp"
#include "codegen/exchange/materialize.hpp"
#include "codegen/exchange/pending.hpp"
#include "exchange/topology.hpp"

namespace kelvo_codegen::exchange {

// The ordering that produced a kept schedule. `Reused` is set by the recipe cache for a schedule
// replayed from a recipe.
enum class ScheduleStrategy : std::uint8_t { FullDuplex, MatchingWaves, CriticalNeighborhood, Reused };

// The strategy's name: "full-duplex", "matching-waves", "critical-neighborhood" or "reused".
std::string_view strategy_name(ScheduleStrategy strategy);

// The optimisation result that the phase pipeline finishes into a phase result.
struct ScheduledPending {
  // The kept schedule: every transfer placed, `horizon` set to the builder's greatest_tile_horizon.
  MaterializedSchedule schedule;
  ScheduleStrategy strategy = ScheduleStrategy::FullDuplex;
  std::uint64_t neighborhood_improvements = 0;  // accepted repair proposals
  std::uint32_t initial_horizon = 0;             // cycles: horizon of the first (greedy) schedule
  std::uint32_t endpoint_lower_bound = 0;        // cycles: endpoint-work lower bound, reported only
  // The kept schedule's builder already finished, when checking that it encodes produced the programs;
  // finishing the run then takes them instead of encoding every tile again. Absent otherwise.
  std::optional<kelvo_exchange::FinishedPrograms> finished{};
};

// Builds the scheduling problem, the greedy schedule (checked to be finishable, rerun with
// incremental validation after an instruction-alignment failure), then tries the matching-wave order
// and repair proposals while they shorten the horizon. `transfers` must outlive the call.
std::expected<ScheduledPending, ExchangeLoweringError> optimize_pending_schedule(
    const kelvo_exchange::Topology& topology, const std::vector<PendingTransfer>& transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count);

}  // namespace kelvo_codegen::exchange

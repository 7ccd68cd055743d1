#pragma once
// Critical-neighbourhood repair: proposes an improved transfer order from the best schedule so far.
// It walks the schedule's critical path (the chain of transfers that fixed the horizon), widens it to
// the transfers that share tiles with it nearby in the old order, and re-runs a fast list-scheduling
// simulation over all transfers on per-tile busy times only. The simulation's priority stays close to
// the old order but prefers earlier starts, receives that continue where the previous receive on a
// tile ended, neighbourhood members and tiles with much remaining work. The caller materialises the
// proposal and keeps it only when the horizon shrinks.
//
// Two modes: the broader mode lets the start cycle dominate the priority and gives up after a
// bounded amount of queue work; the local mode keeps transfers within blocks of about sqrt(n) old
// positions and always finishes.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codegen/exchange/materialize.hpp"
#include "codegen/exchange/problem.hpp"

namespace kelvo_codegen::exchange::order {

// The priority of one ready transfer in the repair simulation. Fields in comparison order; the first
// difference decides, and a better value makes the whole priority greater (the simulation takes the
// greatest first).
struct RepairReady {
  std::uint32_t block_priority = 0;  // the block in local mode, 0 in broader mode; smaller is better
  std::uint32_t start = 0;           // cycle: earliest start in the simulation; smaller is better
  std::uint32_t block = 0;           // old position / block size; smaller is better
  std::uint32_t continuations = 0;   // destinations continuing the tile's last receive; larger is better
  bool neighborhood = false;         // member of the critical neighbourhood; true is better
  std::uint64_t tile_work = 0;       // items of remaining endpoint work over the tiles; larger is better
  std::uint32_t position = 0;        // position in the old order; smaller is better
  std::uint32_t transfer = 0;        // transfer index; smaller is better

  friend bool operator==(const RepairReady&, const RepairReady&) = default;
  friend std::strong_ordering operator<=>(const RepairReady& a, const RepairReady& b);
};

// Number of old positions per block: floor(sqrt(transfers)), for a phase of at least one transfer.
std::size_t repair_block_size(std::size_t transfers);

// Queue pops the broader mode may spend before it gives up: max(8 x transfers, 65536). Without the
// limit, many ready transfers contending for one tile make every scheduling step re-queue all of
// them, which is quadratic in the phase size.
std::size_t broader_repair_budget(std::size_t transfers);

// The chain of transfers that fixed the horizon, latest first: the placed transfer with the greatest
// end (on equal ends the highest index), then back along the predecessor links until a transfer has
// no predecessor, has no placement, or is already on the chain. Empty when nothing is placed.
std::vector<std::uint32_t> critical_path(std::span<const std::optional<TransferPlacement>> placements);

// Per transfer: whether it is in the critical neighbourhood. For every tile, the transfers touching it
// are listed in `order` (once per occurrence of the tile); in a list of L entries each critical
// transfer marks the entries up to floor(sqrt(L)) positions before and after it.
std::vector<bool> critical_neighborhood(const SchedulingProblem& problem, std::span<const std::uint32_t> order,
                                        std::span<const std::uint32_t> critical);

// The entries of the repair simulation's queue: Narrow, one 128-bit word each whenever the phase's
// priority fields and group versions fit in its two 64-bit halves, and the four-word entries
// otherwise; Wide, always the four-word entries. Both give the same orders after the same number of
// queue pops.
enum class RepairQueueEntries : std::uint8_t { Narrow, Wide };

// Proposes a new order from a schedule given by its placement order (a permutation of all
// transfers) and per-transfer placements. Returns a topological permutation of all transfers, or a
// copy of `order` when there is nothing to propose (at most one transfer, a neighbourhood of fewer
// than two, or an end cycle or payload byte length beyond 32 bits); no order only when the broader
// mode runs out of budget.
std::optional<std::vector<std::uint32_t>> critical_neighborhood_order(
    const SchedulingProblem& problem, std::span<const std::uint32_t> order,
    std::span<const std::optional<TransferPlacement>> placements, bool local,
    RepairQueueEntries entries = RepairQueueEntries::Narrow);

// The same for a materialised schedule, from its order and placements.
std::optional<std::vector<std::uint32_t>> critical_neighborhood_order(const SchedulingProblem& problem,
                                                                      const MaterializedSchedule& schedule, bool local);

// The proposal the optimisation driver asks for: the broader mode's order, or, when the broader mode
// runs out of budget, the local mode's, with the critical path, neighbourhood and groups built once
// for both. The same orders, and the same log events, as the two calls of critical_neighborhood_order.
std::vector<std::uint32_t> critical_neighborhood_proposal(const SchedulingProblem& problem,
                                                          std::span<const std::uint32_t> order,
                                                          std::span<const std::optional<TransferPlacement>> placements);

}  // namespace kelvo_codegen::exchange::order

/*
 * Places the transfers of one problem one at a time, by repeatedly choosing a transfer, appending
 * it to a schedule no earlier than its predecessors end, and feeding its end cycle back for the
 * choices that follow. The greedy run gets its choices from a TransferScheduler, while the
 * caller-ordered run reads them from a span and checks precedence itself. Each run builds its own
 * schedule and per-tile last-use table, which successive appends share, so placement order affects
 * the result. The horizon is filled in only after the last append. The order-based entry points
 * are layers over place_schedule_order_below.
 */
#include "codegen/exchange/greedy.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "codegen/exchange/greedy_queue.hpp"

namespace kelvo_codegen::exchange {

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const kelvo_exchange::Topology& topology, const SchedulingProblem& problem, const ReceiveConfiguration& receive,
    bool incremental_validation) {
  // The temporary set-up lives until the call returns, which the scheduler needs because it keeps
  // a pointer to it. The set-up in turn points at `problem`.
  return materialize_greedy_schedule_impl(topology, GreedySetup(problem), receive, incremental_validation);
}

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const kelvo_exchange::Topology& topology, const GreedySetup& setup, const ReceiveConfiguration& receive,
    bool incremental_validation, const std::atomic<bool>* abandon) {
  const SchedulingProblem& problem = setup.problem();
  const std::vector<PendingTransfer>& transfers = problem.transfers();
  MaterializedSchedule schedule = MaterializedSchedule::create(problem.tile_count, transfers);
  TransferScheduler scheduler(setup);
  std::vector<TileLastUse> last_use(problem.tile_count);
  while (!scheduler.empty()) {
    const std::uint32_t t = scheduler.take();
    // The lower bound is only the predecessors' release: the builder's offset search finds when the
    // tiles are actually free.
    auto end = schedule.append(topology, transfers, receive, t, scheduler.release(t), incremental_validation,
                               last_use);
    if (!end) return std::unexpected(std::move(end.error()));
    // This has to follow the append: it reads the tiles' new free cycles from the schedule to
    // update queued keys, and it queues each successor whose last pending predecessor was `t`.
    scheduler.complete(t, *end, schedule);
    // Relaxed order is enough because the run reads no other data on the strength of the flag. A
    // flag seen after the last placement still fails the run.
    if (abandon != nullptr && abandon->load(std::memory_order_relaxed)) {
      return std::unexpected(ExchangeLoweringError::invariant("greedy run abandoned"));
    }
  }
  schedule.horizon = schedule.builder.greatest_tile_horizon();
  return schedule;
}

std::expected<std::optional<MaterializedSchedule>, ExchangeLoweringError> place_schedule_order_below(
    const kelvo_exchange::Topology& topology, const SchedulingProblem& problem, const ReceiveConfiguration& receive,
    std::span<const std::uint32_t> order, bool incremental_validation, std::optional<std::uint32_t> horizon_limit) {
  const std::vector<PendingTransfer>& transfers = problem.transfers();
  const std::size_t n = transfers.size();
  // With n entries, each below n and none repeated, the loop below places every transfer exactly
  // once.
  if (order.size() != n) return std::unexpected(ExchangeLoweringError::overflow());

  MaterializedSchedule schedule = MaterializedSchedule::create(problem.tile_count, transfers);
  std::vector<TileLastUse> last_use(problem.tile_count);
  // An empty entry means not yet placed, so a completion at cycle 0 stays distinct from no
  // completion.
  std::vector<std::optional<std::uint32_t>> completion(n);
  const auto not_topological = [] {
    return std::unexpected(ExchangeLoweringError::invariant("exchange order is not a topological permutation"));
  };
  for (const std::uint32_t t : order) {
    // The range test comes first because it guards the index into `completion`.
    if (t >= n || completion[t]) return not_topological();
    std::uint32_t lower_bound = 0;
    for (const std::uint32_t p : problem.predecessors[t]) {
      if (!completion[p]) return not_topological();
      // Predecessors ending at 40 and 55 give a bound of 55; a transfer without predecessors keeps
      // 0.
      lower_bound = std::max(lower_bound, *completion[p]);
    }
    auto end = schedule.append(topology, transfers, receive, t, lower_bound, incremental_validation, last_use);
    if (!end) return std::unexpected(std::move(end.error()));
    completion[t] = *end;
    // Only the tiles of the latest transfer can have reached the limit: the others did not change.
    if (horizon_limit) {
      bool reached = false;
      transfers[t].for_each_tile(
          [&](std::uint16_t tile) { reached = reached || schedule.builder.tile(tile).horizon >= *horizon_limit; });
      // With a limit of 100, a tile horizon of 99 continues and 100 stops. The empty optional is a
      // successful result, not an error.
      if (reached) return std::nullopt;
    }
  }
  schedule.horizon = schedule.builder.greatest_tile_horizon();
  return schedule;
}

std::expected<MaterializedSchedule, ExchangeLoweringError> place_schedule_order(
    const kelvo_exchange::Topology& topology, const SchedulingProblem& problem, const ReceiveConfiguration& receive,
    std::span<const std::uint32_t> order, bool incremental_validation) {
  auto placed = place_schedule_order_below(topology, problem, receive, order, incremental_validation, std::nullopt);
  if (!placed) return std::unexpected(std::move(placed.error()));
  // Without a limit, success always holds a schedule, so the second dereference is valid.
  return std::move(**placed);
}

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order(
    const kelvo_exchange::Topology& topology, const SchedulingProblem& problem, const ReceiveConfiguration& receive,
    std::span<const std::uint32_t> order, bool incremental_validation) {
  auto schedule = place_schedule_order(topology, problem, receive, order, incremental_validation);
  // An order that placed without error can still fail here, and its schedule is then dropped.
  if (!schedule) return schedule;
  // Encodability check: the finished programs themselves are not needed here.
  if (auto finished = schedule->builder.finish(); !finished) {
    return std::unexpected(ExchangeLoweringError(finished.error()));
  }
  return schedule;
}

}  // namespace kelvo_codegen::exchange

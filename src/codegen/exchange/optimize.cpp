#include "codegen/exchange/optimize.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <utility>

#include "codegen/exchange/alongside.hpp"
#include "codegen/exchange/greedy.hpp"
#include "codegen/exchange/greedy_queue.hpp"
#include "codegen/exchange/order/matching_waves.hpp"
#include "codegen/exchange/order/repair.hpp"
#include "codegen/exchange/problem.hpp"
#include "runtime/log.hpp"

namespace kelvo_codegen::exchange {

namespace {

constexpr std::string_view kTarget = "kelvo_codegen::exchange";

// A schedule and, when finishing it was part of checking it, its finished programs.
struct CheckedSchedule {
  MaterializedSchedule schedule;
  std::optional<kelvo_exchange::FinishedPrograms> finished;
};

// The first schedule: the greedy list schedule built without per-placement encodability checks,
// then checked once by finishing a copy of its builder. The one failure that per-placement checks
// cure (a send instruction pair landing on a misaligned word) triggers a rerun with them on.
std::expected<CheckedSchedule, ExchangeLoweringError> materialize_greedy_schedule(
    const kelvo_exchange::Topology& topology, const SchedulingProblem& problem, const ReceiveConfiguration& receive) {
  // The scheduler's set-up (ranks, tiles, endpoint groups) depends only on the problem, so the rerun
  // starts from the same one.
  const GreedySetup setup(problem);
  // The rerun reads only the problem, the set-up, the topology and the receive configuration, so it
  // can start before the unchecked run: on a large phase it is then ready, or nearly, when the
  // unchecked schedule fails its check, and it is given up when the check passes.
  std::optional<Alongside<std::expected<MaterializedSchedule, ExchangeLoweringError>>> rerun_alongside;
  start_alongside(rerun_alongside, problem.transfer_count(), [&topology, &setup, &receive](const auto& abandon) {
    return materialize_greedy_schedule_impl(topology, setup, receive, true, &abandon);
  });
  auto schedule = materialize_greedy_schedule_impl(topology, setup, receive, false);
  if (!schedule) return std::unexpected(std::move(schedule.error()));
  auto finished = schedule->builder.finish();
  if (finished) return CheckedSchedule{std::move(*schedule), std::move(*finished)};
  if (!finished.error().is_schedule(kelvo_exchange::ScheduleReason::SendpicpInstructionAlignment)) {
    return std::unexpected(ExchangeLoweringError(finished.error()));
  }

  const std::size_t transfers = problem.transfer_count();
  KELVO_LOG(kTarget, kelvo_runtime::log::Level::info,
            "retrying exchange schedule with incremental instruction-alignment validation", {"transfers", transfers});
  const auto started = std::chrono::steady_clock::now();
  auto rerun = rerun_alongside ? rerun_alongside->take()
                               : materialize_greedy_schedule_impl(topology, setup, receive, true);
  KELVO_LOG(kTarget, kelvo_runtime::log::Level::info, "finished incremental instruction-alignment validation",
            {"transfers", transfers},
            {"elapsed_ms", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          std::chrono::steady_clock::now() - started)
                                                          .count())},
            {"success", rerun.has_value()});
  if (!rerun) return std::unexpected(std::move(rerun.error()));
  return CheckedSchedule{std::move(*rerun), std::nullopt};
}

// A candidate order placed until it is known to lose, finished only when it beats the kept horizon: a
// candidate that is not strictly shorter is dropped whether or not it encodes, so its encoding would
// be wasted. The placement stops once one of its tiles reaches the kept horizon, unless the topology
// logs its routes: then every transfer is placed, so the log shows the whole candidate.
std::optional<CheckedSchedule> shorter_candidate(const kelvo_exchange::Topology& topology,
                                                 const SchedulingProblem& problem,
                                                 const ReceiveConfiguration& receive,
                                                 std::span<const std::uint32_t> order, std::uint32_t kept_horizon) {
  const std::optional<std::uint32_t> limit =
      kelvo_exchange::Topology::logs_routes() ? std::nullopt : std::optional<std::uint32_t>(kept_horizon);
  auto placed = place_schedule_order_below(topology, problem, receive, order, false, limit);
  if (!placed || !*placed) return std::nullopt;
  std::optional<MaterializedSchedule>& candidate = *placed;
  if (candidate->horizon >= kept_horizon) return std::nullopt;
  auto finished = candidate->builder.finish();
  if (!finished) return std::nullopt;
  return CheckedSchedule{std::move(*candidate), std::move(*finished)};
}

}  // namespace

std::string_view strategy_name(ScheduleStrategy strategy) {
  switch (strategy) {
    case ScheduleStrategy::FullDuplex:
      return "full-duplex";
    case ScheduleStrategy::MatchingWaves:
      return "matching-waves";
    case ScheduleStrategy::CriticalNeighborhood:
      return "critical-neighborhood";
    case ScheduleStrategy::Reused:
      return "reused";
  }
  return {};
}

std::expected<ScheduledPending, ExchangeLoweringError> optimize_pending_schedule(
    const kelvo_exchange::Topology& topology, const std::vector<PendingTransfer>& transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count) {
  // Routes kept by an earlier scheduling on this thread would make this one cheaper than a first run.
  forget_kept_routes();
  const SchedulingProblem problem = SchedulingProblem::create(transfers, tile_count);

  auto first = materialize_greedy_schedule(topology, problem, receive);
  if (!first) return std::unexpected(std::move(first.error()));

  ScheduledPending kept{std::move(first->schedule), ScheduleStrategy::FullDuplex, 0, 0,
                        endpoint_work_lower_bound(transfers, tile_count), std::move(first->finished)};
  kept.initial_horizon = kept.schedule.horizon;

  // Candidates replace the kept schedule only when strictly shorter; on a tie the earlier one stays.
  // A candidate that fails to materialise is dropped: alternative orders are optional improvements.
  if (auto waves = order::point_to_point_matching_wave_order(problem, kept.schedule.order)) {
    if (auto candidate = shorter_candidate(topology, problem, receive, *waves, kept.schedule.horizon)) {
      kept.schedule = std::move(candidate->schedule);
      kept.finished = std::move(candidate->finished);
      kept.strategy = ScheduleStrategy::MatchingWaves;
    }
  }

  // Each accepted repair strictly lowers an unsigned horizon, so the loop ends.
  for (;;) {
    const std::vector<std::uint32_t> proposal = order::critical_neighborhood_proposal(problem, kept.schedule.order, kept.schedule.placements);
    if (std::ranges::equal(proposal, kept.schedule.order)) break;
    auto candidate = shorter_candidate(topology, problem, receive, proposal, kept.schedule.horizon);
    if (!candidate) break;
    kept.schedule = std::move(candidate->schedule);
    kept.finished = std::move(candidate->finished);
    kept.strategy = ScheduleStrategy::CriticalNeighborhood;
    ++kept.neighborhood_improvements;
  }
  return kept;
}

}  // namespace kelvo_codegen::exchange

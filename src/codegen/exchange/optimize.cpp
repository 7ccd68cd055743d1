#include "codegen/exchange/optimize.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <span>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "codegen/exchange/greedy.hpp"
#include "codegen/exchange/order/matching_waves.hpp"
#include "codegen/exchange/order/repair.hpp"
#include "codegen/exchange/problem.hpp"
#include "runtime/assert.hpp"
#include "runtime/log.hpp"

namespace kelvo_codegen::exchange {

namespace {

constexpr std::string_view kTarget = "kelvo_codegen::exchange";
// The target of the fabric library's route events, which every placement may write.
constexpr std::string_view kFabricTarget = "kelvo_exchange";
// The target of the tile self-check's events, which finishing a builder may write.
constexpr std::string_view kSelfCheckTarget = "kelvo_exchange::diagnostic";

// From this many transfers on, the validated greedy run starts on a second thread alongside the
// unchecked one instead of after its failed finish: large phases are the ones whose unchecked
// schedule tends to land a send instruction pair on a misaligned word, and there the validated run
// is the longest step of the whole optimisation. Below it both runs take a few milliseconds, and
// starting a thread would cost a noticeable part of that.
constexpr std::size_t kSpeculativeRerunMinimumTransfers = 4096;

// A schedule and, when finishing it was part of checking it, its finished programs.
struct CheckedSchedule {
  MaterializedSchedule schedule;
  std::optional<kelvo_exchange::FinishedPrograms> finished;
};

// The first schedule: the greedy list schedule built without per-placement encodability checks,
// then checked once by finishing a copy of its builder. The one failure that per-placement checks
// cure (a send instruction pair landing on a misaligned word) triggers a rerun with them on.
//
// On a large phase the rerun is started at once on a second thread and abandoned when the unchecked
// schedule finishes. Both runs only read the problem, the topology and the receive configuration and
// each places into its own schedule, so the rerun's result is the one a later start would give. It is
// never started while the fabric library's route events are written, because the rerun's events
// would then interleave with the unchecked run's, or appear for a rerun that is not needed.
std::expected<CheckedSchedule, ExchangeLoweringError> materialize_greedy_schedule(
    const kelvo_exchange::Topology& topology, const SchedulingProblem& problem, const ReceiveConfiguration& receive) {
  // Declared before the thread that writes it, so that the thread is stopped and joined first.
  std::optional<std::expected<MaterializedSchedule, ExchangeLoweringError>> speculative;
  std::jthread speculative_run;
  if (problem.transfer_count() >= kSpeculativeRerunMinimumTransfers &&
      !kelvo_runtime::log::enabled(kFabricTarget, kelvo_runtime::log::Level::debug)) {
    try {
      speculative_run = std::jthread([&](std::stop_token stop) {
        if (auto run = materialize_greedy_schedule_impl(topology, problem, receive, true, stop)) {
          speculative = std::move(*run);
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: the rerun, if needed, runs after the failed finish as usual.
    }
  }

  auto schedule = materialize_greedy_schedule_impl(topology, problem, receive, false);
  if (!schedule) return std::unexpected(std::move(schedule.error()));
  auto finished = schedule->builder.finish();
  if (finished) return CheckedSchedule{std::move(*schedule), std::move(*finished)};
  if (!finished.error().is_schedule(kInstructionAlignmentReason)) {
    return std::unexpected(ExchangeLoweringError(finished.error()));
  }
  // The failed schedule is released here, while a speculative rerun may still be placing.
  { const MaterializedSchedule discarded = std::move(*schedule); }

  const std::size_t transfers = problem.transfer_count();
  KELVO_LOG(kTarget, kelvo_runtime::log::Level::info,
            "retrying exchange schedule with incremental instruction-alignment validation", {"transfers", transfers});
  const auto started = std::chrono::steady_clock::now();
  auto rerun = [&]() -> std::expected<MaterializedSchedule, ExchangeLoweringError> {
    if (!speculative_run.joinable()) return materialize_greedy_schedule_impl(topology, problem, receive, true);
    // Never stopped, so the joined thread has left its complete result.
    speculative_run.join();
    KELVO_ASSERT(speculative.has_value(), "an unstopped validated run completes");
    return std::move(*speculative);
  }();
  KELVO_LOG(kTarget, kelvo_runtime::log::Level::info, "finished incremental instruction-alignment validation",
            {"transfers", transfers},
            {"elapsed_ms", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          std::chrono::steady_clock::now() - started)
                                                          .count())},
            {"success", rerun.has_value()});
  if (!rerun) return std::unexpected(std::move(rerun.error()));
  return CheckedSchedule{std::move(*rerun), std::nullopt};
}

// A candidate order placed in full, finished only when it beats the kept horizon: a candidate that
// is not strictly shorter is dropped whether or not it encodes, so its encoding would be wasted.
std::optional<CheckedSchedule> shorter_candidate(const kelvo_exchange::Topology& topology,
                                                 const SchedulingProblem& problem,
                                                 const ReceiveConfiguration& receive,
                                                 std::span<const std::uint32_t> order, std::uint32_t kept_horizon) {
  auto candidate = place_schedule_order(topology, problem, receive, order, false);
  if (!candidate || candidate->horizon >= kept_horizon) return std::nullopt;
  auto finished = candidate->builder.finish();
  if (!finished) return std::nullopt;
  return CheckedSchedule{std::move(*candidate), std::move(*finished)};
}

}  // namespace

std::expected<ScheduledPending, ExchangeLoweringError> optimize_pending_schedule(
    const kelvo_exchange::Topology& topology, const std::vector<PendingTransfer>& transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count) {
  const SchedulingProblem problem = SchedulingProblem::create(transfers, tile_count);

  auto first = materialize_greedy_schedule(topology, problem, receive);
  if (!first) return std::unexpected(std::move(first.error()));

  ScheduledPending kept{std::move(first->schedule), kStrategyFullDuplex, 0, 0,
                        endpoint_work_lower_bound(transfers, tile_count), std::move(first->finished)};
  kept.initial_horizon = kept.schedule.horizon;

  // A large greedy schedule that has not been finished yet (the validated rerun) is finished on a
  // second thread, from a copy of its builder, while the alternative orders are tried; the programs
  // are taken when no candidate replaced it, and finishing the run then needs no encoding of its
  // own. The copy shares the tiles' immutable chunks and encodings and nothing the orderings touch.
  // A failed finish leaves nothing, so finishing the run fails the same way it always did. Not
  // done while the self-check's events are written, which would then appear out of their order.
  std::future<std::optional<kelvo_exchange::FinishedPrograms>> greedy_finishing;
  if (!kept.finished && problem.transfer_count() >= kSpeculativeRerunMinimumTransfers &&
      !kelvo_runtime::log::enabled(kSelfCheckTarget, kelvo_runtime::log::Level::debug)) {
    try {
      greedy_finishing = std::async(std::launch::async, [builder = kept.schedule.builder] {
        auto finished = builder.finish();
        return finished ? std::optional(std::move(*finished)) : std::nullopt;
      });
    } catch (const std::system_error&) {
      // No thread to be had: finishing the run encodes the programs as usual.
    }
  }
  bool greedy_kept = true;

  // Candidates replace the kept schedule only when strictly shorter; on a tie the earlier one stays.
  // A candidate that fails to materialise is dropped: alternative orders are optional improvements.
  if (auto waves = order::point_to_point_matching_wave_order(problem, kept.schedule.order)) {
    if (auto candidate = shorter_candidate(topology, problem, receive, *waves, kept.schedule.horizon)) {
      kept.schedule = std::move(candidate->schedule);
      kept.finished = std::move(candidate->finished);
      kept.strategy = kStrategyMatchingWaves;
      greedy_kept = false;
    }
  }

  // Each accepted repair strictly lowers an unsigned horizon, so the loop ends.
  for (;;) {
    auto proposal = order::critical_neighborhood_order(problem, kept.schedule, false);
    if (!proposal) {
      proposal = order::critical_neighborhood_order(problem, kept.schedule, true);
      KELVO_ASSERT(proposal.has_value(), "local repair has no work limit");
    }
    if (std::ranges::equal(*proposal, kept.schedule.order)) break;
    auto candidate = shorter_candidate(topology, problem, receive, *proposal, kept.schedule.horizon);
    if (!candidate) break;
    kept.schedule = std::move(candidate->schedule);
    kept.finished = std::move(candidate->finished);
    kept.strategy = kStrategyCriticalNeighborhood;
    ++kept.neighborhood_improvements;
    greedy_kept = false;
  }
  if (greedy_finishing.valid() && greedy_kept) kept.finished = greedy_finishing.get();
  return kept;
}

}  // namespace kelvo_codegen::exchange

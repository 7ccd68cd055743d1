#include "codegen/exchange/optimize.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <string>

#include "codegen/exchange/alongside.hpp"
#include "codegen/exchange/greedy.hpp"
#include "codegen/exchange/order/matching_waves.hpp"
#include "codegen/exchange/pipeline.hpp"
#include "codegen/exchange/problem.hpp"
#include "runtime/log.hpp"
#include "support/random_phases.hpp"

namespace {

using namespace kelvo_codegen::exchange;

struct Optimized {
  std::vector<PendingTransfer> transfers;
  ReceiveConfiguration receive;
  ScheduledPending result;
};

// Uses EXPECT rather than ASSERT because a fatal gtest assertion needs a function that returns
// void. The inputs are moved out only after the optimizer has run, so a caller can recompute
// values from the same transfers.
Optimized optimize(const ExchangeScheduleProblem& problem, std::uint16_t tiles) {
  auto transfers = pending_from_problem(problem, tiles);
  EXPECT_TRUE(transfers.has_value());
  auto receive = receive_configuration(*transfers, tiles);
  EXPECT_TRUE(receive.has_value());
  const auto topology = kelvo_exchange::Topology::q780_prefix(tiles).value();
  auto result = optimize_pending_schedule(topology, *transfers, *receive, tiles);
  EXPECT_TRUE(result.has_value()) << result.error().message();
  return Optimized{std::move(*transfers), std::move(*receive), std::move(*result)};
}

// With one transfer both alternative orderings decline: the greedy schedule is the result.
TEST(OptimizePendingSchedule, SingleTransferKeepsTheGreedySchedule) {
  // One transfer from tile 2 to tile 5. Its load of 100 is all that either endpoint has to carry,
  // hence the lower bound of 100 below.
  const ExchangeScheduleProblem problem{1, {{2, {0x1000}, {{5, 0x2000}}, 100, ExchangeItemWidth::Word32}}};
  Optimized o = optimize(problem, 8);
  EXPECT_EQ(o.result.strategy, ScheduleStrategy::FullDuplex);
  EXPECT_EQ(o.result.neighborhood_improvements, 0u);
  // No other schedule replaced the first one, so the initial and the final horizon must agree.
  EXPECT_EQ(o.result.initial_horizon, o.result.schedule.horizon);
  EXPECT_EQ(o.result.endpoint_lower_bound, 100u);
  EXPECT_EQ(o.result.schedule.order, std::vector<std::uint32_t>{0});
  EXPECT_EQ(o.result.schedule.horizon, o.result.schedule.builder.greatest_tile_horizon());
}

// A phase without transfers is a valid input: the optimizer must return a schedule with horizon 0,
// reported under the greedy strategy, and not an error.
TEST(OptimizePendingSchedule, EmptyPhase) {
  Optimized o = optimize(ExchangeScheduleProblem{1, {}}, 4);
  EXPECT_EQ(o.result.strategy, ScheduleStrategy::FullDuplex);
  EXPECT_EQ(o.result.schedule.horizon, 0u);
  EXPECT_EQ(o.result.endpoint_lower_bound, 0u);
}

// Over random phases: every transfer is placed once, the kept horizon never exceeds the greedy one,
// improvements imply the repair strategy, the kept horizon is the builder's, and a second call gives
// the same schedule.
TEST(OptimizePendingScheduleProperty, RandomPhases) {
  for (std::uint32_t seed = 200; seed < 216; ++seed) {
    // Seeds cycle through 12, 22, 32 and 42 tiles, and the size argument runs from 8 to 48 in
    // steps of 8. Seed 200 gives 12 tiles and size 24.
    const std::uint16_t tiles = static_cast<std::uint16_t>(12 + (seed % 4) * 10);
    const auto problem = kelvo_test::random_phase(seed, tiles, 8 + (seed % 6) * 8);
    Optimized o = optimize(problem, tiles);
    const ScheduledPending& r = o.result;

    // Sorting a copy and comparing it with 0, 1, ..., n - 1 catches a missing, a repeated and an
    // out-of-range index in one check.
    std::vector<std::uint32_t> sorted = r.schedule.order;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::uint32_t> all(problem.transfers.size());
    std::iota(all.begin(), all.end(), 0u);
    EXPECT_EQ(sorted, all) << "seed " << seed;

    EXPECT_LE(r.schedule.horizon, r.initial_horizon) << "seed " << seed;
    EXPECT_EQ(r.schedule.horizon, r.schedule.builder.greatest_tile_horizon()) << "seed " << seed;
    EXPECT_EQ(r.endpoint_lower_bound, endpoint_work_lower_bound(o.transfers, tiles)) << "seed " << seed;
    // The implication is tested in one direction only: a repair strategy with zero improvements
    // would not fail here.
    if (r.neighborhood_improvements > 0) {
      EXPECT_EQ(r.strategy, ScheduleStrategy::CriticalNeighborhood);
    }
    EXPECT_TRUE(r.strategy == ScheduleStrategy::FullDuplex || r.strategy == ScheduleStrategy::MatchingWaves ||
                r.strategy == ScheduleStrategy::CriticalNeighborhood);
    // The greedy strategy means that nothing replaced the initial schedule, so the bound checked
    // above tightens to equality.
    if (r.strategy == ScheduleStrategy::FullDuplex) {
      EXPECT_EQ(r.schedule.horizon, r.initial_horizon);
    }

    // The second run rebuilds its inputs from the problem. Order and activities are compared as
    // well as the strategy, since two different schedules could share a horizon.
    Optimized again = optimize(problem, tiles);
    EXPECT_EQ(again.result.schedule.order, r.schedule.order) << "seed " << seed;
    EXPECT_EQ(again.result.schedule.activities, r.schedule.activities) << "seed " << seed;
    EXPECT_EQ(again.result.strategy, r.strategy) << "seed " << seed;
    EXPECT_EQ(again.result.neighborhood_improvements, r.neighborhood_improvements) << "seed " << seed;
  }
}

// Over point-to-point phases, where the matching-wave order is proposed: the driver keeps the wave
// schedule exactly when it is strictly shorter than the greedy one (a tie keeps the greedy schedule),
// which decides the result whenever no repair is accepted afterwards.
TEST(OptimizePendingSchedule, MatchingWaveScheduleIsKeptOnlyWhenStrictlyShorter) {
  // Tallies of the seeds that reach the comparison, by how the wave horizon relates to the greedy
  // one.
  std::size_t shorter = 0, tied = 0, longer = 0;
  for (std::uint32_t seed = 300; seed < 340; ++seed) {
    const auto tiles = static_cast<std::uint16_t>(8 + seed % 12);
    auto problem = kelvo_test::random_phase(seed, tiles, 6 + seed % 20);
    // A transfer with several destinations would make the wave order decline. Filtering may leave
    // fewer than two transfers; the order declines then too, and the seed is skipped below.
    std::erase_if(problem.transfers, [](const ExchangeScheduleTransfer& t) {
      return t.destinations.size() != 1 || t.width != ExchangeItemWidth::Word32;
    });
    auto transfers = *pending_from_problem(problem, tiles);
    const auto receive = *receive_configuration(transfers, tiles);
    const auto topology = kelvo_exchange::Topology::q780_prefix(tiles).value();
    const auto scheduling = SchedulingProblem::create(transfers, tiles);
    const auto greedy = materialize_greedy_schedule_impl(topology, scheduling, receive, false);
    ASSERT_TRUE(greedy.has_value());
    // When the unchecked greedy schedule cannot finish, its horizon is no valid reference for the
    // optimizer's initial horizon, so the seed is skipped.
    if (!greedy->builder.finish()) continue;
    const auto waves = order::point_to_point_matching_wave_order(scheduling, greedy->order);
    if (!waves) continue;
    // The wave order is only a sequence of transfers; it has to be placed on the same topology
    // before its horizon can be compared.
    const auto candidate = materialize_schedule_order(topology, scheduling, receive, *waves, false);
    ASSERT_TRUE(candidate.has_value()) << candidate.error().message();

    const auto result = optimize_pending_schedule(topology, transfers, receive, tiles);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->initial_horizon, greedy->horizon) << "seed " << seed;
    // An accepted repair changes the schedule again, so the result need no longer match either
    // reference. The initial horizon is checked before this skip because repairs do not affect it.
    if (result->neighborhood_improvements != 0) continue;
    // With a greedy horizon of 100, a wave horizon of 99 wins, while 100 counts as tied and leaves
    // the greedy order in place.
    const bool wins = candidate->horizon < greedy->horizon;
    (wins ? shorter : candidate->horizon == greedy->horizon ? tied : longer) += 1;
    EXPECT_EQ(result->strategy, wins ? ScheduleStrategy::MatchingWaves : ScheduleStrategy::FullDuplex)
        << "seed " << seed;
    EXPECT_EQ(result->schedule.order, wins ? candidate->order : greedy->order) << "seed " << seed;
  }
  // Seeds can be skipped at several points, so these checks make sure that a win, a tie and a loss
  // were each really tested.
  EXPECT_GT(shorter, 0u);
  EXPECT_GT(tied, 0u);
  EXPECT_GT(longer, 0u);
}

// Number of routing events ("assembled ... exchange") in a captured log.
std::size_t routing_events(const std::string& log) {
  std::size_t count = 0;
  for (std::size_t at = log.find("assembled "); at != std::string::npos; at = log.find("assembled ", at + 1)) ++count;
  return count;
}

// With routing events written, a losing candidate is still placed to its last transfer: the log holds
// whole placements only, the greedy one and one per candidate, whichever transfer first reached the
// kept horizon. The filter also enables what the alignment test below reads, since the first filter
// installed in a process stays.
TEST(OptimizePendingSchedule, RoutingLogShowsEveryCandidateInFull) {
  ::setenv("SPDLOG_LEVEL", "kelvo_codegen::exchange=info,kelvo_exchange=debug", 1);
  kelvo_runtime::log::init_from_environment();
  ASSERT_TRUE(kelvo_runtime::log::enabled("kelvo_exchange", kelvo_runtime::log::Level::debug));
  for (std::uint32_t seed = 400; seed < 406; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const auto tiles = static_cast<std::uint16_t>(12 + seed % 3 * 8);
    const auto problem = kelvo_test::random_phase(seed, tiles, 30 + seed % 4 * 10);
    auto transfers = *pending_from_problem(problem, tiles);
    const auto receive = *receive_configuration(transfers, tiles);
    const auto topology = kelvo_exchange::Topology::q780_prefix(tiles).value();
    const auto scheduling = SchedulingProblem::create(transfers, tiles);

    ::testing::internal::CaptureStdout();
    const auto greedy = materialize_greedy_schedule_impl(topology, scheduling, receive, false);
    std::fflush(stdout);
    const std::size_t per_placement = routing_events(::testing::internal::GetCapturedStdout());
    ASSERT_TRUE(greedy.has_value());
    ASSERT_GT(per_placement, 0u);

    ::testing::internal::CaptureStdout();
    const auto result = optimize_pending_schedule(topology, transfers, receive, tiles);
    std::fflush(stdout);
    const std::size_t events = routing_events(::testing::internal::GetCapturedStdout());
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(events % per_placement, 0u) << events << " events, " << per_placement << " per placement";
    EXPECT_GE(events, 2 * per_placement);
  }
}

// Random phases whose greedy schedule (built without per-placement checks) fails to finish on a
// misaligned paired send; the first of them that still does decides the test.
TEST(OptimizePendingSchedule, AlignmentFailureRerunsWithIncrementalValidation) {
  for (std::uint32_t seed : {620u, 1798u, 1810u, 1872u, 1900u}) {
    // Seed 620 gives 16 + 20 = 36 tiles and a size argument of 6 + 20 = 26.
    const auto tiles = static_cast<std::uint16_t>(16 + seed % 40);
    const auto problem = kelvo_test::random_phase(seed, tiles, 6 + seed % 30);
    auto transfers = *pending_from_problem(problem, tiles);
    auto receive = *receive_configuration(transfers, tiles);
    const auto topology = kelvo_exchange::Topology::q780_prefix(tiles).value();
    const auto scheduling = SchedulingProblem::create(transfers, tiles);
    auto unchecked = materialize_greedy_schedule_impl(topology, scheduling, receive, false);
    ASSERT_TRUE(unchecked.has_value());
    auto finished = unchecked->builder.finish();
    // A seed that finishes, or fails for another reason, does not lead to the rerun under test.
    if (finished || !finished.error().is_schedule(kelvo_exchange::ScheduleReason::SendpicpInstructionAlignment)) {
      continue;
    }
    // The same greedy placement with checks switched on supplies the horizon that the rerun must
    // report as its initial one.
    auto checked = materialize_greedy_schedule_impl(topology, scheduling, receive, true);
    ASSERT_TRUE(checked.has_value()) << checked.error().message();

    ::setenv("SPDLOG_LEVEL", "kelvo_codegen::exchange=info", 1);
    // Reads the variable set just above, so the two calls must stay in this order; the messages
    // searched for below depend on that level.
    kelvo_runtime::log::init_from_environment();
    ::testing::internal::CaptureStdout();
    auto result = optimize_pending_schedule(topology, transfers, receive, tiles);
    std::fflush(stdout);
    // Capturing ends before the result is asserted, because a failed ASSERT leaves the test at
    // once and would otherwise leave stdout captured.
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result.has_value()) << result.error().message();

    const std::string n = "transfers=" + std::to_string(transfers.size());
    const auto retry = log.find("retrying exchange schedule with incremental instruction-alignment validation " + n);
    const auto done = log.find("finished incremental instruction-alignment validation " + n + " elapsed_ms=");
    // A failed find gives npos, the largest value, so the order check alone would pass with the
    // second message missing.
    EXPECT_NE(retry, std::string::npos) << log;
    EXPECT_NE(done, std::string::npos) << log;
    EXPECT_LT(retry, done);
    // The search starts at the finish message, so an earlier success flag in the log does not
    // count.
    EXPECT_NE(log.find("success=true", done), std::string::npos) << log;
    EXPECT_EQ(result->initial_horizon, checked->horizon);
    EXPECT_LE(result->schedule.horizon, result->initial_horizon);
    return;
  }
  // Reached only when every seed was skipped; without it the test would pass having checked
  // nothing.
  FAIL() << "no seed of the list makes the unchecked greedy schedule fail on instruction alignment";
}

// Phases large enough for the validated rerun to start alongside the unchecked run give the result of
// a rerun started after the check, both when the unchecked schedule fails on alignment (the rerun's
// result is taken) and when it finishes (the rerun is given up).
TEST(OptimizePendingSchedule, RerunAlongsideGivesTheOneThreadResult) {
  ASSERT_FALSE(kelvo_runtime::log::any_enabled()) << "the rerun runs alongside only while nothing is logged";
  set_alongside_minimum(4096);
  constexpr std::uint16_t tiles = 1472;
  struct Case {
    std::uint32_t seed;
    bool unchecked_finishes;
  };
  for (const Case c : {Case{1, false}, Case{2, true}}) {
    const auto problem = kelvo_test::random_phase(c.seed, tiles, 4096);
    auto transfers = *pending_from_problem(problem, tiles);
    auto receive = *receive_configuration(transfers, tiles);
    const auto topology = kelvo_exchange::Topology::q780_prefix(tiles).value();
    auto unchecked =
        materialize_greedy_schedule_impl(topology, SchedulingProblem::create(transfers, tiles), receive, false);
    ASSERT_TRUE(unchecked.has_value());
    EXPECT_EQ(unchecked->builder.finish().has_value(), c.unchecked_finishes) << "seed " << c.seed;

    allow_work_alongside(false);
    const auto one_thread = schedule_exchange_problem(tiles, problem);
    allow_work_alongside(true);
    const auto alongside = schedule_exchange_problem(tiles, problem);
    ASSERT_TRUE(one_thread.has_value()) << one_thread.error().message();
    ASSERT_TRUE(alongside.has_value()) << alongside.error().message();
    EXPECT_TRUE(*one_thread == *alongside) << "seed " << c.seed;
  }
}

}  // namespace

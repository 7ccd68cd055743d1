/*
 * Exercises the steps that turn an exchange phase into per-tile programs, first separately and
 * then as a whole. receive_configuration gets hand-built transfers, while finish_exchange_run gets
 * a schedule that has passed through pending_from_problem, receive_configuration and
 * optimize_pending_schedule in that order. schedule_exchange_problem is run on empty, refused,
 * single-transfer and random phases. The single-transfer and random results also go to
 * validate_exchange_schedule, which checks them against the problem they came from.
 */
#include "codegen/exchange/pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "codegen/exchange/invariants.hpp"
#include "support/random_phases.hpp"

namespace {

using namespace kelvo_codegen::exchange;

// Builds a record directly, past the checks of pending_from_problem, so that a test can also pass
// a destination outside the phase.
PendingTransfer pending(std::uint16_t source, std::vector<PendingDestination> destinations) {
  PendingTransfer t;
  t.source = source;
  t.destinations = std::move(destinations);
  t.source_addresses = {0x1000};
  t.words = 8;
  // Comes after the addresses and the word count are set, because the source elements are derived
  // from both.
  t.refresh_source_elements();
  return t;
}

// A tile gets its destination address as base only if exactly one transfer reaches it and that
// transfer has no other destination. Otherwise the base is 0, whatever the receive count says.
TEST(ReceiveConfiguration, BasesOnlyForALoneSingleDestinationReceive) {
  struct Case {
    const char* name;
    std::vector<PendingTransfer> transfers;
    // Both lists hold one entry per tile, with the tile number as index.
    std::vector<std::uint64_t> counts;
    std::vector<std::uint32_t> bases;
  };
  // In the mixed row tiles 1 and 3 receive from the same transfer, so their bases stay 0, while
  // tile 2 is alone and gets 0x2800. Tile 3 also sends, which does not raise its receive count.
  const std::vector<Case> cases = {
      {"single receive", {pending(0, {{1, 0x2000}})}, {0, 1, 0, 0}, {0, 0x2000, 0, 0}},
      {"second transfer into the tile", {pending(0, {{1, 0x2000}}), pending(2, {{1, 0x3000}})}, {0, 2, 0, 0},
       {0, 0, 0, 0}},
      {"part of a two-destination transfer", {pending(0, {{1, 0x2000}, {3, 0x2400}})}, {0, 1, 0, 1}, {0, 0, 0, 0}},
      {"mixed", {pending(0, {{1, 0x2000}, {3, 0x2400}}), pending(3, {{2, 0x2800}})}, {0, 1, 1, 1},
       {0, 0, 0x2800, 0}},
      {"no transfers", {}, {0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    auto config = receive_configuration(c.transfers, 4);
    ASSERT_TRUE(config.has_value()) << c.name;
    EXPECT_EQ(config->receive_counts, c.counts) << c.name;
    EXPECT_EQ(config->incoming_bases, c.bases) << c.name;
  }
  // Tile 4 is the first one outside a four-tile phase. With the conversion bypassed,
  // receive_configuration has to refuse it by itself.
  auto outside = receive_configuration(std::vector{pending(0, {{4, 0x2000}})}, 4);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().kind(), ExchangeLoweringError::Kind::InvalidDestination);
}

TEST(ScheduleExchangeProblem, TileCountOutsideTheTopology) {
  // With no transfers in the phase, the tile count is the only thing left to refuse.
  const ExchangeScheduleProblem empty{1, {}};
  for (std::uint16_t tiles : {std::uint16_t{0}, std::uint16_t{1473}}) {
    auto result = schedule_exchange_problem(tiles, empty);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              "invalid exchange-schedule snapshot: tile count " + std::to_string(tiles) + " is outside the Q780 topology");
  }
  // The largest count accepted here. Idle tiles still get a program, which makes 1472 programs for
  // an empty phase.
  auto full = schedule_exchange_problem(1472, empty);
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->programs.size(), 1472u);
  EXPECT_EQ(full->horizon, 0u);
}

TEST(ScheduleExchangeProblem, ConversionErrorsPassThrough) {
  const ExchangeScheduleProblem bad{2, {{0, {0x1000}, {{5, 0x2000}}, 8, ExchangeItemWidth::Word32}}};
  auto result = schedule_exchange_problem(4, bad);
  ASSERT_FALSE(result.has_value());
  // text() is the bare message; message(), used in the test above, puts the error kind in front.
  EXPECT_EQ(result.error().text(), "phase 2 transfer 0 has invalid destination tile 5");
}

// One transfer 0 -> 1 on four tiles: the greedy schedule is kept as it is, tiles 2 and 3 are idle.
TEST(ScheduleExchangeProblem, SingleTransferPhase) {
  const ExchangeScheduleProblem problem{7, {{0, {0x1000}, {{1, 0x2000}}, 64, ExchangeItemWidth::Word32}}};
  auto result = schedule_exchange_problem(4, problem);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const PhysicalExchangePhase& p = *result;
  EXPECT_EQ(p.phase, 7u);
  EXPECT_EQ(p.active, (std::vector<bool>{true, true, false, false}));
  for (std::uint16_t idle : {2, 3}) {
    EXPECT_EQ(p.programs[idle], std::vector<std::uint32_t>{kReturnWord});
    EXPECT_EQ(p.tile_horizons[idle], 0u);
    EXPECT_TRUE(p.activities[idle].empty());
  }
  EXPECT_EQ(p.incoming_bases, (std::vector<std::uint32_t>{0, 0x2000, 0, 0}));
  EXPECT_EQ(p.repeat_patches, std::vector<std::vector<ExchangeRowPatch>>(4));
  // The phase lasts as long as its slowest tile.
  EXPECT_EQ(p.horizon, *std::max_element(p.tile_horizons.begin(), p.tile_horizons.end()));
  EXPECT_GT(p.horizon, 0u);
  // An equal initial horizon and zero improvements together show that the first schedule was kept.
  EXPECT_EQ(p.initial_horizon, p.horizon);
  EXPECT_EQ(p.neighborhood_improvements, 0u);
  // Tile 0 sends 64 words and tile 1 receives the same 64; the two sides are not added to 128.
  EXPECT_EQ(p.endpoint_lower_bound, 64u);
  EXPECT_FALSE(p.reused);
  ASSERT_EQ(p.activities[0].size(), 1u);
  EXPECT_EQ(p.activities[0][0].kind, ExchangeActivityKind::Send);
  ASSERT_EQ(p.activities[1].size(), 1u);
  EXPECT_EQ(p.activities[1][0].kind, ExchangeActivityKind::Receive);
  EXPECT_TRUE(validate_exchange_schedule(4, problem, p).has_value());
}

// The kept strategy decides `reused`, and a schedule whose horizon is not its builder's is refused.
TEST(FinishExchangeRun, StrategyAndHorizonConsistency) {
  const ExchangeScheduleProblem problem{3, {{0, {0x1000}, {{1, 0x2000}, {2, 0x2000}}, 20, ExchangeItemWidth::Word32}}};
  auto transfers = pending_from_problem(problem, 4);
  ASSERT_TRUE(transfers.has_value());
  auto receive = receive_configuration(*transfers, 4);
  ASSERT_TRUE(receive.has_value());
  auto topology = kelvo_exchange::Topology::q780_prefix(4);
  ASSERT_TRUE(topology.has_value());

  // Makes a new schedule for each use, since finish_exchange_run takes it by move. EXPECT is used
  // because ASSERT expands to a bare return, which a lambda returning a value cannot contain.
  auto optimized = [&] {
    auto s = optimize_pending_schedule(*topology, *transfers, *receive, 4);
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  };
  const std::pair<ScheduleStrategy, std::string_view> strategies[] = {
      {ScheduleStrategy::FullDuplex, "full-duplex"},
      {ScheduleStrategy::MatchingWaves, "matching-waves"},
      {ScheduleStrategy::CriticalNeighborhood, "critical-neighborhood"},
      {ScheduleStrategy::Reused, "reused"},
  };
  for (const auto& [strategy, name] : strategies) {
    EXPECT_EQ(strategy_name(strategy), name);
    ScheduledPending s = optimized();
    // Overrides whatever the optimiser chose, so that the outcome depends on this field alone.
    s.strategy = strategy;
    auto result = finish_exchange_run(4, 3, receive->incoming_bases, std::move(s));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->reused, strategy == ScheduleStrategy::Reused) << name;
  }

  ScheduledPending skewed = optimized();
  const std::uint32_t horizon = skewed.schedule.horizon;
  // Only the stated horizon moves; the rows still give the old one. The original value was read
  // beforehand, as the schedule is moved away before the message is compared.
  skewed.schedule.horizon = horizon + 1;
  auto refused = finish_exchange_run(4, 3, receive->incoming_bases, std::move(skewed));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "phase 3 row horizon " + std::to_string(horizon) +
                                        " differs from scheduled horizon " + std::to_string(horizon + 1));
}

TEST(ScheduleExchangeProblemProperty, RandomPhasesAreDeterministicAndValid) {
  for (std::uint32_t seed = 100; seed < 112; ++seed) {
    // Seeds 100 to 111 cycle through 16, 28, 40, 52 and 64 tiles.
    const std::uint16_t tiles = static_cast<std::uint16_t>(16 + (seed % 5) * 12);
    const auto problem = kelvo_test::random_phase(seed, tiles, 10 + (seed % 7) * 6);
    auto first = schedule_exchange_problem(tiles, problem);
    ASSERT_TRUE(first.has_value()) << "seed " << seed << ": " << first.error().message();
    // A second run on the same input must give an equal result in full, programs and statistics
    // included, so the choice may not depend on hidden state.
    auto second = schedule_exchange_problem(tiles, problem);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*first, *second) << "seed " << seed;
    // Improvement may shorten the first schedule or leave it, but not lengthen it.
    EXPECT_LE(first->horizon, first->initial_horizon) << "seed " << seed;
    EXPECT_TRUE(std::all_of(first->repeat_patches.begin(), first->repeat_patches.end(),
                            [](const auto& patches) { return patches.empty(); }));
    auto valid = validate_exchange_schedule(tiles, problem, *first);
    EXPECT_TRUE(valid.has_value()) << "seed " << seed << ": " << valid.error().message();
  }
}

}  // namespace

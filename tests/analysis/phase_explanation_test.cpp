/*
 * Schedules small exchange problems, has the analysis explain the result, and checks that the
 * explanation accounts for the whole phase. Scenario tests get schedule and explanation together
 * from `explain` and pass both to `expect_exact_chain`, which checks the rules that hold for any
 * non-empty phase; they then check the bindings, tiles and conflicts their own layout should
 * produce. The last test applies the same rules to seeded random phases and recounts the tile
 * loads independently.
 */
#include "analysis/phase_explanation.hpp"
#include "analysis/critical_chain.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "codegen/exchange/pending.hpp"
#include "codegen/exchange/pipeline.hpp"
#include "codegen/exchange/problem.hpp"
#include "codegen/random_phases.hpp"

namespace {

using namespace kelvo_codegen::exchange;
using kelvo_analysis::BindingKind;
using kelvo_analysis::ChainLink;
using kelvo_analysis::EdgeKind;
using kelvo_analysis::PhaseExplanation;

// The hand-written cases name tiles 0 to 6, all below this count.
constexpr std::uint16_t kTiles = 16;

// At the default width `words` counts 4-byte words, so 64 of them cover 0x100 bytes; the address
// ranges expected below rest on this.
ExchangeScheduleTransfer transfer(std::uint16_t source, std::uint32_t source_address,
                                  std::vector<ExchangeScheduleDestination> destinations, std::uint32_t words,
                                  ExchangeItemWidth width = ExchangeItemWidth::Word32) {
  return ExchangeScheduleTransfer{source, {source_address}, std::move(destinations), words, width};
}

// The schedule is kept beside its explanation so that tests can check links against the activities
// they refer to.
struct Explained {
  PhysicalExchangePhase result;
  PhaseExplanation explanation;
};

Explained explain(const ExchangeScheduleProblem& problem, std::uint16_t tiles = kTiles) {
  auto result = schedule_exchange_problem(tiles, problem);
  EXPECT_TRUE(result.has_value()) << result.error().message();
  auto explanation = kelvo_analysis::explain_phase(tiles, problem, *result);
  EXPECT_TRUE(explanation.has_value()) << explanation.error().message();
  return {std::move(*result), std::move(*explanation)};
}

// Returns the first match, or null when the tile has no such activity. The pointer leads into
// `result` and is valid only while that lives.
const ExchangeActivity* activity_of(const PhysicalExchangePhase& result, std::uint16_t tile, std::uint32_t transfer,
                                    ExchangeActivityKind kind) {
  for (const ExchangeActivity& a : result.activities[tile]) {
    if (a.transfer == transfer && a.kind == kind) return &a;
  }
  return nullptr;
}

// Keeps chain order, so comparing the whole vector checks the number of links and their sequence
// as well as their kinds.
std::vector<BindingKind> bindings(const PhaseExplanation& e) {
  std::vector<BindingKind> out;
  for (const ChainLink& link : e.chain) out.push_back(link.binding);
  return out;
}

std::vector<std::uint16_t> bound_tiles(const PhaseExplanation& e) {
  std::vector<std::uint16_t> out;
  for (const auto& load : e.bound_tiles) out.push_back(load.tile);
  return out;
}

// The properties every chain has: the links tile [0, horizon), each one's split adds up to its span,
// and a tight link starts exactly where the activity it waited for ended.
void expect_exact_chain(const PhysicalExchangePhase& result, const PhaseExplanation& e) {
  // The checks on the front and back links need at least one link, so an empty phase cannot use
  // this helper.
  ASSERT_FALSE(e.chain.empty());
  std::uint32_t at = 0;
  std::uint64_t total = 0;
  for (const ChainLink& link : e.chain) {
    SCOPED_TRACE(testing::Message() << "transfer " << link.transfer);
    // `at` is the end of the previous link, or 0 at first, so this rules out both gaps and
    // overlaps.
    EXPECT_EQ(link.start, at);
    EXPECT_LE(link.start, link.entry);
    EXPECT_LE(link.entry, link.end);
    EXPECT_EQ(link.work + link.latency + link.encoding_slack + link.idle, link.end - link.start);
    // `entry` divides the span: slack and idle time lie before it, and with the check above, work
    // and latency fill the rest.
    EXPECT_EQ(link.encoding_slack + link.idle, link.entry - link.start);
    at = link.end;
    total += link.end - link.start;
    if (link.binding == BindingKind::PhaseStart) {
      // Compares addresses, which works because the loop variable is a reference into the chain:
      // only the very first link may claim the phase start.
      EXPECT_EQ(&link, &e.chain.front());
      EXPECT_EQ(link.start, 0u);
      continue;
    }
    ASSERT_TRUE(link.other_transfer.has_value());
    const std::uint32_t other = *link.other_transfer;
    // The activity the link waited for ends (or drains, for a receive window) at the link's start.
    const auto& on_tile = result.activities[link.binding_tile];
    switch (link.binding) {
      case BindingKind::SenderBusy:
      case BindingKind::PartnerBusy:
        // Any kind but Receive counts, so a tile held as the partner of a paired send matches as
        // well as one sending for itself.
        EXPECT_TRUE(std::any_of(on_tile.begin(), on_tile.end(), [&](const ExchangeActivity& a) {
          return a.transfer == other && a.kind != ExchangeActivityKind::Receive && a.end == link.start;
        }));
        break;
      case BindingKind::ReceiverBusy:
        EXPECT_TRUE(std::any_of(on_tile.begin(), on_tile.end(), [&](const ExchangeActivity& a) {
          return a.transfer == other && a.kind == ExchangeActivityKind::Receive && a.end == link.start;
        }));
        // For this binding the link's entry is the start of the waiting transfer's own receive on
        // the binding tile.
        EXPECT_EQ(activity_of(result, link.binding_tile, link.transfer, ExchangeActivityKind::Receive)->start, link.entry);
        break;
      case BindingKind::MemoryHazard:
        EXPECT_TRUE(std::any_of(on_tile.begin(), on_tile.end(), [&](const ExchangeActivity& a) {
          // Uses memory_end rather than end, because the hazard lasts as long as the earlier
          // activity's memory use.
          return a.transfer == other && a.memory_end == link.start;
        }));
        break;
      case BindingKind::Precedence:
        // A transfer can depend only on one listed before it in the problem, so the other index
        // must be smaller.
        EXPECT_LT(other, link.transfer);
        ASSERT_TRUE(link.edge.has_value());
        EXPECT_LT(link.edge->start, link.edge->end);
        break;
      // Other kinds, such as ReceiveWindow, get only the general checks above.
      default:
        break;
    }
  }
  EXPECT_EQ(at, e.horizon);
  EXPECT_EQ(total, e.horizon);
  EXPECT_EQ(e.split.work + e.split.latency + e.split.encoding_slack + e.split.idle, e.horizon);
  // The cycles per binding kind divide the same horizon a second way, so they must add up to it
  // too.
  std::uint64_t by_binding = 0;
  for (std::uint64_t cycles : e.split.binding_cycles) by_binding += cycles;
  EXPECT_EQ(by_binding, e.horizon);
  // The last link's activity ends at the horizon.
  EXPECT_EQ(e.chain.back().activity_memory_end, e.horizon);
}

TEST(PhaseExplanation, ReadAfterWriteChainIsJoinedByItsEdges) {
  // 0 writes tile 1, 1 forwards it from tile 1 to tile 2, 2 forwards that to tile 3.
  ExchangeScheduleProblem problem{1,
                                  {transfer(0, 0x1000, {{1, 0x2000}}, 64), transfer(1, 0x2000, {{2, 0x3000}}, 64),
                                   transfer(2, 0x3000, {{3, 0x4000}}, 64)}};
  const auto [result, e] = explain(problem);
  expect_exact_chain(result, e);
  ASSERT_EQ(bindings(e), (std::vector{BindingKind::PhaseStart, BindingKind::Precedence, BindingKind::Precedence}));
  EXPECT_EQ(e.chain[1].other_transfer, 0u);
  // The conflict is on tile 1, where transfer 0 writes and transfer 1 reads the same 64 words:
  // 0x2000 + 64 * 4 = 0x2100, with the end exclusive.
  EXPECT_EQ(e.chain[1].edge, (kelvo_analysis::EdgeConflict{EdgeKind::ReadAfterWrite, 1, 0x2000, 0x2100}));
  EXPECT_EQ(e.chain[2].other_transfer, 1u);
  EXPECT_EQ(e.chain[2].edge, (kelvo_analysis::EdgeConflict{EdgeKind::ReadAfterWrite, 2, 0x3000, 0x3100}));
  // Each forward starts at its predecessor's completion: no slack anywhere.
  EXPECT_EQ(e.split.encoding_slack + e.split.idle, 0u);
}

TEST(PhaseExplanation, EdgeKindsAndRangesOfConflicts) {
  // Each transfer is converted in a problem of its own and copied out of the temporary list before
  // that list is destroyed.
  const PendingTransfer writer = *pending_from_problem({0, {transfer(0, 0x1000, {{1, 0x2000}}, 16)}}, kTiles)->begin();
  const PendingTransfer reader = *pending_from_problem({0, {transfer(1, 0x2020, {{2, 0x3000}}, 16)}}, kTiles)->begin();
  const PendingTransfer overwriter =
      *pending_from_problem({0, {transfer(3, 0x1000, {{1, 0x2030}}, 16)}}, kTiles)->begin();
  const PendingTransfer unrelated = *pending_from_problem({0, {transfer(4, 0x1000, {{5, 0x2000}}, 16)}}, kTiles)->begin();
  using kelvo_analysis::EdgeConflict;
  // 16 words are 0x40 bytes. The writer fills [0x2000, 0x2040) on tile 1 and the reader sends from
  // [0x2020, 0x2060), so they share [0x2020, 0x2040).
  EXPECT_EQ(kelvo_analysis::edge_conflict(writer, reader), (EdgeConflict{EdgeKind::ReadAfterWrite, 1, 0x2020, 0x2040}));
  EXPECT_EQ(kelvo_analysis::edge_conflict(writer, overwriter),
            (EdgeConflict{EdgeKind::WriteAfterWrite, 1, 0x2030, 0x2040}));
  // The overwriter fills [0x2030, 0x2070), which meets the reader's range in [0x2030, 0x2060). The
  // earlier transfer is the first argument, so a read followed by a write is WriteAfterRead.
  EXPECT_EQ(kelvo_analysis::edge_conflict(reader, overwriter),
            (EdgeConflict{EdgeKind::WriteAfterRead, 1, 0x2030, 0x2060}));
  // The addresses are the same as the writer's but on tiles 4 and 5; equal addresses on different
  // tiles do not conflict.
  EXPECT_EQ(kelvo_analysis::edge_conflict(writer, unrelated), std::nullopt);
}

TEST(PhaseExplanation, OneSenderBindsTheChainOnItsSendSide) {
  //  cycle        0   L        L+200    L+400    L+600    L+800
  //  tile 0 send      [ 0      ][ 1     ][ 2     ][ 3     ]        each waits for the one before
  //  tile 4 recv                                   ..[ 3     ]      the last ends at the horizon
  ExchangeScheduleProblem problem{2, {}};
  for (std::uint16_t d = 1; d <= 4; ++d) {
    // Each send has its own source range and its own receiver: 200 words take 0x320 bytes, well
    // within the 0x1000 step. Tile 0's send side is all they share.
    problem.transfers.push_back(transfer(0, 0x1000 * d, {{d, 0x8000}}, 200));
  }
  const auto [result, e] = explain(problem);
  expect_exact_chain(result, e);
  EXPECT_EQ(bound_tiles(e), std::vector<std::uint16_t>{0});
  // Tile 0 sends 4 * 200 = 800 words, while each receiver takes only 200, so tile 0 alone sets the
  // bound.
  EXPECT_EQ(e.lower_bound, 800u);
  ASSERT_EQ(bindings(e), (std::vector{BindingKind::PhaseStart, BindingKind::SenderBusy, BindingKind::SenderBusy,
                                      BindingKind::SenderBusy}));
  for (std::size_t i = 1; i < e.chain.size(); ++i) EXPECT_EQ(e.chain[i].binding_tile, 0u);
  EXPECT_EQ(e.busiest.front().tile, 0u);
  EXPECT_EQ(e.busiest.front().send_cycles, 800u);
  // Four sends back to back: the chain is 800 cycles of work plus the fabric's latency.
  EXPECT_GE(e.split.work, 800u);
}

TEST(PhaseExplanation, GatherIntoOneTileBindsOnItsReceiveSide) {
  ExchangeScheduleProblem problem{3, {}};
  for (std::uint16_t s = 1; s <= 4; ++s) {
    // Sources are four different tiles and the target ranges lie 0x4000 apart, so no bytes are
    // written twice and only tile 0's receive side is contended.
    problem.transfers.push_back(transfer(s, 0x1000, {{0, 0x4000u * s}}, 200));
  }
  const auto [result, e] = explain(problem);
  expect_exact_chain(result, e);
  EXPECT_EQ(bound_tiles(e), std::vector<std::uint16_t>{0});
  ASSERT_EQ(e.chain.size(), 4u);
  for (std::size_t i = 1; i < e.chain.size(); ++i) {
    // Either receive-side kind is accepted, but both must point at tile 0.
    EXPECT_TRUE(e.chain[i].binding == BindingKind::ReceiverBusy || e.chain[i].binding == BindingKind::ReceiveWindow)
        << kelvo_analysis::binding_kind_name(e.chain[i].binding);
    EXPECT_EQ(e.chain[i].binding_tile, 0u);
  }
  EXPECT_EQ(e.busiest.front().tile, 0u);
  EXPECT_EQ(e.busiest.front().receive_cycles, 800u);
}

TEST(PhaseExplanation, PairedTransferWaitsForItsPartner) {
  // Tile 1 is busy with a long send; the pair 0/1 then sends to the pair 2/3.
  ExchangeScheduleProblem problem{4,
                                  {transfer(1, 0x1000, {{6, 0x1000}}, 2000),
                                   transfer(0, 0x10000, {{2, 0x20000}, {3, 0x20000}}, 256, ExchangeItemWidth::Paired64)}};
  const auto [result, e] = explain(problem);
  expect_exact_chain(result, e);
  // The long send goes first (its tiles carry more work); the pair's offset then waits for tile 1.
  ASSERT_EQ(e.chain.size(), 2u);
  // Links name transfers by their index in the problem: 0 is the long send, 1 the paired one.
  EXPECT_EQ(e.chain[0].transfer, 0u);
  EXPECT_EQ(e.chain[1].transfer, 1u);
  EXPECT_EQ(e.chain[1].binding, BindingKind::PartnerBusy);
  EXPECT_EQ(e.chain[1].binding_tile, 1u);
  EXPECT_EQ(e.chain[1].other_transfer, 0u);
  EXPECT_EQ(e.chain[1].start, activity_of(result, 1, 0, ExchangeActivityKind::Send)->end);
  EXPECT_EQ(e.busiest.front().tile, 1u);
  // The expected time is read from the schedule's own PartnerBusy activity, so the test does not
  // fix how long the pair holds tile 1.
  EXPECT_EQ(e.busiest.front().partner_cycles, activity_of(result, 1, 1, ExchangeActivityKind::PartnerBusy)->end -
                                                  activity_of(result, 1, 1, ExchangeActivityKind::PartnerBusy)->start);
}

TEST(PhaseExplanation, SendAndReceiveOnOneMemoryElementWaitForEachOther) {
  // Tile 1 receives into [0x2000, 0x2100) and sends from [0x2200, 0x2300): no shared byte, so no
  // precedence edge, but one 16 KiB element, so the two windows may not overlap.
  ExchangeScheduleProblem problem{6, {transfer(0, 0x1000, {{1, 0x2000}}, 64), transfer(1, 0x2200, {{2, 0x3000}}, 64)}};
  const auto [result, e] = explain(problem);
  expect_exact_chain(result, e);
  ASSERT_EQ(bindings(e), (std::vector{BindingKind::PhaseStart, BindingKind::MemoryHazard}));
  EXPECT_EQ(e.chain[1].binding_tile, 1u);
  // Compared with the first link rather than a fixed index, so the test holds whichever of the two
  // transfers goes first.
  EXPECT_EQ(e.chain[1].other_transfer, e.chain[0].transfer);
  // The missing edge is what sets a memory hazard apart from a precedence wait, which must carry
  // the shared range.
  EXPECT_FALSE(e.chain[1].edge.has_value());
}

// Covers the case `expect_exact_chain` cannot: with no transfers there is no link, and the totals
// are zero rather than an error.
TEST(PhaseExplanation, EmptyPhaseHasNoGapAndNoChain) {
  const auto [result, e] = explain(ExchangeScheduleProblem{12, {}});
  EXPECT_EQ(e.horizon, 0u);
  EXPECT_EQ(e.lower_bound, 0u);
  EXPECT_EQ(e.gap, 0u);
  EXPECT_TRUE(e.chain.empty());
  EXPECT_TRUE(e.bound_tiles.empty());
  EXPECT_TRUE(e.busiest.empty());
  EXPECT_EQ(e.busy_histogram, (std::array<std::uint64_t, 10>{}));
}

TEST(PhaseExplanation, ResultOfAnotherProblemIsRejected) {
  ExchangeScheduleProblem problem{5, {transfer(0, 0x1000, {{1, 0x2000}}, 64)}};
  auto result = schedule_exchange_problem(kTiles, problem);
  ASSERT_TRUE(result.has_value());
  // Added after scheduling, so the result covers one transfer while the problem now has two. The
  // analysis must report the mismatch instead of explaining it.
  problem.transfers.push_back(transfer(2, 0x1000, {{3, 0x2000}}, 64));
  auto explanation = kelvo_analysis::explain_phase(kTiles, problem, *result);
  ASSERT_FALSE(explanation.has_value());
  EXPECT_EQ(explanation.error().reason(), kelvo_analysis::AnalysisError::Reason::Inconsistent);
}

TEST(PhaseExplanation, RandomPhasesHaveExactChainsAndTrueBoundTiles) {
  for (std::uint32_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    // The last argument cycles through 40, 60, 80, 100 and 120: seed 1 gives 60 and seed 5 gives
    // 40.
    const ExchangeScheduleProblem problem = kelvo_test::random_phase(seed, kTiles, 40 + seed % 5 * 20);
    const auto [result, e] = explain(problem);
    expect_exact_chain(result, e);
    EXPECT_EQ(e.gap, result.horizon - result.endpoint_lower_bound);

    // Bound tiles, against a direct count of each tile's items per side.
    const auto pending = *pending_from_problem(problem, kTiles);
    std::vector<std::uint64_t> sends(kTiles), receives(kTiles);
    for (const PendingTransfer& t : pending) {
      sends[t.source] += t.item_count();
      // A paired send occupies the partner's send side as well, so its items count in full on both
      // tiles.
      if (t.paired_source) sends[*t.paired_source] += t.item_count();
      // With several destinations, each one receives all the items.
      for (const auto& d : t.destinations) receives[d.tile] += t.item_count();
    }
    std::vector<std::uint16_t> expected;
    for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
      // The busier side decides, not the sum: a tile with 300 sent and 200 received needs 300.
      if (std::max(sends[tile], receives[tile]) == e.lower_bound) expected.push_back(tile);
    }
    // Some tile must reach the lower bound exactly; a bound merely below every load would leave
    // this list empty.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(bound_tiles(e), expected);

    std::uint64_t histogram_total = 0;
    for (std::uint64_t n : e.busy_histogram) histogram_total += n;
    // Each active tile must fall into exactly one histogram bucket, so the counts add up to the
    // number of active tiles.
    EXPECT_EQ(histogram_total, e.active_tiles.size());
    // The comparison is strict, so tiles with equal busy time may stand in any order.
    EXPECT_TRUE(std::is_sorted(e.busiest.begin(), e.busiest.end(), [](const auto& a, const auto& b) {
      return a.busy_cycles() > b.busy_cycles();
    }));
  }
}

}  // namespace

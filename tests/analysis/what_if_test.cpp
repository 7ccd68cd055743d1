#include "analysis/what_if.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "analysis/phase_explanation.hpp"
#include "codegen/exchange/greedy.hpp"
#include "codegen/exchange/pending.hpp"
#include "codegen/exchange/pipeline.hpp"
#include "codegen/exchange/problem.hpp"
#include "support/random_phases.hpp"

namespace {

using namespace kelvo_codegen::exchange;
using kelvo_analysis::BindingKind;
using kelvo_analysis::WhatIf;
using kelvo_analysis::WhatIfChange;

constexpr std::uint16_t kTiles = 16;

ExchangeScheduleTransfer transfer(std::uint16_t source, std::uint32_t source_address,
                                  std::vector<ExchangeScheduleDestination> destinations, std::uint32_t words) {
  return ExchangeScheduleTransfer{source, {source_address}, std::move(destinations), words, ExchangeItemWidth::Word32};
}

std::uint32_t horizon_of(const ExchangeScheduleProblem& problem, std::uint16_t tiles = kTiles) {
  auto result = schedule_exchange_problem(tiles, problem);
  EXPECT_TRUE(result.has_value()) << result.error().message();
  return result ? result->horizon : 0;
}

struct Measured {
  PhysicalExchangePhase result;
  std::vector<WhatIf> changes;
};

Measured what_ifs(const ExchangeScheduleProblem& problem, std::size_t links, unsigned threads,
                  std::uint16_t tiles = kTiles) {
  auto result = schedule_exchange_problem(tiles, problem);
  EXPECT_TRUE(result.has_value()) << result.error().message();
  auto explanation = kelvo_analysis::explain_phase(tiles, problem, *result);
  EXPECT_TRUE(explanation.has_value()) << explanation.error().message();
  auto planned = kelvo_analysis::plan_what_ifs(tiles, problem, problem, *result, *explanation, links);
  EXPECT_TRUE(planned.has_value()) << planned.error().message();
  kelvo_analysis::measure_what_ifs(tiles, problem, kelvo_analysis::pipeline_scheduler(tiles), result->horizon, *planned,
                                   threads);
  return {std::move(*result), std::move(*planned)};
}

const WhatIf* find_change(const std::vector<WhatIf>& changes, WhatIfChange change, std::uint32_t transfer) {
  auto it = std::ranges::find_if(changes, [&](const WhatIf& w) { return w.change == change && w.transfer == transfer; });
  return it == changes.end() ? nullptr : &*it;
}

// Transfer 0 reads tile 1's first memory element [0, 0x4000) and sends it to tile 2; transfer 1 then
// overwrites the start of that buffer from tile 3. The write-after-read edge serialises two transfers
// that share no tile side:
//   tile 1 send     [ t0 ]
//   tile 1 receive         [ t1 ]
// The first free range of tile 1 starts right after t0's buffer, in the next element, so moving t1's
// destination there lets both run at once: the horizon becomes the longer of the two alone.
TEST(WhatIf, RelocationRemovesAWriteAfterReadEdge) {
  const ExchangeScheduleProblem problem{4, {transfer(1, 0x0, {{2, 0x4000}}, 4096), transfer(3, 0x8000, {{1, 0x0}}, 200)}};
  const Measured m = what_ifs(problem, 10, 1);
  const WhatIf* relocate = find_change(m.changes, WhatIfChange::Relocate, 1);
  ASSERT_NE(relocate, nullptr);
  ASSERT_TRUE(relocate->edge.has_value());
  EXPECT_EQ(relocate->edge->kind, kelvo_analysis::EdgeKind::WriteAfterRead);
  ASSERT_TRUE(relocate->relocation.has_value());
  EXPECT_EQ(relocate->relocation->tile, 1);
  EXPECT_EQ(relocate->relocation->address, 0u);
  EXPECT_EQ(relocate->relocation->new_address, 0x4000u);

  const std::uint32_t apart = std::max(horizon_of({4, {problem.transfers[0]}}),
                                       horizon_of({4, {transfer(3, 0x8000, {{1, 0x4000}}, 200)}}));
  ASSERT_TRUE(relocate->horizon.has_value()) << relocate->error.value_or("");
  EXPECT_EQ(*relocate->horizon, apart);
  EXPECT_EQ(relocate->saved_cycles(m.result.horizon), std::int64_t{m.result.horizon} - apart);
  EXPECT_GT(relocate->saved_cycles(m.result.horizon), 0);
  EXPECT_EQ(&m.changes.front(), relocate);  // the only saving change ranks first
  // The changed problem is the one measured: scheduling it again gives the same horizon.
  EXPECT_EQ(horizon_of(*relocate->problem), *relocate->horizon);
}

// A read-after-write edge is a true dependence: it is listed and never changed.
TEST(WhatIf, ReadAfterWriteEdgeIsListedWithoutAChange) {
  const ExchangeScheduleProblem problem{4, {transfer(0, 0x1000, {{1, 0x2000}}, 64), transfer(1, 0x2000, {{2, 0x3000}}, 64)}};
  const Measured m = what_ifs(problem, 10, 1);
  const WhatIf* dependence = find_change(m.changes, WhatIfChange::TrueDependence, 1);
  ASSERT_NE(dependence, nullptr);
  EXPECT_FALSE(dependence->horizon.has_value());
  EXPECT_FALSE(dependence->error.has_value());
  EXPECT_FALSE(dependence->problem.has_value());
}

// Tile 0 sends five equal transfers to tile 1, one after the other: the chain is bound by the two
// tiles, and any order of the same transfers is the same schedule, so no order change can help.
TEST(WhatIf, ChangesOfATileBoundChainCannotHelp) {
  ExchangeScheduleProblem problem{4, {}};
  for (std::uint32_t i = 0; i < 5; ++i) problem.transfers.push_back(transfer(0, 0x1000 * i, {{1, 0x10000 + 0x1000 * i}}, 100));
  const Measured m = what_ifs(problem, 10, 1);
  ASSERT_FALSE(m.changes.empty());
  for (const WhatIf& w : m.changes) {
    EXPECT_EQ(w.change, WhatIfChange::Order);
    EXPECT_TRUE(w.binding == BindingKind::SenderBusy || w.binding == BindingKind::ReceiverBusy);
    ASSERT_TRUE(w.horizon.has_value()) << w.error.value_or("");
    EXPECT_LE(w.saved_cycles(m.result.horizon), 0);
  }
}

// Transfer 2 reads on tile 0 what transfer 1 writes there, and waits for tile 0's sender, busy with
// the long transfer 0. Moving 2 ahead of 0 would place it before its own predecessor 1: the order
// does not materialise, and the change reports why instead of a horizon.
TEST(WhatIf, AChangeThatDoesNotScheduleReportsItsError) {
  const ExchangeScheduleProblem problem{
      4, {transfer(0, 0x1000, {{5, 0x1000}}, 1000), transfer(7, 0x1000, {{0, 0x20000}}, 16),
          transfer(0, 0x20000, {{6, 0x1000}}, 16)}};
  const Measured m = what_ifs(problem, 10, 1);
  const WhatIf* order = find_change(m.changes, WhatIfChange::Order, 2);
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->binding, BindingKind::SenderBusy);
  EXPECT_EQ(order->other_transfer, 0u);
  EXPECT_FALSE(order->horizon.has_value());
  ASSERT_TRUE(order->error.has_value());
  EXPECT_FALSE(order->error->empty());
  EXPECT_EQ(&m.changes.back(), order);  // failed changes rank after measured ones
}

// A relocation needs a free range on the tile; when the buffers of the phase fill the tile's memory
// the change reports that.
TEST(WhatIf, RelocationOnAFullTileReportsThatNoRangeIsFree) {
  const std::vector<PendingTransfer> transfers = *pending_from_problem(
      {4, {transfer(1, 0x0, {{2, 0x0}}, 4096), transfer(3, 0x0, {{1, 0x4000}}, 4096)}}, kTiles);
  //  tile 1: [0, 0x4000) read by 0, [0x4000, 0x8000) written by 1; tile 2: [0, 0x4000) written by 0
  EXPECT_EQ(kelvo_analysis::free_tile_range(transfers, 1, 16, 0x10), 0x8000u);
  EXPECT_EQ(kelvo_analysis::free_tile_range(transfers, 2, 16, 0x80000), 0x80000u);  // the high region first
  EXPECT_EQ(kelvo_analysis::free_tile_range(transfers, 1, 0x80000 - 0x8000 + 8, 0x0), 0x80000u);  // only high fits
  EXPECT_EQ(kelvo_analysis::free_tile_range(transfers, 1, 0x80001, 0x0), std::nullopt);
}

// An order change's horizon is that of materialising its order with the order materialiser.
TEST(WhatIf, OrderChangeHasTheHorizonOfMaterialisingItsOrder) {
  const ExchangeScheduleProblem problem = kelvo_test::random_phase(11, kTiles, 120);
  const Measured m = what_ifs(problem, 20, 2);
  const auto pending = *pending_from_problem(problem, kTiles);
  const auto receive = *receive_configuration(pending, kTiles);
  const SchedulingProblem scheduling = SchedulingProblem::create(pending, kTiles);
  const auto topology = *phase_topology(kTiles);
  std::size_t checked = 0;
  for (const WhatIf& w : m.changes) {
    if (w.change != WhatIfChange::Order || !w.horizon) continue;
    ASSERT_EQ(w.order.size(), problem.transfers.size());
    auto placed = materialize_schedule_order(topology, scheduling, receive, w.order, false);
    ASSERT_TRUE(placed.has_value()) << placed.error().message();
    EXPECT_EQ(placed->horizon, *w.horizon);
    // The waiting transfer sits directly ahead of the one it waited for.
    const auto at = std::ranges::find(w.order, w.transfer);
    ASSERT_NE(at + 1, w.order.end());
    EXPECT_EQ(*(at + 1), *w.other_transfer);
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

// The changes are measured on a pool of threads; the outcome is the same for any number of them.
TEST(WhatIf, OutcomeDoesNotDependOnTheThreadCount) {
  for (std::uint32_t seed : {3u, 8u}) {
    const ExchangeScheduleProblem problem = kelvo_test::random_phase(seed, kTiles, 150);
    const Measured one = what_ifs(problem, 12, 1);
    const Measured eight = what_ifs(problem, 12, 8);
    ASSERT_EQ(one.changes.size(), eight.changes.size());
    EXPECT_FALSE(one.changes.empty());
    for (std::size_t i = 0; i < one.changes.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " rank " << i);
      EXPECT_EQ(one.changes[i].link, eight.changes[i].link);
      EXPECT_EQ(one.changes[i].change, eight.changes[i].change);
      EXPECT_EQ(one.changes[i].transfer, eight.changes[i].transfer);
      EXPECT_EQ(one.changes[i].horizon, eight.changes[i].horizon);
      EXPECT_EQ(one.changes[i].error, eight.changes[i].error);
    }
  }
}

}  // namespace

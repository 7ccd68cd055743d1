#include "codegen/exchange/order/repair.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "codegen/exchange/greedy.hpp"
#include "codegen/exchange/pending.hpp"
#include "codegen/exchange/problem.hpp"
#include "codegen/order/order_fixtures.hpp"
#include "exchange/topology.hpp"
#include "runtime/log.hpp"
#include "support/random_phases.hpp"
#include "support/reference_receive.hpp"

namespace {

using kelvo_codegen::exchange::ExchangeItemWidth;
using kelvo_codegen::exchange::ExchangeLoweringError;
using kelvo_codegen::exchange::materialize_greedy_schedule_impl;
using kelvo_codegen::exchange::materialize_schedule_order;
using kelvo_codegen::exchange::MaterializedSchedule;
using kelvo_codegen::exchange::pending_from_problem;
using kelvo_codegen::exchange::PendingDestination;
using kelvo_codegen::exchange::PendingTransfer;
using kelvo_codegen::exchange::ReceiveConfiguration;
using kelvo_codegen::exchange::SchedulingProblem;
using kelvo_codegen::exchange::TransferPlacement;
using kelvo_codegen::exchange::order::broader_repair_budget;
using kelvo_codegen::exchange::order::critical_neighborhood;
using kelvo_codegen::exchange::order::critical_neighborhood_order;
using kelvo_codegen::exchange::order::critical_neighborhood_proposal;
using kelvo_codegen::exchange::order::critical_path;
using kelvo_codegen::exchange::order::repair_block_size;
using kelvo_codegen::exchange::order::RepairQueueEntries;
using kelvo_codegen::exchange::order::RepairReady;
using kelvo_test::identity;
using kelvo_test::is_topological_permutation;
using kelvo_test::Order;
using kelvo_test::random_topological;
using kelvo_test::with_edges;
using Placements = std::vector<std::optional<TransferPlacement>>;

// One transfer as a case writes it. Its index in the list becomes the transfer's index, which the
// edges, orders and placements of the case refer to.
struct Route {
  std::uint16_t source;
  std::vector<PendingDestination> destinations;  // (tile, byte address)
};

// 4-word transfers reading distinct low addresses; their destinations are chosen by each case.
std::vector<PendingTransfer> make_transfers(const std::vector<Route>& routes) {
  std::vector<PendingTransfer> transfers;
  for (std::uint32_t i = 0; i < routes.size(); ++i) {
    PendingTransfer t;
    t.source = routes[i].source;
    // The sources lie 0x100 apart and 4 words take 0x10 bytes, so no two transfers read
    // overlapping ranges: transfer 3 reads from 0x300.
    t.source_addresses = {0x100 * i};
    t.destinations = routes[i].destinations;
    t.words = 4;
    transfers.push_back(std::move(t));
  }
  return transfers;
}

// Only the end and the predecessor link matter to the critical path, so the other two fields stay
// zero.
TransferPlacement placed(std::uint32_t end, std::optional<std::uint32_t> predecessor = std::nullopt) {
  return {predecessor, 0, end, 0};
}

// Each case improves one field and, except for the last, worsens a later one, so a comparison that
// looked at the fields in another order would fail. "More continuations" worsens the tile work
// because the base is already outside the neighbourhood and that flag cannot get worse.
TEST(RepairReady, BetterFieldsCompareGreaterInFieldOrder) {
  const RepairReady base{3, 10, 3, 1, false, 50, 7, 7};
  struct Case {
    std::string name;
    RepairReady better;
  };
  auto with = [&](auto change) {
    RepairReady r = base;
    change(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"smaller block priority", with([](RepairReady& r) { r.block_priority = 2, r.start = 99; })},
      {"smaller start", with([](RepairReady& r) { r.start = 9, r.block = 99; })},
      {"smaller block", with([](RepairReady& r) { r.block = 2, r.continuations = 0; })},
      {"more continuations", with([](RepairReady& r) { r.continuations = 2, r.tile_work = 0; })},
      {"in the neighbourhood", with([](RepairReady& r) { r.neighborhood = true, r.tile_work = 0; })},
      {"more tile work", with([](RepairReady& r) { r.tile_work = 51, r.position = 99; })},
      {"smaller position", with([](RepairReady& r) { r.position = 6, r.transfer = 99; })},
      {"smaller transfer", with([](RepairReady& r) { r.transfer = 6; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_GT(c.better, base);
    EXPECT_LT(base, c.better);
  }
}

// The block size is the floor of the square root: 252 * 252 = 63504 fits in 64000 and 253 * 253 =
// 64009 does not. The broader budget is 8 pops per transfer with a floor of 65536, so 8192
// transfers sit exactly on the floor and 8193 give 65544.
TEST(RepairLimits, BlockSizeAndBroaderBudget) {
  const std::vector<std::pair<std::size_t, std::size_t>> blocks = {{2, 1},  {3, 1},    {4, 2},
                                                                   {99, 9}, {100, 10}, {64000, 252}};
  for (const auto& [transfers, size] : blocks) EXPECT_EQ(repair_block_size(transfers), size) << transfers;
  const std::vector<std::pair<std::size_t, std::size_t>> budgets = {
      {2, 65536}, {1000, 65536}, {8192, 65536}, {8193, 65544}, {10000, 80000}};
  for (const auto& [transfers, budget] : budgets) EXPECT_EQ(broader_repair_budget(transfers), budget) << transfers;
}

// The path is listed from its end backwards. In the linked case transfer 1 ends last at 9, its
// link leads to 3, and 3 links to 0, which has no link, giving 1, 3, 0. The last case has links in
// a ring, which must end the walk instead of looping.
TEST(CriticalPath, StartsAtTheLatestEndAndFollowsPredecessors) {
  struct Case {
    std::string name;
    Placements placements;
    Order expected;
  };
  const std::vector<Case> cases = {
      {"nothing placed", {std::nullopt, std::nullopt}, {}},
      {"equal ends: the higher index", {placed(7), placed(7), placed(3)}, {1}},
      {"unplaced transfers are skipped", {placed(2), std::nullopt, placed(1)}, {0}},
      {"back along the links", {placed(4), placed(9, 3), placed(5), placed(6, 0)}, {1, 3, 0}},
      {"stops at a transfer already on the path", {placed(9, 1), placed(5, 2), placed(3, 0)}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(critical_path(c.placements), c.expected);
  }
}

TEST(CriticalNeighborhood, MarksFloorSqrtListPositionsAroundCriticalTransfers) {
  // Tile 0 sends transfers 0..9 to tiles 1..10, so tile 0's list holds all ten (w = 3) in schedule
  // order and every other list holds one transfer. Transfer 10 links tile 10 to tile 11.
  std::vector<Route> routes;
  // Transfer d - 1 goes to tile d, so transfer 9 is the one that reaches tile 10 and shares it
  // with transfer 10.
  for (std::uint16_t d = 1; d <= 10; ++d) routes.push_back({0, {{d, 0x40000}}});
  routes.push_back({11, {{10, 0x50000}}});
  const std::vector<PendingTransfer> transfers = make_transfers(routes);
  const SchedulingProblem problem = with_edges(transfers, 12, {});
  struct Case {
    std::string name;
    Order order;
    Order critical;
    std::vector<bool> expected;
  };
  // In the second case transfer 0 stands at position 5 of tile 0's list, so positions 2 to 8 are
  // marked: transfers 7, 8, 9, 0, 1, 2, 3. Windows are cut at the ends of a list, and a marked
  // transfer does not spread marks itself: in the last case 9 is marked through tile 10 but marks
  // nothing on tile 0.
  const std::vector<Case> cases = {
      {"critical at position 0", identity(11), {0}, {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"positions follow the schedule order",
       {5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 10},
       {0},
       {1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 0}},
      {"critical in the middle", identity(11), {5}, {0, 0, 1, 1, 1, 1, 1, 1, 1, 0, 0}},
      // Tile 10's list is (9, 10), w = 1: the critical transfer 10 marks 9 there; tile 11 adds nothing.
      {"across a shared tile", identity(11), {10}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(critical_neighborhood(problem, c.order, c.critical), c.expected);
  }
}

// One problem with its old order and the order expected from each mode. The edges are added to the
// problem's own, and placements are indexed by transfer, not by position.
struct OrderCase {
  std::string name;
  std::vector<Route> routes;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
  Order order;
  Placements placements;
  Order expected_broader;
  Order expected_local;
};

TEST(CriticalNeighborhoodOrder, CasesInBothModes) {
  // The 4-word transfers write 0x10 bytes, so a receive at 0x0 is continued by one at 0x10. Blocks
  // count old positions in steps of the floored square root: 1 for three transfers, 2 for four.
  const std::vector<OrderCase> cases = {
      {"one transfer", {{0, {{1, 0x40000}}}}, {}, {0}, {placed(4)}, {0}, {0}},
      // Transfers 0 and 1 share source tile 0, so a simulation would move 2 ahead of 1. The critical
      // transfer 2 shares no tile: its neighbourhood is itself, and the old order comes back.
      {"single-member neighbourhood",
       {{0, {{1, 0x40000}}}, {0, {{2, 0x40000}}}, {3, {{4, 0x40000}}}},
       {},
       {0, 1, 2},
       {placed(4), placed(8), placed(9)},
       {0, 1, 2},
       {0, 1, 2}},
      // Now 0 is critical and marks 1 on tile 0. While 1 waits for tile 0, 2 can start at once: the
      // broader mode takes it first, the local mode keeps 1 in its earlier block (blocks of 1).
      {"earlier start moves ahead",
       {{0, {{1, 0x40000}}}, {0, {{2, 0x40000}}}, {3, {{4, 0x40000}}}},
       {},
       {0, 1, 2},
       {placed(9), placed(8), placed(4)},
       {0, 2, 1},
       {0, 1, 2}},
      // t1 depends on t0 and t2 on t1. Each step releases the next link; with blocks of 2 the
      // independent t3 (old position 0) yields to the critical t0 in its block, then precedes the rest.
      {"chain t0, t1, t2",
       {{0, {{1, 0x40000}}}, {1, {{2, 0x40000}}}, {2, {{3, 0x40000}}}, {4, {{5, 0x40000}}}},
       {{0, 1}, {1, 2}},
       {3, 0, 1, 2},
       {placed(4), placed(8, 0), placed(12, 1), placed(4)},
       {0, 3, 1, 2},
       {0, 3, 1, 2}},
      // t0 leaves tile 1's last receive ending at 0x10. Group (2 -> 1) holds t1 (at 0x1000, a
      // neighbourhood member, its top) and t2 (at 0x10, same block): t2 continues the stream and wins.
      {"receive continuation",
       {{0, {{1, 0x0}}}, {2, {{1, 0x1000}}}, {2, {{1, 0x10}}}, {5, {{6, 0x0}}}},
       {},
       {0, 3, 1, 2},
       {placed(100), placed(50), placed(60), placed(10)},
       {0, 3, 2, 1},
       {0, 3, 2, 1}},
  };
  for (const OrderCase& c : cases) {
    const std::vector<PendingTransfer> transfers = make_transfers(c.routes);
    const SchedulingProblem problem = with_edges(transfers, 12, c.edges);
    for (const bool local : {false, true}) {
      SCOPED_TRACE(c.name + (local ? " (local)" : " (broader)"));
      EXPECT_EQ(critical_neighborhood_order(problem, c.order, c.placements, local),
                local ? c.expected_local : c.expected_broader);
    }
  }
}

// A repair that returned its input would also pass the permutation checks, so the test requires
// more than 40 of the at most 80 proposals to differ from the old order.
TEST(CriticalNeighborhoodOrder, RandomPhasesGiveDeterministicTopologicalPermutations) {
  std::size_t changed = 0;
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    const auto tile_count = static_cast<std::uint16_t>(8 + seed % 40);
    // The modulo applies before the addition: seed 24 gives 24 * 17 = 408, then 8, then a count of
    // 10.
    const auto phase = kelvo_test::random_phase(seed, tile_count, 2 + seed * 17 % 400);
    const auto transfers = pending_from_problem(phase, tile_count);
    ASSERT_TRUE(transfers.has_value());
    const SchedulingProblem problem = SchedulingProblem::create(*transfers, tile_count);
    std::mt19937 rng(seed);
    const Order order = random_topological(problem, rng);
    // Placements as a materialiser leaves them: each transfer linked to one placed before it.
    Placements placements(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      std::optional<std::uint32_t> link;
      // Linking only to earlier positions rules out rings. The test for i > 0 comes first because
      // the first transfer has nothing to link to and `rng() % i` would divide by zero.
      if (i > 0 && rng() % 4 != 0) link = order[rng() % i];
      placements[order[i]] = placed(static_cast<std::uint32_t>(rng() % 5000), link);
    }
    for (const bool local : {false, true}) {
      const std::optional<Order> proposal = critical_neighborhood_order(problem, order, placements, local);
      // Only the broader mode may give up; the local mode has to return an order.
      ASSERT_TRUE(proposal.has_value() || !local);
      if (!proposal) continue;
      EXPECT_TRUE(is_topological_permutation(problem, *proposal));
      // The second call on the same input checks that the result depends on nothing but its
      // arguments.
      EXPECT_EQ(proposal, critical_neighborhood_order(problem, order, placements, local));
      changed += *proposal != order ? 1 : 0;
    }
  }
  EXPECT_GT(changed, 40U);
}

// Greedy schedules carry real predecessor links and critical paths; every proposal made from them is
// a topological permutation.
TEST(CriticalNeighborhoodOrder, ProposalsFromGreedySchedulesAreTopologicalPermutations) {
  std::size_t changed = 0;
  for (std::uint32_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE(seed);
    const auto tile_count = static_cast<std::uint16_t>(16 + seed * 5);
    auto phase = kelvo_test::random_phase(seed, tile_count, 20 + seed * 23);
    // Point-to-point and multicast transfers only: a random paired phase may have no placeable
    // schedule at all, and then there is nothing to repair.
    std::erase_if(phase.transfers, [](const auto& t) { return t.width == ExchangeItemWidth::Paired64; });
    const auto transfers = pending_from_problem(phase, tile_count);
    ASSERT_TRUE(transfers.has_value());
    const SchedulingProblem problem = SchedulingProblem::create(*transfers, tile_count);
    const kelvo_exchange::Topology topology = kelvo_exchange::Topology::q780_prefix(tile_count).value();
    const ReceiveConfiguration receive = kelvo_test::reference_receive_configuration(*transfers, tile_count);
    const auto greedy = materialize_greedy_schedule_impl(topology, problem, receive, false);
    ASSERT_TRUE(greedy.has_value()) << greedy.error().message();
    for (const bool local : {false, true}) {
      // This overload takes the order and the placements from the materialised schedule. Unlike
      // with the random phases above, the broader mode is required to finish here too.
      const std::optional<Order> proposal = critical_neighborhood_order(problem, *greedy, local);
      ASSERT_TRUE(proposal.has_value());
      EXPECT_TRUE(is_topological_permutation(problem, *proposal));
      // An unchanged order was already placed by the greedy run, so only changed ones are worth
      // materialising again.
      if (*proposal == greedy->order) continue;
      ++changed;
      // The materialiser may still find the programs unencodable, but never the order malformed.
      const auto schedule = materialize_schedule_order(topology, problem, receive, *proposal, false);
      EXPECT_TRUE(schedule.has_value() || schedule.error().kind() != ExchangeLoweringError::Kind::Invariant)
          << schedule.error().message();
    }
  }
  EXPECT_GE(changed, 6U);
}

// The repair written plainly: ordered sets per group, ordered maps for groups and destinations, a
// max-priority queue that keeps stale entries. The flat heaps and sorted slices must give the same
// proposals and spend the same number of pops.
struct PlainRepair {
  // Empty only when the broader mode runs out of budget. The early exits and the overflow exit
  // return the given order.
  std::optional<Order> order;
  // Counts every pop, outdated entries included, because the budget is measured in pops.
  std::size_t visits = 0;
  bool finished = false;  // reached the end of the queue loop, which logs the visit count
};

// Counts up in integers, so no floating-point rounding can move a boundary: 99 gives 9 because 10
// * 10 exceeds it, and 0 gives 0.
std::size_t floor_sqrt(std::size_t v) {
  std::size_t r = 0;
  while ((r + 1) * (r + 1) <= v) ++r;
  return r;
}

// Simulates sending with a send clock and a receive clock per tile. Transfers with the same
// sources and destination tiles form a group, and the queue holds the best ready member of each
// group. A popped entry is re-rated and either put back or scheduled; scheduling moves the clocks,
// releases successors and queues the affected groups again.
PlainRepair plain_repair(const SchedulingProblem& problem, const Order& order, const Placements& placements,
                         bool local) {
  const auto& transfers = problem.transfers();
  const std::size_t n = transfers.size();
  const std::size_t tiles = problem.tile_count;
  if (n <= 1) return {order};
  std::vector<bool> critical(n, false);
  std::optional<std::uint32_t> latest;
  for (std::uint32_t t = 0; t < n; ++t) {
    // The `>=` gives ties to the higher index: ends 7, 7, 3 select transfer 1.
    if (placements[t] && (!latest || placements[t]->end >= placements[*latest]->end)) latest = t;
  }
  // Stops at a missing link, at an unplaced transfer, or at one already marked, so links in a ring
  // end too.
  for (std::optional<std::uint32_t> t = latest; t && !critical[*t];) {
    critical[*t] = true;
    t = placements[*t] ? placements[*t]->predecessor : std::nullopt;
  }
  std::vector<Order> lists(tiles);
  for (const std::uint32_t t : order) {
    for (const std::uint16_t tile : transfers[t].tiles()) lists[tile].push_back(t);
  }
  std::vector<bool> marked = critical;
  // The loop reads `critical` and writes `marked`, so a mark made on one tile never widens the
  // window on another.
  for (const Order& list : lists) {
    const std::size_t w = floor_sqrt(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!critical[list[i]]) continue;
      // The lower bound is tested before subtracting because the indices are unsigned and i - w
      // would wrap. The upper bound is valid because the list holds at least the entry at i.
      for (std::size_t k = i > w ? i - w : 0; k <= std::min(list.size() - 1, i + w); ++k) marked[list[k]] = true;
    }
  }
  // With fewer than two marked transfers there is nothing to rearrange, so the old order comes
  // back without a single pop.
  if (std::count(marked.begin(), marked.end(), true) < 2) return {order};

  std::vector<std::uint32_t> position(n), remaining(n);
  // The inverse of `order`; blocks and tie-breaks use old positions, not transfer indices.
  for (std::uint32_t i = 0; i < n; ++i) position[order[i]] = i;
  // At least 1, since n is at least 2 here, so the division in `block` is defined. With n = 10 the
  // blocks are positions 0-2, 3-5, 6-8 and 9.
  const std::size_t a = floor_sqrt(n);
  const auto block = [&](std::uint32_t t) { return static_cast<std::uint32_t>(position[t] / a); };
  // Separate clocks let a tile send and receive at the same time. Each holds the time at which
  // that side of the tile is free again.
  std::vector<std::uint32_t> send_busy(tiles, 0), receive_busy(tiles, 0);
  // The address just past a tile's latest receive. Empty before the first one, and again after a
  // stream whose end does not fit in 32 bits.
  std::vector<std::optional<std::uint32_t>> last_end(tiles);
  // A copy that is reduced as transfers are scheduled, so it rates a tile by the work still ahead
  // of it.
  std::vector<std::uint64_t> work = problem.endpoint_work;
  // The sort key inside a group leaves start, continuations and tile work at zero. What remains
  // cannot change during the run, so the order of the set stays valid and `erase` finds a transfer
  // under the key it was inserted with.
  const auto key = [&](std::uint32_t t) {
    return RepairReady{block(t), 0, block(t), 0, static_cast<bool>(marked[t]), 0, position[t], t};
  };
  struct Group {
    std::set<RepairReady> ready;
    // Lists each member by destination whether ready, waiting or already scheduled, so a lookup
    // here must be checked against `ready`.
    std::map<std::pair<std::uint16_t, std::uint32_t>, Order> by_destination;
    // Raised whenever `ready` changes. A queue entry carrying an older number is dead.
    std::uint64_t version = 0;
  };
  std::vector<Group> groups;
  // Addresses are not part of the key, so one group can hold both a transfer that continues a
  // stream and one that does not.
  std::map<std::tuple<std::uint16_t, std::optional<std::uint16_t>, std::vector<std::uint16_t>>, std::uint32_t> numbers;
  std::vector<std::uint32_t> group_of(n);
  for (std::uint32_t t = 0; t < n; ++t) {
    const PendingTransfer& transfer = transfers[t];
    std::vector<std::uint16_t> destination_tiles;
    for (const PendingDestination& d : transfer.destinations) destination_tiles.push_back(d.tile);
    // Sorted so that destinations 3, 1 and 1, 3 land in the same group.
    std::sort(destination_tiles.begin(), destination_tiles.end());
    // A new group's number is the size before it is appended, which is the index it then takes.
    const auto [it, fresh] = numbers.try_emplace({transfer.source, transfer.paired_source, destination_tiles},
                                                 static_cast<std::uint32_t>(groups.size()));
    if (fresh) groups.emplace_back();
    group_of[t] = it->second;
    for (const PendingDestination& d : transfer.destinations) groups[it->second].by_destination[{d.tile, d.address}].push_back(t);
    remaining[t] = static_cast<std::uint32_t>(problem.predecessors[t].size());
    if (remaining[t] == 0) groups[it->second].ready.insert(key(t));
  }
  // Rates a transfer against the current clocks. It can start when its sources are free to send
  // and all its destinations are free to receive. An empty `last_end` equals no address, so it
  // adds no continuation.
  const auto ready_of = [&](std::uint32_t t) {
    const PendingTransfer& transfer = transfers[t];
    RepairReady r = key(t);
    r.neighborhood = marked[t];
    r.start = send_busy[transfer.source];
    if (transfer.paired_source) r.start = std::max(r.start, send_busy[*transfer.paired_source]);
    for (const PendingDestination& d : transfer.destinations) {
      r.start = std::max(r.start, receive_busy[d.tile]);
      r.continuations += last_end[d.tile] == d.address ? 1 : 0;
    }
    for (const std::uint16_t tile : transfer.tiles()) r.tile_work += work[tile];
    // With this field equal for everyone, the start time decides first and a later block can
    // overtake an earlier one. In local mode the block number stays in front.
    if (!local) r.block_priority = 0;
    return r;
  };
  // Members of a group share their tiles and so their start, which leaves continuations as the
  // live field that can lift one above the top of the set. It is therefore enough to look at
  // members whose address matches a current stream end. They must be in the top's block, since the
  // block ranks above continuations.
  const auto best = [&](const Group& g) -> std::optional<RepairReady> {
    if (g.ready.empty()) return std::nullopt;
    // Greater means better, so the best member is at the end of the set.
    const std::uint32_t top = g.ready.rbegin()->transfer;
    RepairReady b = ready_of(top);
    for (const PendingDestination& d : transfers[top].destinations) {
      if (!last_end[d.tile]) continue;
      const auto listed = g.by_destination.find({d.tile, *last_end[d.tile]});
      if (listed == g.by_destination.end()) continue;
      for (const std::uint32_t u : listed->second) {
        if (block(u) != b.block || !g.ready.contains(key(u))) continue;
        const RepairReady candidate = ready_of(u);
        if (!(candidate < b)) b = candidate;
      }
    }
    return b;
  };
  std::priority_queue<std::tuple<RepairReady, std::uint32_t, std::uint64_t>> queue;
  for (std::uint32_t g = 0; g < groups.size(); ++g) {
    if (const auto b = best(groups[g])) queue.push({*b, g, 0});
  }
  PlainRepair out;
  Order proposal;
  while (!queue.empty()) {
    const auto [ready, g, v] = queue.top();
    queue.pop();
    // Checked before the entry is looked at, so dead entries use up the budget as well. Exactly
    // the budget is allowed; one more pop ends the broader mode with no order.
    if (++out.visits > std::max<std::size_t>(8 * n, 65536) && !local) return out;
    // The group has changed since this entry was pushed, and a fresh entry was queued then if it
    // still had ready members.
    if (v != groups[g].version) continue;
    const auto b = best(groups[g]);
    if (!b) continue;
    // Other groups may have moved the shared clocks or stream ends since the push. The entry goes
    // back with its present rating so that it competes fairly before being scheduled.
    if (*b != ready) {
      queue.push({*b, g, v});
      continue;
    }
    const std::uint32_t t = b->transfer;
    const PendingTransfer& transfer = transfers[t];
    groups[g].ready.erase(key(t));
    // Computed in 64 bits so that an overflow is seen and not wrapped; the run then falls back to
    // the old order.
    const std::uint64_t end = std::uint64_t{b->start} + transfer.item_count();
    const std::uint64_t bytes = 4 * std::uint64_t{transfer.words};
    if (end > std::numeric_limits<std::uint32_t>::max() || bytes > std::numeric_limits<std::uint32_t>::max()) {
      out.order = order;
      return out;
    }
    send_busy[transfer.source] = static_cast<std::uint32_t>(end);
    if (transfer.paired_source) send_busy[*transfer.paired_source] = static_cast<std::uint32_t>(end);
    for (const PendingDestination& d : transfer.destinations) {
      receive_busy[d.tile] = static_cast<std::uint32_t>(end);
      const std::uint64_t stream_end = d.address + bytes;
      // 0xFFFFFF00 plus 64 words, or 0x100 bytes, is 2^32. Cut to 32 bits it would become 0 and
      // make a receive at address 0 look like a continuation.
      last_end[d.tile] = stream_end > std::numeric_limits<std::uint32_t>::max()
                             ? std::nullopt
                             : std::optional(static_cast<std::uint32_t>(stream_end));
    }
    // Clamped at zero because the unsigned counter would otherwise wrap to a huge amount of work.
    for (const std::uint16_t tile : transfer.tiles()) work[tile] -= std::min<std::uint64_t>(work[tile], transfer.item_count());
    proposal.push_back(t);
    std::vector<std::uint32_t> touched = {g};
    for (const std::uint32_t j : problem.successors[t]) {
      if (--remaining[j] == 0) {
        groups[group_of[j]].ready.insert(key(j));
        touched.push_back(group_of[j]);
      }
    }
    // A group can appear several times, for instance when two successors in it are released
    // together. Queuing it twice would leave an extra dead entry and change the visit count.
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (const std::uint32_t h : touched) {
      // Raised even when the group has become empty, so its older entries are dropped when popped.
      ++groups[h].version;
      if (const auto bh = best(groups[h])) queue.push({*bh, h, groups[h].version});
    }
  }
  // If some transfers never became ready, the proposal is incomplete and the old order is
  // returned. The queue was still emptied, so the run counts as finished.
  out.order = proposal.size() == n ? proposal : order;
  out.finished = true;
  return out;
}

// Few tiles, so groups hold several members; destinations on a 0x100-byte grid with 64- or 128-word
// payloads, so receives often continue where the last one on a tile ended; paired sources, ties of
// placement ends, unplaced transfers and the odd stream running past the top of memory. With
// `repeat_tiles`, a destination may also lie on the source or partner tile, or on a tile the transfer
// already receives on, so a tile counts once per occurrence.
struct RepairPhase {
  std::vector<PendingTransfer> transfers;
  std::uint16_t tile_count = 0;
};

RepairPhase random_repair_phase(std::mt19937& rng, std::size_t n, bool repeat_tiles = false) {
  auto below = [&](std::uint32_t k) { return static_cast<std::uint32_t>(rng() % k); };
  RepairPhase phase;
  phase.tile_count = static_cast<std::uint16_t>(4 + below(10));
  while (phase.transfers.size() < n) {
    PendingTransfer t;
    t.source = static_cast<std::uint16_t>(below(phase.tile_count));
    if (below(5) == 0) {
      t.width = ExchangeItemWidth::Paired64;
      t.paired_source = static_cast<std::uint16_t>(t.source ^ 1);
      if (*t.paired_source >= phase.tile_count) continue;
    }
    t.words = below(2) == 0 ? 64 : 128;
    t.source_addresses = {0x100 * below(8)};
    const std::uint32_t fanout = 1 + (below(3) == 0 ? below(2) : 0);
    for (std::uint32_t attempt = 0; attempt < 8 && t.destinations.size() < fanout; ++attempt) {
      const auto d = static_cast<std::uint16_t>(below(phase.tile_count));
      const bool taken = std::any_of(t.destinations.begin(), t.destinations.end(),
                                     [&](const PendingDestination& e) { return e.tile == d; });
      if (!repeat_tiles && (d == t.source || t.paired_source == d || taken)) continue;
      t.destinations.push_back({d, below(40) == 0 ? 0xFFFFFF00u : 0x100 * below(8)});
    }
    if (t.destinations.empty()) continue;
    phase.transfers.push_back(std::move(t));
  }
  return phase;
}

// Ends fall in 0 to 59, so larger phases must contain ties. One transfer in twenty stays unplaced
// on average, and a link may point at such a transfer, which ends the critical path there.
Placements random_placements(std::mt19937& rng, const Order& order) {
  Placements placements(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (rng() % 20 == 0) continue;
    std::optional<std::uint32_t> link;
    if (i > 0 && rng() % 4 != 0) link = order[rng() % i];
    placements[order[i]] = placed(static_cast<std::uint32_t>(rng() % 60), link);
  }
  return placements;
}

TEST(CriticalNeighborhoodOrder, SameProposalsAsThePlainOrderedContainerForm) {
  std::size_t changed = 0;
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const RepairPhase phase = random_repair_phase(rng, 2 + rng() % 150);
    const SchedulingProblem problem = SchedulingProblem::create(phase.transfers, phase.tile_count);
    const Order order = random_topological(problem, rng);
    const Placements placements = random_placements(rng, order);
    std::optional<Order> broader;
    for (const bool local : {false, true}) {
      const std::optional<Order> expected = plain_repair(problem, order, placements, local).order;
      EXPECT_EQ(critical_neighborhood_order(problem, order, placements, local), expected) << local;
      EXPECT_EQ(critical_neighborhood_order(problem, order, placements, local, RepairQueueEntries::Wide), expected)
          << local;
      changed += expected && *expected != order ? 1 : 0;
      if (!local) {
        broader = expected;
      } else {
        // The driver's proposal: the broader order, the local one when the broader mode gives up.
        ASSERT_TRUE(expected.has_value());
        EXPECT_EQ(critical_neighborhood_proposal(problem, order, placements), broader ? *broader : *expected);
      }
    }
  }
  EXPECT_GT(changed, 300U);
}

TEST(CriticalNeighborhoodOrder, SameProposalsAsThePlainOrderedContainerFormWhenTransfersRepeatTiles) {
  for (std::uint32_t seed = 1; seed <= 150; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const RepairPhase phase = random_repair_phase(rng, 2 + rng() % 150, true);
    const SchedulingProblem problem = SchedulingProblem::create(phase.transfers, phase.tile_count);
    const Order order = random_topological(problem, rng);
    const Placements placements = random_placements(rng, order);
    for (const bool local : {false, true}) {
      const std::optional<Order> expected = plain_repair(problem, order, placements, local).order;
      EXPECT_EQ(critical_neighborhood_order(problem, order, placements, local), expected) << local;
      EXPECT_EQ(critical_neighborhood_order(problem, order, placements, local, RepairQueueEntries::Wide), expected)
          << local;
    }
  }
}

// Payloads up to 2^30 words: simulated starts reach the 32-bit range and the tile work needs up to 33
// bits, so the narrow entries take their widest fields, and some runs end past 32 bits and give the
// old order back. Both entry forms give the plain form's proposals.
TEST(CriticalNeighborhoodOrder, SameProposalsInBothQueueFormsWithHugePayloads) {
  constexpr std::uint32_t kWords[] = {64, 1u << 20, 1u << 28, (1u << 30) - 2};
  std::size_t changed = 0, overflowed = 0;
  for (std::uint32_t seed = 1; seed <= 120; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    RepairPhase phase = random_repair_phase(rng, 2 + rng() % 60);
    for (PendingTransfer& t : phase.transfers) t.words = kWords[rng() % std::size(kWords)];
    const SchedulingProblem problem = SchedulingProblem::create(phase.transfers, phase.tile_count);
    const Order order = random_topological(problem, rng);
    const Placements placements = random_placements(rng, order);
    for (const bool local : {false, true}) {
      const std::optional<Order> expected = plain_repair(problem, order, placements, local).order;
      for (const RepairQueueEntries entries : {RepairQueueEntries::Narrow, RepairQueueEntries::Wide}) {
        EXPECT_EQ(critical_neighborhood_order(problem, order, placements, local, entries), expected)
            << local << " " << static_cast<int>(entries);
      }
      changed += expected && *expected != order ? 1 : 0;
      overflowed += expected && *expected == order ? 1 : 0;
    }
  }
  EXPECT_GT(changed, 50U);
  EXPECT_GT(overflowed, 10U);
}

// 1000 transfers from tile 0 to distinct tiles, each its own group: after every step all the others'
// queued starts are stale, so the broader mode needs about n^2 / 2 pops. It gives up when the pop
// count exceeds the budget of 65536, at pop 65537; the local mode finishes. Installs logging, so it
// comes last.
TEST(CriticalNeighborhoodOrder, BroaderModeGivesUpOnItsBudgetWhereLocalModeFinishes) {
  std::vector<Route> routes;
  Placements placements;
  for (std::uint16_t d = 1; d <= 1000; ++d) {
    routes.push_back({0, {{d, 0x40000}}});
    // Transfer 999 ends last and is critical. Its window on tile 0 reaches back 31 positions, to
    // transfer 968, so the run gets past the early exit for a single marked transfer.
    placements.push_back(placed(d));
  }
  const std::vector<PendingTransfer> transfers = make_transfers(routes);
  const SchedulingProblem problem = with_edges(transfers, 1001, {});
  const Order order = identity(1000);
  // The receive-continuation case: five pops, one of them a stale entry.
  const std::vector<PendingTransfer> small =
      make_transfers({{0, {{1, 0x0}}}, {2, {{1, 0x1000}}}, {2, {{1, 0x10}}}, {5, {{6, 0x0}}}});
  const SchedulingProblem small_problem = with_edges(small, 12, {});
  const Placements small_placements = {placed(100), placed(50), placed(60), placed(10)};

  ::setenv("SPDLOG_LEVEL", "kelvo_codegen::exchange::order=debug", 1);
  // The level must be in the environment before logging is initialised from it.
  kelvo_runtime::log::init_from_environment();
  testing::internal::CaptureStdout();
  EXPECT_EQ(critical_neighborhood_order(problem, order, placements, false), std::nullopt);
  const std::optional<Order> local = critical_neighborhood_order(problem, order, placements, true);
  // The driver's proposal shares the set-up between the modes and gives the local order.
  EXPECT_EQ(critical_neighborhood_proposal(problem, order, placements), local);
  // The pops are transfer 0, transfer 3, the outdated entry for transfer 1, transfer 2 as the
  // continuation, and finally transfer 1.
  EXPECT_TRUE(critical_neighborhood_order(small_problem, Order{0, 3, 1, 2}, small_placements, true).has_value());
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(local.has_value());
  EXPECT_TRUE(is_topological_permutation(problem, *local));
  EXPECT_NE(out.find(" DEBUG kelvo_codegen::exchange::order: broader exchange repair reached its queue-work budget "
                     "transfers=1000 visits=65537\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" DEBUG kelvo_codegen::exchange::order: finished exchange repair ordering transfers=4 visits=5 "
                     "local=true\n"),
            std::string::npos)
      << out;
}

// Stale entries count as visits: the logged pop count of every finished run matches the plain form.
// Runs after the logging test above, which installed logging.
TEST(CriticalNeighborhoodOrder, LoggedVisitsMatchThePlainOrderedContainerForm) {
  ::setenv("SPDLOG_LEVEL", "kelvo_codegen::exchange::order=debug", 1);
  kelvo_runtime::log::init_from_environment();
  std::size_t compared = 0;
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const RepairPhase phase = random_repair_phase(rng, 2 + rng() % 150);
    const SchedulingProblem problem = SchedulingProblem::create(phase.transfers, phase.tile_count);
    const Order order = random_topological(problem, rng);
    const Placements placements = random_placements(rng, order);
    for (const bool local : {false, true}) {
      const PlainRepair expected = plain_repair(problem, order, placements, local);
      for (const RepairQueueEntries entries : {RepairQueueEntries::Narrow, RepairQueueEntries::Wide}) {
        testing::internal::CaptureStdout();
        critical_neighborhood_order(problem, order, placements, local, entries);
        const std::string out = testing::internal::GetCapturedStdout();
        if (!expected.finished) {
          EXPECT_EQ(out.find("finished exchange repair ordering"), std::string::npos) << out;
          continue;
        }
        ++compared;
        const std::string line = "finished exchange repair ordering transfers=" + std::to_string(order.size()) +
                                 " visits=" + std::to_string(expected.visits) +
                                 " local=" + (local ? "true" : "false") + "\n";
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
      }
    }
  }
  EXPECT_GT(compared, 120U);
}

}  // namespace

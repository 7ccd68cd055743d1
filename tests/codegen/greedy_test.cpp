#include "codegen/exchange/greedy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <tuple>
#include <vector>

#include "codegen/exchange/greedy_queue.hpp"
#include "support/reference_receive.hpp"

namespace kelvo_codegen::exchange {
namespace {

using kelvo_exchange::Topology;

ExchangeScheduleTransfer word_transfer(std::uint16_t source, std::uint32_t source_address,
                                       std::vector<ExchangeScheduleDestination> destinations, std::uint32_t words) {
  return ExchangeScheduleTransfer{source, {source_address}, std::move(destinations), words, ExchangeItemWidth::Word32};
}

// A validated phase with its problem, ready to be materialised.
struct Phase {
  Phase(const ExchangeScheduleProblem& snapshot, std::uint16_t tile_count)
      : tiles(tile_count),
        transfers(*pending_from_problem(snapshot, tile_count)),
        topology(kelvo_exchange::Topology::q780_prefix(tile_count).value()),
        receive(kelvo_test::reference_receive_configuration(transfers, tile_count)),
        problem(SchedulingProblem::create(transfers, tile_count)) {}
  Phase(const Phase&) = delete;

  std::expected<MaterializedSchedule, ExchangeLoweringError> greedy(bool incremental = false) const {
    return materialize_greedy_schedule_impl(topology, problem, receive, incremental);
  }
  std::expected<MaterializedSchedule, ExchangeLoweringError> in_order(std::span<const std::uint32_t> order,
                                                                      bool incremental = false) const {
    return materialize_schedule_order(topology, problem, receive, order, incremental);
  }

  std::uint16_t tiles;
  std::vector<PendingTransfer> transfers;
  Topology topology;
  ReceiveConfiguration receive;
  SchedulingProblem problem;
};

TEST(ReadyTransfer, PriorityIsATotalOrderEndingInTheIndex) {
  // Each key has higher priority than the base key by the first differing field.
  const ReadyTransfer base{100, 50, 2, 64, 7, 9};
  struct Case {
    const char* name;
    ReadyTransfer higher;
  };
  for (const Case& c : std::vector<Case>{{"earlier ready despite less work", {99, 0, 0, 0, 99, 99}},
                                         {"more work", {100, 51, 0, 0, 99, 99}},
                                         {"more destinations", {100, 50, 3, 0, 99, 99}},
                                         {"more items", {100, 50, 2, 65, 99, 99}},
                                         {"smaller source", {100, 50, 2, 64, 6, 99}},
                                         {"smaller index", {100, 50, 2, 64, 7, 8}}}) {
    EXPECT_TRUE(higher_priority(c.higher, base)) << c.name;
    EXPECT_FALSE(higher_priority(base, c.higher)) << c.name;
  }
  EXPECT_FALSE(higher_priority(base, base));
}

TEST(GreedySchedule, PlacesTheReadyTransferThatCanStartEarliestWithMostWork) {
  struct Case {
    const char* name;
    std::vector<ExchangeScheduleTransfer> transfers;
    std::vector<std::uint32_t> order;
  };
  const std::vector<Case> cases{
      {"no transfers", {}, {}},
      // Tile 3 carries 110 words of work; transfer 2 goes first. Transfer 1 then waits for tile 3's
      // send side, so the free transfer 0 overtakes it.
      {"work, then refreshed readiness",
       {word_transfer(1, 0x0, {{2, 0x0}}, 10), word_transfer(3, 0x0, {{4, 0x0}}, 10),
        word_transfer(3, 0x1000, {{5, 0x0}}, 100)},
       {2, 0, 1}},
      // Same tiles in the same roles: one group, taken by item count, then index.
      {"group by items",
       {word_transfer(1, 0x0, {{2, 0x1000}}, 10), word_transfer(1, 0x0, {{2, 0x2000}}, 30),
        word_transfer(1, 0x0, {{2, 0x3000}}, 20)},
       {1, 2, 0}},
      {"identical point-to-point transfers in index order",
       {word_transfer(1, 0x0, {{2, 0x1000}}, 16), word_transfer(1, 0x0, {{2, 0x2000}}, 16),
        word_transfer(1, 0x0, {{2, 0x3000}}, 16)},
       {0, 1, 2}},
      // With equal work the transfer with more destinations goes first.
      {"more destinations", {word_transfer(0, 0x0, {{1, 0x0}}, 15), word_transfer(2, 0x0, {{3, 0x0}, {4, 0x0}}, 10)},
       {1, 0}},
  };
  for (const Case& c : cases) {
    const Phase phase(ExchangeScheduleProblem{1, c.transfers}, 8);
    const auto schedule = phase.greedy();
    ASSERT_TRUE(schedule.has_value()) << c.name << ": " << schedule.error().message();
    EXPECT_EQ(schedule->order, c.order) << c.name;
    EXPECT_EQ(schedule->horizon, schedule->builder.greatest_tile_horizon()) << c.name;
    if (c.transfers.empty()) {
      EXPECT_EQ(schedule->horizon, 0u);
    }
  }
}

TEST(GreedySchedule, IdenticalTransfersFollowOneAnother) {
  const Phase phase(ExchangeScheduleProblem{1, {word_transfer(1, 0x0, {{2, 0x1000}}, 16),
                                                word_transfer(1, 0x0, {{2, 0x2000}}, 16),
                                                word_transfer(1, 0x0, {{2, 0x3000}}, 16)}},
                    4);
  const auto schedule = phase.greedy();
  ASSERT_TRUE(schedule.has_value()) << schedule.error().message();
  const auto& sends = schedule->activities[1];
  ASSERT_EQ(sends.size(), 3u);
  for (std::size_t k = 1; k < sends.size(); ++k) {
    EXPECT_EQ(sends[k].transfer, k);
    EXPECT_GE(sends[k].start, sends[k - 1].end);
    EXPECT_EQ(schedule->placements[k]->predecessor, k - 1);
  }
}

TEST(GreedySchedule, SuccessorStartsAfterItsPredecessorCompletes) {
  // Transfer 1 overwrites the bytes transfer 0 writes into tile 2, so it is released at transfer 0's
  // completion, although its sender is free from the start.
  const Phase phase(ExchangeScheduleProblem{1, {word_transfer(1, 0x0, {{2, 0x0}}, 400),
                                                word_transfer(3, 0x4000, {{2, 0x0}}, 10)}},
                    4);
  ASSERT_EQ(phase.problem.predecessors[1], std::vector<std::uint32_t>{0});
  for (bool incremental : {false, true}) {
    const auto schedule = phase.greedy(incremental);
    ASSERT_TRUE(schedule.has_value()) << schedule.error().message();
    EXPECT_GE(schedule->placements[1]->start, schedule->placements[0]->end);
    const auto given = phase.in_order(schedule->order, incremental);
    ASSERT_TRUE(given.has_value()) << given.error().message();
    EXPECT_EQ(given->placements, schedule->placements);
  }
}

TEST(MaterializeScheduleOrder, RejectsOrdersThatAreNotTopologicalPermutations) {
  const Phase phase(ExchangeScheduleProblem{1, {word_transfer(1, 0x0, {{2, 0x0}}, 8),
                                                word_transfer(2, 0x0, {{3, 0x0}}, 8)}},
                    4);
  ASSERT_EQ(phase.problem.successors[0], std::vector<std::uint32_t>{1});
  const auto invariant = ExchangeLoweringError::invariant("exchange order is not a topological permutation");
  struct Case {
    std::vector<std::uint32_t> order;
    std::optional<ExchangeLoweringError> error;
  };
  for (const Case& c : std::vector<Case>{{{1, 0}, invariant},
                                         {{0, 0}, invariant},
                                         {{0, 2}, invariant},
                                         {{0}, ExchangeLoweringError::overflow()},
                                         {{0, 1, 1}, ExchangeLoweringError::overflow()},
                                         {{0, 1}, std::nullopt}}) {
    const auto schedule = phase.in_order(c.order);
    if (c.error) {
      ASSERT_FALSE(schedule.has_value());
      EXPECT_EQ(schedule.error(), *c.error);
    } else {
      ASSERT_TRUE(schedule.has_value()) << schedule.error().message();
      EXPECT_EQ(schedule->order, c.order);
      EXPECT_EQ(schedule->horizon, schedule->builder.greatest_tile_horizon());
    }
  }
}

// A seeded random phase: point-to-point, multicast (some receiving into their own source tile),
// paired and repeated transfers over a small set of buffers, so that byte ranges overlap (edges) and
// memory elements are shared (hazards), some spans crossing into the high region.
ExchangeScheduleProblem random_phase(std::uint32_t seed, std::uint16_t tiles, std::size_t count) {
  std::mt19937 rng(seed);
  const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  const std::uint32_t buffers[] = {0x0, 0x400, 0x1000, 0x4000, 0x7FF00, 0x80000, 0x88000, 0x90000};
  const auto buffer = [&] { return buffers[below(std::size(buffers))]; };
  ExchangeScheduleProblem problem{seed, {}};
  while (problem.transfers.size() < count) {
    ExchangeScheduleTransfer t;
    const std::uint32_t kind = below(10);
    if (kind == 0) {
      // Paired: one or two whole pairs receive from a pair. Payloads of at least 196 words keep the
      // receive controls of every row apart.
      const std::uint32_t pairs = tiles / 2;
      const std::uint32_t source_pair = below(pairs);
      t.source = static_cast<std::uint16_t>(2 * source_pair + below(2));
      t.width = ExchangeItemWidth::Paired64;
      t.words = 196 + 2 * below(60);
      const std::uint32_t address = buffer();
      for (std::uint32_t fanout = 1 + below(2); fanout > 0; --fanout) {
        const std::uint32_t pair = below(pairs);
        const bool taken = std::any_of(t.destinations.begin(), t.destinations.end(),
                                       [&](const ExchangeScheduleDestination& d) { return d.tile / 2 == pair; });
        if (pair == source_pair || taken) continue;
        t.destinations.push_back({static_cast<std::uint16_t>(2 * pair), address});
        t.destinations.push_back({static_cast<std::uint16_t>(2 * pair + 1), address});
      }
      t.source_addresses = {buffer()};
    } else {
      t.source = static_cast<std::uint16_t>(below(tiles));
      t.words = 1 + below(kind == 1 ? 600 : 120);
      t.source_addresses = {buffer()};
      if (below(4) == 0) t.source_addresses.push_back(buffer() + 0x100);  // a second Repeat iteration
      const std::uint32_t fanout = kind <= 4 ? 2 + below(3) : 1;
      while (t.destinations.size() < fanout) {
        const auto d = static_cast<std::uint16_t>(below(tiles));
        const bool taken = std::any_of(t.destinations.begin(), t.destinations.end(),
                                       [&](const ExchangeScheduleDestination& e) { return e.tile == d; });
        if (!taken && d != t.source) t.destinations.push_back({d, buffer()});
      }
      // Loopback into memory it does not read. Payloads of at least 52 words keep the source tile's own
      // receive controls off the first two cycles of its send, which no placement check covers.
      if (kind == 2) {
        t.words = 52 + below(120);
        t.destinations.push_back({t.source, 0xC0000});
      }  // loopback into memory it does not read
    }
    if (t.destinations.empty()) continue;
    if (pending_from_problem(ExchangeScheduleProblem{seed, {t}}, tiles)) problem.transfers.push_back(std::move(t));
  }
  return problem;
}

// The greedy schedule as the optimisation driver keeps it: when its programs do not finish because of
// instruction alignment, the run is repeated with validated placements.
std::optional<MaterializedSchedule> first_schedule(const Phase& phase, bool& incremental) {
  incremental = false;
  auto schedule = phase.greedy(false);
  if (!schedule) {
    ADD_FAILURE() << schedule.error().message();
    return std::nullopt;
  }
  if (auto finished = schedule->builder.finish(); !finished) {
    EXPECT_TRUE(finished.error().is_schedule(kelvo_exchange::ScheduleReason::SendpicpInstructionAlignment))
        << finished.error().message();
    incremental = true;
    schedule = phase.greedy(true);
    if (!schedule) {
      ADD_FAILURE() << schedule.error().message();
      return std::nullopt;
    }
  }
  return std::move(*schedule);
}

// A placement bounded by a horizon limit gives up exactly when the full placement would end at or
// above the limit, and otherwise gives the full placement; an order it cannot place still fails.
TEST(PlaceScheduleOrderBelow, GivesUpExactlyWhenTheFullHorizonReachesTheLimit) {
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const std::uint16_t tiles = seed % 2 == 0 ? 16 : 48;
    const Phase phase(random_phase(seed * 104729, tiles, 40 + 10 * seed), tiles);
    const auto greedy = phase.greedy();
    ASSERT_TRUE(greedy.has_value()) << greedy.error().message();
    const auto full = place_schedule_order(phase.topology, phase.problem, phase.receive, greedy->order, false);
    ASSERT_TRUE(full.has_value()) << full.error().message();
    const std::uint32_t h = full->horizon;
    ASSERT_GT(h, 1u);
    for (const std::uint32_t limit : {0u, 1u, h / 2, h - 1, h, h + 1, std::numeric_limits<std::uint32_t>::max()}) {
      SCOPED_TRACE(testing::Message() << "limit " << limit << ", horizon " << h);
      const auto below =
          place_schedule_order_below(phase.topology, phase.problem, phase.receive, greedy->order, false, limit);
      ASSERT_TRUE(below.has_value()) << below.error().message();
      ASSERT_EQ(below->has_value(), h < limit);
      if (!*below) continue;
      EXPECT_EQ((*below)->horizon, h);
      EXPECT_EQ((*below)->order, full->order);
      EXPECT_EQ((*below)->activities, full->activities);
      EXPECT_EQ((*below)->placements, full->placements);
    }
  }
  const Phase phase(ExchangeScheduleProblem{1, {word_transfer(1, 0x0, {{2, 0x0}}, 8)}}, 4);
  const std::vector<std::uint32_t> too_long{0, 0};
  const auto wrong = place_schedule_order_below(phase.topology, phase.problem, phase.receive, too_long, false, 1);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), ExchangeLoweringError::overflow());
}

TEST(GreedySchedule, RandomPhasesArePlacedSoundlyAndReproducibly) {
  struct Size {
    std::uint16_t tiles;
    std::size_t transfers;
    std::uint32_t seeds;
  };
  for (const Size& size : std::vector<Size>{{8, 3, 40}, {16, 20, 20}, {32, 80, 10}, {64, 300, 6}, {128, 400, 3}}) {
    for (std::uint32_t seed = 1; seed <= size.seeds; ++seed) {
      SCOPED_TRACE(testing::Message() << size.tiles << " tiles, " << size.transfers << " transfers, seed " << seed);
      const Phase phase(random_phase(seed * 7919 + size.transfers, size.tiles, size.transfers), size.tiles);
      const std::size_t n = phase.transfers.size();
      bool incremental = false;
      const std::optional<MaterializedSchedule> first = first_schedule(phase, incremental);
      ASSERT_TRUE(first.has_value());
      const MaterializedSchedule& schedule = *first;

      // Every transfer placed exactly once, with its activities on its tiles.
      std::vector<std::uint32_t> sorted = schedule.order;
      std::sort(sorted.begin(), sorted.end());
      std::vector<std::uint32_t> all(n);
      std::iota(all.begin(), all.end(), 0u);
      ASSERT_EQ(sorted, all);
      std::vector<std::uint32_t> position(n);
      for (std::uint32_t k = 0; k < n; ++k) position[schedule.order[k]] = k;
      std::vector<std::size_t> activity_count(n, 0);
      for (const auto& list : schedule.activities) {
        for (const ExchangeActivity& a : list) ++activity_count[a.transfer];
      }
      for (std::uint32_t t = 0; t < n; ++t) {
        const PendingTransfer& pt = phase.transfers[t];
        EXPECT_EQ(activity_count[t], 1 + (pt.paired_source ? 1 : 0) + pt.destinations.size()) << "transfer " << t;
        ASSERT_TRUE(schedule.placements[t].has_value());
        const TransferPlacement& placement = *schedule.placements[t];
        // Never before a predecessor completes.
        for (const std::uint32_t p : phase.problem.predecessors[t]) {
          EXPECT_GE(placement.start, schedule.placements[p]->end) << "edge " << p << " -> " << t;
        }
        // The predecessor link points at a transfer placed earlier on the anchor tile.
        if (placement.predecessor) {
          EXPECT_LT(position[*placement.predecessor], position[t]);
        }
        const auto tiles = pt.tiles();
        EXPECT_NE(std::find(tiles.begin(), tiles.end(), placement.anchor), tiles.end()) << "transfer " << t;
      }

      // On every tile: one send at a time, one receive at a time, and no send reading a memory
      // element while a receive writes it.
      for (std::uint16_t tile = 0; tile < phase.tiles; ++tile) {
        const auto& list = schedule.activities[tile];
        for (const ExchangeActivityKind kind : {ExchangeActivityKind::Send, ExchangeActivityKind::Receive}) {
          std::vector<std::pair<std::uint32_t, std::uint32_t>> bus;
          for (const ExchangeActivity& a : list) {
            if (a.kind == kind) bus.emplace_back(a.start, a.end);
          }
          std::sort(bus.begin(), bus.end());
          for (std::size_t k = 1; k < bus.size(); ++k) {
            EXPECT_GE(bus[k].first, bus[k - 1].second) << "tile " << tile << " " << activity_kind_name(kind);
          }
        }
        for (const ExchangeActivity& s : list) {
          if (s.kind != ExchangeActivityKind::Send) continue;
          for (const ExchangeActivity& r : list) {
            if (r.kind != ExchangeActivityKind::Receive || r.start >= s.memory_end || s.start >= r.memory_end) continue;
            for (const std::uint32_t a : phase.transfers[s.transfer].source_addresses) {
              EXPECT_FALSE(spans_share_effective_memory_element(a, s.words, r.address, r.words))
                  << "tile " << tile << ": send " << s.transfer << " and receive " << r.transfer;
            }
          }
        }
      }

      // The finished programs pass the tile self-check and end at the horizon.
      const auto finished = schedule.builder.finish();
      ASSERT_TRUE(finished.has_value()) << finished.error().message();
      EXPECT_EQ(finished->horizon, schedule.horizon);

      // Replaying the greedy order meets the same schedule state at every step.
      const auto replay = phase.in_order(schedule.order, incremental);
      ASSERT_TRUE(replay.has_value()) << replay.error().message();
      EXPECT_EQ(replay->order, schedule.order);
      EXPECT_EQ(replay->placements, schedule.placements);
      EXPECT_EQ(replay->activities, schedule.activities);
      EXPECT_EQ(replay->horizon, schedule.horizon);
    }
  }
}

// The greedy run written plainly: a binary heap of whole keys, one heap per endpoint group and an
// ordered map from endpoints to group. The scheduler's packed queue must take the same transfers.
std::vector<std::uint32_t> plain_greedy_order(const Phase& phase) {
  const auto& transfers = phase.transfers;
  const std::size_t n = transfers.size();
  const auto lower = [](const ReadyTransfer& a, const ReadyTransfer& b) { return higher_priority(b, a); };
  MaterializedSchedule schedule = MaterializedSchedule::create(phase.tiles, transfers);
  std::vector<TileLastUse> last_use(phase.tiles);
  std::vector<std::uint64_t> remaining = phase.problem.endpoint_work;
  const bool tracks = std::any_of(transfers.begin(), transfers.end(),
                                  [](const PendingTransfer& t) { return t.destinations.size() >= 2; });
  std::vector<std::uint32_t> pending(n), release(n, 0);
  const auto work_of = [&](std::uint32_t t) {
    std::uint64_t w = 0;
    for (std::uint16_t tile : transfers[t].tiles()) w += remaining[tile];
    return w;
  };
  const auto push_key = [&](std::uint32_t t) {
    return ReadyTransfer{release[t], work_of(t), static_cast<std::uint16_t>(transfers[t].destinations.size()),
                         transfers[t].item_count(), transfers[t].source, t};
  };
  const auto current = [&](ReadyTransfer key) {
    const PendingTransfer& t = transfers[key.transfer];
    key.ready = std::max(release[key.transfer], schedule.tile_free[t.source].send_free);
    if (t.paired_source) key.ready = std::max(key.ready, schedule.tile_free[*t.paired_source].send_free);
    for (const auto& d : t.destinations) key.ready = std::max(key.ready, schedule.tile_free[d.tile].receive_free);
    if (tracks) key.work = work_of(key.transfer);
    return key;
  };
  std::vector<ReadyTransfer> queue;
  std::vector<std::vector<ReadyTransfer>> groups;
  std::vector<int> group_of(n, -1);
  std::map<std::tuple<std::uint16_t, std::optional<std::uint16_t>, std::vector<std::uint16_t>>, int> group_ids;
  for (std::uint32_t t = 0; t < n; ++t) {
    pending[t] = static_cast<std::uint32_t>(phase.problem.predecessors[t].size());
    if (pending[t] != 0) continue;
    std::vector<std::uint16_t> destinations;
    for (const auto& d : transfers[t].destinations) destinations.push_back(d.tile);
    const auto [it, fresh] = group_ids.try_emplace({transfers[t].source, transfers[t].paired_source, destinations},
                                                   static_cast<int>(groups.size()));
    if (fresh) groups.emplace_back();
    group_of[t] = it->second;
    groups[it->second].push_back(push_key(t));
    std::push_heap(groups[it->second].begin(), groups[it->second].end(), lower);
  }
  for (const auto& g : groups) queue.push_back(g.front());
  std::make_heap(queue.begin(), queue.end(), lower);

  std::vector<std::uint32_t> order;
  while (!queue.empty()) {
    for (std::uint64_t stale = 0;;) {
      const ReadyTransfer now = current(queue.front());
      if (now.ready == queue.front().ready && now.work == queue.front().work) break;
      ++stale;
      const std::size_t size = queue.size();
      if (size >= 128 && 4 * stale * static_cast<std::uint64_t>(std::bit_width(size) - 1) >= size) {
        for (ReadyTransfer& key : queue) key = current(key);
        std::make_heap(queue.begin(), queue.end(), lower);
      } else {
        std::pop_heap(queue.begin(), queue.end(), lower);
        queue.back() = now;
        std::push_heap(queue.begin(), queue.end(), lower);
      }
    }
    std::pop_heap(queue.begin(), queue.end(), lower);
    const ReadyTransfer head = queue.back();
    queue.pop_back();
    const std::uint32_t t = head.transfer;
    if (group_of[t] >= 0) {
      auto& g = groups[group_of[t]];
      std::pop_heap(g.begin(), g.end(), lower);
      g.pop_back();
      if (!g.empty()) {
        ReadyTransfer next = g.front();
        next.ready = head.ready;
        queue.push_back(next);
        std::push_heap(queue.begin(), queue.end(), lower);
      }
    }
    const auto end = schedule.append(phase.topology, transfers, phase.receive, t, release[t], false, last_use);
    EXPECT_TRUE(end.has_value());
    if (!end) return order;
    order.push_back(t);
    if (tracks) {
      for (std::uint16_t tile : transfers[t].tiles()) {
        remaining[tile] -= std::min<std::uint64_t>(remaining[tile], transfers[t].item_count());
      }
    }
    for (const std::uint32_t s : phase.problem.successors[t]) {
      release[s] = std::max(release[s], *end);
      if (--pending[s] == 0) {
        queue.push_back(push_key(s));
        std::push_heap(queue.begin(), queue.end(), lower);
      }
    }
  }
  return order;
}

TEST(GreedySchedule, PackedQueueTakesWhatThePlainQueueTakes) {
  struct Size {
    std::uint16_t tiles;
    std::size_t transfers;
  };
  // Dense phases keep hundreds of keys queued, so heads go stale often enough to rebuild the queue;
  // few tiles give many transfers with the same endpoints; thousands of transfers over the full tile
  // count fill earlier gaps, so that a tile's free cycle moves backwards and the queued keys it
  // decided have to be recomputed from their other tiles.
  for (const Size& size : std::vector<Size>{{8, 200}, {16, 600}, {64, 1500}, {256, 2000}, {1472, 4000}}) {
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(testing::Message() << size.tiles << " tiles, " << size.transfers << " transfers, seed " << seed);
      const Phase phase(random_phase(seed, size.tiles, size.transfers), size.tiles);
      const auto schedule = phase.greedy();
      ASSERT_TRUE(schedule.has_value()) << schedule.error().message();
      EXPECT_EQ(schedule->order, plain_greedy_order(phase));
    }
  }
}

// Wide fan-out: every placement changes the free cycles and the work of many tiles at once, so the
// current keys of most queued transfers change with it, and rebuilds are frequent.
constexpr std::uint16_t kFanOutTiles = 96;
ExchangeScheduleProblem wide_fan_out_phase(std::uint32_t seed) {
  std::mt19937 rng(seed);
  const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  ExchangeScheduleProblem snapshot{seed, {}};
  while (snapshot.transfers.size() < 600) {
    const auto source = static_cast<std::uint16_t>(below(kFanOutTiles));
    std::vector<ExchangeScheduleDestination> destinations;
    const std::uint32_t fanout = seed % 2 == 0 ? 24 + below(16) : 1 + below(40);
    while (destinations.size() < fanout) {
      const auto d = static_cast<std::uint16_t>(below(kFanOutTiles));
      const bool taken = std::any_of(destinations.begin(), destinations.end(),
                                     [&](const ExchangeScheduleDestination& e) { return e.tile == d; });
      if (d != source && !taken) destinations.push_back({d, 0x10000 + 0x400 * below(8)});
    }
    snapshot.transfers.push_back(word_transfer(source, 0x10000 + 0x400 * below(8), destinations, 1 + below(256)));
  }
  return snapshot;
}

TEST(GreedySchedule, PackedQueueTakesWhatThePlainQueueTakesUnderWideFanOut) {
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const Phase phase(wide_fan_out_phase(seed), kFanOutTiles);
    const auto schedule = phase.greedy();
    ASSERT_TRUE(schedule.has_value()) << schedule.error().message();
    EXPECT_EQ(schedule->order, plain_greedy_order(phase));
  }
}

// The transfers one greedy run takes with its ready cycles capped at `ready_bits`, and its queue
// counters; a failed placement is reported and ends the run.
struct QueueRun {
  std::vector<std::uint32_t> order;
  TransferScheduler::Counters counters;
};
QueueRun run_queue(const Phase& phase, const GreedySetup& setup, std::uint32_t ready_bits) {
  MaterializedSchedule schedule = MaterializedSchedule::create(phase.tiles, phase.transfers);
  std::vector<TileLastUse> last_use(phase.tiles);
  TransferScheduler scheduler(setup, ready_bits);
  QueueRun run;
  while (!scheduler.empty()) {
    const std::uint32_t t = scheduler.take();
    const auto end =
        schedule.append(phase.topology, phase.transfers, phase.receive, t, scheduler.release(t), false, last_use);
    if (!end) {
      ADD_FAILURE() << end.error().message();
      break;
    }
    scheduler.complete(t, *end, schedule);
    run.order.push_back(t);
  }
  run.counters = scheduler.counters();
  return run;
}

// The queue's 64-bit keys give way to 128-bit keys once a ready cycle outgrows them, with the heap
// converted in place wherever the run is: while refreshing a head, rebuilding, or queuing a released
// transfer. Capping the ready cycle's bits moves that point through the run; the transfers taken and
// the queue's counters must not depend on it.
TEST(GreedySchedule, QueueTakesTheSameTransfersWhenItsKeysWidenMidRun) {
  struct Case {
    std::uint16_t tiles;
    std::size_t transfers;  // 0 for a wide fan-out phase
    std::uint32_t seed;
  };
  for (const Case& c : std::vector<Case>{{16, 600, 1}, {256, 2000, 2}, {kFanOutTiles, 0, 1}, {kFanOutTiles, 0, 2}}) {
    {
      SCOPED_TRACE(testing::Message() << c.tiles << " tiles, " << c.transfers << " transfers, seed " << c.seed);
      const Phase phase(c.transfers == 0 ? wide_fan_out_phase(c.seed) : random_phase(c.seed, c.tiles, c.transfers),
                        c.tiles);
      const GreedySetup setup(phase.problem);
      const std::vector<std::uint32_t> plain = plain_greedy_order(phase);
      // Every cap from none to past the phase's last cycle, then the full 32 bits.
      std::vector<std::uint32_t> caps(21);
      std::iota(caps.begin(), caps.end(), 0u);
      caps.push_back(32);
      std::optional<TransferScheduler::Counters> first;
      for (const std::uint32_t ready_bits : caps) {
        SCOPED_TRACE(testing::Message() << ready_bits << " ready bits");
        const QueueRun run = run_queue(phase, setup, ready_bits);
        EXPECT_EQ(run.order, plain);
        const TransferScheduler::Counters& counters = run.counters;
        if (!first) {
          first = counters;
          continue;
        }
        EXPECT_EQ(counters.selections, first->selections);
        EXPECT_EQ(counters.stale_heads, first->stale_heads);
        EXPECT_EQ(counters.rebuilds, first->rebuilds);
        EXPECT_EQ(counters.queued, first->queued);
      }
    }
  }
}

// Single-destination transfers only: the work component never changes, so a rebuild replaces only
// the ready cycles and keeps each stored key's work. Distinct endpoints make every transfer its own
// entity; repeated ones make groups that share an entity's record. Capped ready bits make a rebuild
// meet a key that no longer fits midway, and the run goes on with wide keys.
ExchangeScheduleProblem unicast_phase(std::uint32_t seed, std::uint16_t tiles, std::size_t count, bool distinct) {
  std::mt19937 rng(seed);
  const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  ExchangeScheduleProblem snapshot{seed, {}};
  std::vector<bool> used(std::size_t{tiles} * tiles, false);
  while (snapshot.transfers.size() < count) {
    const auto source = static_cast<std::uint16_t>(below(tiles));
    const auto destination = static_cast<std::uint16_t>(below(tiles));
    if (source == destination) continue;
    if (distinct) {
      if (used[std::size_t{source} * tiles + destination]) continue;
      used[std::size_t{source} * tiles + destination] = true;
    }
    snapshot.transfers.push_back(
        word_transfer(source, 0x10000 + 0x400 * below(8), {{destination, 0x20000 + 0x400 * below(8)}}, 1 + below(256)));
  }
  return snapshot;
}

TEST(GreedySchedule, QueueWithoutMulticastsTakesWhatThePlainQueueTakes) {
  struct Case {
    std::uint16_t tiles;
    std::size_t transfers;
    bool distinct;
  };
  std::uint64_t rebuilds = 0;
  for (const Case& c : std::vector<Case>{{48, 1500, true}, {64, 2000, true}, {24, 1200, false}, {32, 1500, false}}) {
    for (std::uint32_t seed = 1; seed <= 2; ++seed) {
      SCOPED_TRACE(testing::Message() << c.tiles << " tiles, " << c.transfers << " transfers, "
                                      << (c.distinct ? "distinct" : "repeated") << " endpoints, seed " << seed);
      const Phase phase(unicast_phase(seed, c.tiles, c.transfers, c.distinct), c.tiles);
      const GreedySetup setup(phase.problem);
      const std::vector<std::uint32_t> plain = plain_greedy_order(phase);
      // Every cap from well inside the run to past its last cycle, then the full 32 bits.
      for (const std::uint32_t ready_bits : {8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 16u, 32u}) {
        SCOPED_TRACE(testing::Message() << ready_bits << " ready bits");
        const QueueRun run = run_queue(phase, setup, ready_bits);
        EXPECT_EQ(run.order, plain);
        rebuilds += run.counters.rebuilds;
      }
    }
  }
  // The table is only worth its time if its runs rebuild.
  EXPECT_GT(rebuilds, 0u);
}

}  // namespace
}  // namespace kelvo_codegen::exchange

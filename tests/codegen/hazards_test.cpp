#include "codegen/exchange/hazards/memory_history.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

namespace kelvo_codegen::exchange::hazards {
namespace {

using E = ExchangeMemoryElement;
constexpr E kLow0{false, 0};
constexpr E kLow1{false, 1};

std::optional<std::uint32_t> conflict(const MemoryHistory& h, E element, std::uint32_t start, std::uint32_t end) {
  const std::array<E, 1> elements{element};
  return h.conflict_end(elements, start, end);
}

void record(MemoryHistory& h, E element, std::uint32_t start, std::uint32_t end) {
  const std::array<E, 1> elements{element};
  h.record(elements, start, end);
}

TEST(MemoryHistory, ConflictsOnlyWithOverlappingWindowsOfTheSameElement) {
  //  cycle     0    5    10   15   20   25   30
  //  recorded            [=========)               [10, 20) on (false, 0)
  MemoryHistory h;
  EXPECT_EQ(conflict(h, kLow0, 0, 100), std::nullopt);
  record(h, kLow0, 10, 20);
  struct Case {
    E element;
    std::uint32_t start, end;
    std::optional<std::uint32_t> result;
  };
  for (const Case& c : std::vector<Case>{{kLow0, 15, 30, 20},
                                         {kLow0, 0, 11, 20},
                                         {kLow0, 20, 30, std::nullopt},
                                         {kLow0, 0, 10, std::nullopt},
                                         {kLow0, 12, 14, 20},
                                         {kLow1, 0, 100, std::nullopt}}) {
    EXPECT_EQ(conflict(h, c.element, c.start, c.end), c.result) << c.start << ".." << c.end;
  }
}

TEST(MemoryHistory, LongEarlierIntervalIsFoundThroughTheRunningMaximum) {
  //  cycle     0    10   20        50   60        100
  //  recorded  [===================================)    [0, 100)
  //                 [====)                               [10, 20)
  //  query                         [====)               conflicts until 100
  MemoryHistory h;
  record(h, kLow0, 0, 100);
  record(h, kLow0, 10, 20);
  EXPECT_EQ(conflict(h, kLow0, 50, 60), 100u);
  EXPECT_EQ(conflict(h, kLow0, 100, 120), std::nullopt);
  // Recorded in the other order the answer is the same.
  MemoryHistory reversed;
  record(reversed, kLow0, 10, 20);
  record(reversed, kLow0, 0, 100);
  EXPECT_EQ(conflict(reversed, kLow0, 50, 60), 100u);
}

TEST(MemoryHistory, QueryOverSeveralElementsTakesTheLatestEnd) {
  MemoryHistory h;
  record(h, kLow0, 0, 40);
  record(h, E{true, 3}, 10, 70);
  const std::array<E, 3> elements{kLow0, kLow1, E{true, 3}};
  EXPECT_EQ(h.conflict_end(elements, 20, 30), 70u);
  // A run over (false, 0) .. (true, 3) sees both recorded elements too.
  EXPECT_EQ(h.conflict_end(MemoryElementRun(kLow0, E{true, 4}), 20, 30), 70u);
  EXPECT_EQ(h.conflict_end(MemoryElementRun(kLow1, E{true, 3}), 20, 30), std::nullopt);
}

TEST(MemoryHistory, EqualStartsKeepRecordingOrder) {
  MemoryHistory h;
  record(h, kLow0, 5, 8);
  record(h, kLow0, 5, 9);
  record(h, kLow0, 2, 4);
  const std::vector<Interval> expected = {{2, 4, 4}, {5, 8, 8}, {5, 9, 9}};
  const auto got = h.intervals(kLow0);
  EXPECT_EQ(std::vector<Interval>(got.begin(), got.end()), expected);
}

// Every overlapping interval, found by scanning: what the bisection and running maximum must answer.
TEST(MemoryHistory, RandomHistoriesMatchAScanOfAllIntervals) {
  std::mt19937 rng(32);
  for (int round = 0; round < 200; ++round) {
    MemoryHistory h;
    std::vector<std::pair<E, Interval>> recorded;
    for (int i = 0; i < 60; ++i) {
      const E element{rng() % 2 == 0, static_cast<std::uint32_t>(rng() % 3)};
      const std::uint32_t start = rng() % 200;
      const std::uint32_t end = start + rng() % 50;
      record(h, element, start, end);
      recorded.push_back({element, {start, end, 0}});

      const std::uint32_t qs = rng() % 220;
      const std::uint32_t qe = qs + rng() % 40;
      const std::array<E, 2> query{E{false, static_cast<std::uint32_t>(rng() % 3)}, E{true, 1}};
      std::optional<std::uint32_t> expected;
      for (const auto& [e, interval] : recorded) {
        if ((e == query[0] || e == query[1]) && interval.start < qe && interval.end > qs) {
          expected = std::max(expected.value_or(0), interval.end);
        }
      }
      ASSERT_EQ(h.conflict_end(query, qs, qe), expected) << "round " << round << " step " << i;

      // A run answers like the list of its elements, and no window at or after the latest recorded
      // end collides.
      const MemoryElementRun run(E{false, static_cast<std::uint32_t>(rng() % 3)},
                                 E{true, static_cast<std::uint32_t>(rng() % 3)});
      std::optional<std::uint32_t> run_expected;
      std::uint32_t latest = 0;
      for (const auto& [e, interval] : recorded) {
        latest = std::max(latest, interval.end);
        if (run.first() <= e && e < run.past_last() && interval.start < qe && interval.end > qs) {
          run_expected = std::max(run_expected.value_or(0), interval.end);
        }
      }
      ASSERT_EQ(h.conflict_end(run, qs, qe), run_expected) << "round " << round << " step " << i;
      ASSERT_EQ(h.latest_end(), latest);
      ASSERT_EQ(h.conflict_end(run, latest, latest + 10), std::nullopt);
    }
  }
}

// Elements at the edges of the regions and far beyond any tile's memory (a low element of index 32 or
// more sorts between the low and the high region), recorded in random order so that the map meets its
// first such element with masked elements already present: lists, conflicts and runs match a scan.
TEST(MemoryHistory, ElementsAtAndBeyondTheRegionEdgesAnswerLikeAScan) {
  const std::array<E, 8> pool{E{false, 0}, E{false, 31}, E{false, 32}, E{false, 900},
                              E{true, 0},  E{true, 31},  E{true, 32},  E{true, 131071}};
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    MemoryHistory h;
    std::vector<std::pair<E, Interval>> recorded;
    // Half of the rounds keep to the elements every tile has, until late in the round.
    const std::size_t wide_from = round % 2 == 0 ? 0 : 30;
    for (std::size_t i = 0; i < 40; ++i) {
      const std::size_t choices = i < wide_from ? 2 : pool.size();
      E element = pool[rng() % choices];
      if (i < wide_from && element == pool[1]) element = E{true, 0};
      const std::uint32_t start = rng() % 120;
      const std::uint32_t end = start + 1 + rng() % 30;
      record(h, element, start, end);
      recorded.push_back({element, {start, end, 0}});

      const std::uint32_t qs = rng() % 140;
      const std::uint32_t qe = qs + 1 + rng() % 30;
      const E a = pool[rng() % pool.size()];
      const E b = pool[rng() % pool.size()];
      const MemoryElementRun run(std::min(a, b), std::max(a, b));
      std::optional<std::uint32_t> one_expected;
      std::optional<std::uint32_t> run_expected;
      for (const auto& [e, interval] : recorded) {
        if (interval.start >= qe || interval.end <= qs) continue;
        if (e == a) one_expected = std::max(one_expected.value_or(0), interval.end);
        if (run.first() <= e && e < run.past_last()) run_expected = std::max(run_expected.value_or(0), interval.end);
      }
      ASSERT_EQ(conflict(h, a, qs, qe), one_expected) << "round " << round << " step " << i;
      ASSERT_EQ(h.conflict_end(run, qs, qe), run_expected) << "round " << round << " step " << i;
    }
    for (const E e : pool) {
      // Sorted by start, equal starts in recording order, each with the running maximum of end.
      std::vector<Interval> expected;
      for (const auto& [recorded_element, interval] : recorded) {
        if (recorded_element == e) expected.push_back(interval);
      }
      std::stable_sort(expected.begin(), expected.end(),
                       [](const Interval& x, const Interval& y) { return x.start < y.start; });
      std::uint32_t running = 0;
      for (Interval& interval : expected) interval.max_end = running = std::max(running, interval.end);
      const auto got = h.intervals(e);
      ASSERT_EQ(std::vector<Interval>(got.begin(), got.end()), expected) << "round " << round;
    }
  }
}

PendingTransfer transfer(std::uint16_t source, std::uint32_t address, std::vector<PendingDestination> destinations,
                         std::uint32_t words) {
  PendingTransfer t;
  t.source = source;
  t.source_addresses = {address};
  t.destinations = std::move(destinations);
  t.words = words;
  t.refresh_source_elements();
  return t;
}

TEST(MemorySafeTransferOffset, ShiftsPastTheLatestConflictOfSenderAndReceivers) {
  std::vector<TileMemorySchedule> tiles(10);
  // Tile 7 receives into element (true, 3) during [100, 150).
  record(tiles[7].receives, E{true, 3}, 100, 150);
  // Tile 2 sends from the last low element until 50 and from the first high element until 80.
  record(tiles[2].sends, E{false, 31}, 0, 50);
  record(tiles[2].sends, E{true, 0}, 0, 80);

  const std::uint32_t high3 = kHighRegionBase + 3 * kHighElementBytes;
  const PendingTransfer send_from_7 = transfer(7, high3 + 0x100, {{4, 0}}, 16);
  const std::array<std::uint32_t, 1> quiet_start{0}, quiet_end{10};
  EXPECT_EQ(memory_safe_transfer_offset(tiles, send_from_7, 120, 130, quiet_start, quiet_end), 30u);
  EXPECT_EQ(memory_safe_transfer_offset(tiles, send_from_7, 150, 160, quiet_start, quiet_end), 0u);

  // A destination span from 64 bytes below 0x80000 into the high region meets both send windows.
  const PendingTransfer into_2 = transfer(5, 0, {{6, 0}, {2, kHighRegionBase - 64}}, 32);
  const std::array<std::uint32_t, 2> starts{0, 10}, ends{5, 20};
  EXPECT_EQ(memory_safe_transfer_offset(tiles, into_2, 0, 5, starts, ends), 70u);
  EXPECT_EQ(receive_window_shift(tiles, 2, kHighRegionBase - 64, 16, 10, 20), 40u);  // low element only
  EXPECT_EQ(receive_window_shift(tiles, 2, kHighRegionBase - 64, 32, 80, 90), std::nullopt);
  // Only destinations that have a receive window are checked.
  EXPECT_EQ(memory_safe_transfer_offset(tiles, into_2, 0, 5, std::span(starts).first(1), std::span(ends).first(1)),
            0u);
}

TEST(MemorySafeTransferOffset, RecordedPlacementBlocksAReadOfTheWrittenElement) {
  std::vector<TileMemorySchedule> tiles(4);
  // Transfer A: tile 0 sends 0x100.. to tile 1 at 0x4000 (element (false, 1)), receive [20, 60).
  const PendingTransfer a = transfer(0, 0x100, {{1, 0x4000}}, 16);
  const std::array<std::uint32_t, 1> a_starts{20}, a_ends{60};
  record_transfer_placement(tiles, a, 10, 50, a_starts, a_ends);
  EXPECT_EQ(tiles[0].sends.intervals(kLow0).size(), 1u);

  // Transfer B sends from tile 1, element (false, 1), during [30, 40): must wait until 60.
  const PendingTransfer b = transfer(1, 0x4100, {{2, 0}}, 16);
  const std::array<std::uint32_t, 1> b_starts{35}, b_ends{45};
  EXPECT_EQ(memory_safe_transfer_offset(tiles, b, 30, 40, b_starts, b_ends), 30u);
  // Transfer C writes into tile 0's element (false, 0) while A reads it during [10, 50).
  const PendingTransfer c = transfer(3, 0, {{0, 0x3000}}, 16);
  const std::array<std::uint32_t, 1> c_starts{15}, c_ends{25};
  EXPECT_EQ(memory_safe_transfer_offset(tiles, c, 0, 10, c_starts, c_ends), 35u);
  // Different elements on the same tiles are free.
  const PendingTransfer d = transfer(1, 0x8000, {{0, 0x8000}}, 16);
  EXPECT_EQ(memory_safe_transfer_offset(tiles, d, 30, 40, c_starts, c_ends), 0u);
}

}  // namespace
}  // namespace kelvo_codegen::exchange::hazards

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "exchange/builder.hpp"
#include "exchange/builder_routes.hpp"

namespace kelvo_exchange {
namespace {

using testing::event;
using testing::ordinary_row;
using testing::Transfer;

constexpr std::uint32_t kMaxCycle = std::numeric_limits<std::uint32_t>::max();

// A paired stream's row: source 10, format 12..22 (value 1), pointer 14, teardown 20.
//  cycle  10  12   14  20   22
//         src fmt  ptr tdn  fmt end
ReceiveRowTiming paired_stream_row() {
  ReceiveRowTiming row;
  row.events = {event(10, 0x64002005), event(12, 0x60040001),
                encoding::ReceiveEvent{14, 0x60000000, encoding::ReceiveEventKind::PairedPointer},
                event(20, 0x64002640), event(22, 0x60040000)};
  row.source = 10;
  row.teardown = 20;
  row.paired_start = 12;
  row.paired_end = 22;
  row.pointer = 14;
  row.address = 0;
  row.horizon = 29;
  row.paired = true;
  return row;
}

class EarliestOffsetTest : public ::testing::Test {
 protected:
  EarliestOffsetTest() { topology = Topology::q780_prefix(48).value(); }

  // A send of tile 0 whose payload occupies [start, start + 10).
  void place_send_of_tile_0(std::uint32_t start) {
    Transfer t = testing::point_to_point(topology, 0, 5, 10);
    ASSERT_TRUE(testing::append(builder, t, start - t.prepared.send_start).has_value());
  }

  std::uint32_t deferred(const Transfer& t, std::uint32_t lower_bound) {
    auto offset = testing::earliest_deferred(builder, t, lower_bound);
    EXPECT_TRUE(offset.has_value()) << offset.error().message();
    return offset.value_or(0);
  }

  Topology topology = Topology::q780();
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(48);
};

TEST_F(EarliestOffsetTest, EmptyTilesTakeTheLowerBound) {
  std::vector<Transfer> transfers;
  transfers.push_back(testing::point_to_point(topology, 0, 5, 10));
  transfers.push_back(testing::multicast(topology, 2, {3, 4, 9}, 100, 0));
  transfers.push_back(testing::paired(topology, 6, {10, 11}, 64, 0));
  for (const Transfer& t : transfers) {
    for (std::uint32_t lower_bound : {0u, 77u, 100000u}) {
      EXPECT_EQ(deferred(t, lower_bound), lower_bound);
      PhaseProgramBuilder trial = builder;
      auto validated = testing::earliest(trial, t, lower_bound);
      ASSERT_TRUE(validated.has_value()) << validated.error().message();
      EXPECT_EQ(*validated, lower_bound);
    }
  }
}

TEST_F(EarliestOffsetTest, RejectsBadArgumentsAndOffsetsPastTheLastCycle) {
  Transfer t = testing::multicast(topology, 2, {3, 4}, 20, 0);
  struct Case {
    const char* name;
    std::uint16_t sender;
    std::vector<std::uint16_t> extra;
    std::vector<std::uint16_t> receivers;
    std::uint32_t lower_bound;
    ExchangeError error;
  };
  const std::vector<Case> cases{
      {"receiver row count", 2, {}, {3, 4, 5}, 0, ExchangeError::schedule(ScheduleReason::ReceiverRowCount)},
      {"sender out of range", 48, {}, {3, 4}, 0, ExchangeError::tile(48)},
      {"extra sender out of range", 2, {48}, {3, 4}, 0, ExchangeError::tile(48)},
      {"receiver out of range", 2, {}, {3, 99}, 0, ExchangeError::tile(99)},
      {"send past the last cycle", 2, {}, {3, 4}, kMaxCycle - 10,
       ExchangeError::schedule(ScheduleReason::SendOffsetOverflow)},
  };
  for (const auto& c : cases) {
    auto d = builder.earliest_transfer_offset_deferred(c.sender, c.extra, c.receivers, t.prepared, 20, c.lower_bound);
    ASSERT_FALSE(d.has_value()) << c.name;
    EXPECT_EQ(d.error(), c.error) << c.name;
    auto v = builder.earliest_transfer_offset(c.sender, c.extra, c.receivers, t.prepared, 20, c.lower_bound);
    ASSERT_FALSE(v.has_value()) << c.name;
    EXPECT_EQ(v.error(), c.error) << c.name;
  }
}

TEST_F(EarliestOffsetTest, ASendSkipsWholeMessagesInTheWayAndFillsGaps) {
  //  cycle   1000  1010               1100  1110
  //  rows    [1000, 1010)              [1100, 1110)
  //  10 items from 1005      [1010, 1020)             fits the gap
  //  95 items from 1005      [1010, 1105) overlaps:   [1110, 1205)
  place_send_of_tile_0(1000);
  place_send_of_tile_0(1100);
  Transfer short_send = testing::point_to_point(topology, 0, 9, 10);
  Transfer long_send = testing::point_to_point(topology, 0, 9, 95);
  struct Case {
    const Transfer* t;
    std::uint32_t from_start;  // send start cycle of the lower bound
    std::uint32_t expected_start;
  };
  for (const Case c : {Case{&short_send, 1005, 1010}, Case{&long_send, 1005, 1110}, Case{&short_send, 995, 1010},
                       Case{&short_send, 1095, 1110}, Case{&long_send, 500, 500}, Case{&short_send, 1010, 1010}}) {
    const std::uint32_t sigma = c.t->prepared.send_start;
    EXPECT_EQ(deferred(*c.t, c.from_start - sigma), c.expected_start - sigma)
        << c.t->count << " items from " << c.from_start;
  }
}

TEST_F(EarliestOffsetTest, TilesOfManyChunksAreSearchedLikeShortOnes) {
  // Tile 0 sends 300 messages of 10 items, one every 20 cycles from 1000, into tile 5: its rows and
  // tile 5's controls span several chunks of the builder's lists, and searches start in each of them
  // and on their edges.
  constexpr std::uint32_t kRows = 300;
  auto row_start = [](std::uint32_t k) { return 1000 + 20 * k; };
  for (std::uint32_t k = 0; k < kRows; ++k) place_send_of_tile_0(row_start(k));
  ASSERT_EQ(builder.tile(0).sender_rows.len(), kRows);
  ASSERT_GT(builder.tile(5).receive_events.len(), 2 * kRows);

  Transfer short_send = testing::point_to_point(topology, 0, 9, 10);
  Transfer long_send = testing::point_to_point(topology, 0, 9, 11);
  const std::uint32_t sigma = short_send.prepared.send_start;
  ASSERT_EQ(long_send.prepared.send_start, sigma);
  Transfer like = testing::point_to_point(topology, 20, 21, 10);
  Transfer into_0 = testing::with_rows(like, 20, {0}, {ordinary_row(0, 100, 5)}, 5);
  for (const std::uint32_t k : {0u, 1u, 126u, 127u, 128u, 129u, 200u, 255u, 256u, 298u}) {
    // A short send fills the gap after the row in the way; a longer one fits no gap.
    EXPECT_EQ(deferred(short_send, row_start(k) + 5 - sigma), row_start(k) + 10 - sigma) << "row " << k;
    EXPECT_EQ(deferred(short_send, row_start(k) + 10 - sigma), row_start(k) + 10 - sigma) << "row " << k;
    EXPECT_EQ(deferred(long_send, row_start(k) - sigma), row_start(kRows - 1) + 10 - sigma) << "row " << k;
    // A receive control moves off the first two cycles of a row.
    EXPECT_EQ(deferred(into_0, row_start(k)), row_start(k) + 2) << "row " << k;
    EXPECT_EQ(deferred(into_0, row_start(k) - 1), row_start(k) - 1) << "row " << k;
  }

  // A send of tile 5 starts neither on one of its controls nor on the cycle before one.
  const std::vector<encoding::ReceiveEvent> controls = builder.tile(5).receive_events.to_vector();
  auto control_at = [&](std::uint32_t cycle) {
    return std::ranges::any_of(controls, [&](const encoding::ReceiveEvent& e) { return e.time == cycle; });
  };
  Transfer from_5 = testing::point_to_point(topology, 5, 9, 10);
  const std::uint32_t sigma_5 = from_5.prepared.send_start;
  for (const std::size_t index : {std::size_t{0}, std::size_t{127}, std::size_t{128}, std::size_t{300},
                                  std::size_t{511}, controls.size() - 1}) {
    for (const std::uint32_t before : {0u, 1u}) {
      const std::uint32_t from = controls[index].time - before;
      std::uint32_t expected = from;
      while (control_at(expected) || control_at(expected + 1)) ++expected;
      EXPECT_EQ(deferred(from_5, from - sigma_5), expected - sigma_5) << "control " << index << " - " << before;
    }
  }
}

TEST_F(EarliestOffsetTest, ASendStartsAtLeastOneCycleAfterAControlOfItsTile) {
  // Tile 0 receives; p is its last control. The new send may start at p + 1 or before p - 1.
  ASSERT_TRUE(testing::append(builder, testing::point_to_point(topology, 5, 0, 10), 0).has_value());
  const std::uint32_t p = builder.tile(0).receive_events.back().time;
  Transfer send = testing::point_to_point(topology, 0, 9, 10);
  const std::uint32_t sigma = send.prepared.send_start;
  struct Case {
    std::uint32_t start;
    std::uint32_t expected_start;
  };
  for (const Case c : {Case{p - 2, p - 2}, Case{p - 1, p + 1}, Case{p, p + 1}, Case{p + 1, p + 1}}) {
    EXPECT_EQ(deferred(send, c.start - sigma), c.expected_start - sigma) << "from " << c.start << ", p " << p;
    PhaseProgramBuilder trial = builder;
    auto validated = testing::earliest(trial, send, c.start - sigma);
    ASSERT_TRUE(validated.has_value()) << validated.error().message();
    EXPECT_EQ(*validated, c.expected_start - sigma);
  }
}

TEST_F(EarliestOffsetTest, APairedSendWaitsForItsPartnersSendSide) {
  // Tile 1 sends first; a paired send of tile 0 takes tile 1's send side too.
  Transfer own = testing::point_to_point(topology, 1, 5, 10);
  ASSERT_TRUE(testing::append(builder, own, 50).has_value());
  const std::uint32_t partner_end = builder.tile(1).sender_rows.back().end;
  Transfer pair = testing::paired(topology, 0, {10, 11}, 64, 0);
  EXPECT_EQ(deferred(pair, 0), partner_end);

  // Once the pair is placed, its partner's busy cycle holds back the partner's own next send.
  ASSERT_TRUE(testing::append(builder, pair, partner_end).has_value());
  const std::uint32_t busy = builder.tile(1).busy_until;
  EXPECT_EQ(busy, partner_end + pair.prepared.row_end);
  Transfer next = testing::point_to_point(topology, 1, 7, 10);
  EXPECT_EQ(deferred(next, 0), busy - next.prepared.send_start);
}

TEST_F(EarliestOffsetTest, AReceiveWaitsForThePreviousStreamAndDodgesClashingControls) {
  Transfer like = testing::point_to_point(topology, 20, 21, 10);
  // Previous receive on tile 7, an ordinary stream of 10 items:
  //  cycle  10   20         60       70
  //         src  teardown   pointer  payload end
  Transfer first = testing::with_rows(like, 20, {7}, {ordinary_row(10, 60, 10, 0x100)}, 10);
  ASSERT_TRUE(testing::append(builder, first, 0).has_value());

  // A new ordinary stream whose source lands on the previous data end replaces that teardown, so the
  // two do not clash: offset 20 exactly.
  Transfer after = testing::with_rows(like, 22, {7}, {ordinary_row(0, 60, 5, 0x400)}, 5);
  EXPECT_EQ(deferred(after, 0), 20u);
  // Its pointer must wait for the previous payload end: 70 - 5.
  Transfer late_pointer = testing::with_rows(like, 22, {7}, {ordinary_row(0, 5, 5, 0x400)}, 5);
  EXPECT_EQ(deferred(late_pointer, 0), 65u);

  // Tile 8 holds a paired stream (source 10, format 12..22, pointer 14, teardown 20).
  ASSERT_TRUE(testing::append(builder, testing::with_rows(like, 23, {8}, {paired_stream_row()}, 10), 0).has_value());
  // An ordinary stream after it (source 2, pointer 4) could start at 20, but its source would meet the
  // format end at 22: one cycle later.
  EXPECT_EQ(deferred(testing::with_rows(like, 22, {8}, {ordinary_row(2, 4, 5)}, 5), 0), 21u);
}

TEST_F(EarliestOffsetTest, AReceiveCheckedAgainAtALaterOffsetMayContinueThePairedFormatThere) {
  // Tile 8 holds a paired stream whose format ends at 22 (format start 12, value 1); tile 9 an ordinary
  // stream that delivers until 20 with its payload until 70.
  Transfer like = testing::point_to_point(topology, 20, 21, 10);
  ASSERT_TRUE(testing::append(builder, testing::with_rows(like, 23, {8}, {paired_stream_row()}, 10), 0).has_value());
  ASSERT_TRUE(testing::append(builder, testing::with_rows(like, 20, {9}, {ordinary_row(10, 60, 10, 0x100)}, 10), 0)
                  .has_value());

  // A paired row into tile 8 (format start 12 with value 1, source 16, pointer 24) first fits at 5: at 4
  // its source meets the teardown at 20. The row into tile 9 holds the transfer back to 10, where tile
  // 8's row starts its format on the held format end: the format continues, that end goes, and the
  // window fits there too.
  ReceiveRowTiming next = paired_stream_row();
  next.events = {event(12, 0x60040001), event(16, 0x64002005),
                 encoding::ReceiveEvent{24, 0x60000000, encoding::ReceiveEventKind::PairedPointer},
                 event(26, 0x64002640), event(30, 0x60040000)};
  next.source = 16;
  next.teardown = 26;
  next.paired_end = 30;
  next.pointer = 24;
  next.horizon = 40;
  Transfer both = testing::with_rows(like, 22, {8, 9}, {next, ordinary_row(10, 60, 10, 0x400)}, 10);
  EXPECT_EQ(deferred(testing::with_rows(like, 22, {8}, {next}, 10), 0), 5u);
  EXPECT_EQ(deferred(both, 0), 10u);

  // The windows the search leaves in its scratch are those that placing at 10 gives.
  PhaseProgramBuilder::Scratch scratch;
  auto offset = builder.earliest_transfer_offset_deferred(both.sender, both.extra_senders, both.receivers,
                                                          both.prepared, both.count, 0, scratch);
  ASSERT_TRUE(offset.has_value()) << offset.error().message();
  ASSERT_EQ(*offset, 10u);
  PhaseProgramBuilder fresh = builder;
  ASSERT_TRUE(builder.append_transfer_at(both.sender, both.extra_senders, both.receivers, both.prepared, 10,
                                         both.count, scratch));
  ASSERT_TRUE(testing::append(fresh, both, 10).has_value());
  testing::expect_same_tiles(builder, fresh);
}

TEST_F(EarliestOffsetTest, AReceiveControlAvoidsTheFirstTwoCyclesOfTheTilesOwnSends) {
  // Tile 0 sends from cycle 300; a receive into tile 0 (source at row cycle 0) moves off 300 and 301.
  place_send_of_tile_0(300);
  Transfer like = testing::point_to_point(topology, 20, 21, 10);
  Transfer into = testing::with_rows(like, 20, {0}, {ordinary_row(0, 100, 5)}, 5);
  struct Case {
    std::uint32_t from;
    std::uint32_t expected;
  };
  for (const Case c : {Case{299, 299}, Case{300, 302}, Case{301, 302}, Case{302, 302}}) {
    EXPECT_EQ(deferred(into, c.from), c.expected) << "from " << c.from;
  }
}

TEST_F(EarliestOffsetTest, AnAlignmentFailureIsRetriedOneCycleLater) {
  // Tile 7 holds src 10, teardown 20, pointer 60. A one-item stream (source 0, pointer 11) fits at 59
  // (its teardown pairs with the pointer at 60), but the pair would directly follow the single control
  // at 59 at an odd word index. At 60 the new source pairs with the pointer instead, after a gap.
  Transfer like = testing::point_to_point(topology, 20, 21, 10);
  ASSERT_TRUE(testing::append(builder, testing::with_rows(like, 20, {7}, {ordinary_row(10, 60, 10, 0x100)}, 10), 0)
                  .has_value());
  Transfer next = testing::with_rows(like, 22, {7}, {ordinary_row(0, 11, 1, 0x400)}, 1);
  EXPECT_EQ(deferred(next, 0), 59u);
  auto validated = testing::earliest(builder, next, 0);
  ASSERT_TRUE(validated.has_value()) << validated.error().message();
  EXPECT_EQ(*validated, 60u);
  ASSERT_TRUE(testing::append(builder, next, 60).has_value());
  auto finished = builder.finish();
  EXPECT_TRUE(finished.has_value()) << finished.error().message();
}

TEST_F(EarliestOffsetTest, AnUnencodableLoopbackIsAnErrorNotASearch) {
  // A multicast of tile 0 to itself and tile 7 whose own teardown lands on its send's second cycle.
  Transfer loop = testing::multicast(topology, 0, {0, 7}, 29, 0x100);
  EXPECT_EQ(deferred(loop, 0), 0u);
  auto validated = testing::earliest(builder, loop, 0);
  ASSERT_FALSE(validated.has_value());
  EXPECT_EQ(validated.error(), ExchangeError::schedule(ScheduleReason::UnencodableInitialSendControl));
  EXPECT_FALSE(builder.staged().has_value());
}

TEST_F(EarliestOffsetTest, ValidationDrawsOnOneBudgetSharedByCopies) {
  Transfer t = testing::point_to_point(topology, 0, 5, 10);
  // The first validation re-encodes two empty tiles: work 1 + 1.
  PhaseProgramBuilder poor = PhaseProgramBuilder::create(48).with_validation_budget(1);
  auto refused = testing::earliest(poor, t, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "exchange incremental-encoding work budget exhausted");
  EXPECT_EQ(poor.validation_budget(), std::optional<std::uint64_t>(1));
  EXPECT_EQ(testing::earliest_deferred(poor, t, 0).value_or(1), 0u);

  PhaseProgramBuilder funded = PhaseProgramBuilder::create(48).with_validation_budget(2);
  PhaseProgramBuilder copy = funded;
  ASSERT_TRUE(testing::earliest(funded, t, 0).has_value());
  EXPECT_EQ(copy.validation_budget(), std::optional<std::uint64_t>(0));
  // The staged answer costs nothing; any new validation finds the shared budget empty.
  EXPECT_TRUE(testing::earliest(funded, t, 0).has_value());
  auto from_copy = testing::earliest(copy, t, 0);
  ASSERT_FALSE(from_copy.has_value());
  EXPECT_EQ(from_copy.error(), ExchangeError::validation_budget_exceeded());

  // A new budget on one copy leaves the other on the old counter.
  copy.with_validation_budget(100);
  EXPECT_EQ(funded.validation_budget(), std::optional<std::uint64_t>(0));
  EXPECT_TRUE(testing::earliest(copy, t, 0).has_value());
  EXPECT_EQ(copy.validation_budget(), std::optional<std::uint64_t>(98));
  EXPECT_EQ(PhaseProgramBuilder::create(4).validation_budget(), std::nullopt);
}

}  // namespace
}  // namespace kelvo_exchange

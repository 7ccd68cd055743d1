#include "exchange/topology.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <vector>

#include "exchange/row_timing.hpp"

namespace kelvo_exchange {
void PrintTo(const ExchangeError& e, std::ostream* os) { *os << e.debug(); }
}  // namespace kelvo_exchange

namespace {

using kelvo_exchange::direction;
using kelvo_exchange::ExchangeError;
using kelvo_exchange::ScheduleReason;
using kelvo_exchange::ExchangeRow;
using kelvo_exchange::receive_row_timing;
using kelvo_exchange::sender_row_timing;
using kelvo_exchange::set_sender_control;
using kelvo_exchange::time_to_mux;
using kelvo_exchange::Topology;

const Topology& q780() {
  static const Topology topology = Topology::q780();
  return topology;
}

std::uint16_t phys(std::uint16_t logical) { return Topology::q780_physical(logical); }

TEST(Topology, CreateRejectsEmptyAndDuplicateTiles) {
  EXPECT_EQ(Topology::create({}).error(), ExchangeError::receiver_set());
  EXPECT_EQ(Topology::create({5, 7, 5}).error(), ExchangeError::receiver_set());
  const auto ok = Topology::create({3, 1});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->tiles(), (std::vector<std::uint16_t>{3, 1}));
}

TEST(Topology, Q780TableEntries) {
  struct Case {
    std::uint16_t logical;
    std::uint16_t physical;
  };
  // Pairs run up column 0 (rows 0..22), down column 1, then up column pair 1.
  const Case cases[] = {{0, 0},       {1, 2},       {2, 64},    {3, 66},    {4, 128},   {5, 130},
                        {45, 1410},   {46, 1409},   {47, 1411}, {92, 4},    {1470, 61}, {1471, 63}};
  for (const Case& c : cases) {
    EXPECT_EQ(Topology::q780_physical(c.logical), c.physical) << "logical " << c.logical;
    EXPECT_EQ(q780().tiles()[c.logical], c.physical) << "logical " << c.logical;
  }
  EXPECT_EQ(q780().tiles().size(), 1472u);
}

// A phase's fabric is a prefix of the table: partners beyond it do not exist.
TEST(Topology, Q780PrefixIsTheStartOfTheTable) {
  for (std::uint16_t tiles : {1, 2, 47, 1472}) {
    const auto prefix = Topology::q780_prefix(tiles);
    ASSERT_TRUE(prefix.has_value()) << tiles;
    EXPECT_TRUE(std::equal(prefix->tiles().begin(), prefix->tiles().end(), q780().tiles().begin())) << tiles;
    EXPECT_EQ(prefix->tile_count(), tiles);
  }
  EXPECT_EQ(Topology::q780_prefix(47)->paired_logical(45), 44);
  EXPECT_EQ(Topology::q780_prefix(47)->paired_logical(46).error(), ExchangeError::tile(46));
  EXPECT_EQ(Topology::q780_prefix(0).error(), ExchangeError::receiver_set());
  EXPECT_EQ(Topology::q780_prefix(1473).error(), ExchangeError::receiver_set());
}

TEST(Topology, PairedLogical) {
  EXPECT_EQ(q780().paired_logical(10), 11);
  EXPECT_EQ(q780().paired_logical(11), 10);
  EXPECT_EQ(q780().paired_logical(1472).error(), ExchangeError::tile(1472));
  // Id 66 has no partner (64) in this topology; id 3's partner 1 sits at logical 2.
  const auto t = Topology::create({66, 3, 1}).value();
  EXPECT_EQ(t.paired_logical(0).error(), ExchangeError::tile(0));
  EXPECT_EQ(t.paired_logical(1), 2);
  EXPECT_EQ(t.paired_logical(2), 1);
  EXPECT_EQ(t.paired_logical(3).error(), ExchangeError::tile(3));
}

TEST(Topology, TimeToMuxAndDirection) {
  struct Case {
    std::uint16_t sender;  // Q780 logical tiles
    std::uint16_t receiver;
    std::int32_t mux;
    std::uint32_t direction;
  };
  const Case cases[] = {
      {0, 1, -28, 1}, {0, 2, -31, 1}, {0, 46, -69, 1}, {1471, 0, -13, 1},
      {92, 0, -20, 2},   // receiver in a lower column pair: the other way
      {780, 0, 112, 2},  // the longest latency of the table
  };
  for (const Case& c : cases) {
    EXPECT_EQ(time_to_mux(phys(c.sender), phys(c.receiver)), c.mux) << c.sender << " -> " << c.receiver;
    EXPECT_EQ(direction(phys(c.sender), phys(c.receiver)), c.direction) << c.sender << " -> " << c.receiver;
  }
}

TEST(Topology, PointToPointErrorsInCheckOrder) {
  struct Case {
    std::uint16_t sender;
    std::uint16_t receiver;
    std::uint32_t count;
    ExchangeError error;
  };
  const Case cases[] = {
      {2000, 2000, 0, ExchangeError::count(0)},
      {0, 1, 4149, ExchangeError::count(4149)},
      {2000, 2000, 10, ExchangeError::duplicate_tile()},  // before any range check
      {1472, 1473, 10, ExchangeError::tile(1472)},
      {0, 1472, 10, ExchangeError::tile(1472)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(q780().point_to_point(c.sender, c.receiver, c.count).error(), c.error) << c.error.debug();
  }
  // Ids outside the Q780 table can be further apart than any source control can wait for.
  const auto far = Topology::create({1504, 0}).value();
  ASSERT_EQ(time_to_mux(1504, 0), 114);
  EXPECT_EQ(far.point_to_point(0, 1, 10).error(), ExchangeError::schedule(ScheduleReason::SenderDelay));
}

TEST(Topology, PointToPointRows) {
  // From logical 0 to its partner 1 (row 0): latency -28, so the send starts 140 cycles after the sync,
  // direction 1.
  struct Case {
    std::uint32_t count;
    ExchangeRow sender;
    ExchangeRow receiver;
  };
  const Case cases[] = {
      {10,
       {0x41800003, 0x40A0008B, 0x79200001, 0x43A00000},
       {0x41800003, 0x641C0000, 0x64024640, 0x61480000, 0x40A0000E, 0x43A00000}},
      // 51: teardown of 51 cycles before a pointer with cycle field 0.
      {51,
       {0x41800003, 0x40A0008B, 0x7E400001, 0x43A00000},
       {0x41800003, 0x641C0000, 0x640C8640, 0x60000000, 0x40A00037, 0x43A00000}},
      // 52: pointer first, then a one-cycle teardown.
      {52,
       {0x41800003, 0x40A0008B, 0x7E600001, 0x43A00000},
       {0x41800003, 0x641C0000, 0x61980000, 0x64000640, 0x40A00038, 0x43A00000}},
      {53,
       {0x41800003, 0x40A0008B, 0x7E800001, 0x43A00000},
       {0x41800003, 0x641C0000, 0x61980000, 0x64000640, 0x40A00038, 0x43A00000}},
      // 64: one explicit send; 65: an offset send of the one item left.
      {64,
       {0x41800003, 0x40A0008B, 0x7FE00001, 0x43A00000},
       {0x41800003, 0x641C0000, 0x61980000, 0x6402C640, 0x40A00038, 0x43A00000}},
      {65,
       {0x41800003, 0x40A0008B, 0x7FE00001, 0x70000001, 0x43A00000},
       {0x41800003, 0x641C0000, 0x61980000, 0x64030640, 0x40A00038, 0x43A00000}},
      {4148,
       {0x41800003, 0x40A0008B, 0x7FE00001, 0x766FC001, 0x43A00000},
       {0x41800003, 0x641C0000, 0x61980000, 0x67FFC640, 0x40A00038, 0x43A00000}},
  };
  for (const Case& c : cases) {
    const auto route = q780().point_to_point(0, 1, c.count);
    ASSERT_TRUE(route.has_value()) << c.count;
    EXPECT_EQ(route->sender, c.sender) << "count " << c.count;
    EXPECT_EQ(route->receiver, c.receiver) << "count " << c.count;
    EXPECT_EQ(route->source_patch_index, 1u);
  }
}

TEST(Topology, PointToPointPointerFollowsReceiverRowAndShortRowsLastSixCycles) {
  // Receiver 46 sits in row 22: pointer cycle field 44 - 10 + 51 = 85.
  EXPECT_EQ(q780().point_to_point(0, 46, 10)->receiver[3], 0x62A80000u);
  // Receiver 47 (row 22) with 52 items: 44 + 51 = 95.
  EXPECT_EQ(q780().point_to_point(0, 47, 52)->receiver[2], 0x62F80000u);

  //  cycle  0 1 2 3 4 5 6
  //  send   X                 latency 112: no start delay
  //  delay    X X X X X       trailing delay to cycle 6
  const auto route = q780().point_to_point(780, 0, 1).value();
  EXPECT_EQ(route.sender, (ExchangeRow{0x41800003, 0x78000002, 0x40A00004, 0x43A00000}));
  const auto timing = sender_row_timing(route.sender, 0).value();
  EXPECT_EQ(timing.send_start, 0u);
  EXPECT_EQ(timing.send_end, 1u);
  EXPECT_EQ(timing.row_end, 6u);
}

TEST(Topology, MulticastErrorsInCheckOrder) {
  struct Case {
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count;
    std::uint32_t offset;
    ExchangeError error;
  };
  const Case cases[] = {
      {1472, {}, 0, 0, ExchangeError::count(0)},
      {1472, {}, 10, 0, ExchangeError::tile(1472)},
      {0, {}, 10, 0, ExchangeError::receiver_set()},
      {0, {0}, 10, 0, ExchangeError::receiver_set()},
      {0, {1, 2, 1}, 10, 0, ExchangeError::receiver_set()},
      {0, {1, 1472}, 10, 0, ExchangeError::receiver_set()},
      // Latency -28 to receiver 1 makes the sender wait 28 cycles before the offset.
      {0, {1}, 10, 4095 - 27, ExchangeError::schedule(ScheduleReason::MulticastStartCycle)},
      {0, {1}, 10, 0xFFFFFFFF, ExchangeError::schedule(ScheduleReason::MulticastStartCycle)},
      // Latency 112: no start wait, but the source control would take effect at 112 + 3984 = 4096.
      {780, {0}, 10, 3984, ExchangeError::schedule(ScheduleReason::MulticastReceiveCycle)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(q780().multicast(c.sender, c.receivers, c.count, c.offset).error(), c.error) << c.error.debug();
  }
  EXPECT_TRUE(q780().multicast(780, std::vector<std::uint16_t>{0}, 10, 3983).has_value());
  EXPECT_TRUE(q780().multicast(0, std::vector<std::uint16_t>{1}, 10, 4095 - 28).has_value());
  // A sender inside a longer list is accepted.
  EXPECT_TRUE(q780().multicast(0, std::vector<std::uint16_t>{0, 1}, 10, 0).has_value());
}

TEST(Topology, MulticastRows) {
  // One receiver: the sender waits 28 cycles (latency -28) and sends in that receiver's direction; the
  // receiver's source control takes effect at cycle 0 + 1 and names sender id 0.
  const auto single = q780().multicast(0, std::vector<std::uint16_t>{1}, 10, 0).value();
  EXPECT_EQ(single.sender, (ExchangeRow{0x41800003, 0x40A0001B, 0x79200001, 0x43A00000}));
  ASSERT_EQ(single.receivers.size(), 1u);
  EXPECT_EQ(single.receivers[0], (ExchangeRow{0x41800003, 0x64000000, 0x64024640, 0x61494000, 0x40A0000E, 0x43A00000}));

  // Two receivers: both ways (control 3); the start waits for the earliest receiver (latency -31), so
  // receiver 1 (-28) gets a 3-cycle later source control. The offset adds to both.
  const auto pair = q780().multicast(0, std::vector<std::uint16_t>{1, 2}, 52, 5).value();
  EXPECT_EQ(pair.sender, (ExchangeRow{0x41800003, 0x40A00023, 0x7E600003, 0x43A00000}));
  ASSERT_EQ(pair.receivers.size(), 2u);
  EXPECT_EQ(pair.receivers[0], (ExchangeRow{0x41800003, 0x64020000, 0x61994000, 0x64000640, 0x40A00038, 0x43A00000}));
  EXPECT_EQ(pair.receivers[1], (ExchangeRow{0x41800003, 0x64014000, 0x61A94000, 0x64000640, 0x40A00038, 0x43A00000}));

  // Sender 1471 (id 63) sends to 0 at latency -13: the source control carries the sender's id 63.
  EXPECT_EQ(q780().multicast(1471, std::vector<std::uint16_t>{0}, 10, 0)->receivers[0][1], 0x6400003Fu);

  // A receiver at latency 0 and offset 0: no start delay; a single item is padded to 6 cycles.
  ASSERT_EQ(time_to_mux(phys(4), phys(736)), 0);
  const auto quick = q780().multicast(4, std::vector<std::uint16_t>{736}, 1, 0).value();
  const std::uint32_t control = direction(phys(4), phys(736));
  EXPECT_EQ(quick.sender, (ExchangeRow{0x41800003, 0x78000000 | control, 0x40A00004, 0x43A00000}));
}

// Receiver lists of every length get the same rows: each receiver row depends only on the sender, that
// receiver and the receiver the fabric reaches first, so it equals the row the same receiver gets in a
// two-receiver list with that earliest one. A repeat anywhere in a list of any length is refused.
TEST(Topology, MulticastRowsAndRepeatsAtEveryListLength) {
  const std::uint16_t sender = 700;
  for (const std::size_t length : {2u, 15u, 16u, 17u, 40u, 300u}) {
    std::vector<std::uint16_t> receivers;
    for (std::size_t i = 0; i < length; ++i) receivers.push_back(static_cast<std::uint16_t>((i * 389 + 11) % 1472));
    ASSERT_EQ(std::find(receivers.begin(), receivers.end(), sender), receivers.end());
    const auto plan = q780().multicast(sender, receivers, 70, 3);
    ASSERT_TRUE(plan.has_value()) << length;
    ASSERT_EQ(plan->receivers.size(), length);
    const auto first = *std::min_element(receivers.begin(), receivers.end(), [](std::uint16_t x, std::uint16_t y) {
      return time_to_mux(phys(sender), phys(x)) < time_to_mux(phys(sender), phys(y));
    });
    for (std::size_t i = 0; i < length; ++i) {
      if (receivers[i] == first) continue;
      const auto two = q780().multicast(sender, std::vector<std::uint16_t>{first, receivers[i]}, 70, 3).value();
      EXPECT_EQ(plan->sender, two.sender) << length;
      EXPECT_EQ(plan->receivers[i], two.receivers[1]) << length << " receiver " << i;
    }

    for (const std::size_t at : {std::size_t{0}, length / 2, length - 1}) {
      std::vector<std::uint16_t> repeated = receivers;
      repeated.push_back(receivers[at]);
      EXPECT_EQ(q780().multicast(sender, repeated, 70, 3).error(), ExchangeError::receiver_set()) << length;
    }
  }
}

TEST(Topology, PairedMulticastErrorsInCheckOrder) {
  struct Case {
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count;
    ExchangeError error;
  };
  const Case cases[] = {
      {0, {2, 3}, 63, ExchangeError::count(63)},
      {0, {2, 3}, 4149, ExchangeError::count(4149)},
      {0, {}, 64, ExchangeError::receiver_set()},
      {0, {1, 2, 3}, 64, ExchangeError::receiver_set()},     // odd length
      {0, {2, 2}, 64, ExchangeError::receiver_set()},        // duplicate
      {0, {0, 1}, 64, ExchangeError::receiver_set()},        // sender among the receivers
      {1472, {2, 3}, 64, ExchangeError::tile(1472)},
      {0, {1, 4}, 64, ExchangeError::receiver_set()},        // the sender's partner among the receivers
      {0, {2, 4}, 64, ExchangeError::receiver_set()},        // partner 3 of 2 missing
      {0, {2, 3, 4, 1472}, 64, ExchangeError::receiver_set()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(q780().paired_multicast(c.sender, c.receivers, c.count).error(), c.error) << c.error.debug();
  }
  // Ids 0, 64, 66, 128: the sender (id 0) has no partner; with id 2 present, receiver id 128 has none.
  const auto lonely = Topology::create({0, 64, 66, 128}).value();
  EXPECT_EQ(lonely.paired_multicast(0, std::vector<std::uint16_t>{1, 2}, 64).error(), ExchangeError::tile(0));
  const auto partial = Topology::create({0, 2, 64, 66, 128}).value();
  EXPECT_EQ(partial.paired_multicast(0, std::vector<std::uint16_t>{4, 2}, 64).error(), ExchangeError::receiver_set());
}

TEST(Topology, PairedMulticastRows) {
  // Sender 0 to the pair (2, 3) = ids (64, 66), latencies -31 and -30: earliest pair time -30, so
  // P = -30 + 31 = 1. Tile 2 is reached first and opens the paired source at cycle 1 (teardown at
  // 1 + 100); both open the format at 1 + 2 × row 1 + 51 = 54, point at 56 and close at 154; the row
  // ends 7 cycles after its last control.
  const auto plan = q780().paired_multicast(0, std::vector<std::uint16_t>{2, 3}, 100).value();
  // Paired send to two receivers in direction 1: control 4 | 1.
  EXPECT_EQ(plan.sender, (ExchangeRow{0x41800003, 0x40A0001E, 0x7FE00005, 0x74600005, 0x43A00000}));
  ASSERT_EQ(plan.receivers.size(), 2u);
  EXPECT_EQ(plan.receivers[0],
            (ExchangeRow{0x41800003, 0x64002000, 0x61A40001, 0x60080000, 0x640B2640, 0x61A40000, 0x40A00006, 0x43A00000}));
  EXPECT_EQ(plan.receivers[1], (ExchangeRow{0x41800003, 0x61AC0001, 0x60080000, 0x630C0000, 0x40A00006, 0x43A00000}));

  const auto first = receive_row_timing(plan.receivers[0], 0).value();
  EXPECT_TRUE(first.paired);
  EXPECT_EQ(first.source, 1u);
  EXPECT_EQ(first.teardown, 101u);
  EXPECT_EQ(first.paired_start, 54u);
  EXPECT_EQ(first.pointer, 56u);
  EXPECT_EQ(first.paired_end, 154u);
  EXPECT_EQ(first.horizon, 161u);
  const auto second = receive_row_timing(plan.receivers[1], 0).value();
  EXPECT_TRUE(second.paired);
  EXPECT_FALSE(second.source.has_value());
  EXPECT_FALSE(second.teardown.has_value());

  // Four receivers: a paired multicast, control 7 on both send words.
  const auto wide = q780().paired_multicast(0, std::vector<std::uint16_t>{2, 3, 4, 5}, 64).value();
  EXPECT_EQ(wide.sender[2] & 7, 7u);
  EXPECT_EQ(wide.receivers.size(), 4u);
}

TEST(Topology, PairedReceiverRowErrors) {
  struct Case {
    std::uint16_t sender;
    std::uint16_t receiver;
    std::uint32_t count;
    std::int32_t earliest;
    ExchangeError error;
  };
  const Case cases[] = {
      {1472, 1473, 100, -30, ExchangeError::tile(1472)},
      {0, 1473, 100, -30, ExchangeError::tile(1473)},
      // Without the shift to cycle 1 the pair (latency -30) would start before the sync.
      {0, 2, 100, 5, ExchangeError::schedule(ScheduleReason::PairedSourceTiming)},
      // Two items: the pointer (S + 2) and the format end (S + count) coincide.
      {0, 2, 2, -30, ExchangeError::schedule(ScheduleReason::PairedReceiveCoincidentControls)},
      {0, 2, 0xFFFFFFF0, -30, ExchangeError::schedule(ScheduleReason::PairedReceiveHorizonOverflow)},
      // A teardown 600001 cycles in needs two delays before it: ten words.
      {0, 2, 600000, -30, ExchangeError::schedule(ScheduleReason::PairedReceiveRowCapacity)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(q780().paired_receiver_row(c.sender, c.receiver, c.count, c.earliest).error(), c.error)
        << c.error.debug();
  }
  // Nine words still fit.
  EXPECT_TRUE(q780().paired_receiver_row(0, 2, 100000, -30).has_value());
}

TEST(Topology, SetSenderControl) {
  ExchangeRow row{0x41800003, 0x7FE00001, 0x70480001, 0x43A00000};
  EXPECT_EQ(set_sender_control(row, 0).error(), ExchangeError::schedule(ScheduleReason::SendControl));
  EXPECT_EQ(set_sender_control(row, 8).error(), ExchangeError::schedule(ScheduleReason::SendControl));
  ASSERT_TRUE(set_sender_control(row, 6).has_value());
  EXPECT_EQ(row, (ExchangeRow{0x41800003, 0x7FE00006, 0x70480006, 0x43A00000}));

  // A paired send is rewritten only when it has direction bits (control AND 3): a receive-only one
  // (control 0) and one with only the paired bit (control 4) keep theirs.
  ExchangeRow paired{0x41800003, 0xF0000000, 0x00001234, 0xF0000001, 0x00005678, 0xF0000004, 0x00009ABC, 0x43A00000};
  ASSERT_TRUE(set_sender_control(paired, 7).has_value());
  EXPECT_EQ(paired, (ExchangeRow{0x41800003, 0xF0000000, 0x00001234, 0xF0000007, 0x00005678, 0xF0000004, 0x00009ABC,
                                 0x43A00000}));

  ExchangeRow receive_only{0x41800003, 0x40A00009, 0xF0000000, 0x00001234, 0x43A00000};
  EXPECT_EQ(set_sender_control(receive_only, 3).error(), ExchangeError::schedule(ScheduleReason::SenderPayload));
}

}  // namespace

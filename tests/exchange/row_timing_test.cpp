/*
 * Checks how instruction rows are turned into times, by adding up word costs from a given base.
 * Hand-written rows test the sender and receiver timing functions and the reason given for each
 * malformed row. Plans built by the topology then go through prepare, which times the sender and
 * all receivers together. The last test repeats this with one plan and one prepared transfer kept
 * across cases, and expects the same results as with new objects.
 */
#include "exchange/row_timing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

namespace kelvo_exchange {
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ExchangeError. With it, a failed comparison prints the debug text.
void PrintTo(const ExchangeError& e, std::ostream* os) { *os << e.debug(); }
}  // namespace kelvo_exchange

namespace {

using kelvo_exchange::ExchangeError;
using kelvo_exchange::ScheduleReason;
using kelvo_exchange::ExchangeRow;
using kelvo_exchange::MulticastPlan;
using kelvo_exchange::receive_row_timing;
using kelvo_exchange::sender_row_timing;
using kelvo_exchange::Topology;
using kelvo_exchange::encoding::ReceiveEvent;
using Kind = kelvo_exchange::encoding::ReceiveEventKind;

// A row must open with this exact word, and time is counted from it.
constexpr std::uint32_t kSync = 0x41800003;
// Ends a row; words behind it are ignored.
constexpr std::uint32_t kRet = 0x43A00000;

TEST(RowTiming, PointToPointReceiverRow) {
  // Count 10 into a row-0 receiver:
  //  source control 113 cycles -> 113; teardown 10 -> 123; pointer 42 -> 165; delay 15 -> 180.
  const auto route = Topology::q780().point_to_point(0, 1, 10).value();
  // An event is stamped with the time at which its control word ends, not begins. The source word
  // 0x641C0000 has cycle field 112, so it costs 113 and its event falls at 113.
  const auto timing = receive_row_timing(route.receiver, 0).value();
  EXPECT_EQ(timing.source, 113u);
  EXPECT_EQ(timing.teardown, 123u);
  EXPECT_EQ(timing.pointer, 165u);
  // The route has not been given a destination yet, so its pointer field is still 0.
  EXPECT_EQ(timing.address, 0u);
  // The horizon includes the closing delay, so it can lie after the last event.
  EXPECT_EQ(timing.horizon, 180u);
  EXPECT_FALSE(timing.paired);
  EXPECT_FALSE(timing.paired_start.has_value());
  EXPECT_FALSE(timing.paired_end.has_value());
  const std::vector<ReceiveEvent> events{
      {113, 0x641C0000, Kind::Source}, {123, 0x64024640, Kind::Teardown}, {165, 0x61480000, Kind::Pointer}};
  EXPECT_EQ(timing.events, events);

  // A base shifts every time.
  const auto later = receive_row_timing(route.receiver, 1000).value();
  EXPECT_EQ(later.source, 1113u);
  EXPECT_EQ(later.pointer, 1165u);
  EXPECT_EQ(later.horizon, 1180u);
}

TEST(RowTiming, SenderRow) {
  // 140-cycle start delay, 64 explicit items, 1 offset item, 3-cycle delay.
  const ExchangeRow row{kSync, 0x40A0008B, 0x7FE00001, 0x70000001, 0x40A00002, kRet};
  const auto timing = sender_row_timing(row, 0).value();
  // The start is the time before the first send, here the 140 cycles of delay. The end covers both
  // sends, 140 + 64 + 1 = 205, and the row end adds the last delay.
  EXPECT_EQ(timing.send_start, 140u);
  EXPECT_EQ(timing.send_end, 205u);
  EXPECT_EQ(timing.row_end, 208u);
  const auto based = sender_row_timing(row, 10).value();
  EXPECT_EQ(based.send_start, 150u);
  EXPECT_EQ(based.row_end, 218u);
  // Words after the first return do not count.
  const ExchangeRow early_return{kSync, 0x78000001, kRet, 0x40A00009, kRet};
  // Only the one-item send counts; the 10-cycle delay stands behind the return.
  EXPECT_EQ(sender_row_timing(early_return, 0)->row_end, 1u);
}

TEST(RowTiming, SenderRowErrors) {
  struct Case {
    ExchangeRow row;
    std::uint32_t base;
    ScheduleReason reason;
  };
  // Each row breaks one rule: it must open with the sync word, hold a return within its nine
  // words, contain a send, and end at a time that fits 32 bits. In the last case one item on top
  // of the largest base is already too much.
  const Case cases[] = {
      {{0x41800002, 0x78000001, kRet}, 0, ScheduleReason::SenderRowEntry},
      {{kSync, 0x78000001, 0x40A00000, 0x40A00000, 0x40A00000, 0x40A00000, 0x40A00000, 0x40A00000, 0x40A00000}, 0,
       ScheduleReason::SenderRowReturn},  // the return would be the tenth word
      {{kSync, 0x40A00009, kRet}, 0, ScheduleReason::SenderPayload},
      {{kSync, 0x78000001, kRet},
       std::numeric_limits<std::uint32_t>::max(),
       ScheduleReason::SenderEventHorizonOverflow},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sender_row_timing(c.row, c.base).error(), ExchangeError::schedule(c.reason)) 
        << kelvo_exchange::schedule_reason_text(c.reason);
  }
}

TEST(RowTiming, ReceiverRowErrors) {
  constexpr std::uint32_t kSource = 0x64000005;           // Xpic source from tile 5, 1 cycle
  constexpr std::uint32_t kTeardown = 0x64000640;         // Xpic teardown, 1 cycle
  constexpr std::uint32_t kPointer = 0x60000010;          // Pic pointer, 1 cycle
  constexpr std::uint32_t kFormatStart = 0x60040001;      // paired format start, direction 1
  constexpr std::uint32_t kFormatEnd = 0x60040000;        // paired format end
  constexpr std::uint32_t kPairedSource = 0x64002005;     // Xpic, paired bit set
  struct Case {
    ExchangeRow row;
    std::uint32_t base;
    ScheduleReason reason;
  };
  // Some rows break several rules, and the expected reason shows which one wins. The row without a
  // return also repeats its pointer, yet the missing return is reported. The rows with a second
  // source or teardown have no pointer, yet the repeat is reported.
  const Case cases[] = {
      {{kRet, kSource, kTeardown, kRet}, 0, ScheduleReason::ReceiveRowEntry},
      {{kSync, kSource, kTeardown, kPointer, kPointer, kPointer, kPointer, kPointer, kPointer}, 0,
       ScheduleReason::ReceiveRowReturn},
      {{kSync, kSource, kRet}, std::numeric_limits<std::uint32_t>::max(), ScheduleReason::ReceiveEventHorizonOverflow},
      {{kSync, 0xF0000000, 0x00000000, kRet}, std::numeric_limits<std::uint32_t>::max(),
       ScheduleReason::ReceiveEventHorizonOverflow},
      {{kSync, kSource, kTeardown, kSource, kRet}, 0, ScheduleReason::MultipleReceiveSources},
      {{kSync, kSource, kTeardown, kTeardown, kRet}, 0, ScheduleReason::MultipleReceiveTeardowns},
      {{kSync, kSource, kPointer, kTeardown, kPointer, kRet}, 0, ScheduleReason::MultipleReceivePointers},
      {{kSync, 0x60040003, kPointer, kFormatEnd, kRet}, 0, ScheduleReason::PairedReceiveFormatValue},
      {{kSync, kFormatStart, kFormatStart, kFormatEnd, kRet}, 0, ScheduleReason::MultiplePairedFormatStarts},
      {{kSync, kFormatStart, kFormatEnd, kFormatEnd, kRet}, 0, ScheduleReason::MultiplePairedFormatEnds},
      {{kSync, kFormatStart, kPointer, kRet}, 0, ScheduleReason::IncompletePairedReceiveFormat},
      {{kSync, kPairedSource, kTeardown, kPointer, kRet}, 0, ScheduleReason::IncompletePairedReceiveFormat},
      {{kSync, kSource, kPointer, kRet}, 0, ScheduleReason::IncompleteOrdinaryReceiveMux},
      {{kSync, kTeardown, kPointer, kRet}, 0, ScheduleReason::IncompleteOrdinaryReceiveMux},
  };
  // A paired source alone makes a row paired, which then needs both a format start and a format
  // end. An ordinary row needs both a source and a teardown. Format value 3 is refused, while 0, 1
  // and 2 are used as markers in these tests.
  for (const Case& c : cases) {
    EXPECT_EQ(receive_row_timing(c.row, c.base).error(), ExchangeError::schedule(c.reason)) 
        << kelvo_exchange::schedule_reason_text(c.reason);
  }
}

TEST(RowTiming, PointerKindDependsOnPairedFormat) {
  // The same pointer word (value 0x40 = byte address 0x100) in an ordinary and in a paired row.
  constexpr std::uint32_t kPointer = 0x60080040;  // 2 cycles
  const ExchangeRow ordinary{kSync, 0x64000005, kPointer, 0x64000640, kRet};
  const auto plain = receive_row_timing(ordinary, 0).value();
  // The source ends at 1 and the pointer takes 2 more cycles, hence 3.
  EXPECT_EQ(plain.events[1], (ReceiveEvent{3, kPointer, Kind::Pointer}));
  EXPECT_EQ(plain.address, 0x100u);
  EXPECT_FALSE(plain.paired);

  // A paired row may go without source and teardown.
  const ExchangeRow paired{kSync, 0x60040002, kPointer, 0x60040000, kRet};
  const auto timing = receive_row_timing(paired, 0).value();
  EXPECT_TRUE(timing.paired);
  // The word and its time are the same as in the ordinary row; only the format start before it
  // changes the kind. Code that sees the pointer word alone can't tell the two apart.
  EXPECT_EQ(timing.events[1], (ReceiveEvent{3, kPointer, Kind::PairedPointer}));
  EXPECT_EQ(timing.paired_start, 1u);
  EXPECT_EQ(timing.paired_end, 4u);
  // Both stay empty rather than 0, so a caller must check them before use.
  EXPECT_FALSE(timing.source.has_value());
  EXPECT_FALSE(timing.teardown.has_value());
  EXPECT_EQ(timing.horizon, 4u);
}

TEST(RowTiming, PairedSendSetsBothControlsOneCycleIn) {
  //  cycle     0 1 2 3 4 5 6 7
  //  delay     X X                 [0, 2)
  //  pair          X X X X         [2, 6): both controls take effect at 3
  //  teardown              X       [6, 7): takes effect at 7
  // Word 1: 4 items, Pic value with bit 18 clear (a pointer); word 2: Xpic source 0x9, pointer 0x44.
  const ExchangeRow row{kSync, 0x40A00001, 0xF0600000, (0x9u << 18) | 0x44, 0x64000640, kRet};
  const auto timing = receive_row_timing(row, 0).value();
  // One paired send yields two events at the same time, source first. They carry control words
  // rebuilt with a cycle field of 0, not the words of the row. The pointer 0x44 counts 4-byte
  // units, which gives the address 0x110.
  const std::vector<ReceiveEvent> events{
      {3, 0x64000009, Kind::Source}, {3, 0x60000044, Kind::Pointer}, {7, 0x64000640, Kind::Teardown}};
  EXPECT_EQ(timing.events, events);
  EXPECT_EQ(timing.source, 3u);
  EXPECT_EQ(timing.pointer, 3u);
  EXPECT_EQ(timing.address, 0x110u);
  EXPECT_EQ(timing.teardown, 7u);
  EXPECT_EQ(timing.horizon, 7u);

  // With bit 27 set the Pic value is a format marker (kind 6).
  const ExchangeRow marker{kSync, 0xF8600000, (0x2009u << 18) | 0x1, 0x60040000, kRet};
  const auto opened = receive_row_timing(marker, 0).value();
  EXPECT_EQ(opened.events[0], (ReceiveEvent{1, 0x64002009, Kind::PairedSource}));
  EXPECT_EQ(opened.events[1], (ReceiveEvent{1, 0x60040001, Kind::PairedFormat}));
  EXPECT_TRUE(opened.paired);
  // The pair takes 4 cycles from 0 and the format end takes 1 more. Its own controls were already
  // in effect at 1.
  EXPECT_EQ(opened.paired_end, 5u);
}

TEST(RowTiming, PrepareTimesEveryRowOfThePlan) {
  const auto topology = Topology::q780();
  const MulticastPlan plan = topology.multicast(0, std::vector<std::uint16_t>{1, 2}, 10, 0).value();
  const auto prepared = plan.prepare().value();
  // The prepared transfer points at the plan and holds no copy, so the plan must outlive it.
  EXPECT_EQ(prepared.plan, &plan);
  // The earliest receiver (latency -31) sets the 31-cycle start.
  EXPECT_EQ(prepared.send_start, 31u);
  EXPECT_EQ(prepared.send_end, 41u);
  EXPECT_EQ(prepared.row_end, 41u);
  ASSERT_EQ(prepared.receivers.size(), 2u);
  EXPECT_EQ(prepared.receivers[0].source, 4u);  // 31 - 28 + 1
  // This is the receiver with latency -31: 31 - 31 + 1 = 1, so its source control fits in the
  // shortest possible word.
  EXPECT_EQ(prepared.receivers[1].source, 1u);
  EXPECT_EQ(prepared.receivers[0].address, 0x14000u * 4);

  MulticastPlan broken = plan;
  broken.receivers[1][1] = 0x64000640;  // a second teardown in place of the source
  EXPECT_EQ(broken.prepare().error(), ExchangeError::schedule(ScheduleReason::MultipleReceiveTeardowns));
  // Restores the receiver changed above, so that the sender's missing sync word is the only thing
  // wrong.
  broken = plan;
  broken.sender[0] = 0;
  EXPECT_EQ(broken.prepare().error(), ExchangeError::schedule(ScheduleReason::SenderRowEntry));
}

TEST(RowTiming, PlansBuiltAndPreparedIntoReusedStorageEqualFreshOnes) {
  // One plan and one prepared transfer reused across transfers of growing and shrinking fan-out,
  // ordinary and paired, and after a failed preparation, as the scheduler reuses them.
  const auto topology = Topology::q780();
  struct Case {
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count;
    bool paired;
  };
  // The fan-out runs 3, 1, 4, 6, 2, 2, so the reused storage has to grow and shrink, and ordinary
  // cases alternate with paired ones in between.
  const std::vector<Case> cases{{0, {1, 2, 3}, 10, false},   {5, {9}, 60, false},
                                {8, {2, 3, 4, 5}, 64, true}, {7, {1, 2, 3, 4, 5, 6}, 1, false},
                                {4, {12, 13}, 100, true},    {3, {11, 40}, 52, false}};
  // These three live outside the loop on purpose: whatever one case leaves behind is what the next
  // one starts from.
  MulticastPlan plan;
  kelvo_exchange::PreparedTransfer prepared;
  std::vector<kelvo_exchange::ReceiveRowTiming> spare;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender);
    const auto fresh = c.paired ? topology.paired_multicast(c.sender, c.receivers, c.count)
                                : topology.multicast(c.sender, c.receivers, c.count, 0);
    ASSERT_TRUE(fresh.has_value());
    const auto built = c.paired ? topology.paired_multicast(c.sender, c.receivers, c.count, plan)
                                : topology.multicast(c.sender, c.receivers, c.count, 0, plan);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(plan.sender, fresh->sender);
    // Comparing whole vectors also catches rows left over from a larger case, such as the three
    // receivers before the single one.
    EXPECT_EQ(plan.receivers, fresh->receivers);

    const auto expected = fresh->prepare().value();
    ASSERT_TRUE(plan.prepare(prepared, spare).has_value());
    // The pointer must be set anew, because the failed preparation of the previous round worked on
    // a different plan.
    EXPECT_EQ(prepared.plan, &plan);
    EXPECT_EQ(prepared.receivers, expected.receivers);
    EXPECT_EQ(prepared.send_start, expected.send_start);
    EXPECT_EQ(prepared.send_end, expected.send_end);
    EXPECT_EQ(prepared.row_end, expected.row_end);

    MulticastPlan broken = plan;
    broken.receivers.back()[1] = 0x64000640;  // a second teardown in place of the source
    // The reason is compared with that of a fresh preparation instead of a fixed one, as ordinary
    // and paired rows may fail differently. This call also leaves the prepared transfer in its
    // state after a failure, which the next round must overcome.
    EXPECT_EQ(broken.prepare(prepared, spare).error(), broken.prepare().error());
  }
}

}  // namespace

/*
 * Tests the phase program builder from single receive windows up to finished tile programs. The
 * first group calls scheduled_receive_window on hand-made rows and checks how a row moves by an
 * offset and what it may leave out after an earlier receive. The fixture tests then place real
 * routes with append_transfer_at, directly or after an offset search, and read the result from the
 * per-tile state. A search stages its validated schedules in the builder, and a matching append
 * commits them; other appends prepare the tiles anew and leave encoding to finish. Builders are
 * copied freely as snapshots, to show that a refused placement changes no tile.
 */
#include "exchange/builder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "exchange/builder_routes.hpp"
#include "exchange/diagnostic/decoder.hpp"

namespace kelvo_exchange {
namespace {

using encoding::ReceiveEventKind;
using encoding::TileReceiveState;
using testing::event;
using testing::kPointerWord;
using testing::kSourceWord;
using testing::kTeardownWord;
using testing::ordinary_row;
using testing::Transfer;

// Times are placed a few cycles below this limit so that a small offset pushes one chosen sum past
// 32 bits.
constexpr std::uint32_t kMaxCycle = std::numeric_limits<std::uint32_t>::max();

Topology small_topology(std::uint16_t tiles) { return Topology::q780_prefix(tiles).value(); }

// Reduces events to their kinds, for tests where the order matters and the exact cycles depend on
// the route.
std::vector<ReceiveEventKind> kinds(const chunked::Chunked<encoding::ReceiveEvent>& events) {
  std::vector<ReceiveEventKind> out;
  for (const auto& e : events) out.push_back(e.kind);
  return out;
}

std::string schedule_text(ScheduleReason reason) { return ExchangeError::schedule(reason).message(); }

// ---------------------------------------------------------------------------------------------------
// Receive window

TEST(ReceiveWindow, MovesTheRowAndTheTeardownToTheDataEnd) {
  //  cycle  10       12    15       30    35
  //  row    source   tdn          pointer          (5 items, offset 100)
  //  window source@110, teardown moved to data_end 115, pointer@130, payload_end 135
  ReceiveRowTiming row = ordinary_row(10, 30, 5, 0x40);
  // ordinary_row sorts its events by time, so index 1 is the teardown at 15. Event and field are
  // both moved to 12, which lies short of the data end, to show that the window ignores the row's
  // own teardown cycle.
  row.events[1].time = 12;
  row.teardown = 12;
  // The empty last argument means that the tile has no earlier receive whose stream could be
  // continued.
  auto window = PhaseProgramBuilder::scheduled_receive_window(row, 100, 5, std::nullopt);
  ASSERT_TRUE(window.has_value()) << window.error().message();
  EXPECT_EQ(window->source, 110u);
  // The data end is source + count = 110 + 5. Merely moving the row's teardown would have given
  // 112.
  EXPECT_EQ(window->data_end, 115u);
  EXPECT_EQ(window->pointer, 130u);
  EXPECT_EQ(window->payload_end, 135u);
  EXPECT_EQ(window->end, 140u);  // the row's horizon 40 moved by 100
  EXPECT_EQ(window->address, std::optional<std::uint32_t>(0x40));
  EXPECT_FALSE(window->continues_paired_format);
  // Pointer words carry the address in words, so 0x40 appears as 0x10.
  std::vector<encoding::ReceiveEvent> expected{event(110, kSourceWord), event(115, kTeardownWord),
                                               event(130, kPointerWord | 0x10)};
  EXPECT_EQ(window->events, expected);
}

TEST(ReceiveWindow, ReportsEveryTimingError) {
  struct Case {
    const char* name;
    ReceiveRowTiming row;
    std::uint32_t offset;
    std::uint32_t count;
    ScheduleReason reason;
  };
  ReceiveRowTiming no_source = ordinary_row(10, 30, 5);
  // This clears the field but leaves the source event in the list: the error depends on the field.
  no_source.source.reset();
  ReceiveRowTiming no_pointer = ordinary_row(10, 30, 5);
  no_pointer.pointer.reset();
  ReceiveRowTiming late_event = ordinary_row(10, 30, 5);
  // The last event is the pointer. Moved by the case's offset of 10, kMaxCycle - 3 no longer fits.
  late_event.events.back().time = kMaxCycle - 3;
  // Source and teardown meet once the teardown moves to the data end of an empty stream.
  ReceiveRowTiming source_meets_teardown = ordinary_row(10, 30, 5);
  // A pointer with a source is the one allowed pair; two pointers are not.
  ReceiveRowTiming two_pointers = ordinary_row(10, 30, 5);
  two_pointers.events.push_back(event(30, kPointerWord | 1));
  // A cycle that no event carries still moves with the row, and its overflow comes before the rest.
  ReceiveRowTiming late_paired_end = ordinary_row(10, 30, 5);
  late_paired_end.paired_end = kMaxCycle - 3;
  // This row has two faults, a late event and no source, and the case expects the overflow to be
  // reported first.
  ReceiveRowTiming late_without_source = late_event;
  late_without_source.source.reset();
  // For the data end case the whole row still fits, since its horizon of 40 moves to kMaxCycle -
  // 10; the sum that overflows is the source at kMaxCycle - 40 plus the count. With a count of 0
  // the teardown moves to cycle 10, onto the source, and that pair cannot share a cycle.
  const std::vector<Case> cases{
      {"no source", no_source, 0, 5, ScheduleReason::ReceiveSourceTiming},
      {"no pointer", no_pointer, 0, 5, ScheduleReason::ReceivePointerEvent},
      {"event past the last cycle", late_event, 10, 5, ScheduleReason::ReceiveOffsetOverflow},
      {"horizon past the last cycle", ordinary_row(10, 30, 5), kMaxCycle - 20, 5,
       ScheduleReason::ReceiveOffsetOverflow},
      {"paired end past the last cycle", late_paired_end, 10, 5, ScheduleReason::ReceiveOffsetOverflow},
      {"late event before a missing source", late_without_source, 10, 5, ScheduleReason::ReceiveOffsetOverflow},
      {"data end past the last cycle", ordinary_row(10, 30, 5), kMaxCycle - 50, kMaxCycle - 100,
       ScheduleReason::ReceiveSourceTimingOverflow},
      {"source meets teardown", source_meets_teardown, 0, 0, ScheduleReason::IncompatibleSimultaneousReceiveControls},
      {"two pointers", two_pointers, 0, 5, ScheduleReason::IncompatibleSimultaneousReceiveControls},
  };
  for (const auto& c : cases) {
    auto window = PhaseProgramBuilder::scheduled_receive_window(c.row, c.offset, c.count, std::nullopt);
    ASSERT_FALSE(window.has_value()) << c.name;
    EXPECT_EQ(window.error(), ExchangeError::schedule(c.reason)) << c.name << ": " << window.error().message();
  }
  // The payload end overflows where the data end does not: the pointer lies after the source.
  auto payload = PhaseProgramBuilder::scheduled_receive_window(ordinary_row(10, 30, 5), kMaxCycle - 60, 45,
                                                               std::nullopt);
  ASSERT_FALSE(payload.has_value());
  // The source moves to kMaxCycle - 50 and the data end to kMaxCycle - 5, which fits. The pointer
  // moves to kMaxCycle - 30, and 45 more cycles pass the limit.
  EXPECT_EQ(payload.error(), ExchangeError::schedule(ScheduleReason::ReceivePayloadTimingOverflow));
  // A pointer together with a source is accepted.
  auto pair = PhaseProgramBuilder::scheduled_receive_window(ordinary_row(10, 10, 5), 0, 5, std::nullopt);
  EXPECT_TRUE(pair.has_value());
}

TEST(ReceiveWindow, ContinuesThePointerOnlyAfterOrdinaryDataEndingAtItsAddress) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> row_address;
    std::optional<std::uint32_t> previous_address_end;
    bool previous_paired;
    bool pointer_dropped;
  };
  // The two optional addresses are compared as they are, so two absent ones count as equal and the
  // pointer is dropped. An absent address against 0x40 is a mismatch, and a paired predecessor
  // keeps the pointer even when the addresses meet.
  const std::vector<Case> cases{
      {"contiguous", 0x40, 0x40, false, true},
      {"gap", 0x44, 0x40, false, false},
      {"neither has an address", std::nullopt, std::nullopt, false, true},
      {"only the previous has an address end", std::nullopt, 0x40, false, false},
      {"after a paired receive", 0x40, 0x40, true, false},
  };
  for (const auto& c : cases) {
    ReceiveRowTiming row = ordinary_row(10, 30, 5, c.row_address.value_or(0));
    // ordinary_row needs a number for its pointer word, so the address field is set again
    // afterwards to make it absent where the case asks for that.
    row.address = c.row_address;
    TileReceiveState previous;
    previous.address_end = c.previous_address_end;
    previous.paired = c.previous_paired;
    auto window = PhaseProgramBuilder::scheduled_receive_window(row, 0, 5, previous);
    ASSERT_TRUE(window.has_value()) << c.name;
    const bool has_pointer = std::ranges::any_of(window->events, [](const auto& e) {
      return e.kind == ReceiveEventKind::Pointer;
    });
    EXPECT_EQ(has_pointer, !c.pointer_dropped) << c.name;
    // Dropping the event does not drop its cycle: the payload end is still counted from the
    // pointer.
    EXPECT_EQ(window->pointer, 30u) << c.name << ": the pointer cycle stays";
  }
}

TEST(ReceiveWindow, ContinuesAnOpenPairedFormatOfTheSameValueEndingAtItsStart) {
  // A paired row: format start (value 1) at 20, pointer at 22, format end at 40.
  ReceiveRowTiming row;
  // The pointer is built directly because event() would classify the same word as an ordinary
  // pointer. `source` is left unset, so the window has to take the format start instead.
  row.events = {event(20, 0x60040001), encoding::ReceiveEvent{22, 0x60000000, ReceiveEventKind::PairedPointer},
                event(40, 0x60040000)};
  row.paired_start = 20;
  row.paired_end = 40;
  row.pointer = 22;
  row.address = 0;
  row.horizon = 47;
  row.paired = true;
  struct Case {
    const char* name;
    bool open;
    std::uint32_t value;
    std::optional<std::uint32_t> paired_end;
    bool continues;
  };
  // The row is placed at offset 100, so its format starts at 120. Continuing takes an open format,
  // the same value 1 and a previous end of exactly 120; each other row breaks one of these
  // conditions.
  const std::vector<Case> cases{
      {"open, same value, ends at the start", true, 1, 120, true},
      {"other value", true, 2, 120, false},
      {"closed", false, 1, 120, false},
      {"ends earlier", true, 1, 119, false},
      {"no end", true, 1, std::nullopt, false},
  };
  for (const auto& c : cases) {
    TileReceiveState previous{c.open, c.value, c.paired_end, std::nullopt, 100, 100, true};
    auto window = PhaseProgramBuilder::scheduled_receive_window(row, 100, 8, previous);
    ASSERT_TRUE(window.has_value()) << c.name << ": " << window.error().message();
    EXPECT_EQ(window->continues_paired_format, c.continues) << c.name;
    EXPECT_EQ(window->source, 120u) << c.name << ": the format start serves as the source";
    // Continuing drops the format start at 120 and leaves the pointer at 122 and the format end at
    // 140.
    EXPECT_EQ(window->events.size(), c.continues ? 2u : 3u) << c.name;
    EXPECT_EQ(window->events.front().time, c.continues ? 122u : 120u) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------------
// Placement

class BuilderTest : public ::testing::Test {
 protected:
  Topology topology = small_topology(48);
  // GoogleTest builds a new fixture for each test, so placements do not leak between tests. The
  // builder covers the same 48 tiles as the topology, which makes 48 the first tile out of range.
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(48);
};

TEST_F(BuilderTest, EmptyBuildersFinishWithoutPrograms) {
  auto none = PhaseProgramBuilder::create(0);
  EXPECT_EQ(none.greatest_tile_horizon(), 0u);
  auto finished = std::move(none).finish();
  ASSERT_TRUE(finished.has_value());
  EXPECT_TRUE(finished->programs.empty());
  EXPECT_TRUE(finished->horizons.empty());
  EXPECT_EQ(finished->horizon, 0u);

  auto idle = builder.finish();
  ASSERT_TRUE(idle.has_value());
  // An idle tile gets an absent program, not an empty one, so callers can tell it has nothing to
  // run.
  EXPECT_EQ(idle->programs, std::vector<std::optional<std::vector<std::uint32_t>>>(48));
  EXPECT_EQ(idle->horizons, std::vector<std::uint32_t>(48, 0));
}

TEST_F(BuilderTest, TimingAtAnOffsetMovesEveryCycle) {
  // Point-to-point 0 -> 5 of 10 words: send [144, 154), receive pointer 169, receive horizon 184.
  Transfer t = testing::point_to_point(topology, 0, 5, 10);
  auto timing = builder.transfer_timing_at(0, t.receivers, t.prepared, 7, 10);
  ASSERT_TRUE(timing.has_value()) << timing.error().message();
  // With offset 7 the pointer moves from 169 to 176, its 10 words end at 186, and the receive
  // horizon moves from 184 to 191. The send [144, 154) becomes [151, 161).
  EXPECT_EQ(*timing, (PhaseTransferTiming{{176}, {186}, {191}, 151, 161, 161, 191}));

  auto placed = testing::append(builder, t, 7);
  ASSERT_TRUE(placed.has_value()) << placed.error().message();
  // The timing query changes nothing, so the append that follows has to report the same cycles.
  EXPECT_EQ(*placed, *timing);
  EXPECT_EQ(builder.greatest_tile_horizon(), 191u);
  EXPECT_EQ(builder.tile(0).horizon, 161u);
  // The address end is 40: ten 4-byte words from address 0. It is what a later receive is compared
  // with when it tries to continue this stream.
  EXPECT_EQ(builder.tile(5).receive_state,
            (TileReceiveState{false, 0, std::nullopt, 40, 130, 186, false}));
}

TEST_F(BuilderTest, RejectedArgumentsLeaveEveryTileAsItWas) {
  // An earlier placement gives tiles 0 and 5 some state, so the comparison after a refusal is not
  // just between empty tiles.
  ASSERT_TRUE(testing::append(builder, testing::point_to_point(topology, 0, 5, 10), 0).has_value());
  Transfer mc = testing::multicast(topology, 2, {3, 4}, 20, 0x100);
  struct Case {
    const char* name;
    std::uint16_t sender;
    std::vector<std::uint16_t> extra;
    std::vector<std::uint16_t> receivers;
    ExchangeError error;
  };
  // The prepared transfer holds two receive rows, for tiles 3 and 4. Passing one receiver breaks
  // the row count, while the other rows keep two receivers and spoil a tile number instead.
  const std::vector<Case> cases{
      {"receiver row count", 2, {}, {3}, ExchangeError::schedule(ScheduleReason::ReceiverRowCount)},
      {"sender out of range", 48, {}, {3, 4}, ExchangeError::tile(48)},
      {"receiver out of range", 2, {}, {3, 60}, ExchangeError::tile(60)},
      {"repeated receiver", 2, {}, {3, 3}, ExchangeError::duplicate_tile()},
      {"extra sender is the sender", 2, {2}, {3, 4}, ExchangeError::duplicate_tile()},
      {"extra sender is a receiver", 2, {4}, {3, 4}, ExchangeError::duplicate_tile()},
      {"extra sender twice", 2, {7, 7}, {3, 4}, ExchangeError::duplicate_tile()},
      {"extra sender out of range", 2, {50}, {3, 4}, ExchangeError::tile(50)},
  };
  for (const auto& c : cases) {
    PhaseProgramBuilder trial = builder;
    // Offset 300 lies well after the first transfer, whose horizon is 184, so the error cannot
    // come from an overlap in time.
    auto placed = trial.append_transfer_at(c.sender, c.extra, c.receivers, mc.prepared, 300, 20);
    ASSERT_FALSE(placed.has_value()) << c.name;
    EXPECT_EQ(placed.error(), c.error) << c.name << ": " << placed.error().message();
    testing::expect_same_tiles(trial, builder);
  }

  // Long receiver lists, which are checked for repeats differently from short ones.
  std::vector<std::uint16_t> many;
  for (std::uint16_t r = 10; r < 30; ++r) many.push_back(r);
  Transfer wide = testing::multicast(topology, 2, many, 20, 0x100);
  struct LongCase {
    const char* name;
    std::size_t at;
    std::uint16_t tile;
    ExchangeError error;
  };
  // The list holds tiles 10 to 29. Writing 10 at index 19 repeats the first entry, writing 11 at
  // index 12 repeats its neighbour at index 1, and 48 is the first tile past the builder.
  for (const LongCase c : {LongCase{"repeated last", 19, 10, ExchangeError::duplicate_tile()},
                           LongCase{"repeated middle", 12, 11, ExchangeError::duplicate_tile()},
                           LongCase{"out of range", 19, 48, ExchangeError::tile(48)}}) {
    std::vector<std::uint16_t> receivers = many;
    receivers[c.at] = c.tile;
    // The search and the direct append take the receiver list separately, so both must report the
    // same error and leave the tiles alone.
    for (bool validate : {false, true}) {
      PhaseProgramBuilder trial = builder;
      std::optional<ExchangeError> error;
      if (validate) {
        auto found = trial.earliest_transfer_offset(2, {}, receivers, wide.prepared, 20, 300);
        if (!found) error = found.error();
      } else {
        auto placed = trial.append_transfer_at(2, {}, receivers, wide.prepared, 300, 20);
        if (!placed) error = placed.error();
      }
      EXPECT_EQ(error, std::optional<ExchangeError>(c.error)) << c.name << (validate ? ", validated" : "");
      testing::expect_same_tiles(trial, builder);
    }
  }
  // The unchanged list is accepted at the same offset, which shows that the altered entry caused
  // each refusal above.
  PhaseProgramBuilder trial = builder;
  EXPECT_TRUE(testing::append(trial, wide, 300).has_value());
}

TEST_F(BuilderTest, CyclesAndAddressesPastTheirRangeAreRefused) {
  Transfer p2p = testing::point_to_point(topology, 0, 5, 10);
  ReceiveRowTiming high = ordinary_row(10, 30, 10);
  high.address = 0xFFFFFFF0;  // + 4 x 10 bytes passes the last address
  Transfer wide = testing::with_rows(p2p, 0, {7}, {high}, 10);
  struct Case {
    const char* name;
    const Transfer* t;
    std::uint32_t offset;
    ScheduleReason reason;
  };
  // At kMaxCycle - 100 the send from 144 passes the last cycle, and so does the receive pointer at
  // 169; the expected error shows that the sender's side is reported. The second case fits in
  // time, but 40 bytes from 0xFFFFFFF0 do not fit in 32-bit addresses.
  for (const Case c : {Case{"sender row end", &p2p, kMaxCycle - 100, ScheduleReason::SenderEventHorizonOverflow},
                       Case{"destination address", &wide, 0, ScheduleReason::ReceiveAddressOverflow}}) {
    PhaseProgramBuilder trial = builder;
    auto placed = testing::append(trial, *c.t, c.offset);
    ASSERT_FALSE(placed.has_value()) << c.name;
    EXPECT_EQ(placed.error(), ExchangeError::schedule(c.reason)) << c.name;
    testing::expect_same_tiles(trial, builder);
  }
}

TEST_F(BuilderTest, OutgoingMessagesOfOneTileMayTouchButNotOverlap) {
  //  cycle     190  194       204  210
  //  first          [194, 204)
  //  second    [190, 200)               overlaps its start: refused
  //  second              [200, 210)     overlaps its end: refused
  //  second                   [204, 214)   placed
  Transfer first = testing::point_to_point(topology, 0, 5, 10);
  Transfer second = testing::point_to_point(topology, 0, 9, 10);
  // Offsets move the whole route, so the wanted send cycle is turned into an offset by subtracting
  // the route's own send start. With a start of 144, cycle 194 needs offset 50. The subtraction is
  // unsigned, so the wanted cycle must not lie before the route's start.
  ASSERT_TRUE(testing::append(builder, first, 194 - first.prepared.send_start).has_value());
  const PhaseProgramBuilder before = builder;
  const std::uint32_t base = second.prepared.send_start;
  for (std::uint32_t start : {190u, 200u}) {
    auto overlapping = testing::append(builder, second, start - base);
    ASSERT_FALSE(overlapping.has_value()) << start;
    EXPECT_EQ(overlapping.error().message(), schedule_text(ScheduleReason::OverlappingOutgoingMessages));
    testing::expect_same_tiles(builder, before);
  }
  ASSERT_TRUE(testing::append(builder, second, 204 - base).has_value());
  ASSERT_EQ(builder.tile(0).sender_rows.len(), 2u);
  // Send intervals exclude their end, so a message starting at 204 may follow one that ends at
  // 204.
  EXPECT_EQ(builder.tile(0).sender_rows[1].start, 204u);
  EXPECT_EQ(builder.tile(0).sender_rows[1].end, 214u);
}

TEST_F(BuilderTest, AControlOnASendsFirstTwoCyclesIsRefused) {
  // Tile 0 receives from tile 5; its last control (the pointer) takes effect at cycle p. A send of
  // tile 0 starting at Q is refused when p is Q or Q + 1.
  ASSERT_TRUE(testing::append(builder, testing::point_to_point(topology, 5, 0, 10), 0).has_value());
  // Receive events are kept in time order, so the last one has the greatest cycle.
  const std::uint32_t p = builder.tile(0).receive_events.back().time;
  Transfer send = testing::point_to_point(topology, 0, 9, 10);
  struct Case {
    std::int64_t send_minus_control;  // Q - p
    bool accepted;
  };
  // If p is 170, sends starting at 171 and 168 are accepted, while 170 and 169 are refused. At 168
  // the control falls on the third cycle of the send, which can already carry it.
  for (const Case c : {Case{1, true}, Case{0, false}, Case{-1, false}, Case{-2, true}}) {
    PhaseProgramBuilder trial = builder;
    // The sum is done in 64 bits, so the negative differences do not wrap.
    const auto q = static_cast<std::uint32_t>(p + c.send_minus_control);
    auto placed = testing::append(trial, send, q - send.prepared.send_start);
    EXPECT_EQ(placed.has_value(), c.accepted) << "Q - p = " << c.send_minus_control;
    if (!placed) {
      EXPECT_EQ(placed.error(), ExchangeError::schedule(ScheduleReason::UnencodableInitialSendControl));
    }
  }
}

TEST_F(BuilderTest, APairedSendTakesThePartnersSendSideWithoutRows) {
  Transfer t = testing::paired(topology, 0, {4, 5}, 64, 0x200);
  ASSERT_EQ(t.extra_senders, std::vector<std::uint16_t>{1});
  auto placed = testing::append(builder, t, 10);
  ASSERT_TRUE(placed.has_value()) << placed.error().message();
  const auto& partner = builder.tile(1);
  // The partner is held until the send ends although it gets no sender row. Without this mark
  // another send could be placed on it during the paired transfer.
  EXPECT_EQ(partner.busy_until, placed->sender_end);
  EXPECT_EQ(partner.horizon, placed->sender_end);
  EXPECT_EQ(partner.sender_rows.len(), 0u);
  EXPECT_EQ(partner.receive_events.len(), 0u);
  EXPECT_EQ(builder.tile(0).sender_rows.len(), 1u);
  // Both receivers are paired: 8-byte items, format value recorded.
  ASSERT_TRUE(builder.tile(4).receive_state.has_value());
  EXPECT_TRUE(builder.tile(4).receive_state->paired);
  // The format stays open after the transfer, so a paired receive with the same value that starts
  // at this one's end can leave out its format start.
  EXPECT_TRUE(builder.tile(4).receive_state->paired_format_open);
  EXPECT_EQ(builder.tile(4).receive_state->address_end, std::optional<std::uint32_t>(0x200 + 8 * 64));
  auto finished = builder.finish();
  ASSERT_TRUE(finished.has_value()) << finished.error().message();
  // A program is made for each tile with a nonzero horizon, so the partner gets one even without
  // rows or events.
  EXPECT_TRUE(finished->programs[1].has_value());
}

TEST_F(BuilderTest, ContiguousReceivesShareOneStream) {
  // Two multicasts from tile 2 into tile 7, the second landing right after the first: its source
  // starts at the first one's data end, so it keeps the first pointer and replaces its teardown.
  Transfer first = testing::multicast(topology, 2, {7}, 20, 0x100);
  Transfer second = testing::multicast(topology, 2, {7}, 30, 0x100 + 4 * 20);
  ASSERT_TRUE(testing::append(builder, first, 0).has_value());
  const TileReceiveState after_first = *builder.tile(7).receive_state;
  // The pointer comes last because it takes effect after the data end in the route's timing. The
  // teardown therefore does not mark the end of the payload.
  EXPECT_EQ(kinds(builder.tile(7).receive_events),
            (std::vector{ReceiveEventKind::Source, ReceiveEventKind::Teardown, ReceiveEventKind::Pointer}));

  // Subtracting the row's own source cycle makes the second source fall exactly on the first data
  // end, the earliest cycle at which a new stream may start.
  const std::uint32_t offset = after_first.data_end - *second.prepared.receivers[0].source;
  auto window = PhaseProgramBuilder::scheduled_receive_window(second.prepared.receivers[0], offset, 30, after_first);
  ASSERT_TRUE(window.has_value());
  EXPECT_TRUE(std::ranges::none_of(window->events, [](const auto& e) { return e.kind == ReceiveEventKind::Pointer; }));

  ASSERT_TRUE(testing::append(builder, second, offset).has_value());
  // The first teardown is gone, since it would cut the stream at the cycle where the second source
  // takes over. The one pointer left is the first transfer's, and it covers both payloads.
  EXPECT_EQ(kinds(builder.tile(7).receive_events),
            (std::vector{ReceiveEventKind::Source, ReceiveEventKind::Source, ReceiveEventKind::Teardown,
                         ReceiveEventKind::Pointer}));
  EXPECT_EQ(builder.tile(7).receive_events[1].time, after_first.data_end);
  EXPECT_EQ(builder.tile(7).receive_events[2].time, after_first.data_end + 30);
  // The address end covers both payloads, 20 + 30 words from 0x100, giving 0x1C8.
  EXPECT_EQ(builder.tile(7).receive_state->address_end, std::optional<std::uint32_t>(0x100 + 4 * 50));
  auto finished = builder.finish();
  ASSERT_TRUE(finished.has_value()) << finished.error().message();
}

TEST_F(BuilderTest, AReplacedTeardownIsReencodedFromItsIndex) {
  // Tile 7's first stream ends with its teardown and its pointer on one cycle; the next stream starts
  // on that cycle, so the teardown goes and the new source lands after the pointer:
  //   before  src@100  tdn@105  ptr@105
  //   after   src@100  ptr@105  src@105  tdn@110  ptr@145
  // The encoding cached before may be reused only up to the removed teardown, not up to the source.
  Transfer like = testing::point_to_point(topology, 20, 21, 10);
  ReceiveRowTiming first = ordinary_row(0, 5, 5, 0x100);
  // Teardown and pointer share cycle 5, and std::sort does not promise an order for equal times.
  // The list is written out to put the teardown first, at index 1, as this test needs.
  first.events = {event(0, kSourceWord), event(5, kTeardownWord), event(5, kPointerWord | 0x40)};
  ASSERT_TRUE(testing::append(builder, testing::with_rows(like, 20, {7}, {first}, 5), 100).has_value());
  // Encoding now fills the cache. Without this call the next placement would have no earlier
  // encoding to resume from, and the reuse would go untested.
  ASSERT_TRUE(builder.tile(7).encoded().has_value());

  ASSERT_TRUE(
      testing::append(builder, testing::with_rows(like, 22, {7}, {ordinary_row(0, 40, 5, 0x400)}, 5), 105).has_value());
  const auto& tile = builder.tile(7);
  EXPECT_EQ(tile.receive_events.to_vector(),
            (std::vector{event(100, kSourceWord), event(105, kPointerWord | 0x40), event(105, kSourceWord),
                         event(110, kTeardownWord), event(145, kPointerWord | 0x100)}));
  // Just src@100 is unchanged. Index 1 held the teardown and now holds the pointer, although both
  // lie on cycle 105, so a limit chosen by time would keep too much.
  EXPECT_EQ(tile.reusable_receive_events, 1u);
  auto resumed = tile.encoded();
  ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
  encoding::TileProgramSchedule fresh = tile;
  // Emptying the cache and dropping the link to the previous encoding makes the copy encode all
  // its events again. That gives words to compare the resumed result with.
  fresh.encoded_cell.take();
  fresh.previous.reset();
  auto from_scratch = fresh.encoded();
  ASSERT_TRUE(from_scratch.has_value());
  EXPECT_EQ((*resumed)->words.to_vector(), (*from_scratch)->words.to_vector());
}

TEST_F(BuilderTest, AStreamMayNotStartBeforeThePreviousOneDelivered) {
  Transfer first = testing::multicast(topology, 2, {7}, 20, 0x100);
  // The second stream comes from tile 9 so that no two sends share a tile; only the receive side
  // of tile 7 can refuse it.
  Transfer second = testing::multicast(topology, 9, {7}, 20, 0x400);
  ASSERT_TRUE(testing::append(builder, first, 0).has_value());
  const TileReceiveState previous = *builder.tile(7).receive_state;
  const std::uint32_t source = *second.prepared.receivers[0].source;
  const PhaseProgramBuilder before = builder;
  // This puts the new source one cycle before the previous data end. Starting on the data end
  // itself is allowed, as the contiguous receives above show.
  auto placed = testing::append(builder, second, previous.data_end - 1 - source);
  ASSERT_FALSE(placed.has_value());
  EXPECT_EQ(placed.error(), ExchangeError::schedule(ScheduleReason::OverlappingReceiveStreams));
  testing::expect_same_tiles(builder, before);
}

TEST_F(BuilderTest, APlacementCopiesOnlyTheTilesItTouches) {
  ASSERT_TRUE(testing::append(builder, testing::point_to_point(topology, 0, 5, 10), 0).has_value());
  ASSERT_TRUE(testing::append(builder, testing::point_to_point(topology, 8, 9, 10), 0).has_value());
  // A copied builder shares its tiles' chunks with the first one until one of them is written to.
  const PhaseProgramBuilder snapshot = builder;
  ASSERT_TRUE(testing::append(builder, testing::point_to_point(topology, 0, 5, 10), 200).has_value());

  EXPECT_EQ(snapshot.tile(0).sender_rows.len(), 1u);  // the copy kept its state
  EXPECT_EQ(builder.tile(0).sender_rows.len(), 2u);
  for (std::uint16_t untouched : {8, 9}) {
    // Tile 8 only sends and tile 9 only receives, so each has one empty list with no chunk to
    // share. Either list sharing its first chunk is enough.
    EXPECT_TRUE(builder.tile(untouched).receive_events.shares_chunk_with(snapshot.tile(untouched).receive_events, 0) ||
                builder.tile(untouched).sender_rows.shares_chunk_with(snapshot.tile(untouched).sender_rows, 0))
        << "tile " << untouched;
  }
  // The second send was added to tile 0, so its first chunk had to be copied first; writing in
  // place would have changed the snapshot too.
  EXPECT_FALSE(builder.tile(0).sender_rows.shares_chunk_with(snapshot.tile(0).sender_rows, 0));
}

TEST_F(BuilderTest, AppendingTheStagedTransferCommitsItsValidatedSchedules) {
  Transfer t = testing::point_to_point(topology, 0, 5, 10);
  auto offset = testing::earliest(builder, t, 3);
  ASSERT_TRUE(offset.has_value()) << offset.error().message();
  ASSERT_TRUE(builder.staged().has_value());
  EXPECT_EQ(builder.staged()->offset, *offset);
  // The address of the staged encoding is kept so that the test can tell later whether the same
  // object was committed or an equal one was made again.
  const auto staged_encoding = builder.staged()->prepared.front().second.encoded_cell.get();
  ASSERT_NE(staged_encoding, nullptr);

  ASSERT_TRUE(testing::append(builder, t, *offset).has_value());
  EXPECT_FALSE(builder.staged().has_value());
  EXPECT_EQ(builder.tile(0).encoded_cell.get(), staged_encoding);  // not prepared again

  // Staged for one offset, appended at another: prepared again, without validation.
  Transfer u = testing::point_to_point(topology, 8, 9, 10);
  auto staged_at = testing::earliest(builder, u, 0);
  ASSERT_TRUE(staged_at.has_value());
  ASSERT_TRUE(testing::append(builder, u, *staged_at + 5).has_value());
  // An append that does not match the staging still discards it. The staged schedules describe
  // tiles 8 and 9 as they were before this placement, so they must not be committed afterwards.
  EXPECT_FALSE(builder.staged().has_value());
  // A plain append leaves no encoding behind; the tile is encoded when finish or encoded() asks
  // for it.
  EXPECT_FALSE(builder.tile(8).encoded_cell.has_value());
  EXPECT_EQ(builder.tile(8).sender_rows[0].start, *staged_at + 5 + u.prepared.send_start);
}

TEST_F(BuilderTest, AStagingThroughAScratchIsCommittedOnlyThroughThatScratch) {
  Transfer t = testing::point_to_point(topology, 0, 5, 10);
  PhaseProgramBuilder::Scratch scratch;
  auto search = [&](PhaseProgramBuilder& b, PhaseProgramBuilder::Scratch& s) {
    return b.earliest_transfer_offset(t.sender, t.extra_senders, t.receivers, t.prepared, t.count, 3, s);
  };
  auto offset = search(builder, scratch);
  ASSERT_TRUE(offset.has_value()) << offset.error().message();
  ASSERT_TRUE(builder.staged().has_value());
  // The token ties the staging to the scratch that made it. A nonzero value marks a staging made
  // through a scratch, which an append without one must not take over.
  EXPECT_NE(builder.staged()->token, 0u);
  EXPECT_TRUE(builder.staged()->receiver_timings.empty());  // known by identity, not by a copy
  const auto staged_encoding = builder.staged()->prepared.front().second.encoded_cell.get();

  // Searching again finds the staging and spends no budget on it.
  PhaseProgramBuilder budgeted = PhaseProgramBuilder::create(48).with_validation_budget(1000);
  PhaseProgramBuilder::Scratch other;
  ASSERT_TRUE(search(budgeted, other).has_value());
  const auto left = budgeted.validation_budget();
  EXPECT_EQ(search(budgeted, other), offset);
  // The first search pays for validation. The second, with the same scratch and arguments, returns
  // the staged offset, so the budget stays as it was.
  EXPECT_EQ(budgeted.validation_budget(), left);

  // Another scratch, or none, does not commit it: the transfer is placed anew.
  PhaseProgramBuilder trial = builder;
  // `other` has searched for this very transfer, but on another builder. Equal arguments are
  // therefore not enough to commit the staging; it has to be the same scratch.
  ASSERT_TRUE(trial.append_transfer_at(t.sender, t.extra_senders, t.receivers, t.prepared, *offset, t.count, other));
  EXPECT_FALSE(trial.tile(0).encoded_cell.has_value());
  PhaseProgramBuilder plain = builder;
  ASSERT_TRUE(testing::append(plain, t, *offset).has_value());
  EXPECT_FALSE(plain.tile(0).encoded_cell.has_value());

  ASSERT_TRUE(builder.append_transfer_at(t.sender, t.extra_senders, t.receivers, t.prepared, *offset, t.count,
                                         scratch));
  EXPECT_FALSE(builder.staged().has_value());
  EXPECT_EQ(builder.tile(0).encoded_cell.get(), staged_encoding);
  // Committing the staging and placing anew must give the same tiles; they differ in whether the
  // encoding is already there.
  testing::expect_same_tiles(builder, plain);
}

TEST_F(BuilderTest, AScratchReusesItsReceiveWindowsOnlyForTheStateTheyWerePlacedOn) {
  // `second` lands right after `first` on tile 7 and then continues its pointer. Its windows are
  // placed by a search before `first` is appended: they still carry the pointer, so the placement
  // must place them again on the changed tile rather than reuse them.
  Transfer first = testing::multicast(topology, 2, {7}, 20, 0x100);
  Transfer second = testing::multicast(topology, 2, {7}, 30, 0x100 + 4 * 20);
  // The expected state is built without a scratch, so it cannot be affected by reused windows.
  PhaseProgramBuilder expected = builder;
  ASSERT_TRUE(testing::append(expected, first, 0).has_value());
  const std::uint32_t offset = expected.tile(7).receive_state->data_end - *second.prepared.receivers[0].source;
  ASSERT_TRUE(testing::append(expected, second, offset).has_value());

  PhaseProgramBuilder::Scratch scratch;
  // Tile 7 is still empty here, so nothing delays the transfer and the search returns its lower
  // bound. The scratch is left holding windows for exactly the offset used below.
  auto searched = builder.earliest_transfer_offset_deferred(second.sender, second.extra_senders, second.receivers,
                                                            second.prepared, second.count, offset, scratch);
  ASSERT_EQ(searched, offset);
  ASSERT_TRUE(testing::append(builder, first, 0).has_value());
  // Transfer, offset and scratch match the search, but tile 7 has changed in between. Reusing the
  // stored windows would leave a second pointer in a stream that should continue the first.
  auto placed = builder.append_transfer_at(second.sender, second.extra_senders, second.receivers, second.prepared,
                                           offset, second.count, scratch);
  ASSERT_TRUE(placed.has_value()) << placed.error().message();
  testing::expect_same_tiles(builder, expected);
  EXPECT_EQ(scratch.timing(), *expected.transfer_timing_at(second.sender, second.receivers, second.prepared, offset,
                                                           second.count));

  // The same scratch, another transfer at an offset it holds windows for: that transfer's own windows.
  Transfer third = testing::multicast(topology, 9, {7}, 30, 0x100 + 4 * 50);
  // The third transfer starts at 0x100 + 4 x 50 = 0x1C8, where the second one's data ends, so its
  // window too depends on the state of tile 7.
  const std::uint32_t later = builder.tile(7).receive_state->data_end - *third.prepared.receivers[0].source;
  // The timing query fills the scratch with windows of `second` at `later`. The next append uses
  // the same offset, receiver and item count but another transfer, so those values alone must not
  // select the stored windows.
  auto timed = builder.transfer_timing_at(second.sender, second.receivers, second.prepared, later, second.count,
                                          scratch);
  ASSERT_TRUE(timed.has_value());
  PhaseProgramBuilder reference = builder;
  ASSERT_TRUE(testing::append(reference, third, later).has_value());
  ASSERT_TRUE(builder.append_transfer_at(third.sender, third.extra_senders, third.receivers, third.prepared, later,
                                         third.count, scratch)
                  .has_value());
  testing::expect_same_tiles(builder, reference);
}

TEST_F(BuilderTest, FinishEncodesAndChecksEveryActiveTile) {
  ASSERT_TRUE(testing::append(builder, testing::point_to_point(topology, 0, 5, 10), 0).has_value());
  ASSERT_TRUE(testing::append(builder, testing::multicast(topology, 2, {3, 4, 7}, 100, 0x800), 0).has_value());
  auto finished = builder.finish();
  ASSERT_TRUE(finished.has_value()) << finished.error().message();
  EXPECT_EQ(finished->horizon, builder.greatest_tile_horizon());
  for (std::uint16_t tile = 0; tile < 48; ++tile) {
    EXPECT_EQ(finished->horizons[tile], builder.tile(tile).horizon);
    const auto& program = finished->programs[tile];
    // A tile has a program exactly when something was placed on it, which shows as a nonzero
    // horizon.
    ASSERT_EQ(program.has_value(), builder.tile(tile).horizon != 0) << "tile " << tile;
    if (!program) continue;
    // The decoder works from the finished words alone, so its horizon is a check on the encoder
    // that does not rely on the builder's own bookkeeping.
    auto decoded = diagnostic::diagnose_plan_program(*program);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->horizon, builder.tile(tile).horizon) << "tile " << tile;
  }
}

TEST_F(BuilderTest, FinishFailsWithTheEncodersError) {
  // Tile 0 sends during [144, 154); a receive placed without validation sets its source control at
  // 145, the message's second cycle, where no send instruction can carry it yet.
  ASSERT_TRUE(testing::append(builder, testing::point_to_point(topology, 0, 5, 10), 0).has_value());
  Transfer late = testing::point_to_point(topology, 9, 0, 10);
  // The append is expected to succeed although the program cannot be encoded. Placing a send onto
  // an existing control is refused at once, but here the send is placed first and the control
  // arrives later, so the conflict shows when finish encodes tile 0.
  ASSERT_TRUE(testing::append(builder, late, 145 - *late.prepared.receivers[0].source).has_value());
  auto finished = builder.finish();
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().message(), schedule_text(ScheduleReason::UnencodableInitialSendControl));
}

}  // namespace
}  // namespace kelvo_exchange

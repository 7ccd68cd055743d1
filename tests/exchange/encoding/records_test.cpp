/*
 * Pins the exact words, cursor moves, checkpoints and errors of the steps that append parts of a
 * program: receive controls between messages, sender messages, and the send pieces inside them.
 * Each step appends to a word sequence and moves a cycle cursor, so tests preset either one to
 * stage a case. Two limits recur throughout: every word's time field has a maximum length, and a
 * paired send must start at an even word index when alignment is asked for. Controls in a pair or
 * inside a message ride on a send that starts one cycle before they take effect.
 */
#include "exchange/encoding/records.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "exchange/encoding/word_format.hpp"

namespace {

using namespace kelvo_exchange::encoding;
using kelvo_exchange::ExchangeError;
using kelvo_exchange::ScheduleReason;

constexpr std::uint32_t kPointer = 0x60000000 | 0x400;  // Pic pointer, destination 0x1000
constexpr std::uint32_t kSource = 0x64000000 | 0x123;   // Xpic source from tile 0x123

// The default word has no delay filled in; expected words such as pic_control(127, 0x400) show
// that the encoder sets that part from the time since the cursor.
ReceiveEvent pic_event(std::uint32_t time, std::uint32_t word = kPointer) {
  return {time, word, ReceiveEventKind::Pointer};
}
ReceiveEvent xpic_event(std::uint32_t time, std::uint32_t word = kSource) {
  return {time, word, ReceiveEventKind::Source};
}

// A sender row of `items` items from `start`: Sync, explicit send (operand, control), offset send, return.
ScheduledSenderRow sender_row(std::uint32_t start, std::uint32_t items, std::uint32_t operand = 0,
                              std::uint32_t control = 1) {
  ScheduledSenderRow row{.row = {}, .start = start, .end = start + items};
  row.row[0] = kRowSyncWord;
  std::size_t at = 1;
  row.row[at++] = explicit_send(std::min(items, kMaxSendItems), operand, control);
  // Runs only when the explicit send cannot hold the whole payload: 10 items leave nothing over,
  // while 5000 leave 4936, split into 4096 + 840.
  for (std::uint32_t left = items - std::min(items, kMaxSendItems); left > 0;) {
    const std::uint32_t piece = std::min(left, kMaxOffsetSendItems);
    row.row[at++] = offset_send(piece, control);
    left -= piece;
  }
  row.row[at] = kReturnWord;
  return row;
}

std::vector<std::uint32_t> words_of(const WordSequence& words) { return words.to_vector(); }

// Output of one call, and also its starting state: tests may preset the words or the cursor before
// calling record().
struct Record {
  WordSequence words;
  std::uint32_t cursor = 0;
  kelvo_exchange::chunked::Chunked<Checkpoint> checkpoints;
};

std::expected<void, ExchangeError> record(Record& r, const std::vector<ReceiveEvent>& events, std::uint32_t horizon,
                                          bool aligned = true) {
  // The nonzero starting counts let a test tell copied or added values from ones that start at
  // zero: after one event a checkpoint must say 10 + 1 = 11 events done.
  CheckpointSink sink{.checkpoints = &r.checkpoints, .sender_rows_done = 2, .first_event_index = 10};
  return append_receive_events_record(r.words, r.cursor, events, horizon, aligned, &sink);
}

TEST(ReceiveEventsRecord, SingleControlReachesBackAtMostItsLength) {
  //  cycle  0 ............ 72 ............ 200
  //         Delay 72       Pic control, 128 cycles, takes effect at 200
  Record r;
  // 200 - 128 = 72 cycles remain for the Delay. The horizon equals the event time, so nothing
  // follows the control.
  ASSERT_TRUE(record(r, {pic_event(200)}, 200));
  EXPECT_EQ(words_of(r.words), (std::vector<std::uint32_t>{delay_word(72), pic_control(127, 0x400)}));
  EXPECT_EQ(r.cursor, 200u);

  Record x;
  // An Xpic control reaches back 4096 cycles, so the Delay covers 904, and the 10 cycles left up
  // to the horizon need a Delay of their own.
  ASSERT_TRUE(record(x, {xpic_event(5000)}, 5010));
  EXPECT_EQ(words_of(x.words),
            (std::vector<std::uint32_t>{delay_word(904), xpic_control(4095, 0x123), delay_word(10)}));
  EXPECT_EQ(x.cursor, 5010u);
}

TEST(ReceiveEventsRecord, AlignedPairPadsSoThePairedSendStartsEven) {
  // Pair at cycle 5: the paired send starts at 4 and runs to the horizon (at most 64 items).
  Record even;
  // With no words yet, one Delay of 4 would leave the send at index 1. Splitting it into 3 + 1
  // moves the send to index 2 without changing its start cycle.
  ASSERT_TRUE(record(even, {pic_event(5), xpic_event(5)}, 20));
  EXPECT_EQ(words_of(even.words), (std::vector<std::uint32_t>{delay_word(3), delay_word(1),
                                                              paired_send_first(16, 0, 0, 0x400),
                                                              paired_send_second(0x123, 0x400)}));
  EXPECT_EQ(even.cursor, 20u);

  Record odd;
  // The word already present makes a single Delay enough. The events also come in the opposite
  // order here and must give the same paired send.
  odd.words.push(kRowSyncWord);
  ASSERT_TRUE(record(odd, {xpic_event(5), pic_event(5)}, 20));
  EXPECT_EQ(words_of(odd.words), (std::vector<std::uint32_t>{kRowSyncWord, delay_word(4),
                                                             paired_send_first(16, 0, 0, 0x400),
                                                             paired_send_second(0x123, 0x400)}));

  Record unaligned;
  // Without alignment the send may sit at index 1. It stops at 64 items although 196 cycles
  // remain, so a Delay of 200 - 4 - 64 = 132 fills the rest.
  ASSERT_TRUE(record(unaligned, {pic_event(5), xpic_event(5)}, 200, false));
  EXPECT_EQ(words_of(unaligned.words), (std::vector<std::uint32_t>{delay_word(4), paired_send_first(64, 0, 0, 0x400),
                                                                   paired_send_second(0x123, 0x400),
                                                                   delay_word(132)}));
}

TEST(ReceiveEventsRecord, OneCheckpointPerGroup) {
  Record r;
  r.words.push(kRowSyncWord);
  // The single control adds one word and ends at 10; its limit is 29, the cycle where the next
  // pair's send starts. The 19 cycles between become two Delays, so that send starts at index 4,
  // and its two words bring the count to 6. It runs to the horizon, so both time and limit are 40.
  ASSERT_TRUE(record(r, {xpic_event(10), pic_event(30), xpic_event(30)}, 40));
  ASSERT_EQ(r.checkpoints.len(), 2u);
  EXPECT_EQ(r.checkpoints[0], (Checkpoint{.paired = false, .limit = 29, .sender_rows_done = 2,
                                          .receive_events_done = 11, .word_count = 2, .time = 10}));
  EXPECT_EQ(r.checkpoints[1], (Checkpoint{.paired = true, .limit = 40, .sender_rows_done = 2,
                                          .receive_events_done = 13, .word_count = 6, .time = 40}));

  Record none;
  // A null sink is accepted when no checkpoints are wanted, and without events the record is just
  // a Delay to the horizon.
  ASSERT_TRUE(append_receive_events_record(none.words, none.cursor, {}, 3, true, nullptr));
  EXPECT_EQ(words_of(none.words), std::vector<std::uint32_t>{delay_word(3)});
}

TEST(ReceiveEventsRecord, Errors) {
  // A pair at cycle 5 needs its send to start at 4. A cursor of 5 is thus too late, a horizon of 4
  // leaves no items, and a horizon of 3 ends before the start. A pair at cycle 0 has no earlier
  // cycle to use. With one word present and a pair at cycle 1, the send would start at cycle 0,
  // which leaves no time for a Delay to fix the odd index.
  const struct {
    ScheduleReason reason;
    std::uint32_t cursor;
    std::size_t words_before;
    std::vector<ReceiveEvent> events;
    std::uint32_t horizon;
  } cases[] = {
      {ScheduleReason::ReceiveEventOrder, 10, 0, {xpic_event(9)}, 20},
      {ScheduleReason::ReceiveControlIssueInterval, 10, 0, {xpic_event(10)}, 20},
      {ScheduleReason::ReceiveTimedEvent, 0, 0, {{5, delay_word(2), ReceiveEventKind::Source}}, 20},
      {ScheduleReason::ReceiveControlAtPhaseEntry, 0, 0, {pic_event(0), xpic_event(0)}, 20},
      {ScheduleReason::PlanDelayOrder, 5, 0, {pic_event(5), xpic_event(5)}, 20},
      {ScheduleReason::SendpicpInstructionAlignment, 0, 1, {pic_event(1), xpic_event(1)}, 20},
      {ScheduleReason::EmptySendpicpInterval, 0, 0, {pic_event(5), xpic_event(5)}, 4},
      {ScheduleReason::IncompatibleSimultaneousReceiveControls, 0, 0, {pic_event(5), xpic_event(5), xpic_event(5)}, 20},
      {ScheduleReason::ReceiveControlOrder, 0, 0, {pic_event(5), xpic_event(5)}, 3},
      {ScheduleReason::SendpicpPicControl, 0, 0, {xpic_event(5), xpic_event(5)}, 20},
      {ScheduleReason::SendpicpXpicControl, 0, 0, {pic_event(5), pic_event(5)}, 20},
      {ScheduleReason::PlanDelayOrder, 0, 0, {xpic_event(30)}, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kelvo_exchange::schedule_reason_text(c.reason));
    Record r;
    r.cursor = c.cursor;
    for (std::size_t i = 0; i < c.words_before; ++i) r.words.push(kRowSyncWord);
    auto result = record(r, c.events, c.horizon);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ExchangeError::schedule(c.reason));
  }
}

TEST(EventAdvance, RetimesControlsAndDelaysWithinTheirFields) {
  // The new length replaces the old delay and keeps the control value: 128 cycles are stored as
  // 127 in a Pic control. The longest lengths are 128 for Pic, 4096 for Xpic and 524288 for Delay,
  // and one more is an error for each. Zero fails too, as do words that are neither controls nor
  // Delays, such as a send.
  const struct {
    std::uint32_t word;
    std::uint32_t advance;
    std::expected<std::uint32_t, ExchangeError> result;
  } cases[] = {
      {pic_control(3, 0x400), 128, pic_control(127, 0x400)},
      {pic_control(3, 0x400), 129, std::unexpected(ExchangeError::schedule(ScheduleReason::PicDelayAdvanceOverflow))},
      {xpic_control(0, 0x640), 4096, xpic_control(4095, 0x640)},
      {xpic_control(0, 0x640), 4097,
       std::unexpected(ExchangeError::schedule(ScheduleReason::XpicDelayAdvanceOverflow))},
      {delay_word(9), 524288, delay_word(524288)},
      {delay_word(9), 524289, std::unexpected(ExchangeError::schedule(ScheduleReason::DelayAdvanceOverflow))},
      {delay_word(9), 0, std::unexpected(ExchangeError::schedule(ScheduleReason::ZeroEventAdvance))},
      {kReturnWord, 3, std::unexpected(ExchangeError::schedule(ScheduleReason::FirstScheduledEventIsNotADelay))},
      {explicit_send(4, 0, 1), 3,
       std::unexpected(ExchangeError::schedule(ScheduleReason::ScheduledOffsetTruncatesASend))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // Comparing the whole expected checks the word or the error, whichever the case holds.
    EXPECT_EQ(with_event_advance(c.word, c.advance), c.result);
  }
}

struct Message {
  WordSequence words;
  std::uint32_t cursor = 0;
};

std::expected<void, ExchangeError> message(Message& m, const ScheduledSenderRow& row,
                                           const std::vector<ReceiveEvent>& events = {}) {
  return append_sender_message(m.words, m.cursor, row, events);
}

TEST(SenderMessage, PayloadSplitsIntoExplicitThenOffsetSends) {
  Message small;
  ASSERT_TRUE(message(small, sender_row(0, 100, 0x40, 2)));
  EXPECT_EQ(words_of(small.words), (std::vector<std::uint32_t>{explicit_send(64, 0x40, 2), offset_send(36, 2)}));
  EXPECT_EQ(small.cursor, 100u);

  Message large;
  large.cursor = 3;
  // The cursor at 3 leaves a gap of 7 before the row at 10. The row's own Sync and return words
  // are not copied into the message.
  ASSERT_TRUE(message(large, sender_row(10, 5000)));
  EXPECT_EQ(words_of(large.words), (std::vector<std::uint32_t>{delay_word(7), explicit_send(64, 0, 1),
                                                               offset_send(4096, 1), offset_send(840, 1)}));
  EXPECT_EQ(large.cursor, 5010u);
}

TEST(SenderMessage, ControlsInsideTheMessageRideOnSendWords) {
  //  cycle  0 ........ 64 .. 69 70 ......... 100
  //         explicit   offset   | Pic send 31 items; the control takes effect at 70
  Message single;
  // The send carrying the control must start at 69, so the offset send before it shrinks to 5
  // items, and the last word carries the remaining 100 - 69 = 31.
  ASSERT_TRUE(message(single, sender_row(0, 100), {xpic_event(70)}));
  EXPECT_EQ(words_of(single.words), (std::vector<std::uint32_t>{explicit_send(64, 0, 1), offset_send(5, 1),
                                                                pic_send(31, pic_send_field_for_xpic(0x123))}));

  // A pair restarts the message at operand + items sent, as a paired send at an even word index.
  Message pair;
  ASSERT_TRUE(message(pair, sender_row(0, 100, 0x100, 1), {pic_event(70), xpic_event(70)}));
  EXPECT_EQ(words_of(pair.words),
            (std::vector<std::uint32_t>{explicit_send(64, 0x100, 1), offset_send(5, 1),
                                        paired_send_first(31, 0x100 + 69, 1, 0x400),
                                        paired_send_second(0x123, 0x400)}));

  // With one Delay before the message the words before the pair would end odd: the last piece of more
  // than one item is split so the paired send stays even.
  Message shifted;
  ASSERT_TRUE(message(shifted, sender_row(5, 100, 0x100, 1), {pic_event(75), xpic_event(75)}));
  EXPECT_EQ(words_of(shifted.words),
            (std::vector<std::uint32_t>{delay_word(5), explicit_send(64, 0x100, 1), offset_send(1, 1),
                                        offset_send(4, 1), paired_send_first(31, 0x100 + 69, 1, 0x400),
                                        paired_send_second(0x123, 0x400)}));
  EXPECT_EQ(shifted.cursor, 105u);
}

TEST(SenderMessage, Errors) {
  // A row of 10 items is Sync, send, return, so index 2 held the return word that this second
  // explicit send overwrites.
  ScheduledSenderRow two_explicit = sender_row(0, 10);
  two_explicit.row[2] = explicit_send(3, 0, 1);
  ScheduledSenderRow no_send = sender_row(0, 10);
  no_send.row[1] = delay_word(10);
  ScheduledSenderRow wrong_end = sender_row(0, 10);
  wrong_end.end = 11;
  // The payload is 100 items but the row ends at 69, exactly where a control at 70 would have to
  // resume sending. That empty continuation is the error expected, not the payload mismatch that
  // wrong_end gives.
  ScheduledSenderRow short_end = sender_row(0, 100);
  short_end.end = 69;
  // For a row starting at 0, a control at 1 would have to ride on the very first send, which is
  // refused, while one at 11 lies beyond the 10 items. The operand case would restart the message
  // at 0x3FFFF + 69.
  const struct {
    ScheduleReason reason;
    std::uint32_t cursor;
    ScheduledSenderRow row;
    std::vector<ReceiveEvent> events;
  } cases[] = {
      {ScheduleReason::PlanDelayOrder, 5, sender_row(4, 10), {}},
      {ScheduleReason::MultipleInitialSends, 0, two_explicit, {}},
      {ScheduleReason::SenderPayload, 0, no_send, {}},
      {ScheduleReason::SenderPayloadHorizon, 0, wrong_end, {}},
      {ScheduleReason::SendControlAtPhaseEntry, 0, sender_row(0, 10), {xpic_event(0)}},
      {ScheduleReason::SendControlOrder, 5, sender_row(5, 10), {xpic_event(5)}},
      {ScheduleReason::SendControlBeyondPayload, 0, sender_row(0, 10), {xpic_event(11)}},
      {ScheduleReason::UnencodableInitialSendControl, 0, sender_row(0, 10), {xpic_event(1)}},
      {ScheduleReason::SendpicpOperand, 0, sender_row(0, 100, 0x3FFFF, 1), {pic_event(70), xpic_event(70)}},
      {ScheduleReason::SendpicpPicControl, 0, sender_row(0, 100), {xpic_event(70), xpic_event(70)}},
      {ScheduleReason::EmptyReceiveControlContinuation, 0, short_end, {xpic_event(70)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kelvo_exchange::schedule_reason_text(c.reason));
    Message m;
    m.cursor = c.cursor;
    auto result = message(m, c.row, c.events);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ExchangeError::schedule(c.reason));
  }
}

TEST(SenderWords, AlignmentThatNoSplitCanMendFails) {
  WordSequence words;
  words.push(kRowSyncWord);
  std::uint32_t cursor = 0;
  // Carried from call to call, so the later calls below depend on what the first one consumed.
  MessageProgress progress{.remaining = 10, .sent = 0, .initial_send_done = false};
  // After one word, an initial send of one item ends the words even.
  ASSERT_TRUE(emit_sender_words(words, cursor, explicit_send(1, 0, 1), 1, progress, 1, true));
  EXPECT_EQ(progress.remaining, 9u);
  EXPECT_TRUE(progress.initial_send_done);
  // Now two words: one more piece of one item cannot end even.
  auto odd = emit_sender_words(words, cursor, explicit_send(1, 0, 1), 1, progress, 1, true);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), ExchangeError::schedule(ScheduleReason::SendpicpInstructionAlignment));
  // Alignment is off here, so the failure can only come from asking for 20 items when at most 9
  // are left.
  auto overflow = emit_sender_words(words, cursor, explicit_send(1, 0, 1), 1, progress, 20, false);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error(), ExchangeError::schedule(ScheduleReason::SenderPayloadOverflow));
}

}  // namespace

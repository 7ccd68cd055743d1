/*
 * Lays the words of one tile's program onto a cycle timeline, either as waits with incoming
 * controls between messages or as a message whose sends carry those controls. Both paths walk the
 * time-sorted events in groups of equal time: one event becomes a single control or Pic send, two
 * become a paired send, and more are refused. The word sequence and the cycle cursor are shared
 * state, passed by reference through the writers, and the cursor must grow by exactly the cycles
 * of the words pushed. A carrying send starts one cycle before its group's time, because its
 * controls take effect one cycle after it starts.
 */
#include "exchange/encoding/records.hpp"

#include <algorithm>
#include <optional>

#include "common/checked.hpp"
#include "exchange/encoding/word_format.hpp"

namespace kelvo_exchange::encoding {

namespace {

std::unexpected<ExchangeError> fail(ScheduleReason reason) { return std::unexpected(ExchangeError::schedule(reason)); }

using kelvo_common::checked_add;

// Consecutive events of equal time starting at `begin`: the index one past the group.
std::size_t group_end(std::span<const ReceiveEvent> events, std::size_t begin) {
  // Relies on the events being sorted by time; equal times that are not adjacent would form
  // separate groups.
  std::size_t end = begin + 1;
  while (end < events.size() && events[end].time == events[begin].time) ++end;
  return end;
}

// The Xpic and Pic events of a simultaneous pair, checked in the order the error texts are ranked.
struct ControlPair {
  // Both pointers refer to the events passed to control_pair and are valid only as long as those
  // are.
  const ReceiveEvent* xpic;
  const ReceiveEvent* pic;
};

// Accepts the two events in either order and sorts them by their kind, not by their word. The
// callers then mask the value out of each word, so kind and word have to agree.
std::expected<ControlPair, ExchangeError> control_pair(const ReceiveEvent& a, const ReceiveEvent& b) {
  const bool a_xpic = is_xpic_kind(a.kind);
  const bool b_xpic = is_xpic_kind(b.kind);
  if (a_xpic && b_xpic) return fail(ScheduleReason::SendpicpPicControl);
  if (!a_xpic && !b_xpic) return fail(ScheduleReason::SendpicpXpicControl);
  if (a.time != b.time) return fail(ScheduleReason::SendpicpEventTime);
  return a_xpic ? ControlPair{&a, &b} : ControlPair{&b, &a};
}

// The next group's time − 1 (0 when that time is 0): the last cycle the current group may fill.
std::uint32_t before_next(std::uint32_t next_time) { return next_time == 0 ? 0 : next_time - 1; }

}  // namespace

// Splits a long wait greedily: 600000 cycles become a Delay of 524288 and one of 75712. Zero
// cycles write nothing.
void append_delay_padding(WordSequence& words, std::uint32_t& cursor, std::uint32_t cycles) {
  while (cycles > 0) {
    const std::uint32_t step = std::min(cycles, kMaxDelayCycles);
    words.push(delay_word(step));
    cursor += step;
    cycles -= step;
  }
}

// The cycle fields store cycles − 1, so an advance of zero has no encoding. The upper limits must
// be tested here because the field builders mask: a Pic advance of 129 would wrap to field 0 and
// last one cycle.
std::expected<std::uint32_t, ExchangeError> with_event_advance(std::uint32_t word, std::uint32_t advance) {
  if (advance == 0) return fail(ScheduleReason::ZeroEventAdvance);
  if (is_pic_control(word)) {
    if (advance > kMaxPicCycles) return fail(ScheduleReason::PicDelayAdvanceOverflow);
    return with_pic_cycle_field(word, advance - 1);
  }
  if (is_xpic_control(word)) {
    if (advance > kMaxXpicCycles) return fail(ScheduleReason::XpicDelayAdvanceOverflow);
    return with_xpic_cycle_field(word, advance - 1);
  }
  if (is_delay(word)) {
    if (advance > kMaxDelayCycles) return fail(ScheduleReason::DelayAdvanceOverflow);
    return delay_word(advance);
  }
  // Neither remaining case can be re-timed; the comparison only selects which error is reported.
  if (word < kFirstSendWord) return fail(ScheduleReason::FirstScheduledEventIsNotADelay);
  return fail(ScheduleReason::ScheduledOffsetTruncatesASend);
}

// An empty event list is valid and yields only the padding up to the horizon.
std::expected<void, ExchangeError> append_receive_events_record(WordSequence& words, std::uint32_t& cursor,
                                                                std::span<const ReceiveEvent> events,
                                                                std::uint32_t horizon, bool aligned,
                                                                CheckpointSink* sink) {
  for (std::size_t begin = 0; begin < events.size();) {
    const std::size_t end = group_end(events, begin);
    const std::uint32_t c = events[begin].time;
    const std::uint32_t limit = end < events.size() ? before_next(events[end].time) : horizon;

    if (end - begin == 1) {
      const std::uint32_t w = events[begin].word;
      // A control lasts at least one cycle and takes effect when it ends, so its time must lie
      // strictly after the cursor.
      if (c < cursor) return fail(ScheduleReason::ReceiveEventOrder);
      if (c == cursor) return fail(ScheduleReason::ReceiveControlIssueInterval);
      if (!is_incoming_control(w)) return fail(ScheduleReason::ReceiveTimedEvent);
      // A control reaches back at most its longest duration; the rest of the gap is a Delay.
      const std::uint32_t reach = is_pic_control(w) ? kMaxPicCycles : kMaxXpicCycles;
      // With the cursor at 10 and a Pic due at 200, the gap of 190 exceeds 128: a Delay of 62
      // comes first, then the Pic lasts 128 cycles and ends at 200.
      if (c - cursor > reach) append_delay_padding(words, cursor, c - reach - cursor);
      auto timed = with_event_advance(w, c - cursor);
      if (!timed) return std::unexpected(timed.error());
      words.push(*timed);
      cursor = c;
    } else if (end - begin == 2) {
      // A simultaneous Pic and Xpic control: one receive-only paired send that starts at c − 1 and
      // sets both one cycle later.
      if (c == 0) return fail(ScheduleReason::ReceiveControlAtPhaseEntry);
      if (c <= cursor) return fail(ScheduleReason::PlanDelayOrder);
      // Cycles to wait before the paired send. The check above keeps this subtraction from
      // wrapping.
      const std::uint32_t gap = c - cursor - 1;
      if (aligned) {
        if (gap == 0) {
          if (words.len() % 2 != 0) return fail(ScheduleReason::SendpicpInstructionAlignment);
        } else {
          // Enough Delay words to cover the gap, one more when that leaves the paired send at an odd
          // word index; every Delay keeps at least one cycle.
          std::uint32_t count = (gap + kMaxDelayCycles - 1) / kMaxDelayCycles;
          if ((words.len() + count) % 2 != 0) ++count;
          // A gap of 1 at an even word count fails here: one Delay would leave the pair at an odd
          // index, and two need at least 2 cycles.
          if (gap < count) return fail(ScheduleReason::SendpicpInstructionAlignment);
          std::uint32_t remaining = gap;
          for (std::uint32_t left = count; left > 0; --left) {
            // Holds back one cycle for each Delay still to come. A gap of 5 with count 2 gives 4
            // and then 1.
            const std::uint32_t step = std::min(remaining - (left - 1), kMaxDelayCycles);
            words.push(delay_word(step));
            cursor += step;
            remaining -= step;
          }
        }
      } else {
        append_delay_padding(words, cursor, gap);
      }
      // The cursor now stands at c − 1. For sorted events only the last group can fail here, when
      // the horizon leaves no cycle for the paired send.
      if (limit < cursor) return fail(ScheduleReason::ReceiveControlOrder);
      if (limit == cursor) return fail(ScheduleReason::EmptySendpicpInterval);
      auto pair = control_pair(events[begin], events[begin + 1]);
      if (!pair) return std::unexpected(pair.error());
      const std::uint32_t pic = pic_value(pair->pic->word);
      const std::uint32_t xpic = xpic_value(pair->xpic->word);
      // The send stops at the limit, one cycle before the next group's time, which leaves room for
      // a following control or the start of a following pair.
      const std::uint32_t items = std::min(limit - cursor, kMaxSendItems);
      words.extend({paired_send_first(items, 0, 0, pic), paired_send_second(xpic, pic)});
      cursor += items;
    } else {
      return fail(ScheduleReason::IncompatibleSimultaneousReceiveControls);
    }

    if (sink != nullptr && sink->checkpoints != nullptr) {
      // Taken before the closing padding, so the recorded time and word count end with this group.
      // The limit is kept because a paired send's length was derived from it, and so from the next
      // event's time. The event count is shifted from an index in this span to one in the tile's
      // list.
      sink->checkpoints->push(Checkpoint{
          .paired = end - begin == 2,
          .limit = limit,
          .sender_rows_done = Checkpoint::count(sink->sender_rows_done),
          .receive_events_done = Checkpoint::count(sink->first_event_index + end),
          .word_count = Checkpoint::count(words.len()),
          .time = cursor,
      });
    }
    begin = end;
  }
  // Also catches a last single control placed after the horizon, which its own branch does not
  // compare.
  if (horizon < cursor) return fail(ScheduleReason::PlanDelayOrder);
  append_delay_padding(words, cursor, horizon - cursor);
  return {};
}

// The pieces are planned first, so that parity can be corrected before a word is written.
std::expected<void, ExchangeError> emit_sender_words(WordSequence& words, std::uint32_t& cursor,
                                                     std::uint32_t explicit_template, std::uint32_t control,
                                                     MessageProgress& progress, std::uint32_t count, bool aligned) {
  if (progress.remaining < count) return fail(ScheduleReason::SenderPayloadOverflow);
  if (count == 0) {
    // Nothing to write means the next control would ride on the message's first send, but the
    // explicit send has to come first. An event one cycle after the message start therefore fails.
    if (!progress.initial_send_done) return fail(ScheduleReason::UnencodableInitialSendControl);
    if (aligned && words.len() % 2 != 0) return fail(ScheduleReason::SendpicpInstructionAlignment);
    return {};
  }

  // Pieces: the first up to 64 items while the initial send is still to be written (else 4096), the
  // rest up to 4096 each. Only the last piece can be short.
  const std::uint32_t first_cap = progress.initial_send_done ? kMaxOffsetSendItems : kMaxSendItems;
  const std::uint32_t first = std::min(count, first_cap);
  const std::uint32_t rest = count - first;
  const std::uint32_t pieces = 1 + (rest + kMaxOffsetSendItems - 1) / kMaxOffsetSendItems;
  // For 5000 items with the initial send pending: first 64, rest 4936, three pieces, last 840.
  const std::uint32_t last = rest == 0 ? first : rest - (pieces - 2) * kMaxOffsetSendItems;

  // When the words must end at an even index and the piece count would not, the last piece of more
  // than one item is split into a piece of one followed by the rest.
  std::optional<std::uint32_t> split;
  if (aligned && (words.len() + pieces) % 2 != 0) {
    if (last > 1) {
      split = pieces - 1;
    } else if (pieces >= 2) {
      // The last piece is a single item here, so the one before it is split; that one is full and
      // has items to spare. For 65 items, 64 + 1 becomes 1 + 63 + 1.
      split = pieces - 2;
    } else {
      return fail(ScheduleReason::SendpicpInstructionAlignment);
    }
  }

  auto emit_piece = [&](std::uint32_t items) -> std::expected<void, ExchangeError> {
    if (!progress.initial_send_done) {
      if (!is_explicit_send(explicit_template) || items < 1 || items > kMaxSendItems) {
        return fail(ScheduleReason::InitialSendSize);
      }
      words.push(with_explicit_send_items(explicit_template, items));
      progress.initial_send_done = true;
    } else {
      words.push(offset_send(items, control));
    }
    // One item takes one cycle, so cursor and progress move together.
    cursor += items;
    progress.remaining -= items;
    progress.sent += items;
    return {};
  };

  std::uint32_t left = count;
  for (std::uint32_t piece = 0; piece < pieces; ++piece) {
    const std::uint32_t cap = piece == 0 ? first_cap : kMaxOffsetSendItems;
    const std::uint32_t items = std::min(left, cap);
    left -= items;
    // An empty split compares unequal to every piece number.
    if (split == piece) {
      if (auto r = emit_piece(1); !r) return r;
      if (auto r = emit_piece(items - 1); !r) return r;
    } else if (auto r = emit_piece(items); !r) {
      return r;
    }
  }
  if (aligned && words.len() % 2 != 0) return fail(ScheduleReason::SendpicpInstructionAlignment);
  return {};
}

std::expected<void, ExchangeError> append_sender_message(WordSequence& words, std::uint32_t& cursor,
                                                         const ScheduledSenderRow& row,
                                                         std::span<const ReceiveEvent> events) {
  if (row.start < cursor) return fail(ScheduleReason::PlanDelayOrder);
  append_delay_padding(words, cursor, row.start - cursor);

  // The row's explicit send is the template of the message; its payload is every send word's items.
  std::optional<std::uint32_t> explicit_template;
  std::uint32_t payload = 0;
  // Adds up the explicit and offset sends of the row; its other words are skipped and the message
  // is cut into sends anew below.
  for (const std::uint32_t w : row.row) {
    std::uint32_t items = 0;
    if (is_explicit_send(w)) {
      if (explicit_template) return fail(ScheduleReason::MultipleInitialSends);
      explicit_template = w;
      items = explicit_send_items(w);
    } else if (is_offset_send(w)) {
      items = offset_send_items(w);
    } else {
      continue;
    }
    auto sum = checked_add(payload, items);
    if (!sum) return fail(ScheduleReason::SenderPayloadOverflow);
    payload = *sum;
  }
  if (!explicit_template) return fail(ScheduleReason::SenderPayload);
  const std::uint32_t control = send_control(*explicit_template);
  const std::uint32_t operand = explicit_send_operand(*explicit_template);

  MessageProgress progress{.remaining = payload, .sent = 0, .initial_send_done = false};
  for (std::size_t begin = 0; begin < events.size();) {
    const std::size_t end = group_end(events, begin);
    const std::size_t size = end - begin;
    const std::uint32_t u = events[begin].time;
    if (u == 0) return fail(ScheduleReason::SendControlAtPhaseEntry);
    if (u - 1 < cursor) return fail(ScheduleReason::SendControlOrder);
    // At least one item must be left for the send that carries the controls. With the cursor at
    // 100 and an event at 105, 4 items go out first and the carrier starts at 104.
    if (u - cursor - 1 >= progress.remaining) return fail(ScheduleReason::SendControlBeyondPayload);
    if (auto r = emit_sender_words(words, cursor, *explicit_template, control, progress, u - cursor - 1, size == 2);
        !r) {
      return r;
    }

    // The send carrying this group's controls runs until the next group must be issued (or the end of
    // the message), keeping the next pair's first word at an even index.
    const bool next_is_pair = end < events.size() && group_end(events, end) - end == 2;
    std::uint32_t until = end < events.size() ? before_next(events[end].time) : row.end;
    if (until < cursor) return fail(ScheduleReason::SendControlOrder);
    std::uint32_t span_items = until - cursor;
    // Here size is also the carrier's word count: one for a Pic send, two for a paired send. If
    // that leaves an odd count, the carrier gives up one item, which the next round sends as a
    // word of its own before the pair.
    if (next_is_pair && span_items > 1 && (words.len() + size) % 2 != 0) --span_items;
    std::uint32_t items = std::min(span_items, progress.remaining);
    if (items == 0) return fail(ScheduleReason::EmptyReceiveControlContinuation);
    items = std::min(items, kMaxSendItems);

    if (size == 1) {
      const ReceiveEvent& e = events[begin];
      const std::uint32_t field =
          is_xpic_kind(e.kind) ? pic_send_field_for_xpic(xpic_value(e.word)) : pic_send_field_for_pic(pic_value(e.word));
      words.push(pic_send(items, field));
    } else if (size == 2) {
      // The paired send names its source explicitly, so the message's operand is advanced by the
      // items already sent. The builder masks the operand to 18 bits, hence the range check.
      const auto source = checked_add(progress.sent, operand);
      if (!source) return fail(ScheduleReason::SendpicpSourceOverflow);
      if (*source > kMaxSendOperand) return fail(ScheduleReason::SendpicpOperand);
      auto pair = control_pair(events[begin], events[begin + 1]);
      if (!pair) return std::unexpected(pair.error());
      const std::uint32_t pic = pic_value(pair->pic->word);
      const std::uint32_t xpic = xpic_value(pair->xpic->word);
      words.extend({paired_send_first(items, *source, control, pic),
                    paired_send_second(xpic, pic)});
    } else {
      return fail(ScheduleReason::IncompatibleSimultaneousReceiveControls);
    }
    cursor += items;
    progress.remaining -= items;
    progress.sent += items;
    begin = end;
  }

  // Reached with the initial send pending only when the message has no events, since each
  // completed round of the loop requires it to be written.
  if (!progress.initial_send_done) {
    if (progress.remaining == 0) return fail(ScheduleReason::InitialSendSize);
    const std::uint32_t items = std::min(progress.remaining, kMaxSendItems);
    words.push(with_explicit_send_items(*explicit_template, items));
    progress.initial_send_done = true;
    cursor += items;
    progress.remaining -= items;
    progress.sent += items;
  }
  while (progress.remaining > 0) {
    const std::uint32_t items = std::min(progress.remaining, kMaxOffsetSendItems);
    words.push(offset_send(items, control));
    auto next = checked_add(cursor, items);
    if (!next) return fail(ScheduleReason::SenderPayloadHorizon);
    cursor = *next;
    progress.remaining -= items;
    progress.sent += items;
  }
  // The payload must fill the row exactly: 200 items from cycle 100 must end at 300.
  if (cursor != row.end) return fail(ScheduleReason::SenderPayloadHorizon);
  return {};
}

}  // namespace kelvo_exchange::encoding

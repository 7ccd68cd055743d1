/*
 * Reads assembled rows as timelines: the duration of each instruction is added to a running cycle
 * count, which starts at the base and stops at the first return word. A sender row is reduced to
 * the span of its sends. A receiver row takes two passes, the first collecting timed control
 * events and the second folding them into a summary that rejects repeated or incomplete controls.
 * `MulticastPlan::prepare` applies both readings at base 0 to a plan's rows, reusing the event
 * buffers of earlier transfers.
 */
#include "exchange/row_timing.hpp"

#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "common/checked.hpp"
#include "exchange/encoding/word_format.hpp"

namespace kelvo_exchange {

namespace wf = encoding;

namespace {

// Index of the first return word among words 1..=8 of a row, or none.
std::optional<std::size_t> return_index(const ExchangeRow& row) {
  // Starts at 1 because word 0 has to be the sync word, which both callers check before they
  // search.
  for (std::size_t i = 1; i < row.size(); ++i) {
    if (wf::is_return(row[i])) return i;
  }
  return std::nullopt;
}

// Cycle arithmetic of a row walk: a sum past 2^32 − 1 fails with the caller's reason.
using kelvo_common::checked_add;

// `word` must be one that `classify_receive_word` recognises, since the result is dereferenced
// without a test. Callers pass either a control they have just built or a word accepted by
// `is_incoming_control`.
wf::ReceiveEvent event_of(std::uint32_t time, std::uint32_t word) {
  const auto kind = wf::classify_receive_word(word);
  return wf::ReceiveEvent{time, word, *kind};
}

}  // namespace

std::expected<SenderRowTiming, ExchangeError> sender_row_timing(const ExchangeRow& row, std::uint32_t base) {
  // The sync word adds no cycles: `base` is the cycle at which word 1 starts.
  if (row[0] != wf::kRowSyncWord) return std::unexpected(ExchangeError::schedule(ScheduleReason::SenderRowEntry));
  const auto end = return_index(row);
  if (!end) return std::unexpected(ExchangeError::schedule(ScheduleReason::SenderRowReturn));

  SenderRowTiming timing;
  bool sends = false;
  std::uint32_t t = base;
  for (std::size_t i = 1; i < *end; ++i) {
    const std::uint32_t w = row[i];
    const auto next = checked_add(t, wf::word_cycles(w));
    if (!next) return std::unexpected(ExchangeError::schedule(ScheduleReason::SenderEventHorizonOverflow));
    if (wf::is_explicit_send(w) || wf::is_offset_send(w)) {
      // Only the first send sets the start, while every send overwrites the end, so a delay
      // between two sends counts as part of the span. With base 0 and words of 10, 64 and 5 cycles
      // of which only the second sends, the result is start 10, end 74 and row end 79.
      if (!sends) timing.send_start = t;
      sends = true;
      timing.send_end = *next;
    }
    t = *next;
  }
  if (!sends) return std::unexpected(ExchangeError::schedule(ScheduleReason::SenderPayload));
  timing.row_end = t;
  return timing;
}

std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing(const ExchangeRow& row, std::uint32_t base) {
  ReceiveRowTiming timing;
  if (auto timed = receive_row_timing(row, base, timing); !timed) return std::unexpected(timed.error());
  return timing;
}

std::expected<void, ExchangeError> receive_row_timing(const ExchangeRow& row, std::uint32_t base,
                                                      ReceiveRowTiming& timing) {
  if (row[0] != wf::kRowSyncWord) return std::unexpected(ExchangeError::schedule(ScheduleReason::ReceiveRowEntry));
  const auto end = return_index(row);
  if (!end) return std::unexpected(ExchangeError::schedule(ScheduleReason::ReceiveRowReturn));

  constexpr ScheduleReason kOverflow = ScheduleReason::ReceiveEventHorizonOverflow;
  // The buffer is taken out before the reset and put back after it, so its capacity survives while
  // every other field returns to its default. Without the reset, a teardown or source left from an
  // earlier row would be reported as a duplicate.
  std::vector<wf::ReceiveEvent> events = std::move(timing.events);
  events.clear();
  timing = ReceiveRowTiming{};
  timing.events = std::move(events);
  // Enough for the whole walk: a single word yields at most one event and a two-word paired send
  // yields two.
  timing.events.reserve(*end);
  std::uint32_t t = base;
  for (std::size_t i = 1; i < *end; ++i) {
    const std::uint32_t w = row[i];
    // A paired send is one instruction of two words; a first word with no second word before the
    // return is timed as a single word.
    if (wf::is_paired_send(w) && i + 1 < *end) {
      // A paired send sets both of its controls one cycle after it starts, Xpic first.
      const std::uint32_t x = row[i + 1];
      // Both events lie at t + 1, which would wrap to 0 here.
      if (t == std::numeric_limits<std::uint32_t>::max()) return std::unexpected(ExchangeError::schedule(kOverflow));
      // Each half is rebuilt as a standalone control with a zero cycle field, so paired sends and
      // plain controls go through the same classifier.
      timing.events.push_back(event_of(t + 1, wf::xpic_control(0, wf::paired_xpic_value(x))));
      timing.events.push_back(event_of(t + 1, wf::pic_control(0, wf::paired_pic_value(w, x))));
      // The first word gives the duration of the whole instruction. The second adds no time and is
      // skipped by the extra increment.
      const auto next = checked_add(t, wf::word_cycles(w));
      if (!next) return std::unexpected(ExchangeError::schedule(kOverflow));
      t = *next;
      ++i;
      continue;
    }
    // For example, the source control written by `point_to_point` lasts 113 cycles, so at base 0
    // its event is at 113, not at 0.
    const auto next = checked_add(t, wf::word_cycles(w));
    if (!next) return std::unexpected(ExchangeError::schedule(kOverflow));
    // A control takes effect when it ends.
    if (wf::is_incoming_control(w)) timing.events.push_back(event_of(*next, w));
    t = *next;
  }

  bool format_start = false;
  bool format_end = false;
  for (const wf::ReceiveEvent& e : timing.events) {
    switch (e.kind) {
      case wf::ReceiveEventKind::Teardown:
      case wf::ReceiveEventKind::PairedTeardown:
        // Ordinary and paired teardowns share one slot, so a row holding one of each is rejected
        // too. Pointers and sources follow the same rule.
        if (timing.teardown) return std::unexpected(ExchangeError::schedule(ScheduleReason::MultipleReceiveTeardowns));
        timing.teardown = e.time;
        break;
      case wf::ReceiveEventKind::PairedPointer:
      case wf::ReceiveEventKind::Pointer:
        if (timing.pointer) return std::unexpected(ExchangeError::schedule(ScheduleReason::MultipleReceivePointers));
        timing.pointer = e.time;
        // The pointer counts 4-byte words.
        timing.address = wf::pic_value_pointer(wf::pic_value(e.word)) * 4;
        break;
      case wf::ReceiveEventKind::Source:
      case wf::ReceiveEventKind::PairedSource:
        if (timing.source) return std::unexpected(ExchangeError::schedule(ScheduleReason::MultipleReceiveSources));
        timing.source = e.time;
        break;
      case wf::ReceiveEventKind::PairedFormat: {
        // A format marker sits in the same field as a pointer. `paired_receiver_row` opens the
        // format with the direction, 1 or 2, and closes it with `kPairedFormatEnd`.
        const std::uint32_t value = wf::pic_value_pointer(wf::pic_value(e.word));
        if (value > 2) return std::unexpected(ExchangeError::schedule(ScheduleReason::PairedReceiveFormatValue));
        if (value != wf::kPairedFormatEnd) {
          if (format_start) return std::unexpected(ExchangeError::schedule(ScheduleReason::MultiplePairedFormatStarts));
          format_start = true;
          timing.paired_start = e.time;
        } else {
          if (format_end) return std::unexpected(ExchangeError::schedule(ScheduleReason::MultiplePairedFormatEnds));
          format_end = true;
          timing.paired_end = e.time;
        }
        break;
      }
    }
  }

  // A start marker alone decides that the row is paired. Source and teardown are not required
  // then, because `paired_receiver_row` writes them only for the tile of a pair that items reach
  // first.
  if (format_start) {
    if (!format_end) return std::unexpected(ExchangeError::schedule(ScheduleReason::IncompletePairedReceiveFormat));
    // Inside a paired format every pointer addresses the paired receive.
    for (wf::ReceiveEvent& e : timing.events) {
      // Done after the first loop because a pointer may precede the start marker in the row. Only
      // the kind changes; the word and time stay.
      if (e.kind == wf::ReceiveEventKind::Pointer) e.kind = wf::ReceiveEventKind::PairedPointer;
    }
    timing.paired = true;
  } else {
    for (const wf::ReceiveEvent& e : timing.events) {
      // Tested before the source and teardown check, so a paired control outside a format is
      // reported as an incomplete format.
      if (e.kind == wf::ReceiveEventKind::PairedSource || e.kind == wf::ReceiveEventKind::PairedTeardown) {
        return std::unexpected(ExchangeError::schedule(ScheduleReason::IncompletePairedReceiveFormat));
      }
    }
    // A pointer is optional here; without one, `pointer` and `address` stay empty.
    if (!timing.source || !timing.teardown) {
      return std::unexpected(ExchangeError::schedule(ScheduleReason::IncompleteOrdinaryReceiveMux));
    }
  }
  timing.horizon = t;
  return {};
}

std::expected<PreparedTransfer, ExchangeError> MulticastPlan::prepare() const {
  PreparedTransfer prepared;
  std::vector<ReceiveRowTiming> spare;
  if (auto timed = prepare(prepared, spare); !timed) return std::unexpected(timed.error());
  return prepared;
}

std::expected<void, ExchangeError> MulticastPlan::prepare(PreparedTransfer& prepared,
                                                          std::vector<ReceiveRowTiming>& spare) const {
  // Timed before `prepared` is touched, so a bad sender row leaves the previous contents in place.
  // A bad receiver row is found later, when some entries are already rewritten.
  const auto sender_timing = sender_row_timing(sender, 0);
  if (!sender_timing) return std::unexpected(sender_timing.error());
  prepared.plan = this;
  prepared.send_start = sender_timing->send_start;
  prepared.send_end = sender_timing->send_end;
  prepared.row_end = sender_timing->row_end;
  // Timings are moved between the two lists rather than dropped, so that their event buffers last.
  while (prepared.receivers.size() > receivers.size()) {
    // Going from 5 receivers to 3 parks two timings in `spare`; a later plan with 6 takes those
    // two back and creates one new entry.
    spare.push_back(std::move(prepared.receivers.back()));
    prepared.receivers.pop_back();
  }
  prepared.receivers.reserve(receivers.size());
  while (prepared.receivers.size() < receivers.size()) {
    if (spare.empty()) {
      prepared.receivers.emplace_back();
    } else {
      // The entry still holds an older row's values, which `receive_row_timing` clears before
      // filling it.
      prepared.receivers.push_back(std::move(spare.back()));
      spare.pop_back();
    }
  }
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    if (auto timed = receive_row_timing(receivers[i], 0, prepared.receivers[i]); !timed) return timed;
  }
  return {};
}

}  // namespace kelvo_exchange

#include "exchange/encoding/encoder.hpp"

#include <algorithm>

#include "exchange/encoding/records.hpp"
#include "exchange/encoding/word_format.hpp"
#include "runtime/assert.hpp"

namespace kelvo_exchange::encoding {

namespace {

using EventList = chunked::Chunked<ReceiveEvent>;
using RowList = chunked::Chunked<ScheduledSenderRow>;

// The first event index in [from, len) whose time is after `cycle`, for a `from` that every event
// before is at or before `cycle`. The next row usually starts a few events on, so the search gallops
// from `from`.
std::size_t first_event_after(const EventList& events, std::size_t from, std::uint32_t cycle) {
  return chunked::partition_point_from(events, from, [cycle](const ReceiveEvent& e) { return e.time <= cycle; });
}

// Only a pointer together with an ordinary source or teardown may share a cycle: they become one
// receive-only paired send. Every other coincidence is unencodable. `from` starts a group; the events
// are read chunk by chunk, a group running on across a chunk boundary.
std::expected<void, ExchangeError> check_groups(const EventList& events, std::size_t from) {
  auto ordinary_xpic = [](ReceiveEventKind k) {
    return k == ReceiveEventKind::Source || k == ReceiveEventKind::Teardown;
  };
  std::size_t run = 0;    // events of the current group read so far
  ReceiveEvent first{};   // the current group's first event
  for (std::size_t at = from; at < events.len();) {
    const std::size_t chunk_end = std::min((at / chunked::kChunkSize + 1) * chunked::kChunkSize, events.len());
    const auto chunk = events.slice(at, chunk_end);
    for (const ReceiveEvent& e : chunk.view()) {
      if (run == 0 || e.time != first.time) {
        first = e;
        run = 1;
        continue;
      }
      const bool compatible = ++run == 2 && ((first.kind == ReceiveEventKind::Pointer && ordinary_xpic(e.kind)) ||
                                             (e.kind == ReceiveEventKind::Pointer && ordinary_xpic(first.kind)));
      if (!compatible) {
        return std::unexpected(ExchangeError::schedule(ScheduleReason::IncompatibleSimultaneousReceiveControls));
      }
    }
    at = chunk_end;
  }
  return {};
}

// A checkpoint of the previous encoding from which the current schedule can be continued: everything
// it covers is unchanged, the next row and event still lie after it, and a paired group's send still
// runs to exactly the cycle it ran to before.
bool checkpoint_valid(const Checkpoint& k, const RowList& rows, const EventList& events, std::uint32_t horizon,
                      const PreviousEncoding& previous) {
  if (k.sender_rows_done > previous.reusable_sender_rows || k.receive_events_done > previous.reusable_receive_events) {
    return false;
  }
  if (k.sender_rows_done > rows.len() || k.receive_events_done > events.len()) return false;
  const std::size_t done = k.receive_events_done;
  std::uint32_t next_start = k.sender_rows_done < rows.len() ? rows[k.sender_rows_done].start : horizon;
  if (k.time > next_start) return false;
  if (done < events.len() && !(k.time < events[done].time)) return false;
  if (done >= 1 && !(events[done - 1].time < next_start)) return false;
  if (k.paired) {
    if (done < events.len() && events[done].time < next_start) {
      next_start = events[done].time == 0 ? 0 : events[done].time - 1;
    }
    if (next_start != k.limit) return false;
  }
  return true;
}

// The `limit` a fresh encoding gives a receive-event checkpoint that resumes at `k` in the current
// schedule: the cycle before the next event of the same record, or the record's horizon (the next
// row's start, or the tile horizon after the last row).
std::uint32_t record_limit(const Checkpoint& k, const RowList& rows, const EventList& events, std::uint32_t horizon) {
  const bool last_record = k.sender_rows_done >= rows.len();
  const std::uint32_t record_horizon = last_record ? horizon : rows[k.sender_rows_done].start;
  const std::size_t next = k.receive_events_done;
  if (next < events.len() && (last_record || events[next].time <= record_horizon)) {
    return events[next].time == 0 ? 0 : events[next].time - 1;
  }
  return record_horizon;
}

// Encodes into `out`, which must be empty: the cached encoding is built in its shared block, so
// that it is neither moved nor destroyed once more on the way there.
std::expected<void, ExchangeError> encode_into(EncodedSchedule& out, const RowList& rows, const EventList& events,
                                               std::uint32_t horizon, const std::optional<PreviousEncoding>& previous) {
  const bool resumable = previous.has_value() && previous->encoding != nullptr;

  // Events before the reuse point were checked when the previous encoding was made; a group of equal
  // times is never split.
  std::size_t reuse_point = resumable ? std::min(events.len(), previous->reusable_receive_events) : 0;
  while (reuse_point > 0 && reuse_point < events.len() && events[reuse_point - 1].time == events[reuse_point].time) {
    --reuse_point;
  }
  if (auto checked = check_groups(events, reuse_point); !checked) return std::unexpected(checked.error());

  std::uint32_t cursor = 0;
  std::size_t row_index = 0;
  std::size_t event_index = 0;
  if (resumable) {
    const EncodedSchedule& before = *previous->encoding;
    for (std::size_t i = before.checkpoints.len(); i-- > 0;) {
      const Checkpoint& k = before.checkpoints[i];
      if (!checkpoint_valid(k, rows, events, horizon, *previous)) continue;
      // The prefixes share every whole chunk and copy at most the kept part of the last one.
      out.words.assign_prefix(before.words, k.word_count);
      out.checkpoints.assign_prefix(before.checkpoints, i + 1);
      // A receive-event checkpoint's limit names the next event or record horizon, which the edit may
      // have moved; refresh it so the resumed encoding equals a fresh one. (Checkpoints after a sender
      // message carry limit 0, and a record's limit is never 0.)
      if (k.limit != 0) {
        const std::uint32_t limit = record_limit(k, rows, events, horizon);
        if (limit != k.limit) out.checkpoints.at_mut(i).limit = limit;
      }
      cursor = k.time;
      row_index = k.sender_rows_done;
      event_index = k.receive_events_done;
      break;
    }
  }

  for (; row_index < rows.len(); ++row_index) {
    const ScheduledSenderRow& row = rows[row_index];
    const std::size_t lo = first_event_after(events, event_index, row.start);
    CheckpointSink sink{.checkpoints = &out.checkpoints, .sender_rows_done = row_index, .first_event_index = event_index};
    {
      auto before_row = events.slice(event_index, lo);
      if (auto r = append_receive_events_record(out.words, cursor, before_row, row.start, true, &sink); !r) {
        return std::unexpected(r.error());
      }
    }
    const std::size_t hi = first_event_after(events, lo, row.end);
    {
      auto inside_row = events.slice(lo, hi);
      if (auto r = append_sender_message(out.words, cursor, row, inside_row); !r) return std::unexpected(r.error());
    }
    out.checkpoints.push(Checkpoint{
        .paired = false,
        .limit = 0,
        .sender_rows_done = Checkpoint::count(row_index + 1),
        .receive_events_done = Checkpoint::count(hi),
        .word_count = Checkpoint::count(out.words.len()),
        .time = cursor,
    });
    event_index = hi;
  }

  CheckpointSink sink{.checkpoints = &out.checkpoints, .sender_rows_done = rows.len(), .first_event_index = event_index};
  auto tail = events.slice(event_index, events.len());
  if (auto r = append_receive_events_record(out.words, cursor, tail, horizon, true, &sink); !r) {
    return std::unexpected(r.error());
  }
  out.words.push(kReturnWord);
  return {};
}

}  // namespace

std::expected<EncodedSchedule, ExchangeError> build_scheduled_program(const RowList& rows, const EventList& events,
                                                                      std::uint32_t horizon,
                                                                      const std::optional<PreviousEncoding>& previous) {
  EncodedSchedule out;
  if (auto built = encode_into(out, rows, events, horizon, previous); !built) return std::unexpected(built.error());
  return out;
}

std::expected<std::shared_ptr<const EncodedSchedule>, ExchangeError> TileProgramSchedule::encoded() const {
  if (auto built = encode(); !built) return std::unexpected(built.error());
  return encoded_cell.get();
}

std::expected<void, ExchangeError> TileProgramSchedule::encode() const {
  if (encoded_cell.has_value()) return {};
  std::optional<PreviousEncoding> resume;
  if (previous) {
    resume = PreviousEncoding{.encoding = previous.get(),
                              .reusable_sender_rows = reusable_sender_rows,
                              .reusable_receive_events = reusable_receive_events};
  }
  // Encodings are replaced as often as the chunks they hold, so their blocks come from the same kind
  // of free list.
  auto encoding = std::allocate_shared<EncodedSchedule>(BlockPoolAllocator<EncodedSchedule>());
  if (auto built = encode_into(*encoding, sender_rows, receive_events, horizon, resume); !built) {
    return std::unexpected(built.error());
  }
  encoded_cell.set(std::move(encoding));
  // The earlier encoding is not read again: the next edit resumes from the one just cached.
  previous.reset();
  KELVO_ASSERT(encoded_cell.has_value(), "successful encoding was cached");
  return {};
}

}  // namespace kelvo_exchange::encoding

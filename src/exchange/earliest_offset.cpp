// The builder's earliest-offset search: the first cycle offset at or after a lower bound at which a
// transfer's rows fit into the programs already built for its tiles. The offset jumps over whole sender
// rows that are in the way and moves by single cycles where controls would clash; every test is a
// binary search over the chunked rows and events of the touched tiles.

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string_view>

#include "common/checked.hpp"
#include "exchange/builder.hpp"

namespace kelvo_exchange {

using encoding::ReceiveEvent;
using encoding::ReceiveEventKind;
using encoding::ScheduledSenderRow;
using encoding::TileProgramSchedule;
using encoding::TileReceiveState;

namespace {

constexpr std::uint32_t kMaxCycle = std::numeric_limits<std::uint32_t>::max();

std::unexpected<ExchangeError> schedule_error(ScheduleReason reason) {
  return std::unexpected(ExchangeError::schedule(reason));
}

// a − b, or 0 when b is larger: a lower bound that is already met.
using kelvo_common::saturating_sub;

}  // namespace

// The checks of one pass. Each returns the earliest offset at or after the candidate `f` at which it
// holds; they are defined here, inline, as the search is the only one that runs them.
struct PhaseProgramBuilder::FitChecks {
  static constexpr std::uint32_t kUnplaced = std::numeric_limits<std::uint32_t>::max();  // no window yet

  // Where the sender check's searches ended within one search. The offset only grows there, so every
  // row before `row` ends, and every control before `event` lies, before any later send start: a later
  // search resumes from there instead of bisecting the whole tile again.
  struct SendCursor {
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();  // not searched yet
    std::size_t row = kNone;
    std::size_t event = kNone;
  };

  // The sender: past its partner's paired send, past every message it would overlap, and clear of any
  // control on the new message's first two cycles.
  static std::expected<std::uint32_t, ExchangeError> sender(const TileProgramSchedule& source,
                                                            const PreparedTransfer& prepared, std::uint32_t f,
                                                            SendCursor& cursor) {
    f = std::max(f, saturating_sub(source.busy_until, prepared.send_start));
    const auto& rows = source.sender_rows;
    const auto& events = source.receive_events;
    for (;;) {
      const auto send_end = kelvo_common::checked_add(f, prepared.send_end);
      if (!send_end) return schedule_error(ScheduleReason::SendOffsetOverflow);
      std::uint32_t send_start = f + prepared.send_start;
      // Mostly the row right after the one jumped over is the next in the way, or none is left.
      std::size_t blocking = cursor.row;
      if (blocking == SendCursor::kNone) {
        blocking = first_row_ending_after(rows, send_start);
      } else if (blocking < rows.len() && rows[blocking].end <= send_start) {
        blocking = first_row_ending_after(rows, blocking + 1, send_start);
      }
      cursor.row = blocking;
      if (blocking < rows.len() && rows[blocking].start < *send_end) {
        send_start = rows[blocking].end;
        cursor.row = blocking + 1;
        if (send_start < prepared.send_start) return schedule_error(ScheduleReason::SendOffsetOrder);
        f = send_start - prepared.send_start;
        continue;
      }
      std::size_t next = cursor.event;
      if (next == SendCursor::kNone) {
        next = first_event_at_or_after(events, send_start);
      } else if (next < events.len() && events[next].time < send_start) {
        next = first_event_at_or_after(events, next + 1, send_start);
      }
      cursor.event = next;
      if (next < events.len() && events[next].time - send_start <= 1) {
        if (f == kMaxCycle) return schedule_error(ScheduleReason::SendOffsetOverflow);
        ++f;
        continue;
      }
      return f;
    }
  }

  // Partners whose send side the transfer also takes: past their own sends and their lent send side.
  static std::expected<std::uint32_t, ExchangeError> extra_senders(std::span<const TileProgramSchedule> tiles,
                                                                   std::span<const std::uint16_t> extras,
                                                                   std::uint32_t f) {
    for (const std::uint16_t extra : extras) {
      if (extra >= tiles.size()) return std::unexpected(ExchangeError::tile(extra));
      const TileProgramSchedule& tile = tiles[extra];
      f = std::max(f, tile.busy_until);
      if (tile.sender_rows.len() != 0) f = std::max(f, tile.sender_rows.back().end);
    }
    return f;
  }

  // A receiver: the new stream may not start before the previous one on the tile has delivered, and the
  // window's controls may not clash with the tile's. The window placed at the offset returned stays in
  // `placed`, its events in the scratch, and `placed_at` names that offset. A window that this search
  // already placed at an earlier offset (`placed_at`, kUnplaced for none) is moved to the new one in
  // place where that gives the very window that placing it anew would.
  static std::expected<std::uint32_t, ExchangeError> receiver(const TileProgramSchedule& tile,
                                                              const ReceiveRowTiming& row, std::uint32_t count,
                                                              std::uint32_t f, Scratch& scratch,
                                                              WindowCycles& placed, std::uint32_t& placed_at) {
    const TileReceiveState* previous = tile.receive_state ? &*tile.receive_state : nullptr;
    if (previous) {
      const std::optional<std::uint32_t> source_cycle = row.source ? row.source : row.paired_start;
      if (!source_cycle) return schedule_error(ScheduleReason::ReceiveSourceTiming);
      f = std::max(f, saturating_sub(previous->data_end, *source_cycle));
      if (!previous->paired && row.paired_start) {
        f = std::max(f, saturating_sub(previous->payload_end, *row.paired_start));
      }
      if (!row.pointer) return schedule_error(ScheduleReason::ReceivePointerEvent);
      f = std::max(f, saturating_sub(previous->payload_end, *row.pointer));
    }

    if (placed_at != kUnplaced && f >= placed_at) {
      auto moved = move_window(row, placed_at, f, previous, placed, scratch.events_);
      if (!moved) return std::unexpected(moved.error());
      if (*moved) {
        const Superseded gone = previous ? superseded_events(*previous, row, placed) : Superseded{};
        placed_at = f;
        if (!window_clashes(tile, window_events(scratch, placed), gone)) return f;
        // The moved window stays where it is, unused; the candidates after it are placed anew.
        placed_at = kUnplaced;
        if (f == kMaxCycle) return schedule_error(ScheduleReason::ReceiveOffsetOverflow);
        ++f;
      }
    }

    for (;;) {
      auto window = place_window(row, f, count, previous, scratch.events_);
      if (!window) return std::unexpected(window.error());
      const Superseded gone = previous ? superseded_events(*previous, row, *window) : Superseded{};
      if (!window_clashes(tile, window_events(scratch, *window), gone)) {
        placed = *window;
        placed_at = f;
        return f;
      }
      scratch.events_.resize(window->first_event);
      if (f == kMaxCycle) return schedule_error(ScheduleReason::ReceiveOffsetOverflow);
      ++f;
    }
  }

  // True when a control of the window shares a cycle with a control of the tile that stays after the
  // merge and may not share it, or falls on the first two cycles of one of the tile's own messages.
  static bool window_clashes(const TileProgramSchedule& tile, std::span<const ReceiveEvent> window_events,
                             const Superseded& gone) {
    if (window_events.empty()) return false;
    return controls_clash(tile.receive_events, window_events, gone) ||
           sends_clash(tile.sender_rows, window_events);
  }

  // Against controls of equal time that stay after the merge. The window's events are in time order,
  // so each search resumes where the previous one ended; a window that ends before the tile's first
  // control at or after its start meets none.
  static bool controls_clash(const chunked::Chunked<ReceiveEvent>& events, std::span<const ReceiveEvent> window_events,
                             const Superseded& gone) {
    std::size_t next = first_event_at_or_after_near_end(events, window_events.front().time);
    if (next == events.len() || events[next].time > window_events.back().time) return false;
    for (const ReceiveEvent& event : window_events) {
      bool skip_format = gone.format_end && *gone.format_end == event.time;
      bool skip_teardown = gone.teardown && *gone.teardown == event.time;
      next = first_event_at_or_after(events, next, event.time);
      for (std::size_t k = next; k < events.len() && events[k].time == event.time; ++k) {
        const ReceiveEvent& existing = events[k];
        if (skip_format && existing.kind == ReceiveEventKind::PairedFormat) {
          skip_format = false;
          continue;
        }
        if (skip_teardown && existing.kind == gone.teardown_kind) {
          skip_teardown = false;
          continue;
        }
        if (!compatible_controls(event.kind, existing.kind)) return true;
      }
    }
    return false;
  }

  // Against the first two cycles of the tile's own messages: a control at t meets the message that
  // starts at t - 1 or t. A window that ends before the first message starting from its start on
  // meets none.
  static bool sends_clash(const chunked::Chunked<ScheduledSenderRow>& rows,
                          std::span<const ReceiveEvent> window_events) {
    auto row_cycle = [](std::uint32_t time) { return time == 0 ? 0 : time - 1; };
    std::size_t next = first_row_starting_at_or_after(rows, row_cycle(window_events.front().time));
    if (next == rows.len() || rows[next].start > window_events.back().time) return false;
    for (const ReceiveEvent& event : window_events) {
      next = first_row_starting_at_or_after(rows, next, row_cycle(event.time));
      if (next < rows.len() && event.time >= rows[next].start && event.time - rows[next].start <= 1) return true;
    }
    return false;
  }
};

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::fitting_offset(
    std::uint16_t sender, std::span<const std::uint16_t> extra_senders, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& prepared, std::uint32_t count, std::uint32_t offset, Scratch& scratch) const {
  std::uint32_t f = offset;
  scratch.windows_for_.reset();
  // Growing only: a search fills the first windows, one per receiver, and shrinking then growing
  // again would construct every window anew.
  if (scratch.windows_.size() < receivers.size()) scratch.windows_.resize(receivers.size());
  if (scratch.window_offsets_.size() < receivers.size()) scratch.window_offsets_.resize(receivers.size());
  scratch.events_.clear();
  // The checks run in a fixed cycle: the sender, its partners, then every receiver. Each moves the
  // offset to where it holds, and a check run again at the offset where its last run ended changes
  // nothing, so the search ends once every check has held at the current offset since it last moved.
  // Passes that repeat every check until one moves nothing would run the same checks up to there and
  // only unchanged ones after it: the same offset and the same first error. The windows are appended
  // to the scratch, each receiver's last one placed at the offset returned.
  const std::size_t checks = 2 + receivers.size();
  std::size_t held = 0;  // consecutive checks that hold at f, the one that moved f there included
  FitChecks::SendCursor send_cursor;
  bool first_pass = true;  // no receiver has a window of this search before its first check
  for (std::size_t k = 0; held < checks; k = k + 1 == checks ? 0 : k + 1) {
    if (k == 0 && held != 0) first_pass = false;
    const std::uint32_t before = f;
    std::expected<std::uint32_t, ExchangeError> moved;
    if (k == 0) {
      moved = FitChecks::sender(tiles_[sender], prepared, f, send_cursor);
    } else if (k == 1) {
      moved = FitChecks::extra_senders(tiles_, extra_senders, f);
    } else {
      const std::size_t i = k - 2;
      const std::uint16_t receiver = receivers[i];
      if (receiver >= tile_count()) return std::unexpected(ExchangeError::tile(receiver));
      if (first_pass) scratch.window_offsets_[i] = FitChecks::kUnplaced;
      moved = FitChecks::receiver(tiles_[receiver], prepared.receivers[i], count, f, scratch, scratch.windows_[i],
                                  scratch.window_offsets_[i]);
    }
    if (!moved) return moved;
    f = *moved;
    held = f == before ? held + 1 : 1;
  }
  scratch.windows_for_ = windows_key(sender, receivers, prepared, f, count);
  return f;
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset_deferred(
    std::uint16_t sender, std::span<const std::uint16_t> extra_senders, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& prepared, std::uint32_t count, std::uint32_t lower_bound) const {
  Scratch scratch;
  return earliest_transfer_offset_deferred(sender, extra_senders, receivers, prepared, count, lower_bound, scratch);
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset_deferred(
    std::uint16_t sender, std::span<const std::uint16_t> extra_senders, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& prepared, std::uint32_t count, std::uint32_t lower_bound, Scratch& scratch) const {
  if (receivers.size() != prepared.receivers.size()) return schedule_error(ScheduleReason::ReceiverRowCount);
  if (sender >= tile_count()) return std::unexpected(ExchangeError::tile(sender));
  return fitting_offset(sender, extra_senders, receivers, prepared, count, lower_bound, scratch);
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset(
    std::uint16_t sender, std::span<const std::uint16_t> extra_senders, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& prepared, std::uint32_t count, std::uint32_t lower_bound) {
  Scratch scratch;
  return validated_offset(sender, extra_senders, receivers, prepared, count, lower_bound, scratch, false);
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset(
    std::uint16_t sender, std::span<const std::uint16_t> extra_senders, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& prepared, std::uint32_t count, std::uint32_t lower_bound, Scratch& scratch) {
  return validated_offset(sender, extra_senders, receivers, prepared, count, lower_bound, scratch, true);
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::validated_offset(
    std::uint16_t sender, std::span<const std::uint16_t> extra_senders, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& prepared, std::uint32_t count, std::uint32_t lower_bound, Scratch& scratch,
    bool by_identity) {
  if (receivers.size() != prepared.receivers.size()) return schedule_error(ScheduleReason::ReceiverRowCount);
  if (sender >= tile_count()) return std::unexpected(ExchangeError::tile(sender));

  std::uint32_t f = lower_bound;
  for (;;) {
    auto fitted = fitting_offset(sender, extra_senders, receivers, prepared, count, f, scratch);
    if (!fitted) return fitted;
    f = *fitted;
    if (staged_matches(sender, receivers, prepared, f, count, scratch)) return f;
    if (validation_budget_) {
      // Encoding work is proportional to the programs it may replay: rows and events of every tile
      // the placement re-encodes.
      auto work_of = [](const TileProgramSchedule& tile) -> std::uint64_t {
        return std::uint64_t{tile.sender_rows.len()} + std::uint64_t{tile.receive_events.len()} + 1;
      };
      std::uint64_t work = work_of(tiles_[sender]);
      for (const std::uint16_t receiver : receivers) {
        if (receiver >= tile_count()) return std::unexpected(ExchangeError::tile(receiver));
        work = kelvo_common::saturating_add(work, work_of(tiles_[receiver]));
      }
      std::uint64_t remaining = validation_budget_->load(std::memory_order_relaxed);
      do {
        if (remaining < work) return std::unexpected(ExchangeError::validation_budget_exceeded());
      } while (!validation_budget_->compare_exchange_weak(remaining, remaining - work, std::memory_order_relaxed));
    }

    if (staged_) {
      staged_->prepared.clear();
      scratch.spare_tiles_ = std::move(staged_->prepared);
      staged_.reset();
    }
    auto placed = prepare_validated(sender, receivers, prepared, f, count, scratch);
    if (placed) {
      stage(std::move(*placed), sender, receivers, prepared, f, count, by_identity ? &scratch : nullptr);
      return f;
    }
    // The pair-aligned controls may fit one cycle later, where the padding before them changes parity.
    if (!placed.error().is_schedule(ScheduleReason::SendpicpInstructionAlignment)) {
      return std::unexpected(placed.error());
    }
    if (f == kMaxCycle) return schedule_error(ScheduleReason::ReceiveOffsetOverflow);
    ++f;
  }
}

}  // namespace kelvo_exchange

/*
 * Places transfers between tiles on a common cycle axis, keeping for each tile its sender rows,
 * its receive events and the state its latest receive left behind. A prepared transfer holds
 * relative cycles; a candidate offset turns them into one window per receiver, merged with that
 * tile's previous receive and cached in the caller's scratch under a key that includes the
 * builder's state number. A search can read timings from those windows, or try the placement on
 * copies of the touched tiles and stage the result. Appending commits a matching staging, or else
 * runs every check on the live tiles before the first edit, so a failed append leaves the
 * schedules as they were. Each commit draws a new state number, which retires the cached windows.
 * Finishing turns the tiles into programs and self-checks the nonempty ones.
 */
#include "exchange/builder.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>
#include <string_view>

#include "common/checked.hpp"
#include "exchange/diagnostic/self_check.hpp"
#include "runtime/assert.hpp"

namespace kelvo_exchange {

using encoding::ReceiveEvent;
using encoding::ReceiveEventKind;
using encoding::ScheduledSenderRow;
using encoding::TileProgramSchedule;
using encoding::TileReceiveState;

namespace {

std::unexpected<ExchangeError> schedule_error(ScheduleReason reason) {
  return std::unexpected(ExchangeError::schedule(reason));
}

// Cycle addition that reports the caller's overflow text.
std::expected<std::uint32_t, ExchangeError> add_cycles(std::uint32_t a, std::uint32_t b, ScheduleReason reason) {
  // The same overflow means different things to different callers, so the reason is passed in
  // rather than fixed here.
  const auto sum = kelvo_common::checked_add(a, b);
  if (!sum) return schedule_error(reason);
  return *sum;
}

// Index of the first event with time > cycle: where a new event of that time goes (mostly at or
// near the end, as a window lands after the tile's earlier receives).
std::size_t first_event_after(const chunked::Chunked<ReceiveEvent>& events, std::uint32_t cycle) {
  // The <= puts a new event behind those already at its cycle: with events at 5, 8, 8 and 12,
  // cycle 8 gives index 3, where a search with < would give 1.
  return chunked::partition_point_near_end(events, [cycle](const ReceiveEvent& e) { return e.time <= cycle; });
}

// staged_matches relies on this to decide whether a staging may be committed, so a field that
// influences placement has to be compared here, or a staging made for other cycles would pass as
// equal.
bool same_row_timing(const ReceiveRowTiming& a, const ReceiveRowTiming& b) {
  return a.events == b.events && a.teardown == b.teardown && a.source == b.source &&
         a.paired_start == b.paired_start && a.paired_end == b.paired_end && a.pointer == b.pointer &&
         a.address == b.address && a.horizon == b.horizon && a.paired == b.paired;
}

// The greatest cycle of a receiver row: every cycle of the row moves by an offset without overflow
// when this one does.
std::uint32_t greatest_row_cycle(const ReceiveRowTiming& timing) {
  std::uint32_t greatest = timing.horizon;
  for (const auto& event : timing.events) greatest = std::max(greatest, event.time);
  // An absent cycle counts as 0, which can never raise the maximum.
  greatest = std::max(greatest, timing.teardown.value_or(0));
  greatest = std::max(greatest, timing.source.value_or(0));
  greatest = std::max(greatest, timing.paired_start.value_or(0));
  greatest = std::max(greatest, timing.paired_end.value_or(0));
  return std::max(greatest, timing.pointer.value_or(0));
}

// No event can have this index, so a comparison with it in the merge loop of place_window never
// drops an event.
constexpr std::size_t kNoEvent = std::numeric_limits<std::size_t>::max();

// Ordinary data that lands right after the previous ordinary data continues the same pointer.
bool continues_pointer(const ReceiveRowTiming& timing, const TileReceiveState* previous) {
  // Either both receives carry no address, or the new one starts exactly where the old one
  // stopped: data at 1000 with count 10 ends at 1040, so only a next address of 1040 continues it.
  // An address on one side alone does not match. When this holds, place_window leaves out the
  // row's pointer events.
  return previous != nullptr && !timing.paired && !previous->paired &&
         ((!timing.address && !previous->address_end) ||
          (timing.address && previous->address_end && *timing.address == *previous->address_end));
}

// Draws a value no builder state or staging has had: every builder and every copy in the process
// draws from the same counter, so equal values mean the same tile content.
std::uint64_t fresh_state() {
  // Relaxed order is enough because only the uniqueness of the number matters, and the atomic
  // addition gives that by itself. Adding 1 keeps 0 out of the results; staged_matches reads a
  // token of 0 as a staging to be compared by content.
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// A duplicate check over the receivers of one transfer. Short lists are scanned; long ones use a
// stamp per tile kept in the caller's scratch and reused across calls, so neither allocates on the
// hot path.
class SeenTiles {
 public:
  SeenTiles(std::span<const std::uint16_t> receivers, std::uint16_t tile_count, std::vector<std::uint32_t>& stamps,
            std::uint32_t& current)
      : receivers_(receivers), stamps_(stamps), current_(current) {
    // A list of 16 receivers is scanned and one of 17 uses stamps. Raising the current number
    // makes all stamps of earlier calls stale at once, so the array need not be cleared for each
    // transfer.
    if (receivers.size() > kScanLimit) {
      // Added entries start at 0, a value the current number never keeps, so a tile without a
      // stamp cannot look as if it had been seen.
      if (stamps_.size() < tile_count) stamps_.resize(tile_count, 0);
      if (++current_ == 0) {  // wrapped: forget every old stamp
        std::fill(stamps_.begin(), stamps_.end(), 0);
        current_ = 1;
      }
    }
  }
  // True when receivers[index] occurred earlier in the list; records it otherwise. `index` runs
  // upwards from 0 and stops at the first receiver out of range, which is never recorded.
  bool repeated(std::size_t index, std::uint16_t tile_count) {
    const std::uint16_t tile = receivers_[index];
    // The scan looks only at the entries before index, so a short list needs no record of what was
    // seen.
    if (receivers_.size() <= kScanLimit) {
      return std::find(receivers_.begin(), receivers_.begin() + static_cast<std::ptrdiff_t>(index), tile) !=
             receivers_.begin() + static_cast<std::ptrdiff_t>(index);
    }
    // This guards the stamp index below. The callers test the range right after this call and
    // report the tile themselves.
    if (tile >= tile_count) return false;
    auto& stamp = stamps_[tile];
    if (stamp == current_) return true;
    stamp = current_;
    return false;
  }

 private:
  static constexpr std::size_t kScanLimit = 16;
  std::span<const std::uint16_t> receivers_;
  std::vector<std::uint32_t>& stamps_;
  std::uint32_t& current_;
};

}  // namespace

// The rule is symmetric, so the order in which two events of one cycle are stored does not matter.
// Two pointers, or a source with a teardown, are refused, as is any pair with a paired format in
// it.
bool PhaseProgramBuilder::compatible_controls(ReceiveEventKind a, ReceiveEventKind b) {
  auto source_or_teardown = [](ReceiveEventKind k) {
    return k == ReceiveEventKind::Source || k == ReceiveEventKind::Teardown;
  };
  return (a == ReceiveEventKind::Pointer && source_or_teardown(b)) ||
         (b == ReceiveEventKind::Pointer && source_or_teardown(a));
}

std::size_t PhaseProgramBuilder::first_event_at_or_after(const chunked::Chunked<ReceiveEvent>& events,
                                                         std::uint32_t cycle) {
  // The < includes events exactly at the cycle: with events at 5, 8, 8 and 12, cycle 8 gives index
  // 1. The event list must be sorted by time, which edit_receive maintains by inserting at the
  // searched position.
  return chunked::partition_point(events, [cycle](const ReceiveEvent& e) { return e.time < cycle; });
}

std::size_t PhaseProgramBuilder::first_event_at_or_after_near_end(const chunked::Chunked<ReceiveEvent>& events,
                                                                  std::uint32_t cycle) {
  return chunked::partition_point_near_end(events, [cycle](const ReceiveEvent& e) { return e.time < cycle; });
}

std::size_t PhaseProgramBuilder::first_row_starting_at_or_after(const chunked::Chunked<ScheduledSenderRow>& rows,
                                                                std::uint32_t cycle) {
  return chunked::partition_point(rows, [cycle](const ScheduledSenderRow& r) { return r.start < cycle; });
}

std::size_t PhaseProgramBuilder::first_event_at_or_after(const chunked::Chunked<ReceiveEvent>& events,
                                                         std::size_t from, std::uint32_t cycle) {
  return chunked::partition_point_from(events, from, [cycle](const ReceiveEvent& e) { return e.time < cycle; });
}

std::size_t PhaseProgramBuilder::first_row_starting_at_or_after(const chunked::Chunked<ScheduledSenderRow>& rows,
                                                                std::size_t from, std::uint32_t cycle) {
  return chunked::partition_point_from(rows, from, [cycle](const ScheduledSenderRow& r) { return r.start < cycle; });
}

// Rows never overlap, so their ends are ordered like their starts.
std::size_t PhaseProgramBuilder::first_row_ending_after(const chunked::Chunked<ScheduledSenderRow>& rows,
                                                        std::uint32_t cycle) {
  // A row that ends exactly at the cycle counts as over, since a message may start on the cycle
  // where the one before it ends: with row ends 20 and 40, cycle 20 gives index 1.
  return chunked::partition_point(rows, [cycle](const ScheduledSenderRow& r) { return r.end <= cycle; });
}

std::size_t PhaseProgramBuilder::first_row_ending_after(const chunked::Chunked<ScheduledSenderRow>& rows,
                                                        std::size_t from, std::uint32_t cycle) {
  return chunked::partition_point_from(rows, from, [cycle](const ScheduledSenderRow& r) { return r.end <= cycle; });
}

// Tiles start default-constructed, and the builder gets its own state number at once, so windows
// cached in a scratch for another builder cannot match this one.
PhaseProgramBuilder PhaseProgramBuilder::create(std::uint16_t tile_count) {
  PhaseProgramBuilder builder;
  builder.tiles_.resize(tile_count);
  builder.state_ = fresh_state();
  return builder;
}

// Has to follow every change to the tiles. The state number is part of the windows key, and
// without a new one place_windows would hand back windows merged with receive states that no
// longer hold.
void PhaseProgramBuilder::tiles_changed() { state_ = fresh_state(); }

// The span points into the scratch's event buffer and is valid only until that buffer grows or is
// cleared, which happens when windows are placed anew.
std::span<const ReceiveEvent> PhaseProgramBuilder::window_events(const Scratch& scratch, const WindowCycles& window) {
  return std::span(scratch.events_).subspan(window.first_event, window.end_event - window.first_event);
}

auto PhaseProgramBuilder::windows_key(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                      const PreparedTransfer& prepared, std::uint32_t offset,
                                      std::uint32_t count) const -> WindowsKey {
  // The transfer and the receiver list enter the key by address, not by content. Changing either
  // in place while a scratch still holds its windows would go unnoticed, so callers must leave
  // them alone between placing and committing.
  return WindowsKey{state_, &prepared, receivers.data(), receivers.size(), offset, count, sender};
}

PhaseProgramBuilder PhaseProgramBuilder::with_validation_budget(std::uint64_t budget) && {
  // Setting a budget installs a new counter instead of storing into the old one, so anything that
  // still holds the earlier pointer keeps counting on the earlier counter.
  validation_budget_ = std::make_shared<std::atomic<std::uint64_t>>(budget);
  return std::move(*this);
}

PhaseProgramBuilder& PhaseProgramBuilder::with_validation_budget(std::uint64_t budget) & {
  validation_budget_ = std::make_shared<std::atomic<std::uint64_t>>(budget);
  return *this;
}

std::optional<std::uint64_t> PhaseProgramBuilder::validation_budget() const {
  // No budget set and a budget used up are different answers: an empty result against 0.
  if (!validation_budget_) return std::nullopt;
  return validation_budget_->load(std::memory_order_relaxed);
}

std::uint32_t PhaseProgramBuilder::greatest_tile_horizon() const {
  std::uint32_t greatest = 0;
  for (const auto& tile : tiles_) greatest = std::max(greatest, tile.horizon);
  return greatest;
}

// Appends the row's events, moved by the offset, to the buffer and returns the window's cycles
// with the index range of those events. The previous receive decides which controls can be left
// out; a null pointer means the tile has received nothing yet. On an error, events already
// appended stay in the buffer, so the caller must discard it or start it afresh.
auto PhaseProgramBuilder::place_window(const ReceiveRowTiming& timing, std::uint32_t offset, std::uint32_t count,
                                       const TileReceiveState* previous, std::vector<ReceiveEvent>& events)
    -> std::expected<WindowCycles, ExchangeError> {
  // Every cycle of the row moves by the offset; the teardown and the paired end are only checked for
  // overflow, as the merge derives the teardown from the data end.
  const std::uint32_t greatest = greatest_row_cycle(timing);
  // Subtracting on the right keeps the test itself from overflowing: with offset 4294967200 the
  // limit is 95, so a greatest cycle of 95 still fits and 96 fails. Once this passes, every later
  // addition of the offset to a cycle of this row is in range, and only the additions of count
  // need their own checks.
  if (greatest > std::numeric_limits<std::uint32_t>::max() - offset) {
    return schedule_error(ScheduleReason::ReceiveOffsetOverflow);
  }

  WindowCycles window;
  window.last_cycle = greatest + offset;
  window.address = timing.address;
  // A paired row without a source cycle of its own starts its data at the paired start; a row with
  // neither cannot be placed.
  const std::optional<std::uint32_t>& source = timing.source ? timing.source : timing.paired_start;
  if (!source) return schedule_error(ScheduleReason::ReceiveSourceTiming);
  window.source = *source + offset;
  auto data_end = add_cycles(window.source, count, ScheduleReason::ReceiveSourceTimingOverflow);
  if (!data_end) return std::unexpected(data_end.error());
  window.data_end = *data_end;

  // A paired row whose format start falls exactly on the previous receive's format end, with the same
  // format value, keeps the format open instead of closing and reopening it.
  std::size_t continued_format = kNoEvent;  // index into the row's events
  // Only the first paired format event at the paired start is considered. Without one the format
  // value stays at its default and nothing is continued.
  if (timing.paired_start) {
    for (std::size_t i = 0; i < timing.events.size(); ++i) {
      const ReceiveEvent& format = timing.events[i];
      if (format.kind != ReceiveEventKind::PairedFormat || format.time != *timing.paired_start) continue;
      // Only the low 18 bits of the value are kept, and they are compared with the value that an
      // earlier window masked in the same way.
      window.format_value = encoding::pic_value(format.word) & 0x3FFFF;
      // For example, a paired start of 20 at offset 100 continues a format that ended at cycle 120
      // with the same value; at offset 101 there is a gap, and the format is opened again.
      window.continues_paired_format = previous != nullptr && previous->paired_format_open &&
                                       previous->paired_format_value == window.format_value &&
                                       previous->paired_end && *previous->paired_end == *timing.paired_start + offset;
      if (window.continues_paired_format) continued_format = i;
      break;
    }
  }
  const bool same_pointer = continues_pointer(timing, previous);

  // The pointer cycle is required even when the pointer event itself is dropped below, because the
  // payload end is counted from it.
  if (!timing.pointer) return schedule_error(ScheduleReason::ReceivePointerEvent);
  window.pointer = *timing.pointer + offset;
  auto payload_end = add_cycles(window.pointer, count, ScheduleReason::ReceivePayloadTimingOverflow);
  if (!payload_end) return std::unexpected(payload_end.error());
  window.payload_end = *payload_end;
  // The row's horizon is fixed while the data and payload ends grow with count, so for a long
  // transfer one of those two sets the end.
  window.end = std::max({timing.horizon + offset, window.data_end, window.payload_end});

  // The window's events follow what the buffer already holds, merged with the tile's previous receive:
  // teardowns follow the data end, a continued format and a continued pointer need no control. Each
  // goes in time order behind the equal ones before it (a window holds a handful of events).
  const std::size_t base = events.size();
  for (std::size_t i = 0; i < timing.events.size(); ++i) {
    const ReceiveEvent& event = timing.events[i];
    if (i == continued_format) continue;
    if (same_pointer && event.kind == ReceiveEventKind::Pointer) continue;
    // The teardown's own cycle in the row is ignored: it is placed at the source cycle plus count,
    // so a window with its source at 150 and a count of 30 tears down at 180.
    const ReceiveEvent moved{event.kind == ReceiveEventKind::Teardown ? window.data_end : event.time + offset,
                             event.word, event.kind};
    events.push_back(moved);
    std::size_t at = events.size() - 1;
    // An insertion step limited to this window's events. With 12 and 30 in place, a new 20 moves
    // 30 up one slot and lands between them; the strict comparison keeps equal times in the order
    // of the row.
    for (; at > base && events[at - 1].time > moved.time; --at) events[at] = events[at - 1];
    events[at] = moved;
  }
  // Indices rather than pointers, because the windows of later receivers are appended to the same
  // vector and may move its storage.
  window.first_event = static_cast<std::uint32_t>(base);
  window.end_event = static_cast<std::uint32_t>(events.size());
  // Looks at this window's own events only; events the tile already holds are not part of the
  // test.
  if (!simultaneous_controls_compatible(std::span<const ReceiveEvent>(events).subspan(base))) {
    return schedule_error(ScheduleReason::IncompatibleSimultaneousReceiveControls);
  }
  return window;
}

// Shifts a window already placed at one offset to a later one without merging again. True means
// the window and its events have moved; false means the merge may come out differently, nothing
// was changed, and the caller has to place the window anew. The row and the previous receive must
// be those the window was placed with.
auto PhaseProgramBuilder::move_window(const ReceiveRowTiming& timing, std::uint32_t from, std::uint32_t offset,
                                      const TileReceiveState* previous, WindowCycles& window,
                                      std::vector<ReceiveEvent>& events) -> std::expected<bool, ExchangeError> {
  // The merge depends on the offset only through a paired format that continues the previous one.
  if (window.continues_paired_format) return false;
  // The test is broader than the one in place_window: meeting the previous format end is enough,
  // whatever the format value. The sum is taken in 64 bits so that it cannot wrap round to a false
  // match.
  if (timing.paired_start && previous != nullptr && previous->paired_end &&
      std::uint64_t{*previous->paired_end} == std::uint64_t{*timing.paired_start} + offset) {
    return false;
  }
  // The errors of placing at `offset`, in their order: the row's cycles, the data end, the payload end.
  // The rest do not depend on the offset, and placing at `from` met none.
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint32_t>::max();
  // The difference is unsigned, so the new offset must not lie below the old one.
  const std::uint32_t delta = offset - from;
  // All three limits are tested before the first field changes, so an error leaves the window and
  // its events at the old offset.
  if (std::uint64_t{window.last_cycle} + delta > kLast) return schedule_error(ScheduleReason::ReceiveOffsetOverflow);
  if (std::uint64_t{window.data_end} + delta > kLast) {
    return schedule_error(ScheduleReason::ReceiveSourceTimingOverflow);
  }
  if (std::uint64_t{window.payload_end} + delta > kLast) {
    return schedule_error(ScheduleReason::ReceivePayloadTimingOverflow);
  }
  window.last_cycle += delta;
  window.source += delta;
  window.data_end += delta;
  window.pointer += delta;
  window.payload_end += delta;
  window.end += delta;
  // One delta suits the teardowns as well, because they sit at the data end and that moves by the
  // same amount. Moving every event equally also keeps their order and the sets that share a
  // cycle, so neither needs checking again.
  for (std::size_t i = window.first_event; i < window.end_event; ++i) events[i].time += delta;
  return true;
}

// At most two controls share a cycle, and only a pointer with a source or a teardown.
bool PhaseProgramBuilder::simultaneous_controls_compatible(std::span<const ReceiveEvent> events) {
  // Walks over runs of equal time, so the events must be sorted. Times 5, 5, 9 give one pair to
  // test and then a single event; three events at 5 fail whatever their kinds.
  for (std::size_t i = 0; i < events.size();) {
    std::size_t j = i + 1;
    while (j < events.size() && events[j].time == events[i].time) ++j;
    if (j - i > 2 || (j - i == 2 && !compatible_controls(events[i].kind, events[i + 1].kind))) return false;
    i = j;
  }
  return true;
}

// Names the events of the previous receive that the new window makes needless, for edit_receive to
// remove. It must see the state before the new receive replaces it.
auto PhaseProgramBuilder::superseded_events(const TileReceiveState& previous, const ReceiveRowTiming& timing,
                                            const WindowCycles& window) -> Superseded {
  Superseded out;
  if (window.continues_paired_format) out.format_end = previous.paired_end;
  // Data that starts on the very cycle where the previous data ends leaves no gap to tear down. If
  // the old data ended at 150, a source at 150 drops the teardown at 150, while a source at 151
  // keeps it.
  if (window.source == previous.data_end) {
    if (!previous.paired && !timing.paired) {
      out.teardown = previous.data_end;
      out.teardown_kind = ReceiveEventKind::Teardown;
    } else if (timing.paired && window.continues_paired_format) {
      // Between paired receives the teardown goes only if the format stays open too. A change
      // between ordinary and paired data matches neither case and keeps the teardown.
      out.teardown = previous.data_end;
      out.teardown_kind = ReceiveEventKind::PairedTeardown;
    }
  }
  return out;
}

std::expected<ScheduledReceiverWindow, ExchangeError> PhaseProgramBuilder::scheduled_receive_window(
    const ReceiveRowTiming& timing, std::uint32_t offset, std::uint32_t count,
    const std::optional<TileReceiveState>& previous) {
  std::vector<ReceiveEvent> events;
  auto window = place_window(timing, offset, count, previous ? &*previous : nullptr, events);
  if (!window) return std::unexpected(window.error());
  return ScheduledReceiverWindow{std::move(events), window->address,     window->source,
                                 window->data_end,  window->pointer,     window->payload_end,
                                 window->end,       window->continues_paired_format};
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::transfer_timing_at(
    std::uint16_t sender, std::span<const std::uint16_t> receivers, const PreparedTransfer& prepared,
    std::uint32_t offset, std::uint32_t count) const {
  Scratch scratch;
  if (auto timed = transfer_timing_at(sender, receivers, prepared, offset, count, scratch); !timed) {
    return std::unexpected(timed.error());
  }
  return std::move(scratch.timing_);
}

std::expected<void, ExchangeError> PhaseProgramBuilder::place_windows(std::uint16_t sender,
                                                                      std::span<const std::uint16_t> receivers,
                                                                      const PreparedTransfer& prepared,
                                                                      std::uint32_t offset, std::uint32_t count,
                                                                      Scratch& scratch) const {
  const WindowsKey key = windows_key(sender, receivers, prepared, offset, count);
  // Asking again for the same candidate costs only this comparison, so timing, preparing and
  // appending at one offset share a single placement.
  if (scratch.windows_for_ == key) return {};
  // The key is dropped before the work and set again only after the last receiver. An error
  // halfway therefore cannot leave a key that vouches for half-filled windows.
  scratch.windows_for_.reset();
  scratch.events_.clear();
  scratch.windows_.resize(receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t receiver = receivers[i];
    if (receiver >= tile_count()) return std::unexpected(ExchangeError::tile(receiver));
    const auto& state = tiles_[receiver].receive_state;
    // All windows share one event buffer, each owning a consecutive range of it in receiver order.
    auto window = place_window(prepared.receivers[i], offset, count, state ? &*state : nullptr, scratch.events_);
    if (!window) return std::unexpected(window.error());
    scratch.windows_[i] = *window;
  }
  scratch.windows_for_ = key;
  return {};
}

std::expected<void, ExchangeError> PhaseProgramBuilder::transfer_timing_at(std::uint16_t sender,
                                                                           std::span<const std::uint16_t> receivers,
                                                                           const PreparedTransfer& prepared,
                                                                           std::uint32_t offset, std::uint32_t count,
                                                                           Scratch& scratch) const {
  // Receivers and prepared rows are matched by index everywhere below, so their counts must agree
  // before anything is read.
  if (receivers.size() != prepared.receivers.size()) return schedule_error(ScheduleReason::ReceiverRowCount);
  if (sender >= tile_count()) return std::unexpected(ExchangeError::tile(sender));
  auto sender_end = add_cycles(offset, prepared.row_end, ScheduleReason::SenderEventHorizonOverflow);
  if (!sender_end) return std::unexpected(sender_end.error());
  if (auto placed = place_windows(sender, receivers, prepared, offset, count, scratch); !placed) return placed;

  PhaseTransferTiming& timing = scratch.timing_;
  timing.receive_pointers.clear();
  timing.receive_payload_ends.clear();
  timing.receive_ends.clear();
  // The send cycles lie within the sender row, so they cannot overflow once its end did not.
  timing.send_start = offset + prepared.send_start;
  timing.send_end = offset + prepared.send_end;
  timing.sender_end = *sender_end;
  timing.end = timing.sender_end;
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const WindowCycles& window = scratch.windows_[i];
    timing.receive_pointers.push_back(window.pointer);
    timing.receive_payload_ends.push_back(window.payload_end);
    timing.receive_ends.push_back(window.end);
    timing.end = std::max(timing.end, window.end);
  }
  return {};
}

auto PhaseProgramBuilder::check_send(const TileProgramSchedule& tile, const PreparedTransfer& prepared,
                                     std::uint32_t offset) -> std::expected<SendSlot, ExchangeError> {
  SendSlot slot;
  auto start = add_cycles(offset, prepared.send_start, ScheduleReason::SenderEventHorizonOverflow);
  if (!start) return std::unexpected(start.error());
  auto end = add_cycles(offset, prepared.send_end, ScheduleReason::SenderEventHorizonOverflow);
  if (!end) return std::unexpected(end.error());
  auto row_end = add_cycles(offset, prepared.row_end, ScheduleReason::SenderEventHorizonOverflow);
  if (!row_end) return std::unexpected(row_end.error());
  slot.start = *start;
  slot.end = *end;
  slot.row_end = *row_end;

  const auto& rows = tile.sender_rows;
  // Rows are sorted and do not overlap, so only the two neighbours of the new position can
  // collide. With rows 10 to 20 and 30 to 40, a send from 20 to 30 gets index 1 and touches both
  // without overlap.
  slot.index = first_row_starting_at_or_after(rows, slot.start);
  if ((slot.index > 0 && rows[slot.index - 1].end > slot.start) ||
      (slot.index < rows.len() && rows[slot.index].start < slot.end)) {
    return schedule_error(ScheduleReason::OverlappingOutgoingMessages);
  }
  // A control on the first cycle of a message or the one after cannot be folded into its sends.
  const auto& events = tile.receive_events;
  const std::size_t next = first_event_at_or_after_near_end(events, slot.start);
  // For a send starting at 20, an event at 20 or 21 is refused and one at 22 is accepted. Earlier
  // events were skipped by the search, so the subtraction cannot wrap.
  if (next < events.len() && events[next].time - slot.start <= 1) {
    return schedule_error(ScheduleReason::UnencodableInitialSendControl);
  }
  return slot;
}

// Expects a slot from check_send on the same rows: it inserts at the slot's index without looking
// again, and a row added in between would make that index wrong.
void PhaseProgramBuilder::edit_send(TileProgramSchedule& tile, const ExchangeRow& row, const SendSlot& slot) {
  tile.begin_edit();
  tile.sender_rows_changed_from(slot.index);
  tile.horizon = std::max(tile.horizon, slot.row_end);
  tile.sender_rows.insert(slot.index, ScheduledSenderRow{row, slot.start, slot.end});
}

auto PhaseProgramBuilder::check_receive(const TileProgramSchedule& tile, const ReceiveRowTiming& row,
                                        std::uint32_t count, const WindowCycles& window)
    -> std::expected<ReceiveSlot, ExchangeError> {
  const auto& previous = tile.receive_state;
  ReceiveSlot slot{window, std::nullopt};
  if (window.address) {
    // An address advances by 4 per count for ordinary data and by 8 for paired data: from 4096, a
    // count of 16 ends at 4160 or at 4224. The sum is taken in 64 bits so that passing the 32-bit
    // range is seen instead of wrapping.
    const std::uint64_t end = std::uint64_t{*window.address} + (row.paired ? 8u : 4u) * std::uint64_t{count};
    if (end > std::numeric_limits<std::uint32_t>::max()) return schedule_error(ScheduleReason::ReceiveAddressOverflow);
    slot.address_end = static_cast<std::uint32_t>(end);
  }
  // Data and payload are tested separately, each against its own previous end. Starting exactly on
  // that end is allowed, which is what lets consecutive receives join up.
  if (previous && (window.source < previous->data_end || window.pointer < previous->payload_end)) {
    return schedule_error(ScheduleReason::OverlappingReceiveStreams);
  }
  return slot;
}

void PhaseProgramBuilder::edit_receive(TileProgramSchedule& tile, const ReceiveRowTiming& row, std::uint32_t offset,
                                       const ReceiveSlot& slot, std::span<const ReceiveEvent> events) {
  tile.begin_edit();
  if (tile.receive_state) {
    // Removes the first event of `kind` at `cycle`, if there is one.
    auto remove_first = [&](std::uint32_t cycle, ReceiveEventKind kind) {
      const auto& existing = tile.receive_events;
      for (std::size_t k = first_event_at_or_after_near_end(existing, cycle); k < existing.len() && existing[k].time == cycle;
           ++k) {
        if (existing[k].kind == kind) {
          tile.receive_events.remove(k);
          tile.receive_events_changed_from(k);
          return;
        }
      }
    };
    // This has to come before the receive state is overwritten at the end of the function, as it
    // compares the new window with the old state. The removals also precede the insertions, so
    // remove_first cannot take out an event of the new window.
    const Superseded gone = superseded_events(*tile.receive_state, row, slot.window);
    if (gone.format_end) remove_first(*gone.format_end, ReceiveEventKind::PairedFormat);
    if (gone.teardown) remove_first(*gone.teardown, gone.teardown_kind);
  }
  for (const ReceiveEvent& event : events) {
    // The position is searched afresh for each event because the insertion before it shifted the
    // list. Events of one cycle keep the order they have in the window.
    const std::size_t at = first_event_after(tile.receive_events, event.time);
    tile.receive_events.insert(at, event);
    tile.receive_events_changed_from(at);
  }
  tile.horizon = std::max(tile.horizon, slot.window.end);
  std::optional<std::uint32_t> paired_end;
  if (row.paired_end) paired_end = *row.paired_end + offset;  // checked by the window
  // This becomes the previous receive for the tile's next window: the address end, the data end
  // and the format value decide which controls that window can leave out.
  tile.receive_state = TileReceiveState{row.paired_start.has_value(), slot.window.format_value, paired_end,
                                         slot.address_end, slot.window.data_end, slot.window.payload_end,
                                         row.paired};
}

// Tries the placement on copies of the sender and receivers and encodes each after its edit, so a
// candidate that overlaps or cannot be encoded fails here with the committed schedules unedited.
// The result is meant for stage, and the sender is its first entry.
auto PhaseProgramBuilder::prepare_validated(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                            const PreparedTransfer& prepared, std::uint32_t offset,
                                            std::uint32_t count, Scratch& scratch)
    -> std::expected<PreparedTiles, ExchangeError> {
  if (receivers.size() != prepared.receivers.size()) return schedule_error(ScheduleReason::ReceiverRowCount);
  if (sender >= tile_count()) return std::unexpected(ExchangeError::tile(sender));
  KELVO_ASSERT(prepared.plan != nullptr, "prepared transfer refers to its plan");
  // The windows were placed on the committed receive states, which are those of the copies too: a
  // copy is taken before its tile's only edit, and the sender's send edit leaves its receive state.
  KELVO_ASSERT(scratch.windows_for_ == windows_key(sender, receivers, prepared, offset, count),
               "the search placed the receive windows at the offset it prepares");

  // Each touched tile is encoded before it is copied, so that the copy's encoding resumes from the
  // committed one, which stays cached in the builder for later candidates.
  if (auto encoded = tiles_[sender].encode(); !encoded) return std::unexpected(encoded.error());
  // Takes over storage left by an earlier commit, so that repeated candidates need not allocate
  // the list again.
  PreparedTiles touched = std::move(scratch.spare_tiles_);
  touched.clear();
  touched.reserve(1 + receivers.size());
  touched.emplace_back(sender, tiles_[sender]);
  auto send = check_send(touched.front().second, prepared, offset);
  if (!send) return std::unexpected(send.error());
  edit_send(touched.front().second, prepared.plan->sender, *send);
  if (auto encoded = touched.front().second.encode(); !encoded) return std::unexpected(encoded.error());

  SeenTiles seen(receivers, tile_count(), scratch.stamps_, scratch.stamp_);
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t receiver = receivers[i];
    if (seen.repeated(i, tile_count())) return std::unexpected(ExchangeError::duplicate_tile());
    // A sender that also receives gets both edits on its one copy. A second copy of the same tile
    // would lack the send and overwrite it on commit.
    TileProgramSchedule* tile = &touched.front().second;
    if (receiver != sender) {
      if (receiver >= tile_count()) return std::unexpected(ExchangeError::tile(receiver));
      if (auto encoded = tiles_[receiver].encode(); !encoded) return std::unexpected(encoded.error());
      touched.emplace_back(receiver, tiles_[receiver]);
      tile = &touched.back().second;
    }
    const WindowCycles& window = scratch.windows_[i];
    auto slot = check_receive(*tile, prepared.receivers[i], count, window);
    if (!slot) return std::unexpected(slot.error());
    edit_receive(*tile, prepared.receivers[i], offset, *slot, window_events(scratch, window));
    if (auto encoded = tile->encode(); !encoded) return std::unexpected(encoded.error());
  }
  return touched;
}

// An extra sender must be a tile with no other part in this transfer. On the staged path this also
// keeps the copy made for it from replacing an edited copy of the same tile. The duplicate test
// comes first, so a repeated tile is reported as a duplicate even when it is out of range.
std::expected<void, ExchangeError> PhaseProgramBuilder::check_extra_senders(
    std::uint16_t sender, std::span<const std::uint16_t> receivers, std::span<const std::uint16_t> extra_senders) const {
  for (std::size_t i = 0; i < extra_senders.size(); ++i) {
    const std::uint16_t extra = extra_senders[i];
    const bool duplicate = extra == sender || std::ranges::find(receivers, extra) != receivers.end() ||
                           std::ranges::find(extra_senders.first(i), extra) != extra_senders.first(i).end();
    if (duplicate) return std::unexpected(ExchangeError::duplicate_tile());
    if (extra >= tile_count()) return std::unexpected(ExchangeError::tile(extra));
  }
  return {};
}

// The partner of a paired sender sends nothing itself, but its send side is taken until the sender's
// row ends.
void PhaseProgramBuilder::edit_extra_sender(TileProgramSchedule& tile, std::uint32_t sender_end) {
  tile.begin_edit();
  // The maximum keeps a later end set by an earlier transfer: a tile busy until 200 stays so when
  // this row ends at 150.
  tile.busy_until = std::max(tile.busy_until, sender_end);
  tile.horizon = std::max(tile.horizon, sender_end);
}

std::expected<void, ExchangeError> PhaseProgramBuilder::place_in_place(
    std::uint16_t sender, std::span<const std::uint16_t> extra_senders, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& prepared, std::uint32_t offset, std::uint32_t count, std::uint32_t sender_end,
    Scratch& scratch) {
  if (receivers.size() != prepared.receivers.size()) return schedule_error(ScheduleReason::ReceiverRowCount);
  if (sender >= tile_count()) return std::unexpected(ExchangeError::tile(sender));
  KELVO_ASSERT(prepared.plan != nullptr, "prepared transfer refers to its plan");
  KELVO_ASSERT(scratch.windows_for_ == windows_key(sender, receivers, prepared, offset, count),
               "the timing placed the receive windows at the offset it places");

  // Every check first, on the committed tiles. Without encoding in between, each check reads only
  // state that the earlier edits of this placement leave alone (the sender's own receive state is
  // not touched by its send), so the first failing check is the one a step-by-step placement on
  // copies would meet, and no tile needs a copy. For the same reason the windows and slots checked
  // here are the ones the edits write.
  auto send = check_send(tiles_[sender], prepared, offset);
  if (!send) return std::unexpected(send.error());
  SeenTiles seen(receivers, tile_count(), scratch.stamps_, scratch.stamp_);
  // The address end is the only part of a receive slot that the cached windows lack, so it alone
  // is kept for the edits below.
  scratch.address_ends_.resize(receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t receiver = receivers[i];
    if (seen.repeated(i, tile_count())) return std::unexpected(ExchangeError::duplicate_tile());
    if (receiver != sender && receiver >= tile_count()) return std::unexpected(ExchangeError::tile(receiver));
    auto slot = check_receive(tiles_[receiver], prepared.receivers[i], count, scratch.windows_[i]);
    if (!slot) return std::unexpected(slot.error());
    scratch.address_ends_[i] = slot->address_end;
  }
  // The last check that can fail. From here on there are only edits, so an error never leaves some
  // tiles changed and others not.
  if (auto extras = check_extra_senders(sender, receivers, extra_senders); !extras) return extras;

  edit_send(tiles_[sender], prepared.plan->sender, *send);
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const WindowCycles& window = scratch.windows_[i];
    edit_receive(tiles_[receivers[i]], prepared.receivers[i], offset, ReceiveSlot{window, scratch.address_ends_[i]},
                 window_events(scratch, window));
  }
  for (const std::uint16_t extra : extra_senders) edit_extra_sender(tiles_[extra], sender_end);
  // Comes after the last edit because window_events and the windows belong to the old state; from
  // here on the scratch's key no longer matches.
  tiles_changed();
  return {};
}

// Decides whether the staged tiles may be committed for this request; a false answer only means
// that the transfer is checked and placed again.
bool PhaseProgramBuilder::staged_matches(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                         const PreparedTransfer& prepared, std::uint32_t offset, std::uint32_t count,
                                         const Scratch& scratch) const {
  if (!staged_) return false;
  const StagedTransfer& staged = *staged_;
  // A staging made by identity holds no copies of its inputs, so the addresses must agree and the
  // scratch must carry the same token. Another staging made by identity through that scratch gives
  // it a new token, and the older one stops matching.
  if (staged.token != 0) {
    return staged.token == scratch.staged_token_ && staged.staged_from == &prepared &&
           staged.staged_receivers.data() == receivers.data() && staged.staged_receivers.size() == receivers.size() &&
           staged.sender == sender && staged.offset == offset && staged.count == count;
  }
  // Without a token the staging is compared by value, so an equal transfer held in another object
  // matches too. The cheap comparisons come first and the row timings last.
  if (staged.sender != sender || staged.offset != offset || staged.count != count ||
      staged.send_start != prepared.send_start || staged.send_end != prepared.send_end ||
      staged.row_end != prepared.row_end || !std::ranges::equal(staged.receivers, receivers) ||
      staged.receiver_timings.size() != prepared.receivers.size() || prepared.plan == nullptr ||
      staged.sender_row != prepared.plan->sender || staged.receiver_rows != prepared.plan->receivers) {
    return false;
  }
  for (std::size_t i = 0; i < prepared.receivers.size(); ++i) {
    if (!same_row_timing(staged.receiver_timings[i], prepared.receivers[i])) return false;
  }
  return true;
}

void PhaseProgramBuilder::stage(PreparedTiles prepared_tiles, std::uint16_t sender,
                                std::span<const std::uint16_t> receivers, const PreparedTransfer& prepared,
                                std::uint32_t offset, std::uint32_t count, Scratch* by_identity) {
  StagedTransfer staged;
  staged.prepared = std::move(prepared_tiles);
  staged.offset = offset;
  staged.count = count;
  staged.sender = sender;
  // With a scratch given, only addresses and a token are stored, which saves copying the rows. The
  // prepared transfer and the receiver list must then stay in place and unchanged until the
  // append. Without one everything is copied, and the caller may drop its inputs.
  if (by_identity != nullptr) {
    staged.token = fresh_state();
    staged.staged_from = &prepared;
    staged.staged_receivers = receivers;
    by_identity->staged_token_ = staged.token;
  } else {
    staged.receivers.assign(receivers.begin(), receivers.end());
    staged.receiver_timings = prepared.receivers;
    staged.receiver_rows = prepared.plan->receivers;
    staged.sender_row = prepared.plan->sender;
    staged.send_start = prepared.send_start;
    staged.send_end = prepared.send_end;
    staged.row_end = prepared.row_end;
  }
  // One staging is held at a time; a new one replaces the one before it.
  staged_ = std::move(staged);
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::append_transfer_at(
    std::uint16_t sender, std::span<const std::uint16_t> extra_senders, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& prepared, std::uint32_t offset, std::uint32_t count) {
  Scratch scratch;
  if (auto placed = append_transfer_at(sender, extra_senders, receivers, prepared, offset, count, scratch); !placed) {
    return std::unexpected(placed.error());
  }
  return std::move(scratch.timing_);
}

std::expected<void, ExchangeError> PhaseProgramBuilder::append_transfer_at(
    std::uint16_t sender, std::span<const std::uint16_t> extra_senders, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& prepared, std::uint32_t offset, std::uint32_t count, Scratch& scratch) {
  // Timing comes first on both paths: it supplies the sender end for the extra senders and leaves
  // the windows in the scratch for place_in_place. An error here returns with the staging still
  // held.
  if (auto timed = transfer_timing_at(sender, receivers, prepared, offset, count, scratch); !timed) return timed;
  const std::uint32_t sender_end = scratch.timing_.sender_end;

  const bool reuse = staged_matches(sender, receivers, prepared, offset, count, scratch);
  // The staging is taken out whether it matches or not. Its tiles are copies of the state before
  // this append, and committing them later would undo this transfer.
  std::optional<StagedTransfer> staged = std::exchange(staged_, std::nullopt);
  if (!reuse) return place_in_place(sender, extra_senders, receivers, prepared, offset, count, sender_end, scratch);

  // The staged schedules were validated against the current tiles: commit them.
  if (auto extras = check_extra_senders(sender, receivers, extra_senders); !extras) return extras;
  PreparedTiles touched = std::move(staged->prepared);
  for (const std::uint16_t extra : extra_senders) {
    TileProgramSchedule tile = tiles_[extra];
    edit_extra_sender(tile, sender_end);
    touched.emplace_back(extra, std::move(tile));
  }
  // The staged copies replace whole tiles, which is valid only because nothing else has changed
  // those tiles since they were copied.
  for (auto& [index, tile] : touched) tiles_[index] = std::move(tile);
  tiles_changed();
  touched.clear();
  // The emptied list goes back to the scratch, where the next prepare_validated picks up its
  // storage.
  scratch.spare_tiles_ = std::move(touched);
  return {};
}

// Programs and horizons are both in tile order with one entry per tile, so an index names the same
// tile in each. The first tile that fails to encode or fails its self-check ends the whole call
// with that error.
std::expected<FinishedPrograms, ExchangeError> PhaseProgramBuilder::finish_tiles() const {
  FinishedPrograms finished;
  finished.programs.reserve(tiles_.size());
  finished.horizons.reserve(tiles_.size());
  diagnostic::SelfCheckScratch self_check;
  for (std::size_t index = 0; index < tiles_.size(); ++index) {
    const TileProgramSchedule& tile = tiles_[index];
    finished.horizons.push_back(tile.horizon);
    finished.horizon = std::max(finished.horizon, tile.horizon);
    // A horizon of 0 means that no edit has given the tile any cycles; it gets an empty program
    // and skips encoding and the self-check, but keeps its place in the list.
    if (tile.horizon == 0) {
      finished.programs.emplace_back();
      continue;
    }
    auto encoded = tile.encoded();
    if (!encoded) return std::unexpected(encoded.error());
    std::vector<std::uint32_t> words = (*encoded)->words.to_vector();
    auto checked = diagnostic::check_tile_program(index, tile, words, self_check);
    if (!checked) return std::unexpected(checked.error());
    finished.programs.emplace_back(std::move(words));
  }
  return finished;
}

// Both overloads read the tiles without moving them out, so finishing a temporary gives the same
// result as finishing a builder that is kept.
std::expected<FinishedPrograms, ExchangeError> PhaseProgramBuilder::finish() && { return finish_tiles(); }

std::expected<FinishedPrograms, ExchangeError> PhaseProgramBuilder::finish() const& { return finish_tiles(); }

}  // namespace kelvo_exchange

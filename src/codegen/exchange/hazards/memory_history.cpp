#include "codegen/exchange/hazards/memory_history.hpp"

#include <algorithm>

#include "runtime/assert.hpp"

namespace kelvo_codegen::exchange::hazards {

namespace {

std::optional<std::uint32_t> later(std::optional<std::uint32_t> a, std::optional<std::uint32_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

// The shift that moves a window starting at `start` to the end of its latest conflict.
std::uint32_t shift_past(std::uint32_t conflict_end, std::uint32_t start) {
  return conflict_end > start ? conflict_end - start : 0;
}

}  // namespace

void MemoryHistory::record_one(ExchangeMemoryElement element, std::uint32_t start, std::uint32_t end) {
  latest_end_ = std::max(latest_end_, end);
  auto entry = std::lower_bound(entries_.begin(), entries_.end(), element,
                                [](const Entry& e, ExchangeMemoryElement key) { return e.element < key; });
  if (entry == entries_.end() || entry->element != element) {
    // A tile's histories touch a handful of elements, each recorded again and again over a phase:
    // both lists start at a few slots instead of growing from one.
    if (entries_.empty()) {
      entries_.reserve(kFirstEntries);
      entry = entries_.begin();
    }
    entry = entries_.insert(entry, Entry{element, {}});
    entry->intervals.reserve(kFirstIntervals);
  }
  IntervalList& list = entry->intervals;

  // A window that starts no earlier than every recorded one goes last, where only its own running
  // maximum is new.
  if (list.empty() || list.back().start <= start) {
    const std::uint32_t before = list.empty() ? 0 : list.back().max_end;
    list.push_back(Interval{start, end, std::max(before, end)});
    return;
  }

  // After every interval with start <= the new start, so equal starts keep their recording order.
  const auto at = std::upper_bound(list.begin(), list.end(), start,
                                   [](std::uint32_t key, const Interval& i) { return key < i.start; });
  const auto p = static_cast<std::size_t>(at - list.begin());
  list.insert(at, Interval{start, end, 0});

  std::uint32_t running = p == 0 ? 0 : list[p - 1].max_end;
  running = std::max(running, end);
  list[p].max_end = running;
  // The old running maximum of each later interval grows to at most `end`; once it already reaches
  // it, the rest of the tail is unchanged and the update can stop.
  for (std::size_t i = p + 1; i < list.size(); ++i) {
    if (list[i].max_end >= running) break;
    list[i].max_end = running;
  }
}

std::optional<std::uint32_t> MemoryHistory::conflict_end_one(const Entry& entry, std::uint32_t start,
                                                             std::uint32_t end) const {
  const IntervalList& list = entry.intervals;
  // The prefix maximum of the last interval that starts before the query ends covers every interval
  // that could overlap; it overlaps exactly when that latest end passes the query's start.
  const auto past = std::partition_point(list.begin(), list.end(), [&](const Interval& i) { return i.start < end; });
  if (past == list.begin()) return std::nullopt;
  const std::uint32_t latest = std::prev(past)->max_end;
  if (latest > start) return latest;
  return std::nullopt;
}

void MemoryHistory::record(std::span<const ExchangeMemoryElement> elements, std::uint32_t start, std::uint32_t end) {
  for (ExchangeMemoryElement element : elements) record_one(element, start, end);
}

void MemoryHistory::record(const MemoryElementRun& elements, std::uint32_t start, std::uint32_t end) {
  for (ExchangeMemoryElement element : elements) record_one(element, start, end);
}

std::optional<std::uint32_t> MemoryHistory::conflict_end(std::span<const ExchangeMemoryElement> elements,
                                                         std::uint32_t start, std::uint32_t end) const {
  if (latest_end_ <= start) return std::nullopt;
  std::optional<std::uint32_t> result;
  for (ExchangeMemoryElement element : elements) {
    const auto entry = std::lower_bound(entries_.begin(), entries_.end(), element,
                                        [](const Entry& e, ExchangeMemoryElement key) { return e.element < key; });
    if (entry == entries_.end() || entry->element != element) continue;
    result = later(result, conflict_end_one(*entry, start, end));
  }
  return result;
}

std::optional<std::uint32_t> MemoryHistory::conflict_end(const MemoryElementRun& elements, std::uint32_t start,
                                                         std::uint32_t end) const {
  if (elements.empty() || latest_end_ <= start) return std::nullopt;
  // A run is contiguous in element order, so its recorded elements are one stretch of the map.
  const auto by_element = [](const Entry& e, ExchangeMemoryElement key) { return e.element < key; };
  const auto first = std::lower_bound(entries_.begin(), entries_.end(), elements.first(), by_element);
  const auto last = std::lower_bound(first, entries_.end(), elements.past_last(), by_element);
  std::optional<std::uint32_t> result;
  for (auto entry = first; entry != last; ++entry) result = later(result, conflict_end_one(*entry, start, end));
  return result;
}

std::span<const Interval> MemoryHistory::intervals(ExchangeMemoryElement element) const {
  const auto entry = std::lower_bound(entries_.begin(), entries_.end(), element,
                                      [](const Entry& e, ExchangeMemoryElement key) { return e.element < key; });
  if (entry == entries_.end() || entry->element != element) return {};
  return entry->intervals;
}

std::optional<std::uint32_t> receive_window_shift(std::span<const TileMemorySchedule> tiles, std::uint16_t tile,
                                                  std::uint32_t address, std::uint32_t words,
                                                  std::uint32_t window_start, std::uint32_t window_end) {
  KELVO_ASSERT(tile < tiles.size(), "destination tile has a memory schedule");
  if (tiles[tile].sends.latest_end() <= window_start) return std::nullopt;
  const auto end = tiles[tile].sends.conflict_end(MemoryElementRun::of_span(address, words), window_start, window_end);
  if (!end) return std::nullopt;
  return shift_past(*end, window_start);
}

std::uint32_t memory_safe_transfer_offset(std::span<const TileMemorySchedule> tiles, const PendingTransfer& transfer,
                                          std::uint32_t send_start, std::uint32_t send_memory_end,
                                          std::span<const std::uint32_t> receive_starts,
                                          std::span<const std::uint32_t> receive_memory_ends) {
  const std::size_t n =
      std::min({transfer.destinations.size(), receive_starts.size(), receive_memory_ends.size()});
  std::uint32_t shift = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const PendingDestination& d = transfer.destinations[i];
    const auto receive = receive_window_shift(tiles, d.tile, d.address, transfer.words, receive_starts[i],
                                              receive_memory_ends[i]);
    if (receive) shift = std::max(shift, *receive);
  }
  KELVO_ASSERT(transfer.source < tiles.size(), "source tile has a memory schedule");
  const auto send = tiles[transfer.source].receives.conflict_end(transfer.source_elements, send_start, send_memory_end);
  if (send) shift = std::max(shift, shift_past(*send, send_start));
  return shift;
}

void record_transfer_placement(std::span<TileMemorySchedule> tiles, const PendingTransfer& transfer,
                               std::uint32_t send_start, std::uint32_t send_memory_end,
                               std::span<const std::uint32_t> receive_starts,
                               std::span<const std::uint32_t> receive_memory_ends) {
  KELVO_ASSERT(transfer.source < tiles.size(), "source tile has a memory schedule");
  tiles[transfer.source].sends.record(transfer.source_elements, send_start, send_memory_end);
  const std::size_t n =
      std::min({transfer.destinations.size(), receive_starts.size(), receive_memory_ends.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const PendingDestination& d = transfer.destinations[i];
    KELVO_ASSERT(d.tile < tiles.size(), "destination tile has a memory schedule");
    tiles[d.tile].receives.record(MemoryElementRun::of_span(d.address, transfer.words), receive_starts[i],
                                  receive_memory_ends[i]);
  }
}

}  // namespace kelvo_codegen::exchange::hazards

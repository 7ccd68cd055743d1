#include "codegen/exchange/hazards/memory_history.hpp"

#include <algorithm>

#include "runtime/assert.hpp"

namespace kelvo_codegen::exchange::hazards {

namespace {

// An absent value means no conflict and gives way to the other side, so a fold can start from an
// empty optional: nothing and 12 give 12, then 12 and 9 stay 12.
std::optional<std::uint32_t> later(std::optional<std::uint32_t> a, std::optional<std::uint32_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

// The shift that moves a window starting at `start` to the end of its latest conflict.
std::uint32_t shift_past(std::uint32_t conflict_end, std::uint32_t start) {
  // The comparison keeps the unsigned subtraction from wrapping when the conflict ends at or
  // before the start.
  return conflict_end > start ? conflict_end - start : 0;
}

// The presence-mask bit of an element, 0 for an element outside the mask.
std::uint64_t mask_bit(ExchangeMemoryElement element) {
  constexpr std::uint32_t n = 32;
  if (element.index >= n) return 0;
  return std::uint64_t{1} << (element.high_region ? n + element.index : element.index);
}

// The number of set bits, in a few register operations: the build targets no particular processor,
// so std::popcount would be a library call on every lookup.
std::size_t bit_count(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555);
  x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0F;
  return static_cast<std::size_t>((x * 0x0101010101010101) >> 56);
}

bool by_element(const auto& entry, ExchangeMemoryElement key) { return entry.element < key; }

}  // namespace

std::size_t MemoryHistory::rank_of(ExchangeMemoryElement element) const {
  static_assert(kMaskedIndices == 32, "the mask holds two regions of 32 elements");
  if (unmasked_) {
    return static_cast<std::size_t>(
        std::lower_bound(entries_.begin(), entries_.end(), element, by_element<Entry>) - entries_.begin());
  }
  // Only masked elements are present: those before a low element of index 32 or more are the low
  // ones, and every present element sorts before a high element of index 32 or more.
  std::uint64_t below = 0;
  if (element.index < kMaskedIndices) {
    below = mask_bit(element) - 1;
  } else {
    below = element.high_region ? ~std::uint64_t{0} : std::uint64_t{0xFFFFFFFF};
  }
  return bit_count(present_ & below);
}

const MemoryHistory::Entry* MemoryHistory::find(ExchangeMemoryElement element) const {
  if (!unmasked_) {
    const std::uint64_t bit = mask_bit(element);
    if ((present_ & bit) == 0) return nullptr;
    return &entries_[bit_count(present_ & (bit - 1))];
  }
  const auto entry = std::lower_bound(entries_.begin(), entries_.end(), element, by_element<Entry>);
  if (entry == entries_.end() || entry->element != element) return nullptr;
  return &*entry;
}

void MemoryHistory::record_one(ExchangeMemoryElement element, std::uint32_t start, std::uint32_t end) {
  latest_end_ = std::max(latest_end_, end);
  const std::uint64_t bit = mask_bit(element);
  Entry* entry = nullptr;
  if (!unmasked_ && (present_ & bit) != 0) {
    entry = &entries_[bit_count(present_ & (bit - 1))];
  } else {
    const std::size_t at = rank_of(element);
    if (unmasked_ && at < entries_.size() && entries_[at].element == element) {
      entry = &entries_[at];
    } else {
      // A tile's histories touch a handful of elements, each recorded again and again over a phase:
      // both lists start at a few slots instead of growing from one.
      if (entries_.empty()) entries_.reserve(kFirstEntries);
      entry = &*entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at), Entry{element, 0, 0, {}});
      entry->intervals.reserve(kFirstIntervals);
      present_ |= bit;
      if (bit == 0) unmasked_ = true;
    }
  }
  IntervalList& list = entry->intervals;

  // A window that starts no earlier than every recorded one goes last, where only its own running
  // maximum is new.
  if (list.empty() || entry->back_start <= start) {
    const std::uint32_t running = std::max(entry->back_max_end, end);
    list.push_back(Interval{start, end, running});
    entry->back_start = start;
    entry->back_max_end = running;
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
  // The last interval is still the same one; only its running maximum may have grown.
  entry->back_max_end = list.back().max_end;
}

std::optional<std::uint32_t> MemoryHistory::conflict_end_one(const Entry& entry, std::uint32_t start,
                                                             std::uint32_t end) {
  // The prefix maximum of the last interval that starts before the query ends covers every interval
  // that could overlap; it overlaps exactly when that latest end passes the query's start. When the
  // query ends after the last recorded start, that interval is the last one.
  std::uint32_t latest = entry.back_max_end;
  if (entry.back_start >= end) {
    const IntervalList& list = entry.intervals;
    const auto past =
        std::partition_point(list.begin(), list.end(), [&](const Interval& i) { return i.start < end; });
    if (past == list.begin()) return std::nullopt;
    latest = std::prev(past)->max_end;
  }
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
    const Entry* entry = find(element);
    if (entry == nullptr) continue;
    result = later(result, conflict_end_one(*entry, start, end));
  }
  return result;
}

std::optional<std::uint32_t> MemoryHistory::conflict_end(const MemoryElementRun& elements, std::uint32_t start,
                                                         std::uint32_t end) const {
  if (elements.empty() || latest_end_ <= start) return std::nullopt;
  // A run is contiguous in element order, so its recorded elements are one stretch of the map.
  const std::size_t first = rank_of(elements.first());
  const std::size_t last = rank_of(elements.past_last());
  std::optional<std::uint32_t> result;
  for (std::size_t i = first; i < last; ++i) result = later(result, conflict_end_one(entries_[i], start, end));
  return result;
}

std::span<const Interval> MemoryHistory::intervals(ExchangeMemoryElement element) const {
  const Entry* entry = find(element);
  if (entry == nullptr) return {};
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

// All windows of a transfer move together, so the largest single shift wins: receives needing 3
// and 5 and a send needing 7 give 7. Zero means no conflict at the given positions. A nonzero
// shift clears the conflicts found there, but the moved windows can reach intervals that start
// later, so the new position needs its own query.
std::uint32_t memory_safe_transfer_offset(std::span<const TileMemorySchedule> tiles, const PendingTransfer& transfer,
                                          std::uint32_t send_start, std::uint32_t send_memory_end,
                                          std::span<const std::uint32_t> receive_starts,
                                          std::span<const std::uint32_t> receive_memory_ends) {
  // A destination without both a start and an end is left out, here and in
  // `record_transfer_placement` alike.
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

// Takes final window positions, with any offset already added. The send goes into the source's
// `sends` and each receive into its destination's `receives`, the opposite lists to those a
// transfer of the same role is checked against.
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

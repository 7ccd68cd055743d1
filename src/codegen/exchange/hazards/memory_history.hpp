#pragma once
// Memory hazards: per tile and per memory element, the cycle windows during which sends read the
// element and receives write it. A placement must never let a send read an element of a tile while
// a receive writes it during overlapping cycles; these histories say whether a candidate window
// collides and until which cycle, and turn that into the shift a placement must move later.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codegen/exchange/pending.hpp"
#include "exchange/block_pool.hpp"

namespace kelvo_codegen::exchange::hazards {

// One recorded access window of one element, in cycles: [start, end).
struct Interval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  // The largest end among this interval and every interval before it in its list.
  std::uint32_t max_end = 0;
  friend bool operator==(const Interval&, const Interval&) = default;
};

// Ordered map from element to its intervals, each list sorted by start (an interval inserted with an
// existing start goes after the equal ones) and carrying the running maximum of end. An element's
// entry is found from the presence mask; within its list, a window recorded or asked about past the
// last recorded start needs no search, any other is placed by bisection, so both operations are at
// most logarithmic in the number of intervals of an element.
class MemoryHistory {
 public:
  // Records the window [start, end) for every given element.
  void record(std::span<const ExchangeMemoryElement> elements, std::uint32_t start, std::uint32_t end);
  void record(const MemoryElementRun& elements, std::uint32_t start, std::uint32_t end);

  // Absent when no recorded interval of the given elements overlaps [start, end); otherwise the
  // latest end (cycle) among the overlapping intervals.
  std::optional<std::uint32_t> conflict_end(std::span<const ExchangeMemoryElement> elements, std::uint32_t start,
                                            std::uint32_t end) const;
  std::optional<std::uint32_t> conflict_end(const MemoryElementRun& elements, std::uint32_t start,
                                            std::uint32_t end) const;

  // The intervals of one element in list order; empty when the element has none.
  std::span<const Interval> intervals(ExchangeMemoryElement element) const;
  bool empty() const { return entries_.empty(); }
  // The latest end (cycle) of any recorded interval, 0 when there is none.
  std::uint32_t latest_end() const { return latest_end_; }

  friend bool operator==(const MemoryHistory&, const MemoryHistory&) = default;

 private:
  // Slots an element list, resp. an interval list, gets when it is first written. Each greedy run
  // starts from empty histories and fills thousands of such lists, so their first blocks come from
  // per-thread free lists: the lists a finished run dropped serve the next (at most kKeptLists first
  // interval blocks of 96 bytes kept idle).
  static constexpr std::size_t kFirstEntries = 4;
  static constexpr std::size_t kFirstIntervals = 8;
  static constexpr std::size_t kKeptLists = 32768;
  using IntervalList =
      std::vector<Interval, kelvo_exchange::BlockPoolAllocator<Interval, kFirstIntervals, kKeptLists>>;

  // One element's list with a copy of its last interval's start and running maximum: most lookups
  // ask about a window that ends after every recorded start, which that copy answers without
  // reading the list, and most windows are recorded last, which needs only the copy to extend it.
  struct Entry {
    ExchangeMemoryElement element;
    std::uint32_t back_start = 0;    // start of the list's last interval (0 while empty)
    std::uint32_t back_max_end = 0;  // max_end of the list's last interval (0 while empty)
    IntervalList intervals;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  using EntryList = std::vector<Entry, kelvo_exchange::BlockPoolAllocator<Entry, kFirstEntries>>;

  // Elements of the low region below index 32 have bits 0..31 of the presence mask, high-region
  // elements below index 32 bits 32..63; every element a tile's memory can hold is one of these.
  // While the map holds no other element, the mask gives an element's position among the entries by
  // counting the bits below its own, so lookups never search the entry list.
  static constexpr std::uint32_t kMaskedIndices = 32;
  // The number of entries whose element sorts before `element`.
  std::size_t rank_of(ExchangeMemoryElement element) const;
  // The entry of `element`, or nullptr when it has none.
  const Entry* find(ExchangeMemoryElement element) const;

  void record_one(ExchangeMemoryElement element, std::uint32_t start, std::uint32_t end);
  static std::optional<std::uint32_t> conflict_end_one(const Entry& entry, std::uint32_t start, std::uint32_t end);

  EntryList entries_;  // sorted by element, one entry per element ever recorded
  std::uint64_t present_ = 0;  // presence mask of the entries' elements (see kMaskedIndices)
  // The latest end (cycle) of any recorded interval: no window starting at or after it can collide,
  // which answers most lookups without a search.
  std::uint32_t latest_end_ = 0;
  // True once an element outside the presence mask was recorded; lookups then bisect the entry list.
  bool unmasked_ = false;
};

// The hazard state of one tile.
struct TileMemorySchedule {
  MemoryHistory sends;     // windows during which sends from this tile read its elements
  MemoryHistory receives;  // windows during which receives into this tile write its elements
  friend bool operator==(const TileMemorySchedule&, const TileMemorySchedule&) = default;
};

// The shift (cycles) that moves the receive window [window_start, window_end) of a destination span
// (tile, address, words) past every send window of that tile on the same elements; absent when there
// is no conflict. A tile not below tiles.size() ends the program by assertion.
std::optional<std::uint32_t> receive_window_shift(std::span<const TileMemorySchedule> tiles, std::uint16_t tile,
                                                  std::uint32_t address, std::uint32_t words,
                                                  std::uint32_t window_start, std::uint32_t window_end);

// The shift (cycles, 0 when hazard-free) by which a candidate placement must move later: the largest
// of the receive-window shifts of the first min(destinations, receive windows) destinations and the
// sender shift (source_elements against the receives of the source tile over
// [send_start, send_memory_end)). Receive windows are given per destination in destination order.
std::uint32_t memory_safe_transfer_offset(std::span<const TileMemorySchedule> tiles, const PendingTransfer& transfer,
                                          std::uint32_t send_start, std::uint32_t send_memory_end,
                                          std::span<const std::uint32_t> receive_starts,
                                          std::span<const std::uint32_t> receive_memory_ends);

// Records a placed transfer: its source_elements in the sends of the source tile over
// [send_start, send_memory_end), and for each of the first min(destinations, receive windows)
// destinations the elements of its span in the receives of its tile over its receive window.
void record_transfer_placement(std::span<TileMemorySchedule> tiles, const PendingTransfer& transfer,
                               std::uint32_t send_start, std::uint32_t send_memory_end,
                               std::span<const std::uint32_t> receive_starts,
                               std::span<const std::uint32_t> receive_memory_ends);

}  // namespace kelvo_codegen::exchange::hazards

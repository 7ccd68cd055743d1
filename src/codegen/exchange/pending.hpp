#pragma once
// Pending transfers: the scheduler's normalised form of a snapshot transfer, and the memory-element
// model that every memory-hazard decision of the scheduler works in.
//
// A tile's memory is cut into elements: 16 KiB elements below byte address 0x80000 and 32 KiB
// elements from there up. Elements of one tile are totally ordered (low region first, then by
// index), and that order is also address order, so the elements a byte span touches always form a
// contiguous run in that order.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "codegen/exchange/error.hpp"
#include "codegen/exchange/snapshot.hpp"
#include "exchange/topology.hpp"

namespace kelvo_codegen::exchange {

// Byte address where the high region (32 KiB elements) begins.
inline constexpr std::uint32_t kHighRegionBase = 0x80000;
// Element sizes in bytes.
inline constexpr std::uint32_t kLowElementBytes = 0x4000;
inline constexpr std::uint32_t kHighElementBytes = 0x8000;
// Number of elements of the low region (indices 0..31).
inline constexpr std::uint32_t kLowElementCount = kHighRegionBase / kLowElementBytes;
// Smallest payload of a paired (64-bit item) transfer, in 32-bit words.
inline constexpr std::uint32_t kMinPairedTransferWords = 128;

// One unit of one tile's memory for hazard purposes. Declaration order is the sort order.
struct ExchangeMemoryElement {
  bool high_region = false;  // false below byte address 0x80000
  std::uint32_t index = 0;   // element number within its region
  friend auto operator<=>(const ExchangeMemoryElement&, const ExchangeMemoryElement&) = default;
  friend bool operator==(const ExchangeMemoryElement&, const ExchangeMemoryElement&) = default;
};

// The element that holds a byte address.
ExchangeMemoryElement memory_element_of(std::uint32_t address);
// The element that follows `element` in element order ((false, 31) is followed by (true, 0)).
ExchangeMemoryElement next_memory_element(ExchangeMemoryElement element);
// One past the last byte of the span at `address` of `words` words, saturating at 2^32 - 1.
std::uint32_t saturating_span_end(std::uint32_t address, std::uint32_t words);

// The elements a byte span touches: a contiguous half-open run [first, past_last) in element order,
// iterable without allocation. Empty for a span of no bytes.
class MemoryElementRun {
 public:
  class iterator {
   public:
    using value_type = ExchangeMemoryElement;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(ExchangeMemoryElement at) : at_(at) {}
    ExchangeMemoryElement operator*() const { return at_; }
    iterator& operator++() {
      at_ = next_memory_element(at_);
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const iterator&, const iterator&) = default;

   private:
    ExchangeMemoryElement at_{};
  };

  MemoryElementRun() = default;
  MemoryElementRun(ExchangeMemoryElement first, ExchangeMemoryElement past_last)
      : first_(first), past_last_(past_last) {}

  // The element decomposition of the span at byte address `address` covering `words` words.
  static MemoryElementRun of_span(std::uint32_t address, std::uint32_t words);

  ExchangeMemoryElement first() const { return first_; }
  ExchangeMemoryElement past_last() const { return past_last_; }
  bool empty() const { return first_ == past_last_; }
  std::size_t size() const;
  iterator begin() const { return iterator(first_); }
  iterator end() const { return iterator(past_last_); }
  // True when the two runs have an element in common.
  bool intersects(const MemoryElementRun& other) const;

 private:
  ExchangeMemoryElement first_{};
  ExchangeMemoryElement past_last_{};
};

// Appends the element decomposition of a span, in address order, to `out`.
void append_span_elements(std::uint32_t address, std::uint32_t words, std::vector<ExchangeMemoryElement>& out);

// True when the spans (a, a_words) and (b, b_words) on one tile touch a common element.
bool spans_share_effective_memory_element(std::uint32_t a, std::uint32_t a_words, std::uint32_t b,
                                          std::uint32_t b_words);

// Where a transfer sits in the problem's transfer list (first), and a second value that the
// conversion sets to 0; the pair travels with the transfer unchanged.
using TransferOrigin = std::pair<std::uint32_t, std::uint32_t>;

// One destination of a pending transfer.
struct PendingDestination {
  std::uint16_t tile = 0;     // logical tile
  std::uint32_t address = 0;  // byte address in that tile's memory
  friend bool operator==(const PendingDestination&, const PendingDestination&) = default;
};

// A validated transfer in the scheduler's form. A phase's pending transfers live in one sequence in
// problem order; a transfer's index in it is its identity throughout the scheduler.
struct PendingTransfer {
  std::vector<PendingDestination> destinations;  // snapshot order
  std::vector<std::uint32_t> source_addresses;   // byte addresses, one per Repeat iteration
  // Every element of the source tile that any iteration reads: ascending, without repeats.
  std::vector<ExchangeMemoryElement> source_elements;
  // For Paired64: the partner tile of the source; absent for Word32.
  std::optional<std::uint16_t> paired_source;
  TransferOrigin origin{0, 0};
  std::uint32_t words = 0;  // payload length in 32-bit words
  std::uint16_t source = 0;  // logical source tile
  ExchangeItemWidth width = ExchangeItemWidth::Word32;

  // Number of items moved: words for Word32, words / 2 for an even paired payload, 0 for no words.
  std::uint32_t item_count() const;
  // Recomputes source_elements from source_addresses and words.
  void refresh_source_elements();
  // The tiles the transfer occupies: source, the paired source when present, then every destination
  // tile in order. Repeats are kept (a destination may be the source tile).
  std::vector<std::uint16_t> tiles() const;
  // Calls `visit(tile)` for every tile of `tiles()`, in the same order, without allocating.
  template <typename Visit>
  void for_each_tile(Visit&& visit) const {
    visit(source);
    if (paired_source) visit(*paired_source);
    for (const PendingDestination& d : destinations) visit(d.tile);
  }

  friend bool operator==(const PendingTransfer&, const PendingTransfer&) = default;
};

// Checks every transfer of the problem against the tile count and the fabric's rules and converts it;
// stops at the first failing transfer. Paired partners come from the topology of the phase's first
// `tile_count` tiles, so a source whose partner lies outside the phase fails with ExchangeError::Tile.
std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> pending_from_problem(
    const ExchangeScheduleProblem& problem, std::uint16_t tile_count);

// The reverse conversion; paired_source, origin and source_elements are dropped.
ExchangeScheduleProblem schedule_problem(ExchangePhaseId phase, std::span<const PendingTransfer> transfers);

}  // namespace kelvo_codegen::exchange

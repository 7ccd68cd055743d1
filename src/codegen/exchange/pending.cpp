#include "codegen/exchange/pending.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "common/checked.hpp"
#include "exchange/topology.hpp"

namespace kelvo_codegen::exchange {

namespace {

// Ordinal of an element in element order: the 32 low elements first, then the high ones.
std::uint64_t element_ordinal(ExchangeMemoryElement element) {
  return element.high_region ? std::uint64_t{kLowElementCount} + element.index : element.index;
}

// One past the last byte of a payload span when it fits in 32 bits. An end of exactly 2^32 does not
// fit: the span would reach past the last addressable byte.
std::optional<std::uint32_t> checked_span_end(std::uint32_t address, std::uint32_t words) {
  if (words > std::numeric_limits<std::uint32_t>::max() / 4) return std::nullopt;
  return kelvo_common::checked_add(address, 4 * words);
}

std::uint32_t alignment_of(ExchangeItemWidth width) { return width == ExchangeItemWidth::Paired64 ? 8 : 4; }

ExchangeLoweringError invalid(std::string text) { return ExchangeLoweringError::invalid_snapshot(std::move(text)); }

}  // namespace

ExchangeMemoryElement memory_element_of(std::uint32_t address) {
  if (address < kHighRegionBase) return {false, address / kLowElementBytes};
  return {true, (address - kHighRegionBase) / kHighElementBytes};
}

ExchangeMemoryElement next_memory_element(ExchangeMemoryElement element) {
  if (!element.high_region && element.index + 1 == kLowElementCount) return {true, 0};
  return {element.high_region, element.index + 1};
}

std::uint32_t saturating_span_end(std::uint32_t address, std::uint32_t words) {
  return kelvo_common::saturating_add(address, kelvo_common::saturating_mul(words, 4u));
}

MemoryElementRun MemoryElementRun::of_span(std::uint32_t address, std::uint32_t words) {
  const std::uint32_t end = saturating_span_end(address, words);
  if (address >= end) return {};
  // Elements tile the address space in address order, so the span touches exactly the elements from
  // the one holding its first byte to the one holding its last byte.
  return {memory_element_of(address), next_memory_element(memory_element_of(end - 1))};
}

std::size_t MemoryElementRun::size() const {
  return static_cast<std::size_t>(element_ordinal(past_last_) - element_ordinal(first_));
}

bool MemoryElementRun::intersects(const MemoryElementRun& other) const {
  if (empty() || other.empty()) return false;
  return first_ < other.past_last_ && other.first_ < past_last_;
}

void append_span_elements(std::uint32_t address, std::uint32_t words, std::vector<ExchangeMemoryElement>& out) {
  for (ExchangeMemoryElement element : MemoryElementRun::of_span(address, words)) out.push_back(element);
}

bool spans_share_effective_memory_element(std::uint32_t a, std::uint32_t a_words, std::uint32_t b,
                                          std::uint32_t b_words) {
  return MemoryElementRun::of_span(a, a_words).intersects(MemoryElementRun::of_span(b, b_words));
}

std::uint32_t PendingTransfer::item_count() const {
  if (words == 0) return 0;
  if (width == ExchangeItemWidth::Paired64 && words % 2 == 0) return words / 2;
  return words;
}

void PendingTransfer::refresh_source_elements() {
  source_elements.clear();
  // Sized once for every iteration's span, so the list is allocated once instead of grown.
  std::size_t spanned = 0;
  for (std::uint32_t address : source_addresses) spanned += MemoryElementRun::of_span(address, words).size();
  source_elements.reserve(spanned);
  for (std::uint32_t address : source_addresses) append_span_elements(address, words, source_elements);
  // One iteration's span is a single run, already ascending and without repeats.
  if (source_addresses.size() <= 1) return;
  std::sort(source_elements.begin(), source_elements.end());
  source_elements.erase(std::unique(source_elements.begin(), source_elements.end()), source_elements.end());
}

std::vector<std::uint16_t> PendingTransfer::tiles() const {
  std::vector<std::uint16_t> out;
  out.reserve(1 + (paired_source ? 1 : 0) + destinations.size());
  for_each_tile([&](std::uint16_t tile) { out.push_back(tile); });
  return out;
}

std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> pending_from_problem(
    const ExchangeScheduleProblem& problem, std::uint16_t tile_count) {
  const ExchangePhaseId p = problem.phase;
  std::optional<kelvo_exchange::Topology> topology;  // built at the first paired transfer
  std::vector<PendingTransfer> out;
  out.reserve(problem.transfers.size());
  // Per tile, 1 + the last transfer that named it as a destination: finds a repeated destination tile
  // in one pass however many destinations a multicast has.
  std::vector<std::size_t> seen_in_transfer(tile_count, 0);

  for (std::size_t n = 0; n < problem.transfers.size(); ++n) {
    const ExchangeScheduleTransfer& t = problem.transfers[n];
    const bool paired = t.width == ExchangeItemWidth::Paired64;
    const std::uint32_t alignment = alignment_of(t.width);

    if (t.source >= tile_count) {
      return std::unexpected(
          invalid(fmt::format("phase {} transfer {} has source tile {} outside 0..{}", p, n, t.source, tile_count)));
    }
    // An ordinary transfer sends one item per word, so its words are bounded by the exchange count.
    if (t.words < 1 || t.words > kelvo_exchange::kMaxExchangeCount) {
      return std::unexpected(invalid(fmt::format("phase {} transfer {} has invalid word count {}", p, n, t.words)));
    }
    if (paired && (t.words < kMinPairedTransferWords || t.words % 2 != 0)) {
      return std::unexpected(
          invalid(fmt::format("phase {} transfer {} has invalid {}-word paired payload", p, n, t.words)));
    }
    if (t.source_addresses.empty()) {
      return std::unexpected(invalid(fmt::format("phase {} transfer {} has no source addresses", p, n)));
    }
    for (std::uint32_t s : t.source_addresses) {
      if (s % alignment != 0) {
        return std::unexpected(
            invalid(fmt::format("phase {} transfer {} has unaligned source address {:#x}", p, n, s)));
      }
      if (!checked_span_end(s, t.words)) return std::unexpected(ExchangeLoweringError::overflow());
    }
    if (t.destinations.empty()) {
      return std::unexpected(invalid(fmt::format("phase {} transfer {} has no destinations", p, n)));
    }
    for (const ExchangeScheduleDestination& d : t.destinations) {
      const auto invalid_tile = [&] {
        return std::unexpected(
            invalid(fmt::format("phase {} transfer {} has invalid destination tile {}", p, n, d.tile)));
      };
      if (d.tile >= tile_count) return invalid_tile();
      if (d.tile == t.source) {
        // A loopback copy is a multicast of ordinary words whose destination span stays clear of every
        // element any iteration reads, so the tile never reads and writes one element at once.
        const bool separate = std::none_of(t.source_addresses.begin(), t.source_addresses.end(), [&](std::uint32_t s) {
          return spans_share_effective_memory_element(s, t.words, d.address, t.words);
        });
        if (paired || t.destinations.size() < 2 || !separate) return invalid_tile();
      }
      if (seen_in_transfer[d.tile] == n + 1) return invalid_tile();
      seen_in_transfer[d.tile] = n + 1;
      if (d.address % alignment != 0) {
        return std::unexpected(
            invalid(fmt::format("phase {} transfer {} has unaligned destination address {:#x}", p, n, d.address)));
      }
      if (!checked_span_end(d.address, t.words)) return std::unexpected(ExchangeLoweringError::overflow());
    }
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(ExchangeLoweringError::overflow());

    PendingTransfer pending;
    if (paired) {
      // A paired partner is resolved within the phase's own topology, so a partner outside the
      // phase's tiles is an error and never a tile the scheduler has no per-tile state for.
      if (!topology) {
        auto built = phase_topology(tile_count);
        if (!built) return std::unexpected(std::move(built.error()));
        topology.emplace(std::move(*built));
      }
      auto partner = topology->paired_logical(t.source);
      if (!partner) return std::unexpected(ExchangeLoweringError(partner.error()));
      pending.paired_source = *partner;
    }
    pending.destinations.reserve(t.destinations.size());
    for (const ExchangeScheduleDestination& d : t.destinations) pending.destinations.push_back({d.tile, d.address});
    pending.source_addresses = t.source_addresses;
    pending.origin = {static_cast<std::uint32_t>(n), 0};
    pending.words = t.words;
    pending.source = t.source;
    pending.width = t.width;
    pending.refresh_source_elements();
    out.push_back(std::move(pending));
  }
  return out;
}

ExchangeScheduleProblem schedule_problem(ExchangePhaseId phase, std::span<const PendingTransfer> transfers) {
  ExchangeScheduleProblem problem;
  problem.phase = phase;
  problem.transfers.reserve(transfers.size());
  for (const PendingTransfer& pending : transfers) {
    ExchangeScheduleTransfer t;
    t.source = pending.source;
    t.source_addresses = pending.source_addresses;
    t.destinations.reserve(pending.destinations.size());
    for (const PendingDestination& d : pending.destinations) t.destinations.push_back({d.tile, d.address});
    t.words = pending.words;
    t.width = pending.width;
    problem.transfers.push_back(std::move(t));
  }
  return problem;
}

}  // namespace kelvo_codegen::exchange

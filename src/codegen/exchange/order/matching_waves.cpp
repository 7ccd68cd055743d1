#include "codegen/exchange/order/matching_waves.hpp"

#include <algorithm>
#include <tuple>

#include "runtime/assert.hpp"

namespace kelvo_codegen::exchange::order {
namespace {

constexpr std::uint32_t kNoRank = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();

std::uint16_t receiving_tile(const PendingTransfer& transfer) { return transfer.destinations.front().tile; }

// A phase where one tile sends or receives far more than the average is left to the other
// strategies: waves would be mostly that tile's transfers, one per wave, and gain nothing.
bool degree_balanced(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  std::vector<std::size_t> sends(tile_count, 0);
  std::vector<std::size_t> receives(tile_count, 0);
  for (const PendingTransfer& transfer : transfers) {
    KELVO_ASSERT(transfer.source < tile_count, "sending tile outside the tile count");
    KELVO_ASSERT(receiving_tile(transfer) < tile_count, "receiving tile outside the tile count");
    ++sends[transfer.source];
    ++receives[receiving_tile(transfer)];
  }
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::size_t largest = 0;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    senders += sends[tile] != 0 ? 1 : 0;
    receivers += receives[tile] != 0 ? 1 : 0;
    largest = std::max({largest, sends[tile], receives[tile]});
  }
  const std::size_t m = std::max<std::size_t>(1, std::min(senders, receivers));
  const std::size_t n = transfers.size();
  const std::size_t per_tile = n / m + (n % m != 0 ? 1 : 0);
  if (per_tile > std::numeric_limits<std::size_t>::max() / 2) return true;
  return largest <= 2 * per_tile;
}

// The ready, not yet ordered transfers, kept per (sending tile, receiving tile) pair as a min-heap of
// (rank, transfer), so the best-ranked candidate of a pair is its heap top. Every pair's heap lives in
// a fixed slice of one flat array sized by the pair's transfer count, so nothing is allocated while
// waves are built. Pairs holding a ready transfer are listed in `active`, which keeps the per-wave
// work proportional to the number of ready pairs.
class ReadyPairs {
  // Heap order that puts the smallest (rank, transfer) on top.
  struct Later {
    std::span<const std::uint32_t> rank;
    bool operator()(std::uint32_t a, std::uint32_t b) const { return std::tie(rank[a], a) > std::tie(rank[b], b); }
  };

 public:
  ReadyPairs(std::span<const PendingTransfer> transfers, std::span<const std::uint32_t> rank)
      : rank_(rank), pair_of_(transfers.size()), heap_(transfers.size()) {
    std::vector<std::uint32_t> by_pair(transfers.size());
    for (std::uint32_t t = 0; t < by_pair.size(); ++t) by_pair[t] = t;
    std::ranges::sort(
        by_pair, {}, [&](std::uint32_t t) { return std::tuple(transfers[t].source, receiving_tile(transfers[t]), t); });
    for (std::size_t i = 0; i < by_pair.size(); ++i) {
      const PendingTransfer& transfer = transfers[by_pair[i]];
      if (i == 0 || transfer.source != transfers[by_pair[i - 1]].source ||
          receiving_tile(transfer) != receiving_tile(transfers[by_pair[i - 1]])) {
        begin_.push_back(static_cast<std::uint32_t>(i));
      }
      pair_of_[by_pair[i]] = static_cast<std::uint32_t>(begin_.size() - 1);
    }
    size_.assign(begin_.size(), 0);
    slot_.assign(begin_.size(), kNoSlot);
    active_.reserve(begin_.size());
  }

  void insert(std::uint32_t transfer) {
    const std::uint32_t pair = pair_of_[transfer];
    auto first = heap_.begin() + begin_[pair];
    first[size_[pair]++] = transfer;
    std::push_heap(first, first + size_[pair], Later{rank_});
    if (size_[pair] == 1) {
      slot_[pair] = static_cast<std::uint32_t>(active_.size());
      active_.push_back(pair);
    }
  }

  // Removes a wave member, which is always the best-ranked ready transfer of its pair.
  void remove_top(std::uint32_t transfer) {
    const std::uint32_t pair = pair_of_[transfer];
    KELVO_ASSERT(size_[pair] != 0, "ready pair of a wave member is empty");
    auto first = heap_.begin() + begin_[pair];
    KELVO_ASSERT(*first == transfer, "wave member is not the best candidate of its pair");
    std::pop_heap(first, first + size_[pair], Later{rank_});
    if (--size_[pair] == 0) {
      const std::uint32_t slot = slot_[pair];
      active_[slot] = active_.back();
      slot_[active_[slot]] = slot;
      active_.pop_back();
      slot_[pair] = kNoSlot;
    }
  }

  std::span<const std::uint32_t> active_pairs() const { return active_; }
  std::uint32_t best_of(std::uint32_t pair) const { return heap_[begin_[pair]]; }

 private:
  std::span<const std::uint32_t> rank_;
  std::vector<std::uint32_t> pair_of_;  // per transfer
  std::vector<std::uint32_t> begin_;    // per pair: first heap slot
  std::vector<std::uint32_t> size_;     // per pair: ready transfers
  std::vector<std::uint32_t> slot_;     // per pair: position in active_, or kNoSlot
  std::vector<std::uint32_t> heap_;     // transfer indices, one slice per pair
  std::vector<std::uint32_t> active_;   // pairs with a ready transfer, in no particular order
};

}  // namespace

bool augment_ready_matching(std::uint16_t sender, std::span<const PendingTransfer> transfers,
                            std::span<const std::vector<std::uint32_t>> adjacency,
                            std::span<std::optional<std::uint32_t>> sender_match,
                            std::span<std::optional<std::uint16_t>> receiver_match, std::span<std::size_t> dist) {
  KELVO_ASSERT(sender < adjacency.size() && sender < sender_match.size() && sender < dist.size(),
               "sending tile outside the tile count");
  for (const std::uint32_t transfer : adjacency[sender]) {
    KELVO_ASSERT(transfer < transfers.size(), "transfer index outside the phase");
    const std::uint16_t receiver = receiving_tile(transfers[transfer]);
    KELVO_ASSERT(receiver < receiver_match.size(), "receiving tile outside the tile count");
    // A free receiver is taken at once, whatever its layer; a matched one only along the layering,
    // when its current sender can move to another free receiver.
    bool take = !receiver_match[receiver].has_value();
    if (!take && dist[sender] != kUnreachedLayer) {
      const std::uint16_t holder = *receiver_match[receiver];
      take = dist[holder] == dist[sender] + 1 &&
             augment_ready_matching(holder, transfers, adjacency, sender_match, receiver_match, dist);
    }
    if (take) {
      sender_match[sender] = transfer;
      receiver_match[receiver] = sender;
      return true;
    }
  }
  dist[sender] = kUnreachedLayer;
  return false;
}

std::optional<std::vector<std::uint32_t>> point_to_point_matching_wave_order(
    const SchedulingProblem& problem, std::span<const std::uint32_t> reference_order) {
  std::span<const PendingTransfer> transfers = problem.transfers();
  const std::size_t n = transfers.size();
  const std::uint16_t tile_count = problem.tile_count;
  if (n < 2) return std::nullopt;
  if (!std::ranges::all_of(transfers, [](const PendingTransfer& t) { return t.destinations.size() == 1; })) {
    return std::nullopt;
  }
  if (!degree_balanced(transfers, tile_count)) return std::nullopt;
  KELVO_ASSERT(problem.predecessors.size() == n && problem.successors.size() == n, "adjacency of another phase");

  std::vector<std::uint32_t> rank(n, kNoRank);
  for (std::size_t i = 0; i < reference_order.size(); ++i) {
    KELVO_ASSERT(reference_order[i] < n, "reference order names a transfer outside the phase");
    rank[reference_order[i]] = static_cast<std::uint32_t>(i);
  }
  std::vector<std::uint32_t> remaining(n);
  ReadyPairs ready(transfers, rank);
  for (std::uint32_t t = 0; t < n; ++t) {
    const PendingTransfer& transfer = transfers[t];
    if (transfer.words == 0 || (transfer.width == ExchangeItemWidth::Paired64 && transfer.words % 2 != 0)) {
      return std::nullopt;
    }
    remaining[t] = static_cast<std::uint32_t>(problem.predecessors[t].size());
    if (remaining[t] == 0) ready.insert(t);
  }

  // Per-wave working state, sized once and reset only where the previous wave wrote it.
  std::vector<std::vector<std::uint32_t>> adjacency(tile_count);
  std::vector<std::optional<std::uint32_t>> sender_match(tile_count);
  std::vector<std::optional<std::uint16_t>> receiver_match(tile_count);
  std::vector<std::size_t> dist(tile_count, kUnreachedLayer);
  std::vector<std::uint32_t> candidates;
  std::vector<std::uint16_t> senders;
  std::vector<std::uint16_t> queue;
  std::vector<std::uint32_t> wave;
  std::vector<std::uint32_t> result;
  result.reserve(n);

  while (result.size() < n) {
    // One candidate per ready pair: its best-ranked transfer. Sorting by (sender, rank, receiver)
    // gives each sender's candidates by rank, receivers ascending among equal ranks.
    for (const std::uint16_t s : senders) adjacency[s].clear();
    senders.clear();
    candidates.clear();
    for (const std::uint32_t pair : ready.active_pairs()) candidates.push_back(ready.best_of(pair));
    std::ranges::sort(candidates, {}, [&](std::uint32_t t) {
      return std::tuple(transfers[t].source, rank[t], receiving_tile(transfers[t]));
    });
    for (const std::uint32_t t : candidates) {
      const std::uint16_t s = transfers[t].source;
      if (adjacency[s].empty()) senders.push_back(s);
      adjacency[s].push_back(t);
      receiver_match[receiving_tile(transfers[t])].reset();
    }
    std::ranges::sort(senders, {}, [&](std::uint16_t s) { return std::pair(rank[adjacency[s].front()], s); });
    for (const std::uint16_t s : senders) sender_match[s].reset();

    // Layered augmenting paths: each round grows the matching along shortest paths only, so the
    // number of rounds stays near the square root of the number of senders.
    while (!senders.empty()) {
      queue.clear();
      for (const std::uint16_t s : senders) {
        dist[s] = sender_match[s] ? kUnreachedLayer : 0;
        if (!sender_match[s]) queue.push_back(s);
      }
      bool free_receiver = false;
      for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::uint16_t s = queue[head];
        for (const std::uint32_t t : adjacency[s]) {
          const std::optional<std::uint16_t> holder = receiver_match[receiving_tile(transfers[t])];
          if (!holder) {
            free_receiver = true;
          } else if (dist[*holder] == kUnreachedLayer) {
            dist[*holder] = dist[s] + 1;
            queue.push_back(*holder);
          }
        }
      }
      if (!free_receiver) break;
      bool augmented = false;
      for (const std::uint16_t s : senders) {
        if (!sender_match[s] && augment_ready_matching(s, transfers, adjacency, sender_match, receiver_match, dist)) {
          augmented = true;
        }
      }
      if (!augmented) break;
    }

    wave.clear();
    for (const std::uint16_t s : senders) {
      if (sender_match[s]) wave.push_back(*sender_match[s]);
    }
    if (wave.empty()) return std::nullopt;
    std::ranges::sort(wave, {}, [&](std::uint32_t t) { return std::pair(rank[t], transfers[t].source); });

    // Take the whole wave out of the ready pairs first, while every member is still the top of its
    // pair's heap (a successor released by an earlier member could displace it). Released transfers
    // wait for the next wave even when their pair is free in this one.
    for (const std::uint32_t t : wave) ready.remove_top(t);
    for (const std::uint32_t t : wave) {
      result.push_back(t);
      for (const std::uint32_t j : problem.successors[t]) {
        KELVO_ASSERT(j < n && remaining[j] != 0, "successor outside the phase or released twice");
        if (--remaining[j] == 0) ready.insert(j);
      }
    }
  }
  return result;
}

}  // namespace kelvo_codegen::exchange::order

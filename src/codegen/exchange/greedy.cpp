#include "codegen/exchange/greedy.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "common/checked.hpp"
#include "runtime/assert.hpp"

namespace kelvo_codegen::exchange {

namespace {

// Work sums saturate: they only rank transfers, and a saturated sum still ranks above smaller ones.
using kelvo_common::saturating_add;

// A queue of at least this many keys may be rebuilt from scratch when its heads keep turning out
// stale; below it, refreshing heads one at a time is always cheap enough.
constexpr std::size_t kRebuildMinimumSize = 128;

// True when the stale heads met while selecting one transfer justify recomputing every key: a
// rebuild costs about `size` key computations, while the `stale` head refreshes met so far cost about
// log2(size) sift steps each. The factor 4 rebuilds once this selection's refreshes have cost about
// a quarter of a rebuild: stale heads come in runs, so the rest of the run is likely to follow.
bool rebuild_pays_off(std::size_t size, std::uint64_t stale) {
  if (size < kRebuildMinimumSize) return false;
  const auto log2_size = static_cast<std::uint64_t>(std::bit_width(size) - 1);
  return 4 * stale * log2_size >= size;
}

// Transfers that are ready from the start and occupy the same tiles in the same roles
// (source, partner, destination tiles in order) are interchangeable for the queue.
bool same_endpoints(const PendingTransfer& a, const PendingTransfer& b) {
  if (a.source != b.source || a.paired_source != b.paired_source) return false;
  if (a.destinations.size() != b.destinations.size()) return false;
  for (std::size_t k = 0; k < a.destinations.size(); ++k) {
    if (a.destinations[k].tile != b.destinations[k].tile) return false;
  }
  return true;
}

bool endpoints_before(const PendingTransfer& a, const PendingTransfer& b) {
  if (a.source != b.source) return a.source < b.source;
  if (a.paired_source != b.paired_source) return a.paired_source < b.paired_source;
  const std::size_t common = std::min(a.destinations.size(), b.destinations.size());
  for (std::size_t k = 0; k < common; ++k) {
    if (a.destinations[k].tile != b.destinations[k].tile) return a.destinations[k].tile < b.destinations[k].tile;
  }
  return a.destinations.size() < b.destinations.size();
}

// A mix of a transfer's endpoints (source, partner, destination tiles in order): equal endpoints
// give equal fingerprints.
std::uint64_t endpoint_fingerprint(const PendingTransfer& t) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull;
  const auto mix = [&h](std::uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h *= 0xBF58476D1CE4E5B9ull;
  };
  mix(t.source);
  mix(t.paired_source ? 0x10000u + *t.paired_source : 0u);
  for (const PendingDestination& d : t.destinations) mix(d.tile);
  mix(t.destinations.size());
  return h;
}

}  // namespace

TransferScheduler::TransferScheduler(const SchedulingProblem& problem)
    : problem_(&problem), remaining_work_(problem.endpoint_work) {
  const std::vector<PendingTransfer>& transfers = problem.transfers();
  const std::size_t n = transfers.size();
  KELVO_ASSERT(n <= std::numeric_limits<std::uint32_t>::max(), "transfer indices fit 32 bits");
  tracks_work_ = std::any_of(transfers.begin(), transfers.end(),
                             [](const PendingTransfer& t) { return t.destinations.size() >= 2; });
  // Rank of every transfer under the key fields that never change, so that a queued key needs only
  // ready, work and the rank. The fields are packed into one number per transfer that sorts in the
  // same order (more destinations, more items, smaller source, smaller index), so the sort reads one
  // flat array instead of the transfers.
  {
    std::vector<Packed> order(n);
    for (std::uint32_t t = 0; t < n; ++t) {
      const PendingTransfer& x = transfers[t];
      const std::uint32_t fewer_destinations = ~static_cast<std::uint32_t>(x.destinations.size());
      order[t] = (Packed{fewer_destinations} << 80) | (Packed{~x.item_count()} << 48) | (Packed{x.source} << 32) | t;
    }
    std::sort(order.begin(), order.end());
    by_rank_.resize(n);
    for (std::uint32_t r = 0; r < n; ++r) by_rank_[r] = static_cast<std::uint32_t>(order[r]);
  }
  rank_.resize(n);
  for (std::uint32_t r = 0; r < n; ++r) rank_[by_rank_[r]] = r;
  ranked_.resize(n);
  for (std::uint32_t t = 0; t < n; ++t) {
    const PendingTransfer& transfer = transfers[t];
    Ranked& e = ranked_[rank_[t]];
    e.senders = transfer.paired_source ? 2u : 1u;
    std::uint32_t count = 0;
    transfer.for_each_tile([&](std::uint16_t) { ++count; });
    // At most two senders and one destination per tile.
    KELVO_ASSERT(count < (std::uint32_t{1} << 30), "receivers fit tile count");
    e.count = count;
    if (count <= kInlineTiles) {
      std::size_t k = 0;
      transfer.for_each_tile([&](std::uint16_t tile) { e.tiles[k++] = tile; });
    } else {
      const auto begin = static_cast<std::uint32_t>(overflow_tiles_.size());
      KELVO_ASSERT(begin == overflow_tiles_.size(), "transfer indices fit 32 bits");
      e.tiles[0] = static_cast<std::uint16_t>(begin);
      e.tiles[1] = static_cast<std::uint16_t>(begin >> 16);
      transfer.for_each_tile([&](std::uint16_t tile) { overflow_tiles_.push_back(tile); });
    }
  }
  pending_predecessors_.resize(n);
  group_of_.assign(n, kNoGroup);

  std::vector<std::uint32_t> initially_ready;
  for (std::uint32_t t = 0; t < n; ++t) {
    pending_predecessors_[t] = static_cast<std::uint32_t>(problem.predecessors[t].size());
    if (pending_predecessors_[t] == 0) initially_ready.push_back(t);
  }

  // Group the initially ready transfers by their endpoints; each group is a slice of
  // group_members_, sorted best first. Members of a group share their tiles, so their keys only
  // differ in the fields that never change. Only which transfers share a group matters (the queue
  // takes the same head whatever order the groups enter it in), so the transfers are brought
  // together by a fingerprint of their endpoints, with the endpoints themselves deciding ties.
  {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> by_endpoints;
    by_endpoints.reserve(initially_ready.size());
    for (const std::uint32_t t : initially_ready) by_endpoints.emplace_back(endpoint_fingerprint(transfers[t]), t);
    std::sort(by_endpoints.begin(), by_endpoints.end(), [&](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      if (endpoints_before(transfers[a.second], transfers[b.second])) return true;
      if (endpoints_before(transfers[b.second], transfers[a.second])) return false;
      return a.second < b.second;
    });
    for (std::size_t k = 0; k < by_endpoints.size(); ++k) initially_ready[k] = by_endpoints[k].second;
  }
  group_members_.reserve(initially_ready.size());
  for (std::size_t begin = 0; begin < initially_ready.size();) {
    std::size_t end = begin + 1;
    while (end < initially_ready.size() &&
           same_endpoints(transfers[initially_ready[begin]], transfers[initially_ready[end]])) {
      ++end;
    }
    const auto group = static_cast<std::uint32_t>(groups_.size());
    const auto first = static_cast<std::uint32_t>(group_members_.size());
    for (std::size_t k = begin; k < end; ++k) {
      group_members_.push_back(push_key(initially_ready[k]));
      group_of_[initially_ready[k]] = group;
    }
    std::sort(group_members_.begin() + first, group_members_.end(), higher_priority);
    groups_.push_back(Group{first, static_cast<std::uint32_t>(group_members_.size())});
    begin = end;
  }
  // Every transfer is queued at most once at a time, so the heap never outgrows n keys.
  storage_.assign(kHeapOffset + n, QueuedKey{});
  for (const Group& g : groups_) {
    const ReadyTransfer& best = group_members_[g.next];
    push(pack(best.ready, best.work, rank_[best.transfer]));
  }
}

std::uint64_t TransferScheduler::tile_work(std::uint32_t rank) const {
  const Ranked& e = ranked_[rank];
  const std::uint16_t* const tiles = tiles_of(e);
  std::uint64_t work = 0;
  for (std::uint32_t k = 0; k < e.count; ++k) work = saturating_add(work, remaining_work_[tiles[k]]);
  return work;
}

ReadyTransfer TransferScheduler::push_key(std::uint32_t transfer) const {
  const PendingTransfer& t = problem_->transfers()[transfer];
  KELVO_ASSERT(t.destinations.size() <= std::numeric_limits<std::uint16_t>::max(), "receivers fit tile count");
  const std::uint32_t rank = rank_[transfer];
  return ReadyTransfer{ranked_[rank].release,
                       tile_work(rank),
                       static_cast<std::uint16_t>(t.destinations.size()),
                       t.item_count(),
                       t.source,
                       transfer};
}

TransferScheduler::QueuedKey TransferScheduler::pack(std::uint32_t ready, std::uint64_t work,
                                                    std::uint32_t rank) const {
  return QueuedKey{(Packed{ready} << 96) | (Packed{~work} << 32) | rank};
}

std::uint32_t TransferScheduler::current_ready(std::uint32_t rank, const MaterializedSchedule& schedule) const {
  const Ranked& e = ranked_[rank];
  const std::uint16_t* const tiles = tiles_of(e);
  std::uint32_t ready = e.release;
  for (std::uint32_t k = 0; k < e.senders; ++k) ready = std::max(ready, schedule.tile_free[tiles[k]].send_free);
  for (std::uint32_t k = e.senders; k < e.count; ++k) {
    ready = std::max(ready, schedule.tile_free[tiles[k]].receive_free);
  }
  return ready;
}

void TransferScheduler::push(const QueuedKey& key) {
  QueuedKey* const h = heap();
  std::size_t hole = size_++;
  while (hole > 0) {
    const std::size_t parent = (hole - 1) / 4;
    if (!before(key, h[parent])) break;
    h[hole] = h[parent];
    hole = parent;
  }
  h[hole] = key;
}

void TransferScheduler::sift_down(std::size_t position) {
  // Bottom-up: the hole first follows the best child to a leaf, one four-way match per level, and
  // the key then rises from there the few levels it needs.
  QueuedKey* const h = heap();
  const std::size_t size = size_;
  const QueuedKey key = h[position];
  std::size_t hole = position;
  for (std::size_t first = 4 * hole + 1; first + 3 < size; first = 4 * hole + 1) {
    // The winner's children are one of four lines; all four are requested before the match.
    if (const std::size_t grandchildren = 4 * first + 1; grandchildren + 15 < size) {
      const QueuedKey* const lines = h + grandchildren;
      __builtin_prefetch(lines);
      __builtin_prefetch(lines + 4);
      __builtin_prefetch(lines + 8);
      __builtin_prefetch(lines + 12);
    }
    // Branch-free four-way match: which child wins is unpredictable. The children share one line.
    const std::size_t left = first + std::size_t{before(h[first + 1], h[first])};
    const std::size_t right = first + 2 + std::size_t{before(h[first + 3], h[first + 2])};
    const std::size_t best = before(h[right], h[left]) ? right : left;
    h[hole] = h[best];
    if (hole == 0) __builtin_prefetch(&ranked_[rank_of(h[0])]);
    hole = best;
  }
  if (const std::size_t first = 4 * hole + 1; first < size) {
    std::size_t best = first;
    for (std::size_t child = first + 1; child < size; ++child) {
      if (before(h[child], h[best])) best = child;
    }
    h[hole] = h[best];
    hole = best;
  }
  while (hole > position) {
    const std::size_t parent = (hole - 1) / 4;
    if (!before(key, h[parent])) break;
    h[hole] = h[parent];
    hole = parent;
  }
  h[hole] = key;
}

void TransferScheduler::rebuild(const MaterializedSchedule& schedule) {
  ++counters_.rebuilds;
  QueuedKey* const h = heap();
  for (std::size_t k = 0; k < size_; ++k) {
    const std::uint32_t r = rank_of(h[k]);
    h[k] = pack(current_ready(r, schedule), tracks_work_ ? tile_work(r) : work_of(h[k]), r);
  }
  if (size_ > 1) {
    for (std::size_t k = (size_ - 2) / 4 + 1; k-- > 0;) sift_down(k);
  }
}

std::uint32_t TransferScheduler::take(const MaterializedSchedule& schedule) {
  // Only the head's key is made exact: it is recomputed against the current schedule, and the
  // transfer is taken once its recomputed key is still the greatest the queue knows.
  std::uint64_t stale = 0;
  ++counters_.selections;
  counters_.queued += size_;
  while (true) {
    KELVO_ASSERT(size_ != 0, "ready head");
    const QueuedKey head = heap()[0];
    const std::uint32_t r = rank_of(head);
    const std::uint32_t ready = current_ready(r, schedule);
    const std::uint64_t work = tracks_work_ ? tile_work(r) : work_of(head);
    if (ready == ready_of(head) && work == work_of(head)) break;
    ++stale;
    ++counters_.stale_heads;
    if (rebuild_pays_off(size_, stale)) {
      rebuild(schedule);
    } else {
      heap()[0] = pack(ready, work, r);
      sift_down(0);
    }
  }

  const QueuedKey head = heap()[0];
  const std::uint32_t transfer = transfer_of(head);
  const std::uint32_t group = group_of_[transfer];
  if (group != kNoGroup) {
    Group& g = groups_[group];
    KELVO_ASSERT(g.next < g.end && group_members_[g.next].transfer == transfer, "nonempty ready group");
    ++g.next;
    if (g.next < g.end) {
      // The next member uses the same tiles, so the head's just-verified ready is its best estimate.
      const ReadyTransfer& next = group_members_[g.next];
      heap()[0] = pack(ready_of(head), next.work, rank_[next.transfer]);
      sift_down(0);
      return transfer;
    }
  }
  heap()[0] = heap()[--size_];
  if (size_ != 0) sift_down(0);
  return transfer;
}

void TransferScheduler::complete(std::uint32_t transfer, std::uint32_t end) {
  if (tracks_work_) {
    const std::uint32_t items = problem_->transfers()[transfer].item_count();
    const Ranked& e = ranked_[rank_[transfer]];
    const std::uint16_t* const tiles = tiles_of(e);
    for (std::uint32_t k = 0; k < e.count; ++k) {
      std::uint64_t& work = remaining_work_[tiles[k]];
      work = work > items ? work - items : 0;
    }
  }
  for (const std::uint32_t successor : problem_->successors[transfer]) {
    std::uint32_t& release = ranked_[rank_[successor]].release;
    release = std::max(release, end);
    KELVO_ASSERT(pending_predecessors_[successor] > 0, "successor has a pending predecessor");
    if (--pending_predecessors_[successor] == 0) {
      const ReadyTransfer key = push_key(successor);
      push(pack(key.ready, key.work, rank_[key.transfer]));
    }
  }
}

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const kelvo_exchange::Topology& topology, const SchedulingProblem& problem, const ReceiveConfiguration& receive,
    bool incremental_validation) {
  const std::vector<PendingTransfer>& transfers = problem.transfers();
  MaterializedSchedule schedule = MaterializedSchedule::create(problem.tile_count, transfers);
  TransferScheduler scheduler(problem);
  std::vector<TileLastUse> last_use(problem.tile_count);
  while (!scheduler.empty()) {
    const std::uint32_t t = scheduler.take(schedule);
    // The lower bound is only the predecessors' release: the builder's offset search finds when the
    // tiles are actually free.
    auto end = schedule.append(topology, transfers, receive, t, scheduler.release(t), incremental_validation,
                               last_use);
    if (!end) return std::unexpected(std::move(end.error()));
    scheduler.complete(t, *end);
  }
  schedule.horizon = schedule.builder.event_cycles();
  return schedule;
}

std::expected<MaterializedSchedule, ExchangeLoweringError> place_schedule_order(
    const kelvo_exchange::Topology& topology, const SchedulingProblem& problem, const ReceiveConfiguration& receive,
    std::span<const std::uint32_t> order, bool incremental_validation) {
  const std::vector<PendingTransfer>& transfers = problem.transfers();
  const std::size_t n = transfers.size();
  if (order.size() != n) return std::unexpected(ExchangeLoweringError::overflow());

  MaterializedSchedule schedule = MaterializedSchedule::create(problem.tile_count, transfers);
  std::vector<TileLastUse> last_use(problem.tile_count);
  std::vector<std::optional<std::uint32_t>> completion(n);
  const auto not_topological = [] {
    return std::unexpected(ExchangeLoweringError::invariant("exchange order is not a topological permutation"));
  };
  for (const std::uint32_t t : order) {
    if (t >= n || completion[t]) return not_topological();
    std::uint32_t lower_bound = 0;
    for (const std::uint32_t p : problem.predecessors[t]) {
      if (!completion[p]) return not_topological();
      lower_bound = std::max(lower_bound, *completion[p]);
    }
    auto end = schedule.append(topology, transfers, receive, t, lower_bound, incremental_validation, last_use);
    if (!end) return std::unexpected(std::move(end.error()));
    completion[t] = *end;
  }
  schedule.horizon = schedule.builder.event_cycles();
  return schedule;
}

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order(
    const kelvo_exchange::Topology& topology, const SchedulingProblem& problem, const ReceiveConfiguration& receive,
    std::span<const std::uint32_t> order, bool incremental_validation) {
  auto schedule = place_schedule_order(topology, problem, receive, order, incremental_validation);
  if (!schedule) return schedule;
  // Encodability check: the finished programs themselves are not needed here.
  if (auto finished = schedule->builder.finish(); !finished) {
    return std::unexpected(ExchangeLoweringError(finished.error()));
  }
  return schedule;
}

}  // namespace kelvo_codegen::exchange

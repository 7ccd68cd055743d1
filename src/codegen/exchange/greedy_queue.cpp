#include "codegen/exchange/greedy_queue.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#include "runtime/assert.hpp"

namespace kelvo_codegen::exchange {

namespace {


// Waiting lists longer than this close up once a sixteenth of their entries are of entities that
// left the queue, shorter ones once a quarter are. Closing up is folded into a walk and costs
// about three instructions per entry; the entries it saves are walked again at every placement on
// the tile side until the next close-up, which on long lists outweighs closing up more often.
constexpr std::uint32_t kLongList = 256;

// A queue of at least this many keys may be rebuilt from scratch when its heads keep turning out
// stale; below it, refreshing heads one at a time is always cheap enough.
constexpr std::size_t kRebuildMinimumSize = 128;

// A queue takes narrow keys when its ranks and work sums need at most this many of the 64 bits,
// leaving the ready cycle at least the rest.
constexpr std::uint32_t kNarrowFixedBits = 44;

// Keys per cache line.
template <class Key>
constexpr std::size_t kLineKeys = 64 / sizeof(Key);

// The keys at the top of the heap that stay in the first-level cache from one sift to the next:
// a quarter of a 64 KiB cache's worth, or half of a 32 KiB one.
template <class Key>
constexpr std::size_t kCachedKeys = 16384 / sizeof(Key);

// The number of stale heads met while selecting one transfer that justifies recomputing every key:
// a rebuild costs about `size` key computations, while the `stale` head refreshes met so far cost
// about log2(size) sift steps each. The rule, 4 * stale * log2(size) >= size, rebuilds once this
// selection's refreshes have cost about a quarter of a rebuild: stale heads come in runs, so the
// rest of the run is likely to follow. The queue's size does not change while one selection
// refreshes its heads, so the selection works out once the fewest stale heads that meet the rule.
std::uint64_t stale_heads_to_rebuild(std::size_t size) {
  if (size < kRebuildMinimumSize) return std::numeric_limits<std::uint64_t>::max();
  const auto quarter_steps = 4 * static_cast<std::uint64_t>(std::bit_width(size) - 1);
  return (size + quarter_steps - 1) / quarter_steps;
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

// A transfer's key when it is ready from the start: released at cycle 0, with the full endpoint
// work of its tiles.
ReadyTransfer initial_key(const SchedulingProblem& problem, std::uint32_t transfer) {
  const PendingTransfer& t = problem.transfers()[transfer];
  std::uint64_t work = 0;
  t.for_each_tile([&](std::uint16_t tile) { work += problem.endpoint_work[tile]; });
  return ReadyTransfer{0, work, static_cast<std::uint16_t>(t.destinations.size()), t.item_count(), t.source,
                       transfer};
}

// The initially ready transfers with equal endpoints next to each other, so that each run of them
// becomes one group. Only which transfers share a group matters (the queue takes the same head
// whatever order the groups enter it in), so the transfers are brought together by a fingerprint of
// their endpoints, with the endpoints themselves deciding ties.
std::vector<std::uint32_t> initially_ready_by_endpoints(const SchedulingProblem& problem) {
  const std::vector<PendingTransfer>& transfers = problem.transfers();
  const std::size_t n = transfers.size();
  std::vector<std::uint32_t> initially_ready;
  for (std::uint32_t t = 0; t < n; ++t) {
    if (problem.predecessors[t].empty()) initially_ready.push_back(t);
  }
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
  return initially_ready;
}

}  // namespace

GreedySetup::GreedySetup(const SchedulingProblem& problem) : problem_(&problem) {
  const std::vector<PendingTransfer>& transfers = problem.transfers();
  KELVO_ASSERT(transfers.size() <= std::numeric_limits<std::uint32_t>::max(), "transfer indices fit 32 bits");
  tracks_work_ = std::any_of(transfers.begin(), transfers.end(),
                             [](const PendingTransfer& t) { return t.destinations.size() >= 2; });
  rank_transfers();
  record_tiles();
  group_initially_ready();
  size_waiting_lists();
}

void GreedySetup::rank_transfers() {
  const std::vector<PendingTransfer>& transfers = problem_->transfers();
  const std::size_t n = transfers.size();
  // The fields are packed into one number per transfer that sorts in the same order (more
  // destinations, more items, smaller source, smaller index), so the sort reads one flat array
  // instead of the transfers.
  {
    __extension__ using Wide = unsigned __int128;
    std::vector<Wide> order(n);
    for (std::uint32_t t = 0; t < n; ++t) {
      const PendingTransfer& x = transfers[t];
      const std::uint32_t fewer_destinations = ~static_cast<std::uint32_t>(x.destinations.size());
      order[t] = (Wide{fewer_destinations} << 80) | (Wide{~x.item_count()} << 48) | (Wide{x.source} << 32) | t;
    }
    std::sort(order.begin(), order.end());
    by_rank_.resize(n);
    for (std::uint32_t r = 0; r < n; ++r) by_rank_[r] = static_cast<std::uint32_t>(order[r]);
  }
  rank_.resize(n);
  for (std::uint32_t r = 0; r < n; ++r) rank_[by_rank_[r]] = r;
}

void GreedySetup::record_tiles() {
  const SchedulingProblem& problem = *problem_;
  const std::vector<PendingTransfer>& transfers = problem.transfers();
  const std::size_t n = transfers.size();
  const std::size_t tile_count = problem.tile_count;
  tiles_.resize(n);
  std::uint64_t max_work = 0;
  for (std::uint32_t t = 0; t < n; ++t) {
    const PendingTransfer& transfer = transfers[t];
    Tiles& e = tiles_[rank_[t]];
    e.senders = transfer.paired_source ? 2u : 1u;
    KELVO_ASSERT(transfer.destinations.size() <= std::numeric_limits<std::uint16_t>::max(), "receivers fit tile count");
    std::uint32_t count = 0;
    // The current work of a queued transfer is kept as a plain sum that placements lower: exact as
    // long as no transfer's full endpoint work overflows, which fewer than 2^32 tile occurrences of
    // 32-bit item counts cannot do.
    std::uint64_t work = 0;
    transfer.for_each_tile([&](std::uint16_t tile) {
      KELVO_ASSERT(tile < tile_count, "tile outside the tile count");
      KELVO_ASSERT(!__builtin_add_overflow(work, problem.endpoint_work[tile], &work), "work sums fit 64 bits");
      ++count;
    });
    // At most two senders and one destination per tile.
    KELVO_ASSERT(count < (std::uint32_t{1} << 30), "receivers fit tile count");
    e.count = count;
    max_work = std::max(max_work, work);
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
  rank_bits_ = static_cast<std::uint32_t>(std::bit_width(n));
  work_bits_ = static_cast<std::uint32_t>(std::bit_width(max_work));
}

void GreedySetup::group_initially_ready() {
  const SchedulingProblem& problem = *problem_;
  const std::vector<PendingTransfer>& transfers = problem.transfers();
  const std::size_t n = transfers.size();
  group_of_.assign(n, kNoGroup);
  const std::vector<std::uint32_t> initially_ready = initially_ready_by_endpoints(problem);
  // Each group is a slice of group_members_, sorted best first. Members of a group share their
  // tiles, so their keys only differ in the fields that never change.
  entity_of_rank_.resize(n);
  for (std::uint32_t r = 0; r < n; ++r) entity_of_rank_[r] = r;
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
      group_members_.push_back(initial_key(problem, initially_ready[k]));
      // A transfer alone in its group is taken as any other queued transfer: the group only
      // enters it into the queue, and taking it reads no group state.
      if (end - begin > 1) group_of_[rank_[initially_ready[k]]] = group;
    }
    std::sort(group_members_.begin() + first, group_members_.end(), higher_priority);
    const std::uint32_t entity = rank_[group_members_[first].transfer];
    for (std::size_t k = first; k < group_members_.size(); ++k) {
      entity_of_rank_[rank_[group_members_[k].transfer]] = entity;
    }
    groups_.push_back(Group{first, static_cast<std::uint32_t>(group_members_.size())});
    grouped_ = grouped_ || end - begin > 1;
    begin = end;
  }
}

void GreedySetup::size_waiting_lists() {
  const std::size_t n = rank_.size();
  // One entry per occurrence in an entity, that is in a transfer of no group or in a group's best
  // member.
  list_begin_.assign(2 * std::size_t{problem_->tile_count} + 1, 0);
  for (std::uint32_t r = 0; r < n; ++r) {
    if (entity_of_rank_[r] != r) continue;
    const Tiles& e = tiles_[r];
    const std::uint16_t* const tiles = tiles_of(e);
    for (std::uint32_t k = 0; k < e.count; ++k) ++list_begin_[2 * std::size_t{tiles[k]} + (k < e.senders ? 0 : 1) + 1];
  }
  for (std::size_t k = 1; k < list_begin_.size(); ++k) {
    KELVO_ASSERT(list_begin_[k] <= std::numeric_limits<std::uint32_t>::max() - list_begin_[k - 1],
                 "tile occurrences fit 32 bits");
    list_begin_[k] += list_begin_[k - 1];
  }
}

TransferScheduler::TransferScheduler(const GreedySetup& setup, std::uint32_t ready_bits)
    : setup_(&setup),
      release_(setup.rank_.size(), 0),
      remaining_work_(setup.problem().endpoint_work),
      groups_(setup.groups_),
      current_(setup.rank_.size()),
      seen_free_(setup.problem().tile_count),
      lists_(setup.list_begin_.back()),
      list_size_(setup.list_begin_.size() - 1, 0),
      left_(setup.list_begin_.size() - 1, 0) {
  const SchedulingProblem& problem = setup.problem();
  const std::size_t n = setup.rank_.size();
  KELVO_ASSERT(n <= std::size_t{1} << (32 - kEntryShift), "waiting-list entries fit 32 bits");
  pending_predecessors_.resize(n);
  for (std::uint32_t t = 0; t < n; ++t) {
    pending_predecessors_[t] = static_cast<std::uint32_t>(problem.predecessors[t].size());
  }
  // Narrow keys when the ranks and work sums leave a ready cycle enough bits to be worth trying;
  // every transfer is queued at most once at a time, so the heap never outgrows n keys.
  if (const std::uint32_t fixed = setup.rank_bits_ + setup.work_bits_; fixed <= kNarrowFixedBits) {
    narrow_ = true;
    rank_bits_ = setup.rank_bits_;
    ready_shift_ = fixed;
    rank_mask_ = (Narrow{1} << rank_bits_) - 1;
    work_mask_ = (Narrow{1} << setup.work_bits_) - 1;
    ready_limit_ = (Narrow{1} << std::min<std::uint32_t>({ready_bits, 32, 64 - fixed})) - 1;
    ready_unit_ = Narrow{1} << ready_shift_;
    work_unit_ = Narrow{1} << rank_bits_;
    narrow_storage_.assign(kHeapOffset + n, Narrow{});
  } else {
    storage_.assign(kHeapOffset + n, Packed{});
  }
  // A group enters the queue as its best member, released at cycle 0 with the full work of its tiles.
  for (const GreedySetup::Group& g : groups_) enqueue(setup.rank_[setup.group_members_[g.next].transfer]);
}

std::uint64_t TransferScheduler::tile_work(std::uint32_t rank) const {
  const GreedySetup::Tiles& e = setup_->tiles_[rank];
  const std::uint16_t* const tiles = setup_->tiles_of(e);
  std::uint64_t work = 0;
  for (std::uint32_t k = 0; k < e.count; ++k) work += remaining_work_[tiles[k]];
  return work;
}

std::uint32_t TransferScheduler::seen_ready(std::uint32_t rank) const {
  const GreedySetup::Tiles& e = setup_->tiles_[rank];
  const std::uint16_t* const tiles = setup_->tiles_of(e);
  std::uint32_t ready = release_[rank];
  for (std::uint32_t k = 0; k < e.senders; ++k) ready = std::max(ready, seen_free_[tiles[k]].send_free);
  for (std::uint32_t k = e.senders; k < e.count; ++k) ready = std::max(ready, seen_free_[tiles[k]].receive_free);
  return ready;
}

void TransferScheduler::enqueue(std::uint32_t entity) {
  const std::uint64_t work = tile_work(entity);
  current_[entity] = Current{seen_ready(entity), 1, work};
  const GreedySetup::Tiles& e = setup_->tiles_[entity];
  const std::uint16_t* const tiles = setup_->tiles_of(e);
  for (std::uint32_t k = 0; k < e.count; ++k) {
    const std::size_t list = 2 * std::size_t{tiles[k]} + (k < e.senders ? 0 : 1);
    lists_[setup_->list_begin_[list] + list_size_[list]++] = entry_of(entity);
  }
  if (narrow_) {
    Narrow key;
    if (pack(release_[entity], work, entity, key)) {
      push(key);
      return;
    }
    widen();
  }
  push(pack(release_[entity], work, entity));
}

template <class Key>
[[gnu::always_inline]] inline bool TransferScheduler::current_key(Key stored, Key& now) const {
  const std::uint32_t rank = rank_of(stored);
  const Current& c = current_[setup_->entity_of_rank_[rank]];
  return pack(c.ready, setup_->tracks_work_ ? c.work : work_of(stored), rank, now);
}

void TransferScheduler::widen() {
  KELVO_ASSERT(narrow_, "narrow queue");
  storage_.assign(kHeapOffset + setup_->rank_.size(), Packed{});
  const Narrow* const from = heap<Narrow>();
  Packed* const to = heap<Packed>();
  for (std::size_t k = 0; k < size_; ++k) to[k] = pack(ready_of(from[k]), work_of(from[k]), rank_of(from[k]));
  narrow_ = false;
  narrow_storage_ = {};
}

template <class Update>
void TransferScheduler::walk(std::size_t list, Update&& update) {
  std::uint32_t* const first = lists_.data() + setup_->list_begin_[list];
  const std::uint32_t size = list_size_[list];
  char* const records = reinterpret_cast<char*>(current_.data());
  // Entities that left the queue keep their entries, and updates to them are harmless since nothing
  // reads them again. The walk that finds them a quarter of the list, or a sixteenth of a long one,
  // closes it up as it goes: a store and an add per entry of a walk that reads every record anyway.
  const std::uint32_t left = left_[list];
  if (4 * left > size || (size > kLongList && 16 * left > size)) {
    std::uint32_t* out = first;
    for (std::uint32_t k = 0; k < size; ++k) {
      const std::uint32_t entry = first[k];
      Current& c = *reinterpret_cast<Current*>(records + entry);
      update(c, entry);
      *out = entry;
      out += c.queued;
    }
    list_size_[list] = static_cast<std::uint32_t>(out - first);
    left_[list] = 0;
    return;
  }
  // Nearly all of a broadcast phase's queue work is this loop over long lists; unrolled, a few
  // entries share one count and one branch.
#pragma GCC unroll 4
  for (std::uint32_t k = 0; k < size; ++k) update(*reinterpret_cast<Current*>(records + first[k]), first[k]);
}

template <class Key>
void TransferScheduler::push(Key key) {
  Key* const h = heap<Key>();
  std::size_t hole = size_++;
  while (hole > 0) {
    const std::size_t parent = (hole - 1) / 4;
    if (!(key < h[parent])) break;
    h[hole] = h[parent];
    hole = parent;
  }
  h[hole] = key;
}

template <class Key>
[[gnu::always_inline]] inline std::size_t TransferScheduler::best_of_four(const Key* h, std::size_t first) {
  // Branch-free: which sibling wins is unpredictable.
  const std::size_t left = first + std::size_t{h[first + 1] < h[first]};
  const std::size_t right = first + 2 + std::size_t{h[first + 3] < h[first + 2]};
  const std::size_t pick = std::size_t{0} - std::size_t{h[right] < h[left]};
  return left ^ ((left ^ right) & pick);
}

template <class Key>
void TransferScheduler::sift_down(std::size_t position) {
  // Bottom-up: the hole first follows the best child to a leaf, one four-way match per level, and
  // the key then rises from there the few levels it needs.
  Key* const h = heap<Key>();
  const std::size_t size = size_;
  const Key key = h[position];
  // The four-way match among the children at `first`, which share one line.
  const auto best_child = [h](std::size_t first) { return best_of_four(h, first); };
  // The grandchildren of the children of `hole`, one of which the next level reads, are requested
  // before this level's match.
  const auto request_grandchildren = [h](std::size_t hole) {
    const Key* const lines = h + 16 * hole + 5;
    __builtin_prefetch(lines);
    __builtin_prefetch(lines + kLineKeys<Key>);
    if constexpr (kLineKeys<Key> < 8) {
      __builtin_prefetch(lines + 2 * kLineKeys<Key>);
      __builtin_prefetch(lines + 3 * kLineKeys<Key>);
    }
  };
  std::size_t hole = position;
  if (position == 0 && size > 4) {
    // The head's level: the new head's current key is read by the next refresh.
    const std::size_t best = best_child(1);
    h[0] = h[best];
    __builtin_prefetch(&setup_->entity_of_rank_[rank_of(h[0])]);
    hole = best;
  }
  // The full levels (4 hole + 4 < size), each bound worked out once: first those whose
  // grandchildren lie in the top of the heap, which every sift reads and which so stays cached; then
  // those whose grandchildren are all in the heap (16 hole + 20 < size) and are requested; then the
  // rest.
  const std::size_t full = size > 4 ? (size - 4 + 3) / 4 : 0;
  const std::size_t prefetched = size > 20 ? (size - 20 + 15) / 16 : 0;
  const std::size_t cached = std::min(full, (kCachedKeys<Key> - 5 + 15) / 16);
  const auto descend = [&](std::size_t below) {
    while (hole < below) {
      const std::size_t best = best_child(4 * hole + 1);
      h[hole] = h[best];
      hole = best;
    }
  };
  descend(cached);
  while (hole < prefetched) {
    request_grandchildren(hole);
    const std::size_t best = best_child(4 * hole + 1);
    h[hole] = h[best];
    hole = best;
  }
  descend(full);
  if (const std::size_t first = 4 * hole + 1; first < size) {
    std::size_t best = first;
    for (std::size_t child = first + 1; child < size; ++child) {
      if (h[child] < h[best]) best = child;
    }
    h[hole] = h[best];
    hole = best;
  }
  while (hole > position) {
    const std::size_t parent = (hole - 1) / 4;
    if (!(key < h[parent])) break;
    h[hole] = h[parent];
    hole = parent;
  }
  h[hole] = key;
}

template <class Key>
void TransferScheduler::heapify() {
  // Floyd's construction: each parent, from the last one up to the head, sinks into the two levels
  // below it, which are already in order. Most parents sit just above the leaves and sink at most
  // one level, so each sinks top-down and stops at the first child that is not smaller.
  Key* const h = heap<Key>();
  const std::size_t size = size_;
  if (size < 2) return;
  const std::size_t last_parent = (size - 2) / 4;
  for (std::size_t parent = last_parent + 1; parent-- > 0;) {
    const Key key = h[parent];
    std::size_t hole = parent;
    while (true) {
      const std::size_t first = 4 * hole + 1;
      std::size_t best;
      if (first + 4 <= size) {
        best = best_of_four(h, first);
      } else if (first < size) {
        best = first;
        for (std::size_t child = first + 1; child < size; ++child) {
          if (h[child] < h[best]) best = child;
        }
      } else {
        break;
      }
      if (!(h[best] < key)) break;
      h[hole] = h[best];
      hole = best;
    }
    h[hole] = key;
  }
}

template <bool Grouped>
std::size_t TransferScheduler::rebuild_narrow() {
  // One tight loop over the heap: the layout in locals (stores to keys could otherwise alias it),
  // the entity indirection only when some group shares one, and the fields placed by products with
  // their powers of two, which need no shift count register. A queued work sum never exceeds the
  // set-up's bound, so only the ready cycle is checked; the first that does not fit stops the loop.
  Narrow* const h = heap<Narrow>();
  const Current* const current = current_.data();
  const std::uint32_t* const entity_of_rank = setup_->entity_of_rank_.data();
  const std::uint64_t rank_mask = rank_mask_;
  const std::uint64_t ready_limit = ready_limit_;
  const Narrow ready_unit = ready_unit_;
  const Narrow work_unit = work_unit_;
  const Narrow no_work = work_mask_ * work_unit;  // the work field of a key with no work left
  const std::size_t size = size_;
  std::size_t k = 0;
  for (; k < size; ++k) {
    const auto rank = static_cast<std::uint32_t>(h[k] & rank_mask);
    const Current& c = current[Grouped ? entity_of_rank[rank] : rank];
    if (c.ready > ready_limit) break;
    h[k] = c.ready * ready_unit + (no_work - c.work * work_unit) + rank;
  }
  return k;
}

// Rare, and kept out of the refresh loop so that the loop inlines into take().
template <class Key>
[[gnu::noinline]] bool TransferScheduler::rebuild() {
  Key* const h = heap<Key>();
  std::size_t k = 0;
  if constexpr (std::is_same_v<Key, Narrow>) {
    if (setup_->tracks_work_) {
      k = setup_->grouped_ ? rebuild_narrow<true>() : rebuild_narrow<false>();
    } else {
      // Work never changes: only the ready field is replaced.
      const Current* const current = current_.data();
      const std::uint32_t* const entity_of_rank = setup_->entity_of_rank_.data();
      const std::uint64_t rank_mask = rank_mask_;
      const std::uint64_t ready_limit = ready_limit_;
      const std::uint32_t ready_shift = ready_shift_;
      const Narrow fixed_mask = (Narrow{1} << ready_shift) - 1;
      for (const std::size_t size = size_; k < size; ++k) {
        const Narrow stored = h[k];
        const auto rank = static_cast<std::uint32_t>(stored & rank_mask);
        const Current& c = current[entity_of_rank[rank]];
        if (c.ready > ready_limit) break;
        h[k] = (Narrow{c.ready} << ready_shift) | (stored & fixed_mask);
      }
    }
  }
  for (; k < size_; ++k) {
    if (!current_key(h[k], h[k])) {
      // The keys before k are current and the rest stored, and both widen exactly; a current key
      // is its own current key, so the wide rebuild recomputes them all.
      widen();
      rebuild<Packed>();
      return false;
    }
  }
  heapify<Key>();
  return true;
}

template <class Key>
[[gnu::always_inline]] inline bool TransferScheduler::refresh(std::uint64_t& stale, std::uint64_t rebuild_at) {
  // Only the head's stored key is made exact: it is replaced by its current key, and the transfer
  // is taken once its current key is still the greatest the queue knows.
  while (true) {
    KELVO_ASSERT(size_ != 0, "ready head");
    Key* const h = heap<Key>();
    const Key head = h[0];
    Key now;
    if (!current_key(head, now)) {
      widen();
      return false;
    }
    if (now == head) return true;
    if (++stale >= rebuild_at) {
      ++counters_.rebuilds;
      if (!rebuild<Key>()) return false;
    } else {
      h[0] = now;
      sift_down<Key>(0);
    }
  }
}

std::uint32_t TransferScheduler::take() {
  std::uint64_t stale = 0;
  const std::uint64_t rebuild_at = stale_heads_to_rebuild(size_);
  ++counters_.selections;
  counters_.queued += size_;
  if (narrow_ && refresh<Narrow>(stale, rebuild_at)) {
    counters_.stale_heads += stale;
    return take_head<Narrow>();
  }
  refresh<Packed>(stale, rebuild_at);
  counters_.stale_heads += stale;
  return take_head<Packed>();
}

template <class Key>
std::uint32_t TransferScheduler::take_head() {
  Key* const h = heap<Key>();
  const Key head = h[0];
  const std::uint32_t rank = rank_of(head);
  const std::uint32_t transfer = setup_->by_rank_[rank];
  const std::uint32_t group = setup_->group_of_[rank];
  if (group != GreedySetup::kNoGroup) {
    GreedySetup::Group& g = groups_[group];
    KELVO_ASSERT(g.next < g.end && setup_->group_members_[g.next].transfer == transfer, "nonempty ready group");
    ++g.next;
    if (g.next < g.end) {
      // The next member uses the same tiles, so the head's just-verified ready is its best estimate;
      // it stands for the same queued entity. Its work is within the set-up's bound and its ready
      // cycle is the head's, so its key fits wherever the head's does.
      const ReadyTransfer& next = setup_->group_members_[g.next];
      [[maybe_unused]] const bool fits = pack(ready_of(head), next.work, setup_->rank_[next.transfer], h[0]);
      KELVO_ASSERT(fits, "a group member's key fits the queue");
      sift_down<Key>(0);
      return transfer;
    }
  }
  const std::uint32_t entity = setup_->entity_of_rank_[rank];
  current_[entity].queued = 0;
  const GreedySetup::Tiles& e = setup_->tiles_[entity];
  const std::uint16_t* const tiles = setup_->tiles_of(e);
  for (std::uint32_t k = 0; k < e.count; ++k) ++left_[2 * std::size_t{tiles[k]} + (k < e.senders ? 0 : 1)];
  h[0] = h[--size_];
  if (size_ != 0) sift_down<Key>(0);
  return transfer;
}

void TransferScheduler::complete(std::uint32_t transfer, std::uint32_t end, const MaterializedSchedule& schedule) {
  const bool tracks_work = setup_->tracks_work_;
  const std::uint32_t items = setup_->problem().transfers()[transfer].item_count();
  const GreedySetup::Tiles& e = setup_->tiles_[setup_->rank_[transfer]];
  const std::uint16_t* const tiles = setup_->tiles_of(e);
  for (std::uint32_t k = 0; k < e.count; ++k) {
    const std::uint16_t tile = tiles[k];
    std::uint64_t work_drop = 0;
    if (tracks_work) {
      std::uint64_t& work = remaining_work_[tile];
      work_drop = std::min<std::uint64_t>(work, items);
      work -= work_drop;
    }
    const bool sends = k < e.senders;
    const std::uint32_t now_free = sends ? schedule.tile_free[tile].send_free : schedule.tile_free[tile].receive_free;
    std::uint32_t& seen = sends ? seen_free_[tile].send_free : seen_free_[tile].receive_free;
    const std::size_t side = 2 * std::size_t{tile} + (sends ? 0 : 1);
    if (now_free > seen) {
      seen = now_free;
      walk(side, [&](Current& c, std::uint32_t) {
        c.ready = std::max(c.ready, now_free);
        c.work -= work_drop;
      });
    } else if (now_free < seen) {
      // The side was filled back to an earlier cycle: where it decided an entity's ready cycle,
      // another of the entity's tiles may decide it now.
      const std::uint32_t old_free = std::exchange(seen, now_free);
      walk(side, [&](Current& c, std::uint32_t entry) {
        c.work -= work_drop;
        if (c.ready == old_free) c.ready = seen_ready(entity_of_entry(entry));
      });
    } else if (work_drop != 0) {
      walk(side, [&](Current& c, std::uint32_t) { c.work -= work_drop; });
    }
    if (work_drop != 0) walk(side ^ 1, [&](Current& c, std::uint32_t) { c.work -= work_drop; });
  }
  for (const std::uint32_t successor : setup_->problem().successors[transfer]) {
    const std::uint32_t rank = setup_->rank_[successor];
    std::uint32_t& release = release_[rank];
    release = std::max(release, end);
    KELVO_ASSERT(pending_predecessors_[successor] > 0, "successor has a pending predecessor");
    if (--pending_predecessors_[successor] == 0) {
      KELVO_ASSERT(setup_->group_of_[rank] == GreedySetup::kNoGroup, "released transfer in a ready group");
      enqueue(rank);
    }
  }
}

}  // namespace kelvo_codegen::exchange

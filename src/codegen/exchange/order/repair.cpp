#include "codegen/exchange/order/repair.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <tuple>

#include "codegen/exchange/alongside.hpp"
#include "common/checked.hpp"
#include "runtime/assert.hpp"
#include "runtime/log.hpp"

namespace kelvo_codegen::exchange::order {

std::strong_ordering operator<=>(const RepairReady& a, const RepairReady& b) {
  // Each comparison is written so that the better value compares greater.
  if (auto c = b.block_priority <=> a.block_priority; c != 0) return c;
  if (auto c = b.start <=> a.start; c != 0) return c;
  if (auto c = b.block <=> a.block; c != 0) return c;
  if (auto c = a.continuations <=> b.continuations; c != 0) return c;
  if (auto c = a.neighborhood <=> b.neighborhood; c != 0) return c;
  if (auto c = a.tile_work <=> b.tile_work; c != 0) return c;
  if (auto c = b.position <=> a.position; c != 0) return c;
  return b.transfer <=> a.transfer;
}

namespace {

constexpr char kTarget[] = "kelvo_codegen::exchange::order";
constexpr std::uint32_t kNoPosition = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kNoReceiveEnd = std::numeric_limits<std::uint64_t>::max();

// Exact floor(sqrt(v)): the floating-point estimate is corrected in both directions.
std::size_t integer_sqrt(std::size_t v) {
  auto r = static_cast<std::size_t>(std::sqrt(static_cast<double>(v)));
  while (r > 0 && r > v / r) --r;
  while (r + 1 <= v / (r + 1)) ++r;
  return r;
}

enum class Stage : std::uint8_t { Waiting, Ready, Scheduled };

constexpr std::uint16_t kNoTile = std::numeric_limits<std::uint16_t>::max();  // above every tile index

// One destination of one group member, for finding the members that continue a receive stream.
struct DestinationEntry {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;  // byte address
  std::uint32_t block = 0;
  std::uint32_t position = 0;  // the member's old position
  auto key() const { return std::tie(tile, address, block, position); }
};

// One destination of a transfer as the simulation reads it.
struct RepairEndpoint {
  std::uint32_t address = 0;  // byte address
  std::uint16_t tile = 0;
};

// Everything the simulation reads and keeps of one transfer, in one 32-byte record. Records are
// indexed by old position: the simulation schedules close to the old order, so the transfers it
// looks at together lie close together in memory, and so do their destinations.
struct RepairTransfer {
  static constexpr std::uint8_t kNeighborhood = 1;  // member of the critical neighbourhood
  static constexpr std::uint8_t kOversized = 2;     // payload byte length beyond 32 bits

  std::uint32_t transfer = 0;  // transfer index
  std::uint32_t block = 0;
  std::uint32_t group = 0;
  std::uint32_t endpoints_begin = 0;  // first destination in RepairSimulation::endpoints
  std::uint32_t duration = 0;         // cycles: one per item
  std::uint32_t bytes = 0;            // payload length in bytes, 0 when oversized
  std::uint16_t source = 0;
  std::uint16_t paired_source = kNoTile;  // kNoTile without a partner
  std::uint16_t endpoint_count = 0;
  std::uint8_t flags = 0;
  Stage stage = Stage::Waiting;

  bool neighborhood() const { return (flags & kNeighborhood) != 0; }
};
static_assert(sizeof(RepairTransfer) == 32, "two records per cache line");

// The simulated state of one tile, read together for every tile a priority looks at.
struct RepairTile {
  // Byte address: where the tile's last receive ended, without wrapping; kNoReceiveEnd before the
  // first. A value beyond 32 bits is no address, so no receive continues it.
  std::uint64_t last_receive_end = kNoReceiveEnd;
  std::uint64_t remaining_work = 0;      // items
  std::uint32_t send_busy_until = 0;     // cycle
  std::uint32_t receive_busy_until = 0;  // cycle
};

struct RepairSimulation;

// The transfers that share a group key (source, paired source, sorted destination tiles). They use
// the same tiles, so only each group's best ready member has to compete in the queue. The group's
// ready set is a max-heap of old positions in a fixed slice of one flat array (a member enters it
// at most once); scheduled members are dropped lazily, but never stay on top. Its destinations are a
// sorted slice of one flat array of DestinationEntry.
struct RepairGroup {
  std::uint32_t ready_begin = 0;
  std::uint32_t ready_size = 0;
  std::uint32_t destinations_begin = 0;
  std::uint32_t destinations_end = 0;
  std::uint64_t version = 0;  // bumped whenever the group's best candidate may have changed

  // The group's best ready candidate, or nothing when no member is ready.
  std::optional<RepairReady> best(const RepairSimulation& sim, bool local) const;
};

// The state of one repair simulation: per-tile state, per-transfer records by old position, and the
// storage behind the records' destinations and the groups' slices.
struct RepairSimulation {
  std::vector<RepairTile> tiles;               // per tile
  std::vector<RepairTransfer> records;         // per old position
  std::vector<RepairEndpoint> endpoints;       // record destination slices, in snapshot order
  std::vector<std::uint32_t> ready_heap;       // group ready slices, of old positions
  std::vector<DestinationEntry> destinations;  // group destination slices

  std::span<const RepairEndpoint> endpoints_of(const RepairTransfer& r) const {
    return std::span(endpoints).subspan(r.endpoints_begin, r.endpoint_count);
  }
  // Heap order of a group's ready set: the greatest is the smallest block, then neighbourhood members,
  // then the smallest old position.
  bool ready_less(std::uint32_t a, std::uint32_t b) const {
    return std::tuple(records[b].block, records[a].neighborhood(), b) <
           std::tuple(records[a].block, records[b].neighborhood(), a);
  }
  void insert_ready(RepairGroup& group, std::uint32_t p) {
    records[p].stage = Stage::Ready;
    auto first = ready_heap.begin() + group.ready_begin;
    first[group.ready_size++] = p;
    std::push_heap(first, first + group.ready_size, [this](auto a, auto b) { return ready_less(a, b); });
  }
  void remove_ready(RepairGroup& group, std::uint32_t p) {
    records[p].stage = Stage::Scheduled;
    auto first = ready_heap.begin() + group.ready_begin;
    while (group.ready_size != 0 && records[*first].stage != Stage::Ready) {
      std::pop_heap(first, first + group.ready_size, [this](auto a, auto b) { return ready_less(a, b); });
      --group.ready_size;
    }
  }
};

// The full priority of the transfer at old position `p` against the simulation's current tile state.
RepairReady repair_ready(std::uint32_t p, const RepairSimulation& sim) {
  const RepairTransfer& r = sim.records[p];
  RepairReady ready;
  const RepairTile& source = sim.tiles[r.source];
  ready.start = source.send_busy_until;
  // The tiles' work in for_each_tile's order, with the destinations' in the same pass.
  ready.tile_work = source.remaining_work;
  if (r.paired_source != kNoTile) {
    const RepairTile& partner = sim.tiles[r.paired_source];
    ready.start = std::max(ready.start, partner.send_busy_until);
    ready.tile_work += partner.remaining_work;
  }
  for (const RepairEndpoint& d : sim.endpoints_of(r)) {
    const RepairTile& tile = sim.tiles[d.tile];
    ready.start = std::max(ready.start, tile.receive_busy_until);
    if (tile.last_receive_end == d.address) ++ready.continuations;
    ready.tile_work += tile.remaining_work;
  }
  ready.position = p;
  ready.block_priority = ready.block = r.block;
  ready.neighborhood = r.neighborhood();
  ready.transfer = r.transfer;
  return ready;
}

std::optional<RepairReady> RepairGroup::best(const RepairSimulation& sim, bool local) const {
  if (ready_size == 0) return std::nullopt;
  const std::uint32_t top = sim.ready_heap[ready_begin];
  RepairReady best = repair_ready(top, sim);
  if (!local) best.block_priority = 0;
  // With the top the group's only ready member, the search below could only find the top again.
  if (ready_size == 1) return best;
  // Within the top's block, a ready member that receives exactly where the previous receive on one
  // of the shared tiles ended continues that stream and may beat the top.
  const auto first = sim.destinations.begin() + destinations_begin;
  const auto last = sim.destinations.begin() + destinations_end;
  for (const RepairEndpoint& d : sim.endpoints_of(sim.records[top])) {
    const std::uint64_t last_end = sim.tiles[d.tile].last_receive_end;
    if (last_end > std::numeric_limits<std::uint32_t>::max()) continue;
    const auto end = static_cast<std::uint32_t>(last_end);
    auto it =
        std::lower_bound(first, last, std::tuple(d.tile, end, best.block),
                         [](const DestinationEntry& e, auto k) { return std::tie(e.tile, e.address, e.block) < k; });
    for (; it != last && it->tile == d.tile && it->address == end && it->block == best.block; ++it) {
      if (sim.records[it->position].stage != Stage::Ready) continue;
      RepairReady candidate = repair_ready(it->position, sim);
      if (!local) candidate.block_priority = 0;
      if (!(candidate < best)) best = candidate;
    }
  }
  return best;
}

// A queue entry: a priority packed into three words that compare as the priority does (greater is
// better), and the group's version when it was queued. Priorities name their transfer through the
// old position, which is unique, so equal priorities come from one transfer and hence one group;
// among those the later version comes first.
//
//   high    local mode: complement of the block, then of the start cycle;
//           broader mode: complement of the start cycle, then of the block
//   middle  continuations (16 bits), neighbourhood (1 bit), tile work bits 63..17
//   low     tile work bits 16..0, complement of the position (32 bits), 15 zero bits
struct QueueEntry {
  std::uint64_t high = 0;
  std::uint64_t middle = 0;
  std::uint64_t low = 0;
  std::uint64_t version = 0;

  static QueueEntry pack(const RepairReady& ready, bool local, std::uint64_t version) {
    const std::uint64_t start = ~ready.start;
    const std::uint64_t block = ~ready.block;
    return QueueEntry{local ? (block << 32 | start) : (start << 32 | block),
                      std::uint64_t{ready.continuations} << 48 | std::uint64_t{ready.neighborhood} << 47 |
                          ready.tile_work >> 17,
                      (ready.tile_work & 0x1FFFF) << 47 | std::uint64_t{~ready.position} << 15, version};
  }
  std::uint32_t position() const { return ~static_cast<std::uint32_t>(low >> 15); }
  bool same_priority(const QueueEntry& other) const {
    return high == other.high && middle == other.middle && low == other.low;
  }
  // True when `a` is popped after `b`.
  friend bool operator<(const QueueEntry& a, const QueueEntry& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.middle != b.middle) return a.middle < b.middle;
    if (a.low != b.low) return a.low < b.low;
    return a.version < b.version;
  }
};

// A queue entry in one 128-bit word, for a phase whose priority fields and group versions fit in it:
// from the most significant end the same fields as QueueEntry (complements within each field's
// width), then the version, so that one unsigned comparison orders entries as QueueEntry's four
// words do. The fields up to the neighbourhood mark fill the high half, the rest the low half.
struct NarrowEntry {
  __extension__ using Key = unsigned __int128;
  Key key = 0;

  friend bool operator<(const NarrowEntry& a, const NarrowEntry& b) { return a.key < b.key; }
};

// How the wide four-word entries are packed and read.
struct WidePacking {
  using Entry = QueueEntry;
  static Entry pack(const RepairReady& ready, bool local, std::uint64_t version) {
    return QueueEntry::pack(ready, local, version);
  }
  static std::uint32_t position(const Entry& e) { return e.position(); }
  static std::uint64_t version(const Entry& e) { return e.version; }
  static bool same_priority(const Entry& a, const Entry& b) { return a.same_priority(b); }
};

// How the narrow entries of one phase are packed and read: the bit width of every field, from the
// greatest value it can take in the phase.
class NarrowPacking {
 public:
  using Entry = NarrowEntry;

  // The widths for this phase, or nothing when they do not fit: the start, block, continuation and
  // neighbourhood fields in the high 64-bit half, the tile work, position and version in the low one.
  //   start: no simulated start exceeds the sum of all durations, each end being a start plus one
  //          duration; tile work: remaining work only falls from the endpoint work, so a transfer's
  //          sum never exceeds that of its tiles' endpoint work; version: each scheduled transfer
  //          bumps its own group and the groups of the successors it releases, at most once each.
  static std::optional<NarrowPacking> of(const SchedulingProblem& problem, std::size_t block_size) {
    const std::span<const PendingTransfer> transfers = problem.transfers();
    const std::size_t n = transfers.size();
    if (n == 0 || block_size == 0) return std::nullopt;
    std::uint64_t durations = 0;
    std::uint64_t work = 0;
    std::uint64_t versions = 0;
    std::size_t destinations = 0;
    for (std::size_t t = 0; t < n; ++t) {
      const PendingTransfer& transfer = transfers[t];
      durations = kelvo_common::saturating_add(durations, std::uint64_t{transfer.item_count()});
      std::uint64_t tiles = 0;
      transfer.for_each_tile(
          [&](std::uint16_t tile) { tiles = kelvo_common::saturating_add(tiles, problem.endpoint_work[tile]); });
      if (tiles == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
      work = std::max(work, tiles);
      versions = kelvo_common::saturating_add(versions, 1 + std::uint64_t{problem.successors[t].size()});
      destinations = std::max(destinations, transfer.destinations.size());
    }
    NarrowPacking p;
    p.start_bits_ = std::bit_width(std::min<std::uint64_t>(durations, std::numeric_limits<std::uint32_t>::max()));
    p.block_bits_ = std::bit_width(std::uint64_t{(n - 1) / block_size});
    p.continuation_bits_ = std::bit_width(std::uint64_t{destinations});
    p.work_bits_ = std::bit_width(work);
    p.position_bits_ = std::bit_width(std::uint64_t{n - 1});
    p.version_bits_ = std::bit_width(versions);
    p.low_bits_ = p.work_bits_ + p.position_bits_ + p.version_bits_;
    const int high_bits = p.start_bits_ + p.block_bits_ + p.continuation_bits_ + 1;
    // Each half is built with shifts of less than 64 bits.
    if (high_bits > 64 || p.low_bits_ > 64 || p.position_bits_ == 64 || p.version_bits_ == 64) return std::nullopt;
    p.start_mask_ = mask(p.start_bits_);
    p.block_mask_ = mask(p.block_bits_);
    p.position_mask_ = mask(p.position_bits_);
    p.version_mask_ = mask(p.version_bits_);
    return p;
  }

  Entry pack(const RepairReady& ready, bool local, std::uint64_t version) const {
    const std::uint64_t start = start_mask_ - ready.start;
    const std::uint64_t block = block_mask_ - ready.block;
    std::uint64_t high = local ? block : start;
    high = high << (local ? start_bits_ : block_bits_) | (local ? start : block);
    high = high << continuation_bits_ | ready.continuations;
    high = high << 1 | std::uint64_t{ready.neighborhood};
    std::uint64_t low = ready.tile_work;
    low = low << position_bits_ | (position_mask_ - ready.position);
    low = low << version_bits_ | version;
    return Entry{NarrowEntry::Key{high} << low_bits_ | low};
  }
  std::uint32_t position(const Entry& e) const {
    const std::uint64_t field = static_cast<std::uint64_t>(e.key) >> version_bits_ & position_mask_;
    return static_cast<std::uint32_t>(position_mask_ - field);
  }
  std::uint64_t version(const Entry& e) const { return static_cast<std::uint64_t>(e.key) & version_mask_; }
  // Equal in every bit above the version.
  bool same_priority(const Entry& a, const Entry& b) const { return (a.key ^ b.key) <= version_mask_; }

 private:
  static std::uint64_t mask(int bits) { return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1; }

  int start_bits_ = 0;
  int block_bits_ = 0;
  int continuation_bits_ = 0;
  int work_bits_ = 0;
  int position_bits_ = 0;
  int version_bits_ = 0;
  int low_bits_ = 0;  // tile work, position and version
  std::uint64_t start_mask_ = 0;
  std::uint64_t block_mask_ = 0;
  std::uint64_t position_mask_ = 0;
  std::uint64_t version_mask_ = 0;
};

// The repair queue: a 4-ary max-heap, the greatest entry at heap()[0] and the children of position i
// at 4i + 1 .. 4i + 4. For 32-byte entries four siblings are two cache lines, and starting the heap
// three entries into its storage puts every group of siblings on a line boundary pair; 16-byte
// entries keep the same offset. Which entry is popped next depends only on the entries held, never
// on their arrangement, since distinct entries never compare equal.
template <typename Entry>
class RepairQueue {
 public:
  void reserve(std::size_t entries) { storage_.reserve(kOffset + entries); }
  void clear() { storage_.resize(kOffset); }
  bool empty() const { return storage_.size() == kOffset; }
  const Entry& top() const { return storage_[kOffset]; }
  void push(const Entry& entry) {
    storage_.push_back(entry);
    rise(storage_.size() - kOffset - 1, entry);
  }
  void pop() {
    const Entry last = storage_.back();
    storage_.pop_back();
    const std::size_t size = storage_.size() - kOffset;
    if (size != 0) rise(leaf_hole(size), last);
  }
  // The same entries as a pop followed by a push of `entry`, with one pass down the heap.
  void replace_top(const Entry& entry) { rise(leaf_hole(storage_.size() - kOffset), entry); }

 private:
  static constexpr std::size_t kOffset = 3;
  Entry* heap() { return storage_.data() + kOffset; }
  // Bottom-up: the hole left at the top follows the greatest child down to a leaf, where it is
  // returned for the entry that fills it to rise from.
  std::size_t leaf_hole(std::size_t size) {
    Entry* const h = heap();
    std::size_t hole = 0;
    std::size_t first = 1;
    // Four children: the greater of each pair, then the greater of the two.
    for (; first + 4 <= size; first = 4 * hole + 1) {
      const std::size_t left = h[first] < h[first + 1] ? first + 1 : first;
      const std::size_t right = h[first + 2] < h[first + 3] ? first + 3 : first + 2;
      const std::size_t best = h[left] < h[right] ? right : left;
      h[hole] = h[best];
      hole = best;
    }
    // The last, partial group of siblings.
    if (first < size) {
      std::size_t best = first;
      for (std::size_t child = first + 1; child < size; ++child) {
        if (h[best] < h[child]) best = child;
      }
      h[hole] = h[best];
      hole = best;
    }
    return hole;
  }
  // Puts `entry` into the hole at `hole` or above it, moving the lesser parents down.
  void rise(std::size_t hole, const Entry& entry) {
    Entry* const h = heap();
    while (hole > 0) {
      const std::size_t parent = (hole - 1) / 4;
      if (!(h[parent] < entry)) break;
      h[hole] = h[parent];
      hole = parent;
    }
    h[hole] = entry;
  }
  std::vector<Entry> storage_ = std::vector<Entry>(kOffset);
};

class RepairRun {
 public:
  // Everything both modes share: old positions and blocks, neighbourhood marks and groups.
  // The queue holds narrow entries when the phase's fields fit in them, unless `entries` asks for
  // the wide ones.
  RepairRun(const SchedulingProblem& problem, std::span<const std::uint32_t> order,
            const std::vector<bool>& neighborhood, RepairQueueEntries entries)
      : problem_(problem), order_(order), n_(problem.transfer_count()) {
    set_up(neighborhood, entries);
  }

  // One simulation in the given mode, from a fresh simulation state; the set-up is kept, so the
  // local mode can follow a broader run that ran out of budget. A run given `abandon` stops with no
  // order at the first visit after the flag is set.
  std::optional<std::vector<std::uint32_t>> run(bool local, const std::atomic<bool>* abandon = nullptr) {
    start(local);
    return narrow_ ? simulate(narrow_queue_, *narrow_, abandon) : simulate(wide_queue_, WidePacking{}, abandon);
  }

 private:
  void set_up(const std::vector<bool>& neighborhood, RepairQueueEntries entries);
  void build_groups(std::span<const std::uint32_t> position_of);
  void start(bool local);
  template <typename Packing>
  std::optional<std::vector<std::uint32_t>> simulate(RepairQueue<typename Packing::Entry>& queue,
                                                     const Packing& packing, const std::atomic<bool>* abandon);
  template <typename Packing>
  void push_best(RepairQueue<typename Packing::Entry>& queue, const Packing& packing, std::uint32_t g) {
    if (std::optional<RepairReady> best = groups_[g].best(sim_, local_)) {
      queue.push(packing.pack(*best, local_, groups_[g].version));
    }
  }
  std::vector<std::uint32_t> old_order() const { return {order_.begin(), order_.end()}; }

  const SchedulingProblem& problem_;
  std::span<const std::uint32_t> order_;
  std::size_t n_;
  bool local_ = false;
  RepairSimulation sim_;
  std::vector<RepairGroup> groups_;
  // Per old position: the successors' old positions as slices of one flat array, and the count of
  // predecessors not yet scheduled.
  std::vector<std::uint32_t> successors_begin_;
  std::vector<std::uint32_t> successors_;
  std::vector<std::uint32_t> predecessor_counts_;
  std::vector<std::uint32_t> unscheduled_predecessors_;
  std::vector<std::uint32_t> initially_ready_;  // old positions, in transfer index order
  std::optional<NarrowPacking> narrow_;  // absent: the queue holds wide entries
  RepairQueue<NarrowEntry> narrow_queue_;
  RepairQueue<QueueEntry> wide_queue_;
  std::vector<std::uint32_t> touched_;
};

void RepairRun::set_up(const std::vector<bool>& neighborhood, RepairQueueEntries entries) {
  const std::uint16_t tile_count = problem_.tile_count;
  const std::span<const PendingTransfer> transfers = problem_.transfers();
  KELVO_ASSERT(order_.size() == n_, "schedule order is not a permutation of the phase");
  KELVO_ASSERT(problem_.predecessors.size() == n_ && problem_.successors.size() == n_, "adjacency of another phase");
  KELVO_ASSERT(problem_.endpoint_work.size() == tile_count, "endpoint work of another phase");
  const std::size_t block_size = repair_block_size(n_);
  std::vector<std::uint32_t> position_of(n_, kNoPosition);
  for (std::size_t i = 0; i < n_; ++i) {
    KELVO_ASSERT(order_[i] < n_ && position_of[order_[i]] == kNoPosition,
                 "schedule order is not a permutation of the phase");
    position_of[order_[i]] = static_cast<std::uint32_t>(i);
  }
  std::size_t endpoint_total = 0;
  std::size_t successor_total = 0;
  for (std::size_t t = 0; t < n_; ++t) {
    transfers[t].for_each_tile(
        [&](std::uint16_t tile) { KELVO_ASSERT(tile < tile_count, "tile outside the tile count"); });
    // Continuation counts are queued in 16 bits.
    KELVO_ASSERT(transfers[t].destinations.size() <= std::numeric_limits<std::uint16_t>::max(),
                 "receivers fit tile count");
    endpoint_total += transfers[t].destinations.size();
    successor_total += problem_.successors[t].size();
  }
  KELVO_ASSERT(endpoint_total <= std::numeric_limits<std::uint32_t>::max() &&
                   successor_total <= std::numeric_limits<std::uint32_t>::max(),
               "phase fits 32-bit offsets");
  sim_.records.assign(n_, RepairTransfer{});
  sim_.endpoints.clear();
  sim_.endpoints.reserve(endpoint_total);
  successors_begin_.assign(n_ + 1, 0);
  successors_.clear();
  successors_.reserve(successor_total);
  predecessor_counts_.resize(n_);
  for (std::uint32_t p = 0; p < n_; ++p) {
    const std::uint32_t t = order_[p];
    const PendingTransfer& transfer = transfers[t];
    RepairTransfer& r = sim_.records[p];
    r.transfer = t;
    r.block = static_cast<std::uint32_t>(p / block_size);
    r.endpoints_begin = static_cast<std::uint32_t>(sim_.endpoints.size());
    r.duration = transfer.item_count();
    const bool oversized = transfer.words > std::numeric_limits<std::uint32_t>::max() / 4;
    r.bytes = oversized ? 0 : 4 * transfer.words;
    r.source = transfer.source;
    r.paired_source = transfer.paired_source.value_or(kNoTile);
    r.endpoint_count = static_cast<std::uint16_t>(transfer.destinations.size());
    r.flags = static_cast<std::uint8_t>((neighborhood[t] ? RepairTransfer::kNeighborhood : 0) |
                                        (oversized ? RepairTransfer::kOversized : 0));
    for (const PendingDestination& d : transfer.destinations) sim_.endpoints.push_back({d.address, d.tile});
    for (const std::uint32_t j : problem_.successors[t]) {
      KELVO_ASSERT(j < n_, "successor outside the phase");
      successors_.push_back(position_of[j]);
    }
    successors_begin_[p + 1] = static_cast<std::uint32_t>(successors_.size());
    predecessor_counts_[p] = static_cast<std::uint32_t>(problem_.predecessors[t].size());
  }
  initially_ready_.clear();
  for (std::uint32_t t = 0; t < n_; ++t) {
    if (problem_.predecessors[t].empty()) initially_ready_.push_back(position_of[t]);
  }
  build_groups(position_of);
  unscheduled_predecessors_.resize(n_);
  if (entries == RepairQueueEntries::Narrow) narrow_ = NarrowPacking::of(problem_, block_size);
  if (narrow_) {
    narrow_queue_.reserve(2 * n_ + groups_.size());
  } else {
    wide_queue_.reserve(2 * n_ + groups_.size());
  }
}

void RepairRun::start(bool local) {
  local_ = local;
  const std::uint16_t tile_count = problem_.tile_count;
  sim_.tiles.assign(tile_count, RepairTile{});
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) sim_.tiles[tile].remaining_work = problem_.endpoint_work[tile];
  for (RepairTransfer& r : sim_.records) r.stage = Stage::Waiting;
  for (RepairGroup& group : groups_) {
    group.ready_size = 0;
    group.version = 0;
  }
  unscheduled_predecessors_ = predecessor_counts_;
  for (const std::uint32_t p : initially_ready_) sim_.insert_ready(groups_[sim_.records[p].group], p);
}

// Groups are found by visiting the transfers in index order and looking each key up in an
// open-addressing table of first members, so every group's members come in index order; they are
// then numbered by their first member in the old order.
void RepairRun::build_groups(std::span<const std::uint32_t> position_of) {
  const std::span<const PendingTransfer> transfers = problem_.transfers();
  std::vector<std::uint32_t> tiles_begin(n_ + 1, 0);
  for (std::size_t t = 0; t < n_; ++t) {
    tiles_begin[t + 1] = tiles_begin[t] + static_cast<std::uint32_t>(transfers[t].destinations.size());
  }
  std::vector<std::uint16_t> sorted_tiles(tiles_begin[n_]);
  for (std::size_t t = 0; t < n_; ++t) {
    auto out = sorted_tiles.begin() + tiles_begin[t];
    for (const PendingDestination& d : transfers[t].destinations) *out++ = d.tile;
    std::sort(sorted_tiles.begin() + tiles_begin[t], out);
  }
  auto tiles_of = [&](std::uint32_t t) {
    return std::span(sorted_tiles).subspan(tiles_begin[t], tiles_begin[t + 1] - tiles_begin[t]);
  };
  auto same_key = [&](std::uint32_t a, std::uint32_t b) {
    return transfers[a].source == transfers[b].source && transfers[a].paired_source == transfers[b].paired_source &&
           std::ranges::equal(tiles_of(a), tiles_of(b));
  };
  auto key_hash = [&](std::uint32_t t) {
    constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
    std::uint64_t h = transfers[t].source;
    h = (h ^ (transfers[t].paired_source ? 0x10000u + *transfers[t].paired_source : 0u)) * kMultiplier;
    for (const std::uint16_t tile : tiles_of(t)) h = (h ^ tile) * kMultiplier;
    return h ^ (h >> 29);
  };

  // Slots hold a group's first member plus one, 0 when empty; at most half of them are used.
  const std::size_t slots = std::bit_ceil(2 * n_ + 2);
  std::vector<std::uint32_t> first_member(slots, 0);
  std::vector<std::uint32_t> group_of(n_);  // per transfer
  std::vector<std::uint32_t> members;    // per group
  std::vector<std::uint32_t> endpoints;  // per group: destination entries
  for (std::uint32_t t = 0; t < n_; ++t) {
    std::size_t slot = key_hash(t) & (slots - 1);
    while (first_member[slot] != 0 && !same_key(first_member[slot] - 1, t)) slot = (slot + 1) & (slots - 1);
    if (first_member[slot] == 0) {
      first_member[slot] = t + 1;
      group_of[t] = static_cast<std::uint32_t>(members.size());
      members.push_back(0);
      endpoints.push_back(0);
    } else {
      group_of[t] = group_of[first_member[slot] - 1];
    }
    ++members[group_of[t]];
    endpoints[group_of[t]] += static_cast<std::uint32_t>(transfers[t].destinations.size());
  }
  // Renumbered by each group's first member in the old order: the simulation visits groups roughly
  // in that order, so their records and slices lie close together, as the members' records do.
  // Only the order in which groups are queued changes, never what is queued, so the pops stay the
  // same.
  {
    std::vector<std::uint32_t> renumbered(members.size(), kNoPosition);
    std::uint32_t next = 0;
    for (std::uint32_t p = 0; p < n_; ++p) {
      std::uint32_t& g = renumbered[group_of[order_[p]]];
      if (g == kNoPosition) g = next++;
    }
    std::vector<std::uint32_t> old_members = members;
    std::vector<std::uint32_t> old_endpoints = endpoints;
    for (std::uint32_t g = 0; g < members.size(); ++g) {
      members[renumbered[g]] = old_members[g];
      endpoints[renumbered[g]] = old_endpoints[g];
    }
    for (std::uint32_t t = 0; t < n_; ++t) {
      group_of[t] = renumbered[group_of[t]];
      sim_.records[position_of[t]].group = group_of[t];
    }
  }

  groups_.resize(members.size());
  sim_.ready_heap.resize(n_);
  std::uint32_t heap_offset = 0;
  std::uint32_t destinations_offset = 0;
  for (std::uint32_t g = 0; g < groups_.size(); ++g) {
    RepairGroup& group = groups_[g];
    group.ready_begin = heap_offset;
    group.destinations_begin = group.destinations_end = destinations_offset;
    heap_offset += members[g];
    destinations_offset += endpoints[g];
  }
  sim_.destinations.resize(tiles_begin[n_]);
  for (std::uint32_t t = 0; t < n_; ++t) {
    RepairGroup& group = groups_[group_of[t]];
    const std::uint32_t p = position_of[t];
    for (const PendingDestination& d : transfers[t].destinations) {
      sim_.destinations[group.destinations_end++] = {d.tile, d.address, sim_.records[p].block, p};
    }
  }
  for (const RepairGroup& group : groups_) {
    std::sort(sim_.destinations.begin() + group.destinations_begin,
              sim_.destinations.begin() + group.destinations_end,
              [](const DestinationEntry& a, const DestinationEntry& b) { return a.key() < b.key(); });
  }
}

template <typename Packing>
std::optional<std::vector<std::uint32_t>> RepairRun::simulate(RepairQueue<typename Packing::Entry>& queue,
                                                              const Packing& packing,
                                                              const std::atomic<bool>* abandon) {
  queue.clear();
  for (std::uint32_t g = 0; g < groups_.size(); ++g) push_best(queue, packing, g);
  const std::size_t budget = broader_repair_budget(n_);
  std::vector<std::uint32_t> new_order;
  new_order.reserve(n_);
  std::size_t visits = 0;
  // Each visit takes the greatest entry: dropped when stale, replaced by the group's current
  // priority when that changed, otherwise its transfer is scheduled.
  while (!queue.empty()) {
    const typename Packing::Entry entry = queue.top();
    ++visits;
    if (abandon != nullptr && abandon->load(std::memory_order_relaxed)) return std::nullopt;
    if (!local_ && visits > budget) {
      KELVO_LOG(kTarget, kelvo_runtime::log::Level::debug, "broader exchange repair reached its queue-work budget",
                {"transfers", n_}, {"visits", visits});
      return std::nullopt;
    }
    const std::uint32_t position = packing.position(entry);
    KELVO_ASSERT(position < n_, "queued position outside the phase");
    const RepairTransfer& queued = sim_.records[position];
    const std::uint32_t group_index = queued.group;
    // The queued transfer is usually its group's best: fetch its destinations while the group's
    // version and ready set are read.
    __builtin_prefetch(sim_.endpoints.data() + queued.endpoints_begin);
    RepairGroup& group = groups_[group_index];
    const std::uint64_t version = packing.version(entry);
    if (version != group.version) {
      queue.pop();
      continue;
    }
    const std::optional<RepairReady> best = group.best(sim_, local_);
    if (!best) {
      queue.pop();
      continue;
    }
    // The entry's priority went stale as tiles filled up: queue the current one instead.
    if (const auto now = packing.pack(*best, local_, version); !packing.same_priority(now, entry)) {
      queue.replace_top(now);
      continue;
    }
    queue.pop();

    const std::uint32_t p = best->position;
    const RepairTransfer& r = sim_.records[p];
    KELVO_ASSERT(r.stage == Stage::Ready && r.group == group_index, "scheduled transfer is not ready");
    sim_.remove_ready(group, p);
    const std::uint32_t duration = r.duration;
    const auto ends = kelvo_common::checked_add(best->start, duration);
    if (!ends) return old_order();
    const std::uint32_t end = *ends;
    sim_.tiles[r.source].send_busy_until = end;
    if (r.paired_source != kNoTile) sim_.tiles[r.paired_source].send_busy_until = end;
    if ((r.flags & RepairTransfer::kOversized) != 0) return old_order();
    for (const RepairEndpoint& d : sim_.endpoints_of(r)) {
      RepairTile& tile = sim_.tiles[d.tile];
      tile.receive_busy_until = end;
      tile.last_receive_end = std::uint64_t{d.address} + r.bytes;
    }
    // Remaining work falls by the duration once per occurrence of a tile.
    auto use = [&](std::uint16_t tile) {
      std::uint64_t& work = sim_.tiles[tile].remaining_work;
      work = kelvo_common::saturating_sub(work, duration);
    };
    use(r.source);
    if (r.paired_source != kNoTile) use(r.paired_source);
    for (const RepairEndpoint& d : sim_.endpoints_of(r)) use(d.tile);
    new_order.push_back(r.transfer);

    touched_.clear();
    touched_.push_back(group_index);
    for (std::uint32_t k = successors_begin_[p]; k != successors_begin_[p + 1]; ++k) {
      const std::uint32_t j = successors_[k];
      KELVO_ASSERT(unscheduled_predecessors_[j] != 0, "successor released twice");
      if (--unscheduled_predecessors_[j] == 0) {
        const std::uint32_t h = sim_.records[j].group;
        sim_.insert_ready(groups_[h], j);
        touched_.push_back(h);
      }
    }
    std::ranges::sort(touched_);
    touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());
    for (const std::uint32_t h : touched_) {
      ++groups_[h].version;
      push_best(queue, packing, h);
    }
  }
  KELVO_LOG(kTarget, kelvo_runtime::log::Level::debug, "finished exchange repair ordering", {"transfers", n_},
            {"visits", visits}, {"local", local_});
  if (new_order.size() != n_) return old_order();
  return new_order;
}

}  // namespace

std::size_t repair_block_size(std::size_t transfers) { return integer_sqrt(transfers); }

std::size_t broader_repair_budget(std::size_t transfers) {
  constexpr std::size_t kFloor = 65536;
  const std::size_t scaled =
      transfers > std::numeric_limits<std::size_t>::max() / 8 ? std::numeric_limits<std::size_t>::max() : 8 * transfers;
  return std::max(scaled, kFloor);
}

std::vector<std::uint32_t> critical_path(std::span<const std::optional<TransferPlacement>> placements) {
  std::optional<std::uint32_t> latest;
  for (std::uint32_t t = 0; t < placements.size(); ++t) {
    if (placements[t] && (!latest || placements[t]->end >= placements[*latest]->end)) latest = t;
  }
  std::vector<std::uint32_t> path;
  std::vector<bool> on_path(placements.size(), false);
  for (std::optional<std::uint32_t> t = latest; t;) {
    KELVO_ASSERT(*t < placements.size(), "placement predecessor outside the phase");
    if (on_path[*t]) break;
    on_path[*t] = true;
    path.push_back(*t);
    t = placements[*t] ? placements[*t]->predecessor : std::nullopt;
  }
  return path;
}

std::vector<bool> critical_neighborhood(const SchedulingProblem& problem, std::span<const std::uint32_t> order,
                                        std::span<const std::uint32_t> critical) {
  const std::vector<PendingTransfer>& transfers = problem.transfers();
  const std::uint16_t tile_count = problem.tile_count;
  std::vector<bool> is_critical(transfers.size(), false);
  for (const std::uint32_t t : critical) {
    KELVO_ASSERT(t < transfers.size(), "critical transfer outside the phase");
    is_critical[t] = true;
  }
  // Per-tile lists of the transfers touching the tile, in schedule order, as one flat array.
  std::vector<std::uint32_t> list_begin(static_cast<std::size_t>(tile_count) + 1, 0);
  for (const std::uint32_t t : order) {
    KELVO_ASSERT(t < transfers.size(), "schedule order names a transfer outside the phase");
    transfers[t].for_each_tile([&](std::uint16_t tile) {
      KELVO_ASSERT(tile < tile_count, "tile outside the tile count");
      ++list_begin[tile + 1];
    });
  }
  std::partial_sum(list_begin.begin(), list_begin.end(), list_begin.begin());
  std::vector<std::uint32_t> fill(list_begin.begin(), list_begin.end() - 1);
  std::vector<std::uint32_t> lists(list_begin.back());
  for (const std::uint32_t t : order) transfers[t].for_each_tile([&](std::uint16_t tile) { lists[fill[tile]++] = t; });

  std::vector<bool> marked = is_critical;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    const std::span<const std::uint32_t> list =
        std::span(lists).subspan(list_begin[tile], list_begin[tile + 1] - list_begin[tile]);
    const std::size_t w = integer_sqrt(list.size());
    // Windows of successive critical entries overlap; marking from where the previous window ended
    // keeps each list linear.
    std::size_t marked_until = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!is_critical[list[i]]) continue;
      const std::size_t last = std::min(list.size() - 1, i + w);
      for (std::size_t k = std::max(marked_until, i > w ? i - w : 0); k <= last; ++k) marked[list[k]] = true;
      marked_until = last + 1;
    }
  }
  return marked;
}

namespace {

// The neighbourhood of the schedule's critical path, or nothing when there is nothing to propose (at
// most one transfer, or fewer than two in the neighbourhood).
std::optional<std::vector<bool>> repair_neighborhood(const SchedulingProblem& problem,
                                                     std::span<const std::uint32_t> order,
                                                     std::span<const std::optional<TransferPlacement>> placements) {
  const std::size_t n = problem.transfer_count();
  if (n <= 1) return std::nullopt;
  KELVO_ASSERT(placements.size() == n, "placements of another phase");
  std::vector<bool> neighborhood = critical_neighborhood(problem, order, critical_path(placements));
  if (std::ranges::count(neighborhood, true) < 2) return std::nullopt;
  return neighborhood;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> critical_neighborhood_order(
    const SchedulingProblem& problem, std::span<const std::uint32_t> order,
    std::span<const std::optional<TransferPlacement>> placements, bool local, RepairQueueEntries entries) {
  const std::optional<std::vector<bool>> neighborhood = repair_neighborhood(problem, order, placements);
  if (!neighborhood) return std::vector<std::uint32_t>(order.begin(), order.end());
  return RepairRun(problem, order, *neighborhood, entries).run(local);
}

std::optional<std::vector<std::uint32_t>> critical_neighborhood_order(const SchedulingProblem& problem,
                                                                      const MaterializedSchedule& schedule,
                                                                      bool local) {
  return critical_neighborhood_order(problem, schedule.order, schedule.placements, local);
}

std::vector<std::uint32_t> critical_neighborhood_proposal(const SchedulingProblem& problem,
                                                          std::span<const std::uint32_t> order,
                                                          std::span<const std::optional<TransferPlacement>> placements) {
  const std::optional<std::vector<bool>> neighborhood = repair_neighborhood(problem, order, placements);
  if (!neighborhood) return std::vector<std::uint32_t>(order.begin(), order.end());
  RepairRun run(problem, order, *neighborhood, RepairQueueEntries::Narrow);
  // The local mode is needed only when the broader one runs out of budget, as it does on the
  // generated 64 000-transfer phases. Each mode simulates from the shared set-up on a state of its
  // own, so on a large phase the local mode starts alongside, on a copy, and is given up when the
  // broader mode succeeds.
  std::optional<Alongside<std::optional<std::vector<std::uint32_t>>>> local_alongside;
  if (runs_alongside(problem.transfer_count())) {
    start_alongside(local_alongside, problem.transfer_count(),
                    [copy = run](const std::atomic<bool>& abandon) mutable { return copy.run(true, &abandon); });
  }
  if (std::optional<std::vector<std::uint32_t>> broader = run.run(false)) return std::move(*broader);
  std::optional<std::vector<std::uint32_t>> local = local_alongside ? local_alongside->take() : run.run(true);
  KELVO_ASSERT(local.has_value(), "local repair has no work limit");
  return std::move(*local);
}

}  // namespace kelvo_codegen::exchange::order

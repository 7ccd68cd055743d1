#pragma once
// The two materialisers that turn a scheduling problem into a placed schedule: the greedy list
// scheduler, which decides the order itself (always placing next the ready transfer that can start
// earliest, preferring transfers whose tiles still carry the most work), and the materialiser of an
// order chosen by the caller.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <span>
#include <vector>

#include "codegen/exchange/error.hpp"
#include "codegen/exchange/materialize.hpp"
#include "codegen/exchange/problem.hpp"
#include "exchange/topology.hpp"

namespace kelvo_codegen::exchange {

// The priority key of one ready transfer. Fields in comparison order; the first difference decides.
// The key is a total order (the transfer index is unique), so the greedy schedule never depends on
// the queue's internal layout.
struct ReadyTransfer {
  std::uint32_t ready = 0;  // cycle: earliest start as last computed; smaller is more urgent
  std::uint64_t work = 0;   // items: remaining endpoint work over the transfer's tiles; larger first
  std::uint16_t destination_count = 0;  // larger first
  std::uint32_t items = 0;              // the transfer's item count; larger first
  std::uint16_t source = 0;             // smaller first
  std::uint32_t transfer = 0;           // smaller first

  friend bool operator==(const ReadyTransfer&, const ReadyTransfer&) = default;
};

// True when `a` is taken before `b`: smaller ready, then larger work, more destinations, more items,
// smaller source, smaller index.
inline bool higher_priority(const ReadyTransfer& a, const ReadyTransfer& b) {
  if (a.ready != b.ready) return a.ready < b.ready;
  if (a.work != b.work) return a.work > b.work;
  if (a.destination_count != b.destination_count) return a.destination_count > b.destination_count;
  if (a.items != b.items) return a.items > b.items;
  if (a.source != b.source) return a.source < b.source;
  return a.transfer < b.transfer;
}

// The state of one greedy run: remaining per-tile work, predecessor counts and release cycles, and a
// max-priority queue of ready transfers whose keys are refreshed lazily, only at the head.
//
// Transfers that are ready from the start and use exactly the same tiles in the same roles form a
// group; only each group's best member competes in the queue, and the next best replaces it when it
// is taken. That keeps the queue small for phases that start with many interchangeable transfers.
class TransferScheduler {
 public:
  explicit TransferScheduler(const SchedulingProblem& problem);

  bool empty() const { return size_ == 0; }
  // Refreshes the head against the schedule until its key is current, takes it and returns its
  // transfer. Requires a non-empty queue.
  std::uint32_t take(const MaterializedSchedule& schedule);
  // Accounts for the placement of `transfer` with completion cycle `end`: lowers the remaining work
  // of its tiles and pushes every successor whose predecessors are now all placed.
  void complete(std::uint32_t transfer, std::uint32_t end);
  // Lower bound of a transfer's start (cycle): the latest completion among its placed predecessors.
  std::uint32_t release(std::uint32_t transfer) const { return ranked_[rank_[transfer]].release; }

  // How much queue work the run has done so far: the refresh rule alone decides these numbers, so
  // they are the same for every implementation of the queue, and they say how the run's cost splits
  // into queue operations and placements.
  struct Counters {
    std::uint64_t selections = 0;   // transfers taken
    std::uint64_t stale_heads = 0;  // heads whose recomputed key differed, over all selections
    std::uint64_t rebuilds = 0;     // times every queued key was recomputed
    std::uint64_t queued = 0;       // queue sizes summed over the selections (at their start)
  };
  const Counters& counters() const { return counters_; }

 private:
  // A queued key packed into one 128-bit number, smaller first: `ready`, then the complement of
  // `work`, then the transfer's rank under the fields that never change (destination count, items,
  // source, index). The same order as ReadyTransfer in half the memory, and one compare-and-borrow
  // pair per match, so the queue's matches compile to flag arithmetic and conditional moves: which
  // side wins is unpredictable, and a mispredicted branch per level costs more than the compare.
  __extension__ using Packed = unsigned __int128;
  struct QueuedKey {
    Packed value = 0;
  };
  static bool before(const QueuedKey& a, const QueuedKey& b) { return a.value < b.value; }
  QueuedKey pack(std::uint32_t ready, std::uint64_t work, std::uint32_t rank) const;
  static std::uint32_t ready_of(const QueuedKey& key) { return static_cast<std::uint32_t>(key.value >> 96); }
  static std::uint64_t work_of(const QueuedKey& key) { return ~static_cast<std::uint64_t>(key.value >> 32); }
  static std::uint32_t rank_of(const QueuedKey& key) { return static_cast<std::uint32_t>(key.value); }
  std::uint32_t transfer_of(const QueuedKey& key) const { return by_rank_[rank_of(key)]; }

  ReadyTransfer push_key(std::uint32_t transfer) const;
  std::uint32_t current_ready(std::uint32_t rank, const MaterializedSchedule& schedule) const;
  std::uint64_t tile_work(std::uint32_t rank) const;
  QueuedKey* heap() { return storage_.data() + kHeapOffset; }
  const QueuedKey* heap() const { return storage_.data() + kHeapOffset; }
  void push(const QueuedKey& key);
  // Restores the heap order after the key at `position` changed, for a key that belongs at `position`
  // or below (any key does at the head). When `position` is the head, the new head's record is
  // requested as soon as the new head is known, since the next refresh reads it.
  void sift_down(std::size_t position);
  void rebuild(const MaterializedSchedule& schedule);

  const SchedulingProblem* problem_;
  // Per rank: everything refreshing a queued key reads besides the tiles' state, in one record of a
  // quarter cache line, so that a refresh goes from the key to one small record. The tiles (in
  // PendingTransfer::tiles order; the first `senders` are send sides, source and partner, the rest
  // receive sides) are held in the record itself when they fit; otherwise `tiles` holds the low and
  // high halves of their position in the flat overflow list.
  static constexpr std::uint32_t kInlineTiles = 4;
  struct alignas(16) Ranked {
    std::uint32_t release = 0;  // cycle: the latest completion among the placed predecessors
    std::uint32_t count : 30 = 0;
    std::uint32_t senders : 2 = 0;
    std::array<std::uint16_t, kInlineTiles> tiles{};
  };
  const std::uint16_t* tiles_of(const Ranked& e) const {
    if (e.count <= kInlineTiles) return e.tiles.data();
    return overflow_tiles_.data() + (std::size_t{e.tiles[1]} << 16 | e.tiles[0]);
  }
  std::vector<Ranked> ranked_;
  std::vector<std::uint16_t> overflow_tiles_;
  std::vector<std::uint64_t> remaining_work_;  // items, per tile
  // True when some transfer has two or more destinations; only then does the work component change.
  bool tracks_work_ = false;
  std::vector<std::uint32_t> pending_predecessors_;  // per transfer: predecessors not yet placed
  std::vector<std::uint32_t> rank_;     // per transfer: position under the never-changing key fields
  std::vector<std::uint32_t> by_rank_;  // per rank: the transfer
  // The queue is a 4-ary heap, the key taken first at heap()[0] and the children of position i at
  // 4i + 1 .. 4i + 4. A refreshed head usually sinks to the bottom, and the walk there is bound by
  // loading one level after the other: four children per level halve the levels of a binary heap,
  // and since the heap starts three keys before a cache line, every group of four siblings is one
  // line.
  template <class T>
  struct LineAligned {
    using value_type = T;
    LineAligned() = default;
    template <class U>
    explicit LineAligned(const LineAligned<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{64})); }
    void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t{64}); }
    friend bool operator==(const LineAligned&, const LineAligned&) = default;
  };
  static constexpr std::size_t kHeapOffset = 3;
  std::vector<QueuedKey, LineAligned<QueuedKey>> storage_;  // kHeapOffset unused keys, then the heap
  std::size_t size_ = 0;                                    // keys in the heap
  // Groups of initially ready transfers. Group members never change their key, so each group is a
  // slice of `group_members_` sorted best first, consumed from the front.
  struct Group {
    std::uint32_t next = 0;  // position in group_members_ of the best member not yet taken
    std::uint32_t end = 0;   // one past the group's last member
  };
  std::vector<ReadyTransfer> group_members_;
  std::vector<Group> groups_;
  static constexpr std::uint32_t kNoGroup = UINT32_MAX;
  std::vector<std::uint32_t> group_of_;  // per transfer: its group or kNoGroup
  Counters counters_;
};

// The greedy list schedule of the problem, with its horizon set. Does not finish the builder.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const kelvo_exchange::Topology& topology, const SchedulingProblem& problem, const ReceiveConfiguration& receive,
    bool incremental_validation);

// Places the transfers in the given order, each no earlier than the latest completion of its
// predecessors, then finishes a copy of the builder to check that the programs encode. A wrong-length
// order fails with Overflow; a repeated, out-of-range or precedence-violating entry with Invariant.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order(
    const kelvo_exchange::Topology& topology, const SchedulingProblem& problem, const ReceiveConfiguration& receive,
    std::span<const std::uint32_t> order, bool incremental_validation);

// The placement part of materialize_schedule_order, with the same errors, without the encodability
// check: for a caller that first decides from the horizon whether the schedule is worth finishing.
std::expected<MaterializedSchedule, ExchangeLoweringError> place_schedule_order(
    const kelvo_exchange::Topology& topology, const SchedulingProblem& problem, const ReceiveConfiguration& receive,
    std::span<const std::uint32_t> order, bool incremental_validation);

}  // namespace kelvo_codegen::exchange

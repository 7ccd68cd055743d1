#pragma once
// The greedy list scheduler's ready queue, internal to the scheduler: the materialisers, the
// optimisation driver (which builds one set-up for both of its greedy runs), and their tests and
// benchmarks include it; nothing else should. It holds the set-up that depends only on the
// problem, and the state of one greedy run with its packed keys, its heap and the per-tile lists
// that keep every queued transfer's current key up to date.

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

#include "codegen/exchange/greedy.hpp"
#include "codegen/exchange/materialize.hpp"
#include "codegen/exchange/problem.hpp"

namespace kelvo_codegen::exchange {

// Everything a greedy run needs that depends only on the problem: the transfers' ranks under the
// key fields that never change, their tiles, the endpoint groups of the initially ready transfers
// and the capacity of each tile's waiting lists. Built once per problem and shared by the runs over
// it (the unchecked greedy run and its validated rerun).
class GreedySetup {
 public:
  explicit GreedySetup(const SchedulingProblem& problem);

  const SchedulingProblem& problem() const { return *problem_; }

 private:
  friend class TransferScheduler;

  // A transfer's tiles in PendingTransfer::tiles order; the first `senders` are send sides (source
  // and partner), the rest receive sides. Held in the record itself when they fit; otherwise `tiles`
  // holds the low and high halves of their position in the flat overflow list.
  static constexpr std::uint32_t kInlineTiles = 4;
  struct Tiles {
    std::uint32_t count : 30 = 0;
    std::uint32_t senders : 2 = 0;
    std::array<std::uint16_t, kInlineTiles> tiles{};
  };
  const std::uint16_t* tiles_of(const Tiles& e) const {
    if (e.count <= kInlineTiles) return e.tiles.data();
    return overflow_tiles_.data() + (std::size_t{e.tiles[1]} << 16 | e.tiles[0]);
  }

  // Groups of initially ready transfers that use the same tiles in the same roles. Group members
  // never change their key, so each group is a slice of `group_members_` sorted best first, consumed
  // from the front.
  struct Group {
    std::uint32_t next = 0;  // position in group_members_ of the best member not yet taken
    std::uint32_t end = 0;   // one past the group's last member
  };
  static constexpr std::uint32_t kNoGroup = UINT32_MAX;

  // The constructor's stages, in the order it runs them; each reads what the ones before it built.
  // rank_, by_rank_: ranks under the key fields that never change, so a queued key is ready, work, rank.
  void rank_transfers();
  // tiles_ and overflow_tiles_: each rank's tiles in one record, so keys and lists never walk the transfer.
  void record_tiles();
  // groups_, group_members_, group_of_, entity_of_rank_: interchangeable ready transfers queue as one entity.
  void group_initially_ready();
  // list_begin_: each tile side's waiting-list capacity, so a run's lists are one allocation of fixed slices.
  void size_waiting_lists();

  const SchedulingProblem* problem_;
  // True when some transfer has two or more destinations; only then does the work component change.
  bool tracks_work_ = false;
  // True when some group has two or more members; otherwise every queued rank is its own entity.
  bool grouped_ = false;
  // The bits that every rank and every work sum of a run fit: ranks are below the transfer count,
  // and a queued work sum never exceeds the full endpoint work of the transfer's tiles.
  std::uint32_t rank_bits_ = 0;
  std::uint32_t work_bits_ = 0;
  std::vector<std::uint32_t> rank_;     // per transfer: position under the never-changing key fields
  std::vector<std::uint32_t> by_rank_;  // per rank: the transfer
  std::vector<Tiles> tiles_;            // per rank
  std::vector<std::uint16_t> overflow_tiles_;
  // Per rank: the queued entity whose current key stands for the transfer's. A queued transfer that
  // belongs to no group is its own entity; the members of a group share their tiles, hence their
  // current ready cycle and work, and all stand for the entity of the group's best member.
  std::vector<std::uint32_t> entity_of_rank_;
  std::vector<ReadyTransfer> group_members_;  // the initially ready transfers' keys, by group
  std::vector<Group> groups_;
  // Per rank: the transfer's group, or kNoGroup when it belongs to no group or is its group's only
  // member. By rank, so that taking a head reads it beside by_rank_ instead of after it.
  std::vector<std::uint32_t> group_of_;
  // Per tile and side (2 tile + 0 for the send side, + 1 for the receive side): where the side's
  // waiting list starts in the run's flat list storage; the last entry is the storage's size. A list
  // holds at most one entry per occurrence of the tile side in a queued entity, and every entity is
  // queued once, so the capacity is the number of such occurrences.
  std::vector<std::uint32_t> list_begin_;
};

// The state of one greedy run: remaining per-tile work, predecessor counts and release cycles, and a
// max-priority queue of ready transfers whose stored keys are refreshed lazily, only at the head.
//
// Refreshing compares the head's stored key with its current one (ready cycle and work against the
// schedule as it is now). Those current values are kept up to date for every queued transfer as
// placements change tiles: each tile side has a list of the queued transfers waiting on it, and a
// placement updates the lists of the tiles it changed. A refresh, and every key of a rebuild, then
// reads one record instead of walking the transfer's tiles, which matters when transfers fan out to
// many tiles and nearly every placement makes most queued keys stale.
class TransferScheduler {
 public:
  // `ready_bits` caps the bits a narrow key gives the ready cycle: below 32, a run's cycles outgrow
  // narrow keys sooner, which is how tests reach the change to wide keys on small phases.
  explicit TransferScheduler(const GreedySetup& setup, std::uint32_t ready_bits = 32);

  bool empty() const { return size_ == 0; }
  // Refreshes the head until its key is current, takes it and returns its transfer. Requires a
  // non-empty queue.
  std::uint32_t take();
  // Accounts for the placement of `transfer` with completion cycle `end` into `schedule`: brings the
  // current keys up to date with the tiles the placement changed (it changes only its own tiles),
  // lowers the remaining work of its tiles and pushes every successor whose predecessors are now all
  // placed.
  void complete(std::uint32_t transfer, std::uint32_t end, const MaterializedSchedule& schedule);
  // Lower bound of a transfer's start (cycle): the latest completion among its placed predecessors.
  std::uint32_t release(std::uint32_t transfer) const { return release_[setup_->rank_[transfer]]; }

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
  // The same key in 64 bits while the run's values fit: the rank in the low `rank_bits`, above it the
  // work's complement in `work_bits`, and the ready cycle in the bits left. Ranks and work sums fit
  // by the set-up's bounds; a ready cycle is checked as it is packed, and the first that does not fit
  // turns the queue into 128-bit keys for the rest of the run. Both forms order every key the same
  // way, so the heap keeps its shape through the change and the queue takes the same transfers.
  using Narrow = std::uint64_t;
  static Packed pack(std::uint32_t ready, std::uint64_t work, std::uint32_t rank) {
    return (Packed{ready} << 96) | (Packed{~work} << 32) | rank;
  }
  static std::uint32_t ready_of(Packed key) { return static_cast<std::uint32_t>(key >> 96); }
  static std::uint64_t work_of(Packed key) { return ~static_cast<std::uint64_t>(key >> 32); }
  static std::uint32_t rank_of(Packed key) { return static_cast<std::uint32_t>(key); }
  // Packs a narrow key; false when `ready` or `work` does not fit it.
  bool pack(std::uint32_t ready, std::uint64_t work, std::uint32_t rank, Narrow& key) const {
    if (ready > ready_limit_ || work > work_mask_) return false;
    key = (Narrow{ready} << ready_shift_) | ((~work & work_mask_) << rank_bits_) | rank;
    return true;
  }
  bool pack(std::uint32_t ready, std::uint64_t work, std::uint32_t rank, Packed& key) const {
    key = pack(ready, work, rank);
    return true;
  }
  std::uint32_t ready_of(Narrow key) const { return static_cast<std::uint32_t>(key >> ready_shift_); }
  std::uint64_t work_of(Narrow key) const { return work_mask_ - ((key >> rank_bits_) & work_mask_); }
  std::uint32_t rank_of(Narrow key) const { return static_cast<std::uint32_t>(key & rank_mask_); }

  // The current key of a queued entity: its ready cycle (the latest of its release and the free
  // cycles of its tiles' sides as last seen) and its remaining work; `queued` is cleared once the
  // entity leaves the queue.
  struct Current {
    std::uint32_t ready = 0;   // cycle
    std::uint32_t queued = 0;  // 1 while in the queue
    std::uint64_t work = 0;    // items
  };
  // A waiting-list entry is the byte offset of its entity's record in current_, so that a walk
  // reaches the record with one indexed load instead of scaling the entity first.
  static constexpr std::uint32_t kEntryShift = 4;
  static_assert(sizeof(Current) == std::size_t{1} << kEntryShift, "one record per entry offset step");
  static std::uint32_t entry_of(std::uint32_t entity) { return entity << kEntryShift; }
  static std::uint32_t entity_of_entry(std::uint32_t entry) { return entry >> kEntryShift; }
  // The key the head's stored key is checked against; false when it does not fit a narrow key.
  template <class Key>
  bool current_key(Key stored, Key& now) const;
  // Queues a transfer released at its release cycle with the current work of its tiles, as its
  // own entity, or a group as its best member (the group's entity).
  void enqueue(std::uint32_t entity);
  std::uint32_t seen_ready(std::uint32_t rank) const;
  std::uint64_t tile_work(std::uint32_t rank) const;
  // Applies `update(current, entry)` to every entry on one tile side's waiting list: every queued
  // entity, and some that left the queue.
  template <class Update>
  void walk(std::size_t list, Update&& update);

  template <class Key>
  Key* heap() {
    if constexpr (std::is_same_v<Key, Narrow>) {
      return narrow_storage_.data() + kHeapOffset;
    } else {
      return storage_.data() + kHeapOffset;
    }
  }
  template <class Key>
  void push(Key key);
  // Restores the heap order after the key at `position` changed, for a key that belongs at `position`
  // or below (any key does at the head). When `position` is the head, the new head's current key is
  // requested as soon as the new head is known, since the next refresh reads it.
  template <class Key>
  void sift_down(std::size_t position);
  // Refreshes the head until its key is current, counting the stale heads met in `stale` and
  // rebuilding once they reach `rebuild_at`. False when a narrow queue met a key that does not fit
  // it: the queue has then turned wide, and the refresh goes on there.
  template <class Key>
  bool refresh(std::uint64_t& stale, std::uint64_t rebuild_at);
  // Recomputes every queued key and restores the heap order; false as for refresh().
  template <class Key>
  bool rebuild();
  // rebuild()'s narrow keys when work changes; returns how many keys it made current, which falls
  // short of the queue's size at the first ready cycle that does not fit.
  template <bool Grouped>
  std::size_t rebuild_narrow();
  template <class Key>
  void heapify();
  // Of the four siblings at `first`, the position of the smallest key.
  template <class Key>
  static std::size_t best_of_four(const Key* h, std::size_t first);
  // Takes the current head and returns its transfer.
  template <class Key>
  std::uint32_t take_head();
  // Turns the narrow queue into the same keys in 128 bits, in the same heap positions.
  void widen();

  const GreedySetup* setup_;
  std::vector<std::uint32_t> release_;         // per rank: cycle, the latest completion among placed predecessors
  std::vector<std::uint64_t> remaining_work_;  // items, per tile
  std::vector<std::uint32_t> pending_predecessors_;  // per transfer: predecessors not yet placed
  std::vector<GreedySetup::Group> groups_;            // the groups' consumption
  std::vector<Current> current_;                      // per entity (a rank)
  // Per tile: the send-free and receive-free cycles that the current keys reflect. Placements change
  // only their own tiles, and complete() catches these up with the schedule after each.
  std::vector<TileFree> seen_free_;
  std::vector<std::uint32_t> lists_;      // the waiting lists, each a slice at GreedySetup::list_begin_
  std::vector<std::uint32_t> list_size_;  // per tile side: entries in its list
  std::vector<std::uint32_t> left_;       // per tile side: entries of entities that left the queue
  // The queue is a 4-ary heap, the key taken first at heap()[0] and the children of position i at
  // 4i + 1 .. 4i + 4. A refreshed head usually sinks to the bottom, and the walk there is bound by
  // loading one level after the other: four children per level halve the levels of a binary heap,
  // and since the heap starts three keys after a cache line's start, every group of four siblings is
  // one line of wide keys or half a line of narrow ones.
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
  std::vector<Packed, LineAligned<Packed>> storage_;         // kHeapOffset unused keys, then the heap
  std::vector<Narrow, LineAligned<Narrow>> narrow_storage_;  // the same for narrow keys
  std::size_t size_ = 0;                                     // keys in the heap
  bool narrow_ = false;  // the heap is in narrow_storage_
  // The narrow layout: field shifts and masks, and the greatest ready cycle that fits.
  std::uint32_t rank_bits_ = 0;
  std::uint32_t ready_shift_ = 0;
  std::uint64_t rank_mask_ = 0;
  std::uint64_t work_mask_ = 0;
  std::uint64_t ready_limit_ = 0;
  // The value of one in the ready and work fields, kept as numbers so that rebuild_narrow() places
  // its fields with a product each, which needs no shift count register.
  std::uint64_t ready_unit_ = 0;
  std::uint64_t work_unit_ = 0;
  Counters counters_;
};

}  // namespace kelvo_codegen::exchange

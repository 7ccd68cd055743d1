#pragma once
// The two materialisers that turn a scheduling problem into a placed schedule: the greedy list
// scheduler, which decides the order itself (always placing next the ready transfer that can start
// earliest, preferring transfers whose tiles still carry the most work), and the materialiser of an
// order chosen by the caller.

#include <cstddef>
#include <cstdint>
#include <expected>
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

  bool empty() const { return heap_.empty(); }
  // Refreshes the head against the schedule until its key is current, takes it and returns its
  // transfer. Requires a non-empty queue.
  std::uint32_t take(const MaterializedSchedule& schedule);
  // Accounts for the placement of `transfer` with completion cycle `end`: lowers the remaining work
  // of its tiles and pushes every successor whose predecessors are now all placed.
  void complete(std::uint32_t transfer, std::uint32_t end);
  // Lower bound of a transfer's start (cycle): the latest completion among its placed predecessors.
  std::uint32_t release(std::uint32_t transfer) const { return ranked_[rank_[transfer]].release; }

 private:
  // A queued key packed into two words that compare as one 128-bit number, smaller first: `ready`,
  // then the complement of `work`, then the transfer's rank under the fields that never change
  // (destination count, items, source, index). The same order as ReadyTransfer in half the memory,
  // which is what the heap walks of the lazy refresh are bound by.
  struct QueuedKey {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
  };
  // Written without short-circuit so that the heap walks compile to flag arithmetic: which child a
  // sift follows is unpredictable, and a mispredicted branch per level costs more than the compare.
  static bool before(const QueuedKey& a, const QueuedKey& b) {
    return (a.high < b.high) | ((a.high == b.high) & (a.low < b.low));
  }
  QueuedKey pack(std::uint32_t ready, std::uint64_t work, std::uint32_t rank) const;
  static std::uint32_t ready_of(const QueuedKey& key) { return static_cast<std::uint32_t>(key.high >> 32); }
  static std::uint64_t work_of(const QueuedKey& key) {
    return ~((key.high << 32) | (key.low >> 32));
  }
  static std::uint32_t rank_of(const QueuedKey& key) { return static_cast<std::uint32_t>(key.low); }
  std::uint32_t transfer_of(const QueuedKey& key) const { return by_rank_[rank_of(key)]; }

  ReadyTransfer push_key(std::uint32_t transfer) const;
  std::uint32_t current_ready(std::uint32_t rank, const MaterializedSchedule& schedule) const;
  std::uint64_t tile_work(std::uint32_t rank) const;
  void push(const QueuedKey& key);
  void sift_down(std::size_t position);
  void rebuild(const MaterializedSchedule& schedule);

  const SchedulingProblem* problem_;
  // Per rank: everything refreshing a queued key reads besides the tiles, in one record, so that a
  // refresh goes from the key straight to its transfer's release and tiles. The tiles (in
  // PendingTransfer::tiles order) are one flat list: the first `senders` are send sides (source,
  // partner), the rest receive sides.
  struct Ranked {
    std::uint32_t release = 0;  // cycle: the latest completion among the placed predecessors
    std::uint32_t begin = 0;    // position in endpoint_tiles_
    std::uint32_t senders = 0;
    std::uint32_t count = 0;
  };
  std::vector<Ranked> ranked_;
  std::vector<std::uint16_t> endpoint_tiles_;
  std::vector<std::uint64_t> remaining_work_;  // items, per tile
  // True when some transfer has two or more destinations; only then does the work component change.
  bool tracks_work_ = false;
  std::vector<std::uint32_t> pending_predecessors_;  // per transfer: predecessors not yet placed
  std::vector<std::uint32_t> rank_;     // per transfer: position under the never-changing key fields
  std::vector<std::uint32_t> by_rank_;  // per rank: the transfer
  std::vector<QueuedKey> heap_;         // binary heap, the key taken first at the front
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

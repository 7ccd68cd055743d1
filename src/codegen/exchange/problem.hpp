#pragma once
// SchedulingProblem: the read-only model of one phase's scheduling task: the pending transfers, the
// precedence edges between them (from byte-range memory conflicts only) and the per-tile work.
// Every ordering and placement step of the scheduler reads it; nothing changes it after creation.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codegen/exchange/pending.hpp"

namespace kelvo_codegen::exchange {

// A precedence edge between two transfer indices; always from < to.
struct TransferEdge {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  friend auto operator<=>(const TransferEdge&, const TransferEdge&) = default;
  friend bool operator==(const TransferEdge&, const TransferEdge&) = default;
};

// Transfer indices are std::uint32_t throughout (positions in the borrowed transfer sequence).
class SchedulingProblem {
 public:
  // Builds the edges and the endpoint work. Borrows `transfers`, which must outlive the problem.
  // A tile index not below `tile_count` ends the program by assertion.
  static SchedulingProblem create(const std::vector<PendingTransfer>& transfers, std::uint16_t tile_count);
  static SchedulingProblem create(std::vector<PendingTransfer>&&, std::uint16_t) = delete;

  const std::vector<PendingTransfer>& transfers() const { return *transfers_; }
  std::size_t transfer_count() const { return transfers_->size(); }

  std::uint16_t tile_count = 0;
  // Entry t: the transfers that must complete before t may start; ascending, without repeats.
  std::vector<std::vector<std::uint32_t>> predecessors;
  // Entry t: the transfers that depend on t; ascending, without repeats.
  std::vector<std::vector<std::uint32_t>> successors;
  // Entry tile: sum of item_count over every occurrence of the tile in a transfer's tiles() (items).
  std::vector<std::uint64_t> endpoint_work;

 private:
  explicit SchedulingProblem(const std::vector<PendingTransfer>& transfers) : transfers_(&transfers) {}
  const std::vector<PendingTransfer>* transfers_;
};

// The precedence edges of the transfers, ascending by (from, to), without repeats: last writer to
// reader, last writer to writer, and every reader since the last write to the next writer of the same
// bytes of the same tile. Not transitively closed.
std::vector<TransferEdge> memory_dependencies(std::span<const PendingTransfer> transfers, std::uint16_t tile_count);

// Per-tile sum of item counts over every occurrence of the tile in each transfer's tiles() (items).
std::vector<std::uint64_t> endpoint_work(std::span<const PendingTransfer> transfers, std::uint16_t tile_count);

// A lower bound on the horizon in cycles: the largest per-tile send or receive item total, one cycle
// per item, saturated to 32 bits. 0 for no transfers.
std::uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> transfers, std::uint16_t tile_count);

}  // namespace kelvo_codegen::exchange

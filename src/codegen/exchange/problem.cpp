#include "codegen/exchange/problem.hpp"

#include <algorithm>
#include <limits>

#include "common/checked.hpp"
#include "runtime/assert.hpp"

namespace kelvo_codegen::exchange {

namespace {

constexpr std::uint32_t kNoTransfer = std::numeric_limits<std::uint32_t>::max();

using kelvo_common::saturating_add;

// One access of one transfer to one tile's memory: bytes [start, end), computed in 64 bits.
struct TransferAccess {
  std::uint32_t transfer = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool write = false;
};

// The accesses of every tile, stored flat and grouped by tile (offsets[tile] .. offsets[tile + 1]),
// each tile's accesses in transfer order with a transfer's reads before its writes.
struct AccessLists {
  std::vector<std::size_t> offsets;
  std::vector<TransferAccess> accesses;
};

// A transfer's reads of its source tile, merged into disjoint byte ranges. Reads of one transfer on
// one tile follow each other in the access list with nothing in between, so reading a byte twice adds
// no edge and no reader that reading it once does not: the merge keeps the edge set and turns a
// transfer with many overlapping source addresses from quadratic into near-linear work.
void merged_reads(const PendingTransfer& t, std::vector<std::pair<std::uint64_t, std::uint64_t>>& out) {
  out.clear();
  const std::uint64_t length = 4 * std::uint64_t{t.words};
  if (length == 0) return;
  for (std::uint32_t s : t.source_addresses) out.emplace_back(s, s + length);
  if (out.size() < 2) return;
  std::sort(out.begin(), out.end());
  std::size_t kept = 0;
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i].first <= out[kept].second) {
      out[kept].second = std::max(out[kept].second, out[i].second);
    } else {
      out[++kept] = out[i];
    }
  }
  out.resize(kept + 1);
}

AccessLists build_access_lists(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  AccessLists lists;
  lists.offsets.assign(std::size_t{tile_count} + 1, 0);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;

  // Two passes over the same merged reads: count per tile, then fill in transfer order.
  const auto visit = [&](auto&& emit) {
    for (std::size_t index = 0; index < transfers.size(); ++index) {
      const PendingTransfer& t = transfers[index];
      const auto n = static_cast<std::uint32_t>(index);
      KELVO_ASSERT(t.source < tile_count, "transfer source tile is inside the phase");
      merged_reads(t, reads);
      for (const auto& [start, end] : reads) emit(t.source, TransferAccess{n, start, end, false});
      const std::uint64_t length = 4 * std::uint64_t{t.words};
      for (const PendingDestination& d : t.destinations) {
        KELVO_ASSERT(d.tile < tile_count, "transfer destination tile is inside the phase");
        emit(d.tile, TransferAccess{n, d.address, d.address + length, true});
      }
    }
  };
  visit([&](std::uint16_t tile, const TransferAccess&) { ++lists.offsets[std::size_t{tile} + 1]; });
  for (std::size_t tile = 0; tile < tile_count; ++tile) lists.offsets[tile + 1] += lists.offsets[tile];
  lists.accesses.resize(lists.offsets[tile_count]);
  std::vector<std::size_t> fill(lists.offsets.begin(), lists.offsets.end() - 1);
  visit([&](std::uint16_t tile, const TransferAccess& access) { lists.accesses[fill[tile]++] = access; });
  return lists;
}

}  // namespace

std::vector<TransferEdge> memory_dependencies(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  KELVO_ASSERT(transfers.size() < kNoTransfer, "transfer indices fit u32");
  const AccessLists lists = build_access_lists(transfers, tile_count);

  std::vector<TransferEdge> edges;
  // Segment frontiers of the current tile: the last writer of each elementary byte segment, and the
  // readers since that write as a linked list in a per-tile node pool (head index per segment).
  std::vector<std::uint64_t> boundaries;
  std::vector<std::uint32_t> writer;
  std::vector<std::uint32_t> readers_head;
  struct ReaderNode {
    std::uint32_t transfer;
    std::uint32_t next;
  };
  std::vector<ReaderNode> reader_pool;
  // added_for[R] == stamp of the current access: the edge (R, N) was already added for this access.
  std::vector<std::uint64_t> added_for(transfers.size(), 0);
  std::uint64_t stamp = 0;

  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    const std::span<const TransferAccess> accesses(lists.accesses.data() + lists.offsets[tile],
                                                   lists.offsets[tile + 1] - lists.offsets[tile]);
    if (accesses.empty()) continue;

    boundaries.clear();
    for (const TransferAccess& a : accesses) {
      boundaries.push_back(a.start);
      boundaries.push_back(a.end);
    }
    std::sort(boundaries.begin(), boundaries.end());
    boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
    const std::size_t segments = boundaries.size() - 1;
    writer.assign(segments, kNoTransfer);
    readers_head.assign(segments, kNoTransfer);
    reader_pool.clear();

    for (const TransferAccess& a : accesses) {
      const std::uint32_t n = a.transfer;
      ++stamp;
      const auto add_edge = [&](std::uint32_t from) {
        if (from == n || added_for[from] == stamp) return;
        added_for[from] = stamp;
        edges.push_back({from, n});
      };
      const auto first = std::lower_bound(boundaries.begin(), boundaries.end(), a.start);
      KELVO_ASSERT(first != boundaries.end() && *first == a.start, "access start is a boundary");
      const auto last = std::lower_bound(first, boundaries.end(), a.end);
      KELVO_ASSERT(last != boundaries.end() && *last == a.end, "access end is a boundary");
      const auto begin_segment = static_cast<std::size_t>(first - boundaries.begin());
      const auto end_segment = static_cast<std::size_t>(last - boundaries.begin());

      for (std::size_t s = begin_segment; s < end_segment; ++s) {
        if (writer[s] != kNoTransfer) add_edge(writer[s]);
        if (a.write) {
          for (std::uint32_t r = readers_head[s]; r != kNoTransfer; r = reader_pool[r].next) {
            add_edge(reader_pool[r].transfer);
          }
          readers_head[s] = kNoTransfer;
          writer[s] = n;
        } else if (readers_head[s] == kNoTransfer || reader_pool[readers_head[s]].transfer != n) {
          reader_pool.push_back({n, readers_head[s]});
          readers_head[s] = static_cast<std::uint32_t>(reader_pool.size() - 1);
        }
      }
    }
  }

  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  return edges;
}

std::vector<std::uint64_t> endpoint_work(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  std::vector<std::uint64_t> work(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    const std::uint64_t items = t.item_count();
    t.for_each_tile([&](std::uint16_t tile) {
      KELVO_ASSERT(tile < tile_count, "transfer tile is inside the phase");
      work[tile] = saturating_add(work[tile], items);
    });
  }
  return work;
}

SchedulingProblem SchedulingProblem::create(const std::vector<PendingTransfer>& transfers, std::uint16_t tile_count) {
  SchedulingProblem problem(transfers);
  problem.tile_count = tile_count;
  const std::vector<TransferEdge> edges = memory_dependencies(transfers, tile_count);

  // Edges come sorted by (from, to): appending in that order leaves every list ascending.
  std::vector<std::uint32_t> in_degree(transfers.size(), 0);
  std::vector<std::uint32_t> out_degree(transfers.size(), 0);
  for (const TransferEdge& e : edges) {
    ++out_degree[e.from];
    ++in_degree[e.to];
  }
  problem.predecessors.resize(transfers.size());
  problem.successors.resize(transfers.size());
  for (std::size_t t = 0; t < transfers.size(); ++t) {
    problem.predecessors[t].reserve(in_degree[t]);
    problem.successors[t].reserve(out_degree[t]);
  }
  for (const TransferEdge& e : edges) {
    problem.predecessors[e.to].push_back(e.from);
    problem.successors[e.from].push_back(e.to);
  }
  problem.endpoint_work = exchange::endpoint_work(transfers, tile_count);
  return problem;
}

std::uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  std::vector<std::uint64_t> sends(tile_count, 0);
  std::vector<std::uint64_t> receives(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    const std::uint64_t items = t.item_count();
    KELVO_ASSERT(t.source < tile_count, "transfer source tile is inside the phase");
    sends[t.source] = saturating_add(sends[t.source], items);
    if (t.paired_source) {
      KELVO_ASSERT(*t.paired_source < tile_count, "paired source tile is inside the phase");
      sends[*t.paired_source] = saturating_add(sends[*t.paired_source], items);
    }
    for (const PendingDestination& d : t.destinations) {
      KELVO_ASSERT(d.tile < tile_count, "transfer destination tile is inside the phase");
      receives[d.tile] = saturating_add(receives[d.tile], items);
    }
  }
  std::uint64_t bound = 0;
  for (std::size_t tile = 0; tile < tile_count; ++tile) bound = std::max({bound, sends[tile], receives[tile]});
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bound, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace kelvo_codegen::exchange

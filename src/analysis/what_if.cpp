#include "analysis/what_if.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "codegen/exchange/alongside.hpp"
#include "codegen/exchange/greedy.hpp"
#include "codegen/exchange/optimize.hpp"
#include "codegen/exchange/problem.hpp"
#include "codegen/exchange/widths.hpp"
#include "common/parallel.hpp"

namespace kelvo_analysis {

namespace ce = kelvo_codegen::exchange;

std::string_view what_if_change_name(WhatIfChange change) {
  switch (change) {
    case WhatIfChange::Relocate:
      return "relocate";
    case WhatIfChange::Order:
      return "order";
    case WhatIfChange::Paired:
      return "paired";
    case WhatIfChange::TrueDependence:
      // A true dependence has no change to offer, hence the name "none".
      return "none";
  }
  return "none";
}

namespace {

// One past the last byte a receiver row's pointer control can name: it holds an 18-bit word address.
constexpr std::uint64_t kTileMemoryEnd = 0x100000;
// Relocated ranges start on an 8-byte boundary, which every item width accepts.
constexpr std::uint64_t kRangeAlignment = 8;

// Rounds up to the next multiple of 8 and leaves a multiple alone: 13 becomes 20 / 8 * 8 = 16,
// while 16 becomes 23 / 8 * 8 = 16.
std::uint64_t align_up(std::uint64_t address) { return (address + kRangeAlignment - 1) / kRangeAlignment * kRangeAlignment; }

// The constraints an order change addresses: a tile's send or receive side held by another transfer.
bool tile_busy(BindingKind kind) {
  // PhaseStart, Precedence and MemoryHazard are left out. Precedence is handled apart through its
  // edge; a link held by one of the other two can still get a pairing entry.
  return kind == BindingKind::SenderBusy || kind == BindingKind::PartnerBusy || kind == BindingKind::ReceiverBusy ||
         kind == BindingKind::ReceiveWindow;
}

AnalysisError problem_error(std::string message) { return AnalysisError(AnalysisError::Reason::Problem, std::move(message)); }

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// The first aligned start in [low, high) of `bytes` bytes that overlaps none of `used` (sorted by start).
std::optional<std::uint32_t> first_gap(const std::vector<ByteRange>& used, std::uint64_t low, std::uint64_t high,
                                       std::uint64_t bytes) {
  // With used ranges [0, 10) and [20, 28), low 0, high 64 and 8 bytes, the candidate moves from 0
  // to align_up(10) = 16, overlaps the second range, moves to align_up(28) = 32 and is returned.
  std::uint64_t candidate = align_up(low);
  for (const ByteRange& r : used) {
    if (candidate + bytes > high) return std::nullopt;
    // Used ranges may overlap or nest, so one that starts early can already lie behind the
    // candidate. Skipping it keeps the candidate from moving backwards.
    if (r.end <= candidate) continue;
    // Because the ranges are sorted by start, no later one can reach into the candidate once this
    // one begins past its end.
    if (r.start >= candidate + bytes) break;
    candidate = align_up(r.end);
  }
  // Repeats the limit test for the final candidate, which the loop may have moved after its last
  // check or, with no used ranges, never tested.
  if (candidate + bytes > high) return std::nullopt;
  return static_cast<std::uint32_t>(candidate);
}

// The placement order with `moved` taken out and put directly ahead of `ahead_of`.
std::vector<std::uint32_t> moved_ahead(std::vector<std::uint32_t> order, std::uint32_t moved, std::uint32_t ahead_of) {
  // With order 4 7 2 9, moving 9 ahead of 7 gives 4 9 7 2. An order without the moved transfer
  // comes back unchanged.
  auto from = std::ranges::find(order, moved);
  if (from == order.end()) return order;
  order.erase(from);
  // Looked up only after the erase, which invalidates iterators from the erased position on. If
  // the target is absent, find yields the end and the transfer is appended.
  auto to = std::ranges::find(order, ahead_of);
  order.insert(to, moved);
  return order;
}

// A what-if entry for `link` with the link's constraint filled in.
WhatIf entry_for(std::size_t index, const ChainLink& link, WhatIfChange change) {
  // Copies the constraint out of the link, so the entry can be reported without the chain. The
  // horizon, error, order and problem are left for the caller to fill in.
  WhatIf w;
  w.link = index;
  w.change = change;
  w.transfer = link.transfer;
  w.binding = link.binding;
  w.other_transfer = link.other_transfer;
  w.binding_tile = link.binding_tile;
  w.edge = link.edge;
  return w;
}

// The relocation of the later transfer's destination behind a write-after-write or write-after-read
// edge: the destination on the edge's tile whose bytes overlap the conflict.
WhatIf relocation_for(std::size_t index, const ChainLink& link, const ce::ExchangeScheduleProblem& captured,
                      std::span<const ce::PendingTransfer> pending) {
  // Needs a link with an edge, since the tile and conflicting bytes are read from it. Failure is
  // recorded in the entry rather than returned, so the plan still shows that the link was
  // considered.
  WhatIf w = entry_for(index, link, WhatIfChange::Relocate);
  const ce::PendingTransfer& later = pending[link.transfer];
  const std::uint64_t bytes = std::uint64_t{later.words} * 4;
  for (std::size_t k = 0; k < later.destinations.size(); ++k) {
    const ce::PendingDestination& d = later.destinations[k];
    // Half-open overlap test: a destination that ends exactly where the conflict starts, or starts
    // exactly where it ends, does not match.
    if (d.tile != link.edge->tile || d.address >= link.edge->end || d.address + bytes <= link.edge->start) continue;
    // The search covers the pending transfers as they stand, including this destination's present
    // range, so the new range is disjoint from the old one as well as from the other transfers'
    // bytes on the tile.
    auto moved_to = free_tile_range(pending, d.tile, static_cast<std::uint32_t>(bytes), d.address);
    if (!moved_to) {
      w.error = fmt::format("tile {} has no free range of {} bytes", d.tile, bytes);
      return w;
    }
    // The index k is a position in the pending transfer's destinations. edge_change_error uses it
    // on pending transfers, whereas the captured problem below is matched by tile.
    w.relocation = Relocation{k, d.tile, d.address, *moved_to};
    // The capture names the same destination tile once in the same transfer, perhaps at another
    // position when width selection regrouped the destinations of a paired transfer.
    w.problem = captured;
    for (ce::ExchangeScheduleDestination& c : w.problem->transfers[link.transfer].destinations) {
      if (c.tile == d.tile) c.address = *moved_to;
    }
    return w;
  }
  w.error = fmt::format("transfer {} writes no destination on tile {} in the conflicting bytes", link.transfer,
                        link.edge->tile);
  return w;
}

// Checks that a relocation removed exactly the one edge it was made for: a move that also broke a
// read of the moved bytes, or made a reader see another writer, would change what the phase computes.
std::optional<std::string> edge_change_error(const WhatIf& w, std::span<const ce::PendingTransfer> pending,
                                             const std::vector<ce::TransferEdge>& edges, std::uint16_t tile_count) {
  // Applies the move to a private copy, as the pending transfers are shared by the running tasks.
  std::vector<ce::PendingTransfer> changed(pending.begin(), pending.end());
  changed[w.transfer].destinations[w.relocation->destination].address = w.relocation->new_address;
  std::vector<ce::TransferEdge> expected = edges;
  // The expected list is the original one minus the edge from the transfer waited for to the moved
  // one. For edges (1,4) and (2,4) with (1,4) targeted, just (2,4) may remain; a result that still
  // has (1,4), or lacks (2,4), is refused.
  std::erase(expected, ce::TransferEdge{*w.other_transfer, w.transfer});
  const std::vector<ce::TransferEdge> now = ce::memory_dependencies(changed, tile_count);
  // The comparison is by position and set_difference needs sorted input, so both rely on
  // memory_dependencies returning its edges in sorted order.
  if (now == expected) return std::nullopt;
  std::vector<ce::TransferEdge> removed;
  std::vector<ce::TransferEdge> added;
  std::ranges::set_difference(expected, now, std::back_inserter(removed));
  std::ranges::set_difference(now, expected, std::back_inserter(added));
  return fmt::format("the move would also remove {} and add {} other precedence edges", removed.size(), added.size());
}

// What measuring an order change needs, shared read-only by every task.
struct OrderContext {
  kelvo_exchange::Topology topology;
  std::vector<ce::PendingTransfer> transfers;
  ce::ReceiveConfiguration receive;
};

// The horizon of materialising `order` as given, once more with incremental validation after an
// instruction-alignment failure, as the scheduler does for its own orders.
std::expected<std::uint32_t, ce::ExchangeLoweringError> order_horizon(const OrderContext& context,
                                                                      const ce::SchedulingProblem& problem,
                                                                      std::span<const std::uint32_t> order) {
  auto placed = ce::materialize_schedule_order(context.topology, problem, context.receive, order, false);
  // Only the alignment failure earns the second attempt; another error is returned from the first
  // one.
  if (!placed && placed.error().is_exchange_schedule(kelvo_exchange::ScheduleReason::SendpicpInstructionAlignment)) {
    placed = ce::materialize_schedule_order(context.topology, problem, context.receive, order, true);
  }
  if (!placed) return std::unexpected(std::move(placed.error()));
  return placed->horizon;
}

// Measured changes first, by cycles saved; then failed changes; then true dependences.
int rank_group(const WhatIf& w) {
  // The horizon is tested first, so an entry holding both a horizon and an error would rank as
  // measured. measure_what_ifs clears the horizon of a failed task for this reason.
  if (w.horizon) return 0;
  return w.error ? 1 : 2;
}

}  // namespace

std::optional<std::uint32_t> free_tile_range(std::span<const ce::PendingTransfer> transfers, std::uint16_t tile,
                                             std::uint32_t bytes, std::uint32_t near) {
  // Collects every byte range the phase reads or writes on the tile, then looks for the lowest
  // aligned gap. Only the phase's own transfers are known here; other data on the tile is not
  // considered.
  std::vector<ByteRange> used;
  for (const ce::PendingTransfer& t : transfers) {
    const std::uint64_t span = std::uint64_t{t.words} * 4;
    // The partner of a paired source counts as reading the same source addresses, so those ranges
    // block space on both tiles.
    if (t.source == tile || (t.paired_source && *t.paired_source == tile)) {
      for (std::uint32_t s : t.source_addresses) used.push_back({s, s + span});
    }
    for (const ce::PendingDestination& d : t.destinations) {
      if (d.tile == tile) used.push_back({d.address, d.address + span});
    }
  }
  std::ranges::sort(used, {}, &ByteRange::start);
  // Searching the two regions separately keeps a range from straddling the boundary between them.
  // A used range that crosses it still blocks its part of each region.
  const std::array<ByteRange, 2> regions = {ByteRange{0, ce::kHighRegionBase}, ByteRange{ce::kHighRegionBase, kTileMemoryEnd}};
  // The address near only selects which region is tried first; within a region the lowest gap
  // wins, however far it is from near.
  const std::size_t first = near < ce::kHighRegionBase ? 0 : 1;
  for (std::size_t r : {first, 1 - first}) {
    if (auto gap = first_gap(used, regions[r].start, regions[r].end, bytes)) return gap;
  }
  return std::nullopt;
}

// Walks the chain in time order and plans at most one constraint change and one pairing change per
// link. Conversion errors fail the whole call, while a change that cannot be built becomes an
// entry with an error.
std::expected<std::vector<WhatIf>, AnalysisError> plan_what_ifs(std::uint16_t tile_count,
                                                                const ce::ExchangeScheduleProblem& captured,
                                                                const ce::ExchangeScheduleProblem& problem,
                                                                const ce::PhysicalExchangePhase& result,
                                                                const PhaseExplanation& explanation,
                                                                std::size_t links) {
  auto pending = ce::pending_from_problem(problem, tile_count);
  if (!pending) return std::unexpected(problem_error(pending.error().message()));
  auto topology = ce::phase_topology(tile_count);
  if (!topology) return std::unexpected(problem_error(topology.error().message()));
  auto alternatives = ce::paired_transfer_alternatives(*pending, *topology, tile_count);
  if (!alternatives) return std::unexpected(problem_error(alternatives.error().message()));
  // Relocations index the captured problem with transfer numbers from the scheduled one, so a
  // differing count would make those indices meaningless.
  if (captured.transfers.size() != problem.transfers.size()) {
    return std::unexpected(problem_error("the capture and the scheduled problem differ in their transfers"));
  }

  std::vector<WhatIf> planned;
  // Each change once, however often its transfer or constraint recurs on the chain.
  std::set<std::pair<std::uint32_t, std::uint32_t>> constraints_seen;  // (transfer, other)
  std::set<std::uint32_t> paired_seen;
  std::size_t counted = 0;
  // The limit counts links that yielded an entry, not entries: a link with both an order and a
  // pairing change uses up one, and a link that yields nothing uses none.
  for (std::size_t i = 0; i < explanation.chain.size() && counted < links; ++i) {
    const ChainLink& link = explanation.chain[i];
    const std::size_t before = planned.size();
    const bool addressed = link.other_transfer && ((link.binding == BindingKind::Precedence && link.edge) ||
                                                   tile_busy(link.binding));
    // The key ignores the kind of binding, so the same pair of transfers met again under another
    // constraint is skipped. The insertion runs only for links that can be addressed, so others do
    // not claim a pair.
    if (addressed && constraints_seen.insert({link.transfer, *link.other_transfer}).second) {
      if (link.binding == BindingKind::Precedence) {
        if (link.edge->kind == EdgeKind::ReadAfterWrite) {
          // The later transfer reads bytes the other one writes, so neither a move of its
          // destination nor a new order can lift the wait. The entry is kept to show that in the
          // report.
          planned.push_back(entry_for(i, link, WhatIfChange::TrueDependence));
        } else {
          planned.push_back(relocation_for(i, link, captured, *pending));
        }
      } else {
        WhatIf w = entry_for(i, link, WhatIfChange::Order);
        // Moving a transfer within a partial order would leave others unplaced, and the measured
        // horizon would not be comparable.
        if (result.order.size() != pending->size()) {
          w.error = std::string("the phase result carries no complete placement order");
        } else {
          w.order = moved_ahead(result.order, link.transfer, *link.other_transfer);
        }
        planned.push_back(std::move(w));
      }
    }
    const auto& alternative = (*alternatives)[link.transfer];
    // The set is touched last, so a transfer is marked as seen only when it really gets a pairing
    // entry.
    if (alternative && (*pending)[link.transfer].width == ce::ExchangeItemWidth::Word32 &&
        paired_seen.insert(link.transfer).second) {
      WhatIf w = entry_for(i, link, WhatIfChange::Paired);
      w.problem = problem;
      // Converts the single alternative into a problem of its own and takes its only transfer.
      // Writing it back into the same slot keeps the other transfers' numbers, on which the chain
      // and the orders depend.
      w.problem->transfers[link.transfer] = ce::schedule_problem(problem.phase, std::span(&*alternative, 1)).transfers[0];
      planned.push_back(std::move(w));
    }
    if (planned.size() > before) ++counted;
  }
  return planned;
}

CaptureScheduler pipeline_scheduler(std::uint16_t tile_count) {
  return [tile_count](const ce::ExchangeScheduleProblem& problem) -> std::expected<std::uint32_t, std::string> {
    // The what-if changes are measured on a thread per core already: a second thread per schedule
    // would only compete with them.
    struct OneThread {
      bool before = ce::allow_work_alongside(false);
      ~OneThread() { ce::allow_work_alongside(before); }
    } one_thread;
    auto scheduled = ce::schedule_exchange_problem(tile_count, problem);
    if (!scheduled) return std::unexpected(scheduled.error().message());
    return scheduled->horizon;
  };
}

void measure_what_ifs(std::uint16_t tile_count, const ce::ExchangeScheduleProblem& problem,
                      const CaptureScheduler& schedule_capture, std::uint32_t baseline_horizon,
                      std::vector<WhatIf>& changes, unsigned threads) {
  // What several tasks read is built once, before any task starts, and never written afterwards.
  std::optional<OrderContext> context;
  std::optional<ce::SchedulingProblem> scheduling;
  std::vector<ce::TransferEdge> edges;
  std::vector<ce::PendingTransfer> pending;
  const auto needs = [&](WhatIfChange change) {
    // Entries that failed in planning do not count, so shared data is not built for changes that
    // will be skipped.
    return std::ranges::any_of(changes, [&](const WhatIf& w) { return w.change == change && !w.error; });
  };
  if (needs(WhatIfChange::Order) || needs(WhatIfChange::Relocate)) {
    auto converted = ce::pending_from_problem(problem, tile_count);
    auto receive = converted ? ce::receive_configuration(*converted, tile_count)
                             : std::expected<ce::ReceiveConfiguration, ce::ExchangeLoweringError>(
                                   std::unexpected(converted.error()));
    auto topology = ce::phase_topology(tile_count);
    if (!converted || !receive || !topology) {
      const std::string message = !converted  ? converted.error().message()
                                  : !receive ? receive.error().message()
                                             : topology.error().message();
      for (WhatIf& w : changes) {
        // Marking these entries as failed is what lets the tasks dereference the context
        // unchecked. Pairing entries are untouched, since they carry their own problem and can
        // still be measured.
        if ((w.change == WhatIfChange::Order || w.change == WhatIfChange::Relocate) && !w.error) w.error = message;
      }
    } else {
      // Copied before the converted transfers are moved into the context, because the relocation
      // check needs its own list.
      pending = *converted;
      if (needs(WhatIfChange::Relocate)) edges = ce::memory_dependencies(pending, tile_count);
      context.emplace(OrderContext{std::move(*topology), std::move(*converted), std::move(*receive)});
      // Created from the transfers inside the context, so the context must be filled first.
      scheduling.emplace(ce::SchedulingProblem::create(context->transfers, tile_count));
    }
  }

  const CaptureScheduler fixed_widths = pipeline_scheduler(tile_count);
  // Each task writes only its own entry and reads the shared data, so no lock is needed and the
  // outcome does not depend on the number of threads.
  auto failures = kelvo_common::run_tasks(changes.size(), threads, [&](std::size_t i) {
    WhatIf& w = changes[i];
    if (w.error || w.change == WhatIfChange::TrueDependence) return;
    if (w.change == WhatIfChange::Order) {
      auto horizon = order_horizon(*context, *scheduling, w.order);
      if (horizon) {
        w.horizon = *horizon;
      } else {
        w.error = horizon.error().message();
      }
      return;
    }
    if (w.change == WhatIfChange::Relocate) {
      // The edge check runs before scheduling, which spares a full scheduling run for a move that
      // would alter the phase's dependences.
      if (auto refused = edge_change_error(w, pending, edges, tile_count)) {
        // A refused move is no problem worth scheduling or writing out.
        w.error = std::move(*refused);
        w.problem.reset();
        return;
      }
    }
    // A relocation carries the captured problem and goes to the caller's scheduler; a pairing
    // carries the scheduled problem with its widths already chosen and goes straight to the
    // pipeline.
    auto horizon = w.change == WhatIfChange::Relocate ? schedule_capture(*w.problem) : fixed_widths(*w.problem);
    if (horizon) {
      w.horizon = *horizon;
    } else {
      w.error = std::move(horizon.error());
    }
  });
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // A task failure overrides whatever the entry held, so an unfinished measurement cannot rank
    // among the measured ones.
    if (failures[i]) {
      changes[i].horizon.reset();
      changes[i].error = fmt::format("the change could not be measured: {}", *failures[i]);
    }
  }

  // The sort is stable, so measured changes with equal savings, and all entries of the other two
  // groups, keep their order along the chain.
  std::ranges::stable_sort(changes, [baseline_horizon](const WhatIf& a, const WhatIf& b) {
    const int ga = rank_group(a);
    const int gb = rank_group(b);
    if (ga != gb) return ga < gb;
    return ga == 0 && a.saved_cycles(baseline_horizon) > b.saved_cycles(baseline_horizon);
  });
}

}  // namespace kelvo_analysis

/*
 * Turns a finished phase into a PhaseExplanation: totals, critical chain, tile loads and
 * histogram. explain_phase first rebuilds what the scheduler worked from (topology, pending
 * transfers, receive configuration, scheduling problem) and hands it with the recorded activities
 * to critical_chain, whose links split_of then sums. Independently, tile_loads counts items from
 * the transfers and cycles from the activities, and the bound tiles, active tiles, histogram and
 * busiest list are filtered from that one vector. A failing step ends the explanation with an
 * AnalysisError, so no partial result is returned. The name functions supply fixed text for the
 * enums.
 */
#include "analysis/phase_explanation.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "analysis/critical_chain.hpp"
#include "codegen/exchange/problem.hpp"

namespace kelvo_analysis {

namespace ce = kelvo_codegen::exchange;

std::string_view binding_kind_name(BindingKind kind) {
  switch (kind) {
    case BindingKind::PhaseStart:
      return "phaseStart";
    case BindingKind::Precedence:
      return "precedence";
    case BindingKind::SenderBusy:
      return "senderBusy";
    case BindingKind::PartnerBusy:
      return "partnerBusy";
    case BindingKind::ReceiverBusy:
      return "receiverBusy";
    case BindingKind::ReceiveWindow:
      return "receiveWindow";
    case BindingKind::MemoryHazard:
      return "memoryHazard";
  }
  return "phaseStart";
}

std::string_view edge_kind_name(EdgeKind kind) {
  switch (kind) {
    case EdgeKind::ReadAfterWrite:
      return "RAW";
    case EdgeKind::WriteAfterWrite:
      return "WAW";
    case EdgeKind::WriteAfterRead:
      return "WAR";
  }
  return "RAW";
}

double horizon_share(std::uint64_t cycles, std::uint32_t horizon) {
  // The zero test keeps an empty phase from dividing by zero. Converting before dividing keeps the
  // fraction: 45 cycles of a 60-cycle horizon give 75.0.
  return horizon == 0 ? 0.0 : 100.0 * static_cast<double>(cycles) / static_cast<double>(horizon);
}

namespace {

// The fabric of a phase: the first tile_count tiles of the Q780 table, as the scheduler builds it.
std::expected<kelvo_exchange::Topology, AnalysisError> phase_topology(std::uint16_t tile_count) {
  auto topology = kelvo_exchange::Topology::q780_prefix(tile_count);
  if (!topology) return std::unexpected(AnalysisError(AnalysisError::Reason::Problem, topology.error().message()));
  return std::move(*topology);
}

// Items come from the transfers and cycles from the placed windows, so the two measures of a tile
// can differ. The result is indexed by logical tile, with an entry for idle tiles too.
std::vector<TileLoad> tile_loads(std::uint16_t tile_count, std::span<const ce::PendingTransfer> transfers,
                                 const std::vector<std::vector<ce::ExchangeActivity>>& activities) {
  std::vector<TileLoad> loads(tile_count);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    loads[tile].tile = tile;
    loads[tile].physical = kelvo_exchange::Topology::q780_physical(tile);
  }
  for (const ce::PendingTransfer& t : transfers) {
    const std::uint64_t items = t.item_count();
    loads[t.source].send_items += items;
    // A paired transfer charges its full item count to the source and again to the partner, as
    // each destination is charged in full below. With 10 items, a partner and 3 destinations, that
    // makes 20 send items and 30 receive items.
    if (t.paired_source) loads[*t.paired_source].send_items += items;
    for (const ce::PendingDestination& d : t.destinations) loads[d.tile].receive_items += items;
  }
  for (std::size_t tile = 0; tile < activities.size() && tile < tile_count; ++tile) {
    for (const ce::ExchangeActivity& a : activities[tile]) {
      const std::uint64_t cycles = a.end - a.start;
      switch (a.kind) {
        case ce::ExchangeActivityKind::Send:
          loads[tile].send_cycles += cycles;
          break;
        case ce::ExchangeActivityKind::Receive:
          loads[tile].receive_cycles += cycles;
          break;
        case ce::ExchangeActivityKind::PartnerBusy:
          loads[tile].partner_cycles += cycles;
          break;
      }
    }
  }
  return loads;
}

ChainSplit split_of(const std::vector<ChainLink>& chain) {
  ChainSplit split;
  for (const ChainLink& link : chain) {
    split.work += link.work;
    split.latency += link.latency;
    split.encoding_slack += link.encoding_slack;
    split.idle += link.idle;
    // The enum value is the array index, so a new BindingKind also needs larger arrays in
    // ChainSplit.
    const auto kind = static_cast<std::size_t>(link.binding);
    split.binding_cycles[kind] += link.end - link.start;
    split.binding_links[kind] += 1;
  }
  return split;
}

}  // namespace

std::expected<PhaseExplanation, AnalysisError> explain_phase(std::uint16_t tile_count,
                                                             const ce::ExchangeScheduleProblem& problem,
                                                             const ce::PhysicalExchangePhase& result) {
  // Must come before the loads are read: the loop over them indexes result.activities by tile
  // without a further check.
  if (result.activities.size() != tile_count) {
    return std::unexpected(AnalysisError(AnalysisError::Reason::Inconsistent,
                                         fmt::format("phase result covers {} tiles, not {}", result.activities.size(),
                                                     tile_count)));
  }
  auto topology = phase_topology(tile_count);
  if (!topology) return std::unexpected(topology.error());
  auto pending = ce::pending_from_problem(problem, tile_count);
  if (!pending) return std::unexpected(AnalysisError(AnalysisError::Reason::Problem, pending.error().message()));
  auto receive = ce::receive_configuration(*pending, tile_count);
  if (!receive) return std::unexpected(AnalysisError(AnalysisError::Reason::Problem, receive.error().message()));
  const ce::SchedulingProblem scheduling = ce::SchedulingProblem::create(*pending, tile_count);

  PhaseExplanation out;
  out.phase = result.phase;
  out.transfers = pending->size();
  out.horizon = result.horizon;
  out.lower_bound = result.endpoint_lower_bound;
  // Both values are unsigned, so the comparison prevents a wrap when the bound exceeds the
  // horizon.
  out.gap = result.horizon > result.endpoint_lower_bound ? result.horizon - result.endpoint_lower_bound : 0;

  auto chain = critical_chain(*topology, *pending, *receive, scheduling, result.activities, result.horizon);
  if (!chain) return std::unexpected(chain.error());
  out.chain = std::move(*chain);
  out.split = split_of(out.chain);

  std::vector<TileLoad> loads = tile_loads(tile_count, *pending, result.activities);
  for (const TileLoad& load : loads) {
    // Without the nonzero test, a phase with a zero bound would list its idle tiles as bound
    // tiles.
    if (out.lower_bound != 0 && std::max(load.send_items, load.receive_items) == out.lower_bound) {
      out.bound_tiles.push_back(load);
    }
    if (!result.activities[load.tile].empty()) out.active_tiles.push_back(load);
  }
  for (const TileLoad& load : out.active_tiles) {
    const double share = horizon_share(load.busy_cycles(), out.horizon);
    // The clamp puts a share of 100 % into bin 9 instead of one past the array. A share of 75 %
    // gives 7.5, truncated to bin 7.
    const auto bin = static_cast<std::size_t>(std::clamp(share / 10.0, 0.0, 9.0));
    out.busy_histogram[bin] += 1;
  }
  // Sorting and cutting work on a copy, so active_tiles keeps its full length and ascending order.
  // The tile number breaks ties in busier, which makes the list the same on every run.
  out.busiest = out.active_tiles;
  std::sort(out.busiest.begin(), out.busiest.end(), busier);
  if (out.busiest.size() > 10) out.busiest.resize(10);
  return out;
}

}  // namespace kelvo_analysis

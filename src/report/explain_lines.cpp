#include "report/explain_lines.hpp"

#include <fmt/format.h>

#include "report/explain_fields.hpp"

namespace kelvo_report {

namespace ka = kelvo_analysis;
namespace ce = kelvo_codegen::exchange;

namespace {

std::string load_fields(const ka::TileLoad& load, std::uint32_t horizon) {
  return fmt::format("logicalTile={} physicalTile={} sendCycles={} receiveCycles={} partnerBusyCycles={} "
                     "sendItems={} receiveItems={} busyPercent={}",
                     load.tile, load.physical, load.send_cycles, load.receive_cycles, load.partner_cycles,
                     load.send_items, load.receive_items, explain_percent(load.busy_cycles(), horizon));
}

std::string link_line(std::string_view prefix, std::size_t index, const ka::ChainLink& link,
                      const ce::ExchangeScheduleProblem& problem) {
  const LinkTransfer named = link_transfer(link, problem);
  std::string destinations;
  for (std::uint16_t tile : named.destinations) {
    if (!destinations.empty()) destinations += ',';
    destinations += fmt::format("{}", tile);
  }
  std::string line = fmt::format(
      "{}link index={} transfer={} sourceTile={} destinationTiles={} words={} width={} tile={} activity={} "
      "cycles={}..{} memoryEnd={} span={}..{} work={} latency={} encodingSlack={} idle={} binding={}",
      prefix, index, link.transfer, named.source, destinations, named.words, width_name(named.width), link.tile,
      ce::activity_kind_name(link.activity_kind), link.activity_start, link.activity_end, link.activity_memory_end,
      link.start, link.end, link.work, link.latency, link.encoding_slack, link.idle, ka::binding_kind_name(link.binding));
  if (link.other_transfer) line += fmt::format(" other={} bindingTile={}", *link.other_transfer, link.binding_tile);
  if (link.edge) {
    line += fmt::format(" edge={} edgeTile={} bytes=0x{:x}..0x{:x}", ka::edge_kind_name(link.edge->kind), link.edge->tile,
                        link.edge->start, link.edge->end);
  }
  line += '\n';
  return line;
}

}  // namespace

std::string explain_lines(const ka::PhaseExplanation& e, const ce::ExchangeScheduleProblem& problem) {
  const std::string prefix = fmt::format("phase={} explain ", e.phase);
  std::string out;
  out += fmt::format("{}summary transfers={} horizonCycles={} endpointLowerBoundCycles={} lowerBoundGapCycles={} "
                     "gapPercent={} boundTiles={} chainLinks={} activeTiles={}\n",
                     prefix, e.transfers, e.horizon, e.lower_bound, e.gap, explain_percent(e.gap, e.horizon),
                     e.bound_tiles.size(), e.chain.size(), e.active_tiles.size());
  for (const ka::TileLoad& load : e.bound_tiles) {
    out += fmt::format("{}boundTile {}\n", prefix, load_fields(load, e.horizon));
  }
  for (std::size_t i = 0; i < e.chain.size(); ++i) out += link_line(prefix, i, e.chain[i], problem);
  out += fmt::format("{}chain links={} cycles={} work={} latency={} encodingSlack={} idle={}", prefix, e.chain.size(),
                     e.split.work + e.split.latency + e.split.encoding_slack + e.split.idle, e.split.work,
                     e.split.latency, e.split.encoding_slack, e.split.idle);
  for (ka::BindingKind kind : kBindingOrder) {
    const auto k = static_cast<std::size_t>(kind);
    out += fmt::format(" {}={}/{}", ka::binding_kind_name(kind), e.split.binding_links[k], e.split.binding_cycles[k]);
  }
  out += '\n';
  for (std::size_t i = 0; i < e.busiest.size(); ++i) {
    out += fmt::format("{}busyTile rank={} {}\n", prefix, i + 1, load_fields(e.busiest[i], e.horizon));
  }
  out += fmt::format("{}busyHistogram", prefix);
  for (std::size_t bin = 0; bin < e.busy_histogram.size(); ++bin) {
    out += fmt::format(" {}={}", histogram_bin_name(bin), e.busy_histogram[bin]);
  }
  out += '\n';
  return out;
}

}  // namespace kelvo_report

/*
 * Formats a phase's explanation as lines of key=value fields. The block runs from the summary
 * through the bound tiles, the chain links in order, the chain totals and the busiest tiles to the
 * busy histogram. Everything is appended to one string, and the prefix built at the start is
 * repeated on each line. Links hold only a transfer index, so the problem passed in must be the
 * one the explanation was made from, or the links will show another transfer's tiles.
 */
#include "report/explain_lines.hpp"

#include <fmt/format.h>

#include <array>

namespace kelvo_report {

namespace ka = kelvo_analysis;
namespace ce = kelvo_codegen::exchange;

namespace {

// Percentages with one decimal, as a share of the horizon.
std::string percent(std::uint64_t cycles, std::uint32_t horizon) {
  return fmt::format("{:.1f}", ka::horizon_share(cycles, horizon));
}

// Gives the fields without prefix or newline, because the boundTile and busyTile lines share them
// and each puts its own record name, and for busyTile a rank, in front.
std::string load_fields(const ka::TileLoad& load, std::uint32_t horizon) {
  return fmt::format("logicalTile={} physicalTile={} sendCycles={} receiveCycles={} partnerBusyCycles={} "
                     "sendItems={} receiveItems={} busyPercent={}",
                     load.tile, load.physical, load.send_cycles, load.receive_cycles, load.partner_cycles,
                     load.send_items, load.receive_items, percent(load.busy_cycles(), horizon));
}

std::string_view width_name(ce::ExchangeItemWidth width) {
  return width == ce::ExchangeItemWidth::Paired64 ? "Paired64" : "Word32";
}

// Binding kinds in the order the chain line lists their cycles.
constexpr std::array<ka::BindingKind, 7> kBindingOrder = {
    ka::BindingKind::PhaseStart,   ka::BindingKind::Precedence,    ka::BindingKind::SenderBusy,
    ka::BindingKind::PartnerBusy,  ka::BindingKind::ReceiverBusy,  ka::BindingKind::ReceiveWindow,
    ka::BindingKind::MemoryHazard,
};

// Builds one link line in three parts: the fixed fields, then the fields of another transfer and
// of an edge if the link has them. A reader of the line must therefore accept missing keys at its
// end.
std::string link_line(std::string_view prefix, std::size_t index, const ka::ChainLink& link,
                      const ce::ExchangeScheduleProblem& problem) {
  std::string destinations;
  std::uint16_t source = 0;
  std::uint32_t words = 0;
  std::string_view width = "Word32";
  // For an index outside the problem the line is still written, with source 0, words 0, an empty
  // destination list and width Word32.
  if (link.transfer < problem.transfers.size()) {
    const ce::ExchangeScheduleTransfer& t = problem.transfers[link.transfer];
    source = t.source;
    words = t.words;
    width = width_name(t.width);
    for (const ce::ExchangeScheduleDestination& d : t.destinations) {
      // The comma goes before each tile but the first, so tiles 3, 5 and 9 read "3,5,9" with no
      // space that would split the field.
      if (!destinations.empty()) destinations += ',';
      destinations += fmt::format("{}", d.tile);
    }
  }
  std::string line = fmt::format(
      "{}link index={} transfer={} sourceTile={} destinationTiles={} words={} width={} tile={} activity={} "
      "cycles={}..{} memoryEnd={} span={}..{} work={} latency={} encodingSlack={} idle={} binding={}",
      prefix, index, link.transfer, source, destinations, words, width, link.tile,
      ce::activity_kind_name(link.activity_kind), link.activity_start, link.activity_end, link.activity_memory_end,
      link.start, link.end, link.work, link.latency, link.encoding_slack, link.idle, ka::binding_kind_name(link.binding));
  if (link.other_transfer) line += fmt::format(" other={} bindingTile={}", *link.other_transfer, link.binding_tile);
  if (link.edge) {
    // Byte bounds are printed in hexadecimal, unlike the decimal cycle ranges above: 4096 to 4160
    // reads 0x1000..0x1040.
    line += fmt::format(" edge={} edgeTile={} bytes=0x{:x}..0x{:x}", ka::edge_kind_name(link.edge->kind), link.edge->tile,
                        link.edge->start, link.edge->end);
  }
  line += '\n';
  return line;
}

}  // namespace

std::string explain_lines(const ka::PhaseExplanation& e, const ce::ExchangeScheduleProblem& problem) {
  // Ends in a space, so the record name can follow directly; phase 3 gives "phase=3 explain ".
  const std::string prefix = fmt::format("phase={} explain ", e.phase);
  std::string out;
  out += fmt::format("{}summary transfers={} horizonCycles={} endpointLowerBoundCycles={} lowerBoundGapCycles={} "
                     "gapPercent={} boundTiles={} chainLinks={} activeTiles={}\n",
                     prefix, e.transfers, e.horizon, e.lower_bound, e.gap, percent(e.gap, e.horizon),
                     e.bound_tiles.size(), e.chain.size(), e.active_tiles.size());
  for (const ka::TileLoad& load : e.bound_tiles) {
    out += fmt::format("{}boundTile {}\n", prefix, load_fields(load, e.horizon));
  }
  for (std::size_t i = 0; i < e.chain.size(); ++i) out += link_line(prefix, i, e.chain[i], problem);
  // This line is left open without a newline; the loop below appends a field per binding kind, and
  // the newline after the loop ends it.
  out += fmt::format("{}chain links={} cycles={} work={} latency={} encodingSlack={} idle={}", prefix, e.chain.size(),
                     e.split.work + e.split.latency + e.split.encoding_slack + e.split.idle, e.split.work,
                     e.split.latency, e.split.encoding_slack, e.split.idle);
  for (ka::BindingKind kind : kBindingOrder) {
    const auto k = static_cast<std::size_t>(kind);
    // Links come before the slash and cycles after it: 3 links with 120 cycles read 3/120.
    out += fmt::format(" {}={}/{}", ka::binding_kind_name(kind), e.split.binding_links[k], e.split.binding_cycles[k]);
  }
  out += '\n';
  for (std::size_t i = 0; i < e.busiest.size(); ++i) {
    out += fmt::format("{}busyTile rank={} {}\n", prefix, i + 1, load_fields(e.busiest[i], e.horizon));
  }
  out += fmt::format("{}busyHistogram", prefix);
  for (std::size_t bin = 0; bin < e.busy_histogram.size(); ++bin) {
    out += fmt::format(" {}-{}={}", bin * 10, bin * 10 + 10, e.busy_histogram[bin]);
  }
  out += '\n';
  return out;
}

}  // namespace kelvo_report

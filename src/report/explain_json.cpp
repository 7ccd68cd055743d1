/*
 * Builds the JSON value of one phase's explanation in two steps. First explain_record takes over
 * the explanation and resolves the transfer of each chain link while the problem is at hand; later
 * explain_json reads only that record and assembles objects and arrays from it. Links and
 * transfers are matched by position, so both lists must keep chain order. The ordered JSON type
 * keeps members as they are added, so the order of the statements is the order of the output.
 */
#include "report/explain_json.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <string>

namespace kelvo_report {

namespace ka = kelvo_analysis;
namespace ce = kelvo_codegen::exchange;
using json = nlohmann::ordered_json;

namespace {

// The percentage as the number the explain line prints, so that both read the same value.
json percent(std::uint64_t cycles, std::uint32_t horizon) {
  // Goes through the rounded text instead of rounding again: "26.7" is parsed back to 26.7. If
  // parsing fails, value stays 0.0.
  const std::string text = explain_percent(cycles, horizon);
  double value = 0.0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// A braced list whose elements are all pairs led by a string becomes a JSON object, not an array
// of arrays.
json range(std::uint64_t start, std::uint64_t end) { return {{"start", start}, {"end", end}}; }

json load_object(const ka::TileLoad& load, std::uint32_t horizon) {
  return {{"logicalTile", load.tile},
          {"physicalTile", load.physical},
          {"sendCycles", load.send_cycles},
          {"receiveCycles", load.receive_cycles},
          {"partnerBusyCycles", load.partner_cycles},
          {"sendItems", load.send_items},
          {"receiveItems", load.receive_items},
          {"busyPercent", percent(load.busy_cycles(), horizon)}};
}

json link_object(std::size_t index, const ka::ChainLink& link, const LinkTransfer& named) {
  json object = {
      {"index", index},
      {"transfer", link.transfer},
      {"sourceTile", named.source},
      {"destinationTiles", named.destinations},
      {"words", named.words},
      {"width", width_name(named.width)},
      {"tile", link.tile},
      {"activity", ce::activity_kind_name(link.activity_kind)},
      {"cycles", range(link.activity_start, link.activity_end)},
      {"memoryEnd", link.activity_memory_end},
      {"span", range(link.start, link.end)},
      {"work", link.work},
      {"latency", link.latency},
      {"encodingSlack", link.encoding_slack},
      {"idle", link.idle},
      {"binding", ka::binding_kind_name(link.binding)},
  };
  // These keys are left out, not written as null, when the link names no other transfer; the edge
  // keys below follow the same rule.
  if (link.other_transfer) {
    object["other"] = *link.other_transfer;
    object["bindingTile"] = link.binding_tile;
  }
  if (link.edge) {
    object["edge"] = ka::edge_kind_name(link.edge->kind);
    object["edgeTile"] = link.edge->tile;
    object["bytes"] = range(link.edge->start, link.edge->end);
  }
  return object;
}

}  // namespace

ExplainRecord explain_record(ka::PhaseExplanation explanation, const ce::ExchangeScheduleProblem& problem) {
  // The explanation is moved into the record first, so the loop must read the chain from the
  // record; the parameter is moved-from by then.
  ExplainRecord record{std::move(explanation), {}};
  record.link_transfers.reserve(record.explanation.chain.size());
  for (const ka::ChainLink& link : record.explanation.chain) {
    record.link_transfers.push_back(link_transfer(link, problem));
  }
  return record;
}

json explain_json(const ExplainRecord& record) {
  const ka::PhaseExplanation& e = record.explanation;
  json bound_tiles = json::array();
  for (const ka::TileLoad& load : e.bound_tiles) bound_tiles.push_back(load_object(load, e.horizon));

  json links = json::array();
  for (std::size_t i = 0; i < e.chain.size(); ++i) {
    // A record with fewer transfers than links still gives one object per link; those past the end
    // get the zero-valued transfer.
    const LinkTransfer named = i < record.link_transfers.size() ? record.link_transfers[i] : LinkTransfer{};
    links.push_back(link_object(i, e.chain[i], named));
  }

  json chain = {{"links", e.chain.size()},
                {"cycles", e.split.work + e.split.latency + e.split.encoding_slack + e.split.idle},
                {"work", e.split.work},
                {"latency", e.split.latency},
                {"encodingSlack", e.split.encoding_slack},
                {"idle", e.split.idle}};
  for (ka::BindingKind kind : kBindingOrder) {
    // The split arrays are indexed by the enum value, while kBindingOrder alone sets the order of
    // the members.
    const auto k = static_cast<std::size_t>(kind);
    chain[std::string(ka::binding_kind_name(kind))] = {{"links", e.split.binding_links[k]},
                                                       {"cycles", e.split.binding_cycles[k]}};
  }

  json busiest = json::array();
  for (std::size_t i = 0; i < e.busiest.size(); ++i) {
    json entry = {{"rank", i + 1}};
    // Merges the load's fields in after the rank, so rank stays the first member.
    entry.update(load_object(e.busiest[i], e.horizon));
    busiest.push_back(std::move(entry));
  }

  json histogram = json::object();
  for (std::size_t bin = 0; bin < e.busy_histogram.size(); ++bin) {
    histogram[histogram_bin_name(bin)] = e.busy_histogram[bin];
  }

  return {
      {"summary",
       {{"transfers", e.transfers},
        {"horizonCycles", e.horizon},
        {"endpointLowerBoundCycles", e.lower_bound},
        {"lowerBoundGapCycles", e.gap},
        {"gapPercent", percent(e.gap, e.horizon)},
        {"boundTiles", e.bound_tiles.size()},
        {"chainLinks", e.chain.size()},
        {"activeTiles", e.active_tiles.size()}}},
      {"boundTile", std::move(bound_tiles)},
      {"link", std::move(links)},
      {"chain", std::move(chain)},
      {"busyTile", std::move(busiest)},
      {"busyHistogram", std::move(histogram)},
  };
}

}  // namespace kelvo_report

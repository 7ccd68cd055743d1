/*
 * Draws a phase as an SVG Gantt chart by appending elements to one string. It first picks a
 * limited set of tiles, then maps cycles to pixel columns, and for each row collects the
 * activities of a lane, widens them to whole pixels and merges what touches. Later elements cover
 * earlier ones, so the background comes first, then the legend, the rows, the axis, the vertical
 * lines and finally the critical chain. The tile-to-row map filled while drawing the rows is
 * needed again when the chain is placed.
 */
#include "report/timeline_svg.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <vector>

namespace kelvo_report {

namespace ka = kelvo_analysis;
namespace ce = kelvo_codegen::exchange;

namespace {

// Layout in pixels.
constexpr int kWidth = 1400;
constexpr int kLabelWidth = 190;
constexpr int kRightMargin = 30;
// 1400 - 190 - 30 = 1180 pixels for the whole horizon.
constexpr int kPlotWidth = kWidth - kLabelWidth - kRightMargin;
constexpr int kTop = 96;        // first row
constexpr int kRowHeight = 18;  // a send lane and a receive lane of 8 pixels, 2 pixels apart
constexpr int kLaneHeight = 8;
constexpr int kAxisHeight = 40;

// The rows: bound tiles, the ten busiest tiles, the chain's tiles, then further tiles by busy cycles,
// at most kMaxTimelineRows, shown in tile order. The flags say why a tile is shown.
struct Row {
  std::uint16_t tile = 0;
  bool bound = false;
  bool chain = false;
};

// The order of the loops is the priority: once kMaxTimelineRows tiles are chosen, later loops can
// only flag tiles already present.
std::vector<Row> pick_rows(const ka::PhaseExplanation& e) {
  std::map<std::uint16_t, Row> chosen;
  // Returns the existing row even when the limit is reached, and null only for a new tile beyond
  // it. The pointers stay valid because std::map does not move its nodes.
  const auto add = [&](std::uint16_t tile) -> Row* {
    if (auto it = chosen.find(tile); it != chosen.end()) return &it->second;
    if (chosen.size() >= kMaxTimelineRows) return nullptr;
    return &chosen.emplace(tile, Row{tile, false, false}).first->second;
  };
  for (const ka::TileLoad& load : e.bound_tiles) {
    if (Row* row = add(load.tile)) row->bound = true;
  }
  for (const ka::TileLoad& load : e.busiest) add(load.tile);
  for (const ka::ChainLink& link : e.chain) {
    if (Row* row = add(link.tile)) row->chain = true;
  }
  std::vector<ka::TileLoad> busy = e.active_tiles;
  std::sort(busy.begin(), busy.end(), ka::busier);
  for (const ka::TileLoad& load : busy) add(load.tile);
  std::vector<Row> rows;
  // Map iteration yields ascending tile numbers, which gives the display order.
  for (const auto& [tile, row] : chosen) rows.push_back(row);
  return rows;
}

// Pixel columns [x0, x1) of a cycle interval, at least one pixel wide.
struct Span {
  int x0 = 0;
  int x1 = 0;
};

class Scale {
 public:
  // A horizon of 0 gives scale 0, which puts every cycle at the left edge instead of dividing by
  // zero.
  explicit Scale(std::uint32_t horizon) : per_cycle_(horizon == 0 ? 0.0 : double(kPlotWidth) / horizon) {}
  double x(std::uint64_t cycle) const { return kLabelWidth + per_cycle_ * double(cycle); }
  // Rounds outward so that no activity vanishes. With horizon 11800 a cycle is 0.1 pixel: cycles
  // 12 to 15 cover 1.2 to 1.5, giving columns [191, 192), and 25 to 47 give [192, 195).
  Span span(std::uint32_t start, std::uint32_t end) const {
    const int x0 = static_cast<int>(std::floor(per_cycle_ * start));
    const int x1 = std::max(x0 + 1, static_cast<int>(std::ceil(per_cycle_ * end)));
    return {kLabelWidth + x0, kLabelWidth + x1};
  }

 private:
  double per_cycle_;
};

// Merges spans (sorted by x0) that share or touch a pixel column.
std::vector<Span> merged(std::vector<Span> spans) {
  // Sorting is needed because the loop compares only with the last bar.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.x0 < b.x0; });
  std::vector<Span> out;
  for (const Span& s : spans) {
    // The <= also joins neighbours: [191, 192) and [192, 195) become [191, 195). The maximum keeps
    // the longer end when one span lies inside the other.
    if (!out.empty() && s.x0 <= out.back().x1) {
      out.back().x1 = std::max(out.back().x1, s.x1);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

const char* colour_of(ce::ExchangeActivityKind kind) {
  switch (kind) {
    case ce::ExchangeActivityKind::Send:
      return kSendColour;
    case ce::ExchangeActivityKind::Receive:
      return kReceiveColour;
    case ce::ExchangeActivityKind::PartnerBusy:
      return kPartnerColour;
  }
  return kSendColour;
}

// PartnerBusy shares the upper lane with Send. Row 2 starts at 96 + 36 = 132, so its upper lane
// covers pixels 132 to 139 and its receive lane 141 to 148.
int lane_top(std::size_t row, ce::ExchangeActivityKind kind) {
  const int top = kTop + static_cast<int>(row) * kRowHeight;
  return kind == ce::ExchangeActivityKind::Receive ? top + kLaneHeight + 1 : top;
}

// A tick step of 1, 2 or 5 times a power of ten giving at most about ten ticks.
std::uint64_t tick_step(std::uint32_t horizon) {
  std::uint64_t step = 1;
  for (;;) {
    for (std::uint64_t m : {1, 2, 5}) {
      // Integer division: for horizon 1234 the step 100 gives 12 and is rejected, 200 gives 6 and
      // is taken, with ticks from 0 to 1200.
      if (horizon / (step * m) <= 10) return step * m;
    }
    step *= 10;
  }
}

}  // namespace

// Both arguments must describe the same phase, as tiles from the explanation index
// result.activities directly.
std::string timeline_svg(const ka::PhaseExplanation& e, const ce::PhysicalExchangePhase& result) {
  const std::vector<Row> rows = pick_rows(e);
  const Scale scale(e.horizon);
  const int plot_bottom = kTop + static_cast<int>(rows.size()) * kRowHeight;
  const int height = plot_bottom + kAxisHeight;
  std::string out;
  out += fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
      "font-family=\"sans-serif\" font-size=\"11\" shape-rendering=\"crispEdges\" data-rows=\"{2}\">\n",
      kWidth, height, rows.size());
  out += fmt::format("<rect x=\"0\" y=\"0\" width=\"{}\" height=\"{}\" fill=\"#ffffff\"/>\n", kWidth, height);
  out += fmt::format(
      "<text x=\"10\" y=\"22\" font-size=\"15\" font-weight=\"bold\">phase {}: {} transfers, horizon {} cycles, "
      "lower bound {}, gap {} ({:.1f} %)</text>\n",
      e.phase, e.transfers, e.horizon, e.lower_bound, e.gap, ka::horizon_share(e.gap, e.horizon));

  // Legend.
  int lx = 10;
  // Each call moves lx past its label, estimating 7 pixels per character: Send advances it by 30 +
  // 28, from 10 to 68.
  const auto swatch = [&](const char* colour, std::string_view label) {
    out += fmt::format("<rect x=\"{}\" y=\"38\" width=\"14\" height=\"10\" fill=\"{}\"/>", lx, colour);
    out += fmt::format("<text x=\"{}\" y=\"47\">{}</text>\n", lx + 18, label);
    lx += 30 + static_cast<int>(label.size()) * 7;
  };
  swatch(kSendColour, "Send");
  swatch(kReceiveColour, "Receive");
  swatch(kPartnerColour, "PartnerBusy");
  out += fmt::format("<line x1=\"{0}\" y1=\"43\" x2=\"{1}\" y2=\"43\" stroke=\"{2}\" stroke-width=\"2\"/>"
                     "<text x=\"{3}\" y=\"47\">critical chain</text>\n",
                     lx, lx + 14, kChainColour, lx + 18);
  lx += 130;
  out += fmt::format("<line x1=\"{0}\" y1=\"43\" x2=\"{1}\" y2=\"43\" stroke=\"#9467bd\" stroke-width=\"2\" "
                     "stroke-dasharray=\"4 2\"/><text x=\"{2}\" y=\"47\">lower bound</text>\n",
                     lx, lx + 14, lx + 18);
  lx += 120;
  out += fmt::format("<line x1=\"{0}\" y1=\"43\" x2=\"{1}\" y2=\"43\" stroke=\"#000000\" stroke-width=\"2\"/>"
                     "<text x=\"{2}\" y=\"47\">horizon</text>\n",
                     lx, lx + 14, lx + 18);
  out += "<text x=\"10\" y=\"66\">rows: send lane above receive lane; B bound tile, C on the critical chain; "
         "activities narrower than a pixel merge into one bar</text>\n";

  // Rows: label, marker band, background, bars.
  std::map<std::uint16_t, std::size_t> row_of;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    // Kept for the chain below, whose links name tiles, not rows.
    row_of[row.tile] = i;
    const int top = kTop + static_cast<int>(i) * kRowHeight;
    out += fmt::format("<g class=\"row\" data-tile=\"{}\">", row.tile);
    out += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"{}\"/>", kLabelWidth, top, kPlotWidth,
                       kRowHeight - 1, i % 2 == 0 ? "#f4f4f4" : "#ffffff");
    out += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"6\" height=\"{}\" fill=\"{}\"/>", kLabelWidth - 10, top,
                       kRowHeight, kRowMarkColours[i % 2]);
    out += fmt::format("<text x=\"6\" y=\"{}\">tile {} ({}){}{}</text>", top + 13, row.tile,
                       kelvo_exchange::Topology::q780_physical(row.tile), row.bound ? " B" : "", row.chain ? " C" : "");
    // PartnerBusy comes after Send in the same lane, so it covers Send where the two share a
    // pixel.
    for (ce::ExchangeActivityKind kind :
         {ce::ExchangeActivityKind::Send, ce::ExchangeActivityKind::PartnerBusy, ce::ExchangeActivityKind::Receive}) {
      std::vector<Span> spans;
      for (const ce::ExchangeActivity& a : result.activities[row.tile]) {
        if (a.kind == kind) spans.push_back(scale.span(a.start, a.end));
      }
      // One path per lane and kind, a closed box per bar: a fifth of the bytes of a rect element each,
      // which keeps even a lane of alternating one-pixel bars small.
      const std::vector<Span> bars = merged(std::move(spans));
      if (bars.empty()) continue;
      out += fmt::format("<path class=\"{}\" fill=\"{}\" d=\"", ce::activity_kind_name(kind), colour_of(kind));
      for (const Span& s : bars) {
        // A span [191, 195) in the send lane of row 0 becomes M191,96h4v8h-4z: right, down, left,
        // closed.
        fmt::format_to(std::back_inserter(out), "M{},{}h{}v{}h-{}z", s.x0, lane_top(i, kind), s.x1 - s.x0,
                       kLaneHeight, s.x1 - s.x0);
      }
      out += "\"/>";
    }
    out += "</g>\n";
  }

  // Axis with ticks.
  out += fmt::format("<line x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\" stroke=\"#000000\"/>\n", kLabelWidth,
                     plot_bottom, kLabelWidth + kPlotWidth);
  if (e.horizon > 0) {
    const std::uint64_t step = tick_step(e.horizon);
    // The 64-bit counter cannot wrap when it steps past a horizon near the 32-bit maximum.
    for (std::uint64_t cycle = 0; cycle <= e.horizon; cycle += step) {
      const double x = scale.x(cycle);
      out += fmt::format("<line x1=\"{0:.1f}\" y1=\"{1}\" x2=\"{0:.1f}\" y2=\"{2}\" stroke=\"#000000\"/>"
                         "<text x=\"{0:.1f}\" y=\"{3}\" text-anchor=\"middle\">{4}</text>\n",
                         x, plot_bottom, plot_bottom + 5, plot_bottom + 17, cycle);
    }
    out += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"end\">cycles</text>\n", kLabelWidth + kPlotWidth,
                       plot_bottom + 32);
  }

  // The lower bound and the horizon.
  const auto vertical = [&](std::uint64_t cycle, const char* colour, const char* dash) {
    out += fmt::format("<line x1=\"{0:.1f}\" y1=\"{1}\" x2=\"{0:.1f}\" y2=\"{2}\" stroke=\"{3}\" stroke-width=\"2\"{4}/>\n",
                       scale.x(cycle), kTop - 6, plot_bottom, colour, dash);
  };
  // A bound beyond the horizon would fall to the right of the plot and is not drawn.
  if (e.lower_bound <= e.horizon) vertical(e.lower_bound, "#9467bd", " stroke-dasharray=\"4 2\"");
  vertical(e.horizon, "#000000", "");

  // The critical chain over the bars: an outline around each link's activity (merged per lane like
  // the bars) and a line through the links in chain order.
  std::map<std::pair<std::size_t, bool>, std::vector<Span>> outlines;
  std::string points;
  for (const ka::ChainLink& link : e.chain) {
    const auto it = row_of.find(link.tile);
    // A tile dropped by the row limit has no row; its link is skipped and the line runs straight
    // to the next link shown.
    if (it == row_of.end()) continue;
    // The key is row and lane, so Send and PartnerBusy links on one tile merge into the same
    // outlines.
    const bool receive = link.activity_kind == ce::ExchangeActivityKind::Receive;
    outlines[{it->second, receive}].push_back(scale.span(link.activity_start, link.activity_end));
    const int y = lane_top(it->second, link.activity_kind) + kLaneHeight / 2;
    // Two points per link, its start and its end at mid-lane, so the polyline runs along the bar
    // and then across to the next link.
    points += fmt::format("{:.1f},{} {:.1f},{} ", scale.x(link.activity_start), y, scale.x(link.activity_end), y);
  }
  for (const auto& [where, spans] : outlines) {
    const int y = lane_top(where.first, where.second ? ce::ExchangeActivityKind::Receive : ce::ExchangeActivityKind::Send);
    for (const Span& s : merged(spans)) {
      // Starts one pixel above the bar and ends one below, so the outline frames it.
      out += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"{}\" "
                         "stroke-width=\"1.5\"/>\n",
                         s.x0, y - 1, s.x1 - s.x0, kLaneHeight + 2, kChainColour);
    }
  }
  if (!points.empty()) {
    points.pop_back();
    // The chain can have slanted segments, so it overrides the crispEdges setting of the root
    // element.
    out += fmt::format("<polyline points=\"{}\" fill=\"none\" stroke=\"{}\" stroke-width=\"1.5\" "
                       "shape-rendering=\"geometricPrecision\"/>\n",
                       points, kChainColour);
  }
  out += "</svg>\n";
  return out;
}

}  // namespace kelvo_report

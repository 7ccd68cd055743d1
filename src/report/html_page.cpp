/*
 * Renders a run as one HTML page that carries its style and script inline. html_page writes the
 * head, a table of contents, the run's fields and a sortable table of all phases, then appends one
 * section per phase. The links in the contents and the table work because both sides build their
 * ids from the same phase anchor, so phase numbers must differ within a run. Text values are
 * escaped where they are put into markup, so callers pass them raw. line_fields is the way in for
 * metrics text: it splits a printed line into the pairs that the grids and tables show.
 */
#include "report/html_page.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kelvo_report {

namespace ka = kelvo_analysis;

namespace {

// Styles for the screen and for print: the navigation is dropped on paper, every phase starts on a
// new page and no figure or table row is split across pages.
constexpr std::string_view kStyle = R"(
body { font-family: sans-serif; margin: 1.5em auto; max-width: 72em; padding: 0 1em; color: #222; line-height: 1.4; }
h1 { font-size: 1.6em; margin-bottom: 0.2em; }
h2 { border-bottom: 1px solid #bbb; padding-bottom: 0.1em; margin-top: 1.6em; }
h3 { margin-bottom: 0.3em; }
table { border-collapse: collapse; font-size: 0.85em; margin: 0.5em 0; }
th, td { border: 1px solid #ccc; padding: 0.2em 0.45em; text-align: left; vertical-align: top; }
td.number { text-align: right; font-variant-numeric: tabular-nums; }
th { background: #eee; }
table.sortable th { cursor: pointer; user-select: none; }
table.sortable th[aria-sort="ascending"]::after { content: " \25B2"; }
table.sortable th[aria-sort="descending"]::after { content: " \25BC"; }
.scroll { overflow-x: auto; }
pre.explain { max-height: 28em; overflow: auto; }
pre { background: #f6f6f6; border: 1px solid #ddd; padding: 0.5em; font-size: 0.8em; white-space: pre-wrap; word-break: break-all; }
figure { margin: 0.5em 0; }
figure svg { max-width: 100%; height: auto; }
.missing { border: 2px dashed #c33; padding: 1em; color: #933; }
nav > ol { columns: 3; } nav ol ol { font-size: 0.85em; padding-left: 1.2em; } nav li { break-inside: avoid; }
dl.fields { display: grid; grid-template-columns: repeat(auto-fill, minmax(19em, 1fr)); gap: 0.1em 1.5em; font-size: 0.85em; margin: 0.5em 0; }
dl.fields div { display: flex; justify-content: space-between; border-bottom: 1px dotted #ccc; }
dl.fields dt { font-weight: bold; margin-right: 1em; } dl.fields dd { margin: 0; font-variant-numeric: tabular-nums; word-break: break-all; }
.saved { color: #1a7f37; } .lost { color: #b3261e; }
@media print {
  body { max-width: none; margin: 0; font-size: 10pt; }
  nav, .noprint { display: none; }
  section.phase { break-before: page; }
  figure, tr, pre { break-inside: avoid; }
  .scroll, pre.explain { overflow: visible; max-height: none; }
  table { font-size: 7pt; } th, td { padding: 0.1em 0.2em; }
  #phase-table th, table.what-if td { overflow-wrap: anywhere; }
  dl.fields { grid-template-columns: repeat(3, 1fr); font-size: 8pt; }
  a { color: inherit; text-decoration: none; }
}
)";

// Clicking a heading sorts the table's rows by that column: numerically when both cells hold
// numbers, as text otherwise; a second click reverses the order. The sort is stable.
constexpr std::string_view kScript = R"(
document.querySelectorAll('table.sortable').forEach(function (table) {
  var headings = table.tHead.rows[0].cells;
  Array.prototype.forEach.call(headings, function (heading, column) {
    heading.addEventListener('click', function () {
      var ascending = heading.getAttribute('aria-sort') !== 'ascending';
      Array.prototype.forEach.call(headings, function (h) { h.removeAttribute('aria-sort'); });
      heading.setAttribute('aria-sort', ascending ? 'ascending' : 'descending');
      var body = table.tBodies[0];
      var rows = Array.prototype.slice.call(body.rows);
      rows.sort(function (a, b) {
        var x = a.cells[column].textContent.trim(), y = b.cells[column].textContent.trim();
        var nx = parseFloat(x), ny = parseFloat(y);
        var numeric = x !== '' && y !== '' && isFinite(x) && isFinite(y);
        var order = numeric ? nx - ny : x.localeCompare(y);
        return ascending ? order : -order;
      });
      rows.forEach(function (row) { body.appendChild(row); });
    });
  });
});
)";

// Decides only how a cell is aligned. An optional leading minus, digits and points count as a
// number, so "-12.5" does, while "-", "0x1f", "12%" and an empty text do not.
bool numeric(std::string_view text) {
  if (text.empty()) return false;
  std::size_t i = text.front() == '-' ? 1 : 0;
  bool digits = false;
  for (; i < text.size(); ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      digits = true;
    } else if (text[i] != '.') {
      return false;
    }
  }
  return digits;
}

// Escapes the text itself, so passing already escaped text would show the entities literally. An
// empty text gives an empty, left-aligned cell.
std::string cell(std::string_view text) {
  return fmt::format("<td{}>{}</td>", numeric(text) ? " class=\"number\"" : "", html_escape(text));
}

// Key=value fields as a grid of name and value pairs.
std::string field_list(const Fields& fields) {
  // Pairs keep their order, and a repeated key is shown each time it occurs.
  std::string out = "<dl class=\"fields\">";
  for (const auto& [key, value] : fields) {
    out += fmt::format("<div><dt>{}</dt><dd>{}</dd></div>", html_escape(key), html_escape(value));
  }
  out += "</dl>\n";
  return out;
}

// The base of every id in a phase's section: phase 3 gives "phase-3", and suffixes such as
// "-timeline" or "-busy" are added to it. The contents list and phase_section must use the same
// suffixes, or links lead nowhere.
std::string phase_anchor(std::uint32_t phase) { return fmt::format("phase-{}", phase); }

// The part of a picture from its <svg> element on: an XML declaration or doctype has no place inside
// an HTML document.
std::string_view svg_element(std::string_view svg) {
  // The result is a view into the caller's text, which must outlive it. A text without an svg
  // element gives an empty view, which phase_section treats like a missing picture.
  const std::size_t at = svg.find("<svg");
  return at == std::string_view::npos ? std::string_view() : svg.substr(at);
}

// The busy-share histogram as a small bar chart: one bar per 10 % bin, its count above it.
std::string histogram_svg(const std::array<std::uint64_t, 10>& bins) {
  constexpr int kBar = 36;
  constexpr int kGap = 6;
  constexpr int kHeight = 120;
  constexpr int kTop = 18;
  // At least 1, so that a histogram whose bins are all zero draws flat bars instead of dividing by
  // zero.
  const std::uint64_t most = std::max<std::uint64_t>(1, *std::ranges::max_element(bins));
  // Ten bars with a gap on both sides of each: 10 * 42 + 6 = 426.
  const int width = 10 * (kBar + kGap) + kGap;
  std::string out = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"histogram\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
      "role=\"img\" aria-label=\"busy share of the active tiles\" font-family=\"sans-serif\" font-size=\"10\">",
      width, kTop + kHeight + 30);
  for (std::size_t bin = 0; bin < bins.size(); ++bin) {
    const int x = kGap + static_cast<int>(bin) * (kBar + kGap);
    // Bars are scaled to the fullest bin and cut to whole pixels. With a maximum of 40, a bin of
    // 10 is 120 * 10 / 40 = 30 high. A bin of 1 beside one of 200 comes to 0.6 and draws no bar,
    // but its count is still printed.
    const int h = static_cast<int>(static_cast<double>(kHeight) * static_cast<double>(bins[bin]) / static_cast<double>(most));
    // SVG's y axis points down, so the top edge is the baseline at 138 less the height; a bar of
    // 30 starts at 108. The count sits 4 above that, and kTop leaves room for it over the tallest
    // bar.
    out += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"#1f77b4\"/>", x, kTop + kHeight - h, kBar, h);
    out += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">{}</text>", x + kBar / 2, kTop + kHeight - h - 4,
                       bins[bin]);
    out += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">{}-{}%</text>", x + kBar / 2, kTop + kHeight + 14,
                       bin * 10, bin * 10 + 10);
  }
  out += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">busy share of the horizon</text></svg>", width / 2,
                     kTop + kHeight + 28);
  return out;
}

// Dereferences the phase's what_ifs without a test, so it may be called only when they are set;
// phase_section checks this and handles an empty list itself. The cells of each row must stay in
// the order of the headings.
std::string what_if_table(const HtmlPhase& p) {
  std::string out =
      "<div class=\"scroll\"><table class=\"what-if\"><thead><tr><th>rank</th><th>link</th><th>change</th>"
      "<th>transfer</th><th>binding</th><th>waited for</th><th>edge</th><th>relocation</th><th>horizon</th>"
      "<th>saved cycles</th><th>saved %</th><th>outcome</th><th>snapshot</th></tr></thead><tbody>\n";
  for (std::size_t i = 0; i < p.what_ifs->size(); ++i) {
    const ka::WhatIf& w = (*p.what_ifs)[i];
    const std::string edge =
        w.edge ? fmt::format("{} tile {} bytes 0x{:x}..0x{:x}", ka::edge_kind_name(w.edge->kind), w.edge->tile,
                             w.edge->start, w.edge->end)
               : std::string();
    const std::string relocation = w.relocation ? fmt::format("tile {}: 0x{:x} to 0x{:x}", w.relocation->tile,
                                                              w.relocation->address, w.relocation->new_address)
                                                : std::string();
    // Computed for every row but shown only when the try has a horizon of its own. The value is
    // signed: above zero the row is styled as saved, below zero as lost, and at zero it gets
    // neither style.
    const std::int64_t saved = w.saved_cycles(p.horizon);
    // Relative to the phase's own horizon, with 0.0 for a zero horizon: 150 cycles saved of 2000
    // give 7.5.
    const double percent = p.horizon == 0 ? 0.0 : 100.0 * static_cast<double>(saved) / static_cast<double>(p.horizon);
    // A measured horizon takes precedence over an error; an entry with neither is reported as a
    // true dependence.
    const std::string outcome = w.horizon ? "measured" : w.error ? "failed: " + *w.error : "true dependence";
    out += fmt::format("<tr{}>{}{}{}{}{}{}{}{}{}{}{}{}{}</tr>\n",
                       w.horizon && saved > 0   ? " class=\"saved\""
                       : w.horizon && saved < 0 ? " class=\"lost\""
                                                : "",
                       cell(std::to_string(i + 1)), cell(std::to_string(w.link)), cell(ka::what_if_change_name(w.change)),
                       cell(std::to_string(w.transfer)), cell(ka::binding_kind_name(w.binding)),
                       cell(w.other_transfer ? std::to_string(*w.other_transfer) : ""), cell(edge), cell(relocation),
                       cell(w.horizon ? std::to_string(*w.horizon) : ""), cell(w.horizon ? std::to_string(saved) : ""),
                       cell(w.horizon ? fmt::format("{:.1f}", percent) : ""), cell(outcome),
                       cell(i < p.what_if_snapshots.size() ? p.what_if_snapshots[i] : ""));
  }
  out += "</tbody></table></div>\n";
  return out;
}

std::string phase_section(const HtmlPhase& p) {
  std::string out = fmt::format("<section class=\"phase\" id=\"{}\">\n<h2>Phase {}</h2>\n", phase_anchor(p.phase), p.phase);
  out += field_list(p.metrics);
  out += fmt::format("<h3 id=\"{}-timeline\">Timeline</h3>\n", phase_anchor(p.phase));
  // An unset picture and one without an svg element both end as an empty view and give the same
  // notice. The view points into the phase's own text, which outlives its use here.
  const std::string_view svg = p.timeline_svg ? svg_element(*p.timeline_svg) : std::string_view();
  if (svg.empty()) {
    out += "<p class=\"missing\">No timeline picture for this phase.</p>\n";
  } else {
    out += fmt::format("<figure class=\"timeline\">{}</figure>\n", svg);
  }
  out += fmt::format("<h3 id=\"{}-busy\">Busy share of the active tiles</h3>\n<figure class=\"busy\">{}</figure>\n",
                     phase_anchor(p.phase), histogram_svg(p.busy_histogram));
  // Unset and empty differ: unset leaves the whole part out, while an empty list keeps the heading
  // and says that there was nothing to try.
  if (p.what_ifs) {
    out += fmt::format("<h3 id=\"{}-what-if\">What if</h3>\n", phase_anchor(p.phase));
    out += p.what_ifs->empty() ? std::string("<p>No chain link has a change to try.</p>\n") : what_if_table(p);
  }
  out += fmt::format("<h3 id=\"{}-explain\">Explanation</h3>\n<pre class=\"explain\">{}</pre>\n", phase_anchor(p.phase),
                     html_escape(p.explain_block));
  out += "</section>\n";
  return out;
}

}  // namespace

// Works in one pass over the input, so the ampersands it writes are not escaped a second time.
// Both kinds of quote are replaced too, which makes the result fit for attribute values as well as
// text.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Splits at spaces and newlines and keeps the words that have a key before an equals sign.
// "phase=3 explain words=8" gives phase with 3 and words with 8; the bare word is dropped. Values
// therefore cannot contain spaces.
Fields line_fields(const std::string& line) {
  Fields out;
  std::size_t at = 0;
  while (at < line.size()) {
    std::size_t end = line.find_first_of(" \n", at);
    if (end == std::string::npos) end = line.size();
    const std::string_view word(line.data() + at, end - at);
    const std::size_t eq = word.find('=');
    // Only the first equals sign separates, so "a=b=c" gives the value "b=c". An empty value is
    // kept, an empty key is not, and the empty words between repeated spaces fall out here.
    if (eq != std::string_view::npos && eq > 0) out.emplace_back(std::string(word.substr(0, eq)), std::string(word.substr(eq + 1)));
    // Steps over the separator; after the last word this passes the end of the line and stops the
    // loop.
    at = end + 1;
  }
  return out;
}

std::string html_page(const HtmlRun& run) {
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<title>Exchange schedule report</title>\n<style>";
  out += kStyle;
  out += "</style>\n</head>\n<body>\n<h1>Exchange schedule report</h1>\n";

  out += "<nav id=\"contents\"><h2>Contents</h2><ol>\n<li><a href=\"#run\">Run</a></li>\n<li><a href=\"#phases\">Phases</a></li>\n";
  for (const HtmlPhase& p : run.phases) {
    const std::string anchor = phase_anchor(p.phase);
    out += fmt::format("<li><a href=\"#{0}\">Phase {1}</a><ol>"
                       "<li><a href=\"#{0}-timeline\">timeline</a></li><li><a href=\"#{0}-busy\">busy share</a></li>",
                       anchor, p.phase);
    // Uses the same test as phase_section, so the entry exists exactly when its heading does, also
    // for an empty list.
    if (p.what_ifs) out += fmt::format("<li><a href=\"#{}-what-if\">what if</a></li>", anchor);
    out += fmt::format("<li><a href=\"#{}-explain\">explanation</a></li></ol></li>\n", anchor);
  }
  out += "</ol></nav>\n";

  out += "<section id=\"run\"><h2>Run</h2>\n" + field_list(run.context) + "</section>\n";

  out += "<section id=\"phases\"><h2>Phases</h2>\n";
  out += "<p class=\"noprint\">Click a column heading to sort the table by it.</p>\n";
  out += "<div class=\"scroll\"><table class=\"sortable\" id=\"phase-table\"><thead><tr>";
  // The conditional yields a temporary, here a copy of the first phase's metrics, and binding it
  // to a const reference keeps it alive to the end of the function. Without phases there are no
  // columns.
  const Fields& columns = run.phases.empty() ? Fields{} : run.phases.front().metrics;
  for (const auto& column : columns) out += fmt::format("<th>{}</th>", html_escape(column.first));
  out += "</tr></thead><tbody>\n";
  for (const HtmlPhase& p : run.phases) {
    out += "<tr>";
    for (std::size_t c = 0; c < columns.size(); ++c) {
      // Values are matched to the headings by position, not by key, so all phases need the same
      // field order. A shorter phase is padded with empty cells, and fields beyond the first
      // phase's count are not shown.
      const std::string value = c < p.metrics.size() ? p.metrics[c].second : std::string();
      if (c == 0) {
        // The first column links to the phase's section. The sort script reads a cell's text
        // content, so the link does not disturb sorting.
        out += fmt::format("<td class=\"number\"><a href=\"#{}\">{}</a></td>", phase_anchor(p.phase), html_escape(value));
      } else {
        out += cell(value);
      }
    }
    out += "</tr>\n";
  }
  out += "</tbody></table></div></section>\n";

  for (const HtmlPhase& p : run.phases) out += phase_section(p);
  // The script looks up the sortable tables as soon as it runs, so it must come after them in the
  // page.
  out += "<script>";
  out += kScript;
  out += "</script>\n</body>\n</html>\n";
  return out;
}

}  // namespace kelvo_report

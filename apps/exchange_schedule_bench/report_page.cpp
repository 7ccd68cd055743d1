/*
 * Turns finished benchmark runs into one HTML file. page_phase gathers a phase's metrics,
 * explanation, timeline and optional what-if ranking into an HtmlPhase; write_report_page later
 * takes the collected phases by value, adds the run's settings and writes the rendered page. The
 * two share no state, so the caller keeps the phases and their order in between.
 */
#include "report_page.hpp"

#include <fmt/format.h>

#include "report/explain_lines.hpp"
#include "report/text_file.hpp"
#include "report/timeline_svg.hpp"

namespace exchange_schedule_bench {

kelvo_report::HtmlPhase page_phase(const PhaseRun& run, const std::string& metrics_line,
                                   const kelvo_analysis::PhaseExplanation& explanation,
                                   std::optional<WhatIfReport> what_ifs) {
  kelvo_report::HtmlPhase page;
  page.phase = run.phase.phase;
  page.metrics = kelvo_report::line_fields(metrics_line);
  // The lines are built against the problem that was really scheduled, which can be the run's own
  // copy rather than the problem in use.
  page.explain_block = kelvo_report::explain_lines(explanation, run.scheduled());
  page.timeline_svg = kelvo_report::timeline_svg(explanation, run.phase);
  page.busy_histogram = explanation.busy_histogram;
  page.horizon = run.phase.horizon;
  if (what_ifs) {
    // Each phase's part is held until the page is written at the end, so the changed problems and
    // orders are dropped here instead of piling up over the phases.
    for (kelvo_analysis::WhatIf& w : what_ifs->changes) {
      w.problem.reset();
      w.order = {};
    }
    page.what_ifs = std::move(what_ifs->changes);
    page.what_if_snapshots = std::move(what_ifs->snapshots);
  }
  return page;
}

std::expected<void, kelvo_runtime::Report> write_report_page(const Arguments& arguments, std::uint16_t tile_count,
                                                             std::size_t phases, const std::string& total_ms,
                                                             std::vector<kelvo_report::HtmlPhase> pages) {
  kelvo_report::HtmlRun run;
  run.context = {{"snapshot", arguments.snapshot.string()},
                 {"tiles", std::to_string(tile_count)},
                 {"phases", std::to_string(phases)},
                 {"warmup", std::to_string(arguments.warmup)},
                 {"iterations", std::to_string(arguments.iterations)},
                 {"repeatAware", arguments.first_iteration_only ? "false" : "true"},
                 {"selectWidths", arguments.select_widths ? "true" : "false"},
                 {"replayCache", arguments.replay_cache ? "true" : "false"},
                 {"relocateBy", std::to_string(arguments.relocate_by)}};
  if (arguments.what_if) run.context.emplace_back("whatIfLinks", std::to_string(*arguments.what_if));
  run.context.emplace_back("totalMs", total_ms);
  run.phases = std::move(pages);
  // Precondition: arguments.report_html holds a path, as it is dereferenced here.
  return kelvo_report::write_text_file(*arguments.report_html, kelvo_report::html_page(run));
}

}  // namespace exchange_schedule_bench

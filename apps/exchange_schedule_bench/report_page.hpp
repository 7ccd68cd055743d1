#pragma once
// The HTML page of a run (--report-html FILE): what each phase contributes to it, and the page
// written once every phase has run.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "analysis/phase_explanation.hpp"
#include "arguments.hpp"
#include "phase_runs.hpp"
#include "report/html_page.hpp"
#include "runtime/report.hpp"
#include "what_if_run.hpp"

namespace exchange_schedule_bench {

// The page's part for one phase: its metrics line, its explanation and picture, and the what-if
// ranking when there is one (taken over without the changed problems, which the page does not show).
kelvo_report::HtmlPhase page_phase(const PhaseRun& run, const std::string& metrics_line,
                                   const kelvo_analysis::PhaseExplanation& explanation,
                                   std::optional<WhatIfReport> what_ifs);

// Writes the page to arguments.report_html. `phases` is the number of selected phases.
std::expected<void, kelvo_runtime::Report> write_report_page(const Arguments& arguments, std::uint16_t tile_count,
                                                             std::size_t phases, const std::string& total_ms,
                                                             std::vector<kelvo_report::HtmlPhase> pages);

}  // namespace exchange_schedule_bench

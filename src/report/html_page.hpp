#pragma once
// The HTML page of a run (--report-html FILE): one self-contained file, no network access, no
// external scripts, styles or fonts. It holds the run context, a table of contents, a table of the
// phases with their metrics (sortable by clicking a column heading, by a few lines of inline
// script), and per phase its explain block, its timeline picture inline, the busy-share histogram
// of its active tiles and, when asked for, its what-if ranking. A print style sheet drops the
// navigation and keeps each phase's figures together.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/what_if.hpp"

namespace kelvo_report {

// Ordered key=value pairs, as the report lines carry them.
using Fields = std::vector<std::pair<std::string, std::string>>;

// The key=value fields of a report line (`key=value` words separated by spaces; words without `=`
// are skipped); the trailing newline is ignored.
Fields line_fields(const std::string& line);

struct HtmlPhase {
  std::uint32_t phase = 0;
  Fields metrics;             // the fields of the phase's metrics line
  std::string explain_block;  // the phase's explain lines
  // The timeline picture (an <svg> element); absent when no picture could be drawn.
  std::optional<std::string> timeline_svg;
  std::array<std::uint64_t, 10> busy_histogram{};  // active tiles per 10 % bin of busy share
  std::uint32_t horizon = 0;                       // cycles
  // The what-if ranking; absent when --what-if was not given.
  std::optional<std::vector<kelvo_analysis::WhatIf>> what_ifs;
  std::vector<std::string> what_if_snapshots;  // per change: the file written, or empty
};

struct HtmlRun {
  Fields context;  // the header line's fields, the options in effect, and totalMs
  std::vector<HtmlPhase> phases;
};

// The whole page.
std::string html_page(const HtmlRun& run);

// Text with &, <, >, " and ' replaced by their character references.
std::string html_escape(std::string_view text);

}  // namespace kelvo_report

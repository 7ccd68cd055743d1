#pragma once
// The what-if block of a phase: the lines `--what-if N` prints after the phase's metrics line (and
// its explain block). One line per change, in rank order, each starting `phase=P whatif ` followed
// by key=value fields; a failed change ends in `error=` and the error text, which runs to the end of
// the line.

#include <string>
#include <vector>

#include "analysis/what_if.hpp"

namespace kelvo_report {

// `snapshots` has one entry per change: the file its changed snapshot was written to, or empty.
// `baseline` is the phase's own horizon (cycles).
std::string what_if_lines(std::uint32_t phase, std::uint32_t baseline,
                          const std::vector<kelvo_analysis::WhatIf>& changes, const std::vector<std::string>& snapshots);

// The fields of one change after `rank=R `, without the line prefix and newline; shared with the
// HTML page.
std::string what_if_fields(std::uint32_t baseline, const kelvo_analysis::WhatIf& change, const std::string& snapshot);

}  // namespace kelvo_report

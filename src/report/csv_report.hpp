#pragma once
// The CSV table of a run (--csv): a header of the metrics line's keys in line order, then one row per
// phase with each value exactly as the metrics line prints it.

#include <string>
#include <vector>

#include "report/phase_metrics.hpp"

namespace kelvo_report {

std::string render_csv(const std::vector<PhaseMetrics>& phases);

}  // namespace kelvo_report

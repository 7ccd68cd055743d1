#pragma once
// The JSON run report (--report-json): the run's context, every phase's metrics with their JSON
// types, the raw timed durations with their spread, and the warnings. docs/report.schema.json
// describes the document.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "report/explain_json.hpp"
#include "report/phase_metrics.hpp"
#include "report/run_context.hpp"
#include "report/statistics.hpp"
#include "report/warnings.hpp"

namespace kelvo_report {

// Version of the document's layout, raised when a member changes meaning or goes away.
inline constexpr int kReportSchemaVersion = 1;

// One phase: the metrics line's values and the durations they were computed from, in run order,
// and the explanation of its first timed run when --explain was given.
struct PhaseRecord {
  PhaseMetrics metrics;
  std::vector<std::chrono::nanoseconds> schedule_samples;
  std::vector<std::chrono::nanoseconds> validation_samples;
  SampleStatistics schedule_statistics;
  SampleStatistics validation_statistics;
  std::optional<ExplainRecord> explain;  // absent: the phase record has no `explain` member
};

// A phase record with the statistics of its samples.
PhaseRecord make_phase_record(const PhaseMetrics& metrics, std::vector<std::chrono::nanoseconds> schedule_samples,
                              std::vector<std::chrono::nanoseconds> validation_samples);

struct RunReport {
  RunContext context;
  std::vector<PhaseRecord> phases;
  std::chrono::nanoseconds total{0};  // the totalMs line's duration
  std::vector<Warning> warnings;
};

// The report as indented JSON text ending in a newline. Text that is not valid UTF-8 (a path, say) is
// written with replacement characters.
std::string render_json_report(const RunReport& report);

}  // namespace kelvo_report

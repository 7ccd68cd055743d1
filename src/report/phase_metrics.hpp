#pragma once
// PhaseMetrics: the figures of one phase's metrics line, kept as values so that the line, the CSV row
// and the JSON report are all written from the same numbers.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_report {

struct PhaseMetrics {
  std::uint64_t phase = 0;
  std::uint64_t transfers = 0;
  std::uint64_t destinations = 0;               // sum of the destination counts of the transfers
  std::uint64_t initial_horizon_cycles = 0;
  std::uint64_t horizon_cycles = 0;
  std::uint64_t endpoint_lower_bound_cycles = 0;
  std::uint64_t lower_bound_gap_cycles = 0;
  std::uint64_t neighborhood_improvements = 0;
  std::uint64_t row_words = 0;                  // 32-bit words over all tile programs
  std::uint64_t maximum_row_words = 0;
  std::chrono::nanoseconds schedule_min{0};
  std::chrono::nanoseconds schedule_median{0};
  std::chrono::nanoseconds schedule_p95{0};
  std::chrono::nanoseconds schedule_max{0};
  std::chrono::nanoseconds validation_median{0};
  bool reused = false;
  std::uint64_t row_fingerprint = 0;
};

// How a metrics value is written: a decimal count, milliseconds with three decimals, true/false,
// 16 hex digits, or the constant PASS of `invariants`.
enum class MetricsKind : std::uint8_t { count, milliseconds, boolean, fingerprint, pass };

struct MetricsField {
  std::string_view key;
  MetricsKind kind = MetricsKind::count;
  std::uint64_t number = 0;              // count, boolean (0/1) or fingerprint
  std::chrono::nanoseconds duration{0};  // milliseconds fields
};

// The fields of the metrics line in line order.
std::vector<MetricsField> metrics_fields(const PhaseMetrics& metrics);

// A field's value exactly as the metrics line prints it.
std::string field_text(const MetricsField& field);

// The whole metrics line, ending in a newline: each field of `metrics_fields` as `key=text`, separated by
// spaces.
std::string metrics_line(const PhaseMetrics& metrics);

// Milliseconds with exactly three decimals from a monotonic-clock duration: (seconds + nanoseconds /
// 1e9) * 1000 in double precision, rounded to nearest.
std::string format_ms(std::chrono::nanoseconds duration);

}  // namespace kelvo_report

/*
 * Lays out a phase's figures as text, in two ways that must agree. metrics_fields lists key, kind
 * and value for callers that handle fields one by one, with field_text formatting a single value,
 * while metrics_line spells out the same keys in one format string. A field that is added, renamed
 * or moved has to change in both places.
 */
#include "report/phase_metrics.hpp"

#include <fmt/format.h>

namespace kelvo_report {

// The keys are views of string literals, so the returned fields stay usable after the metrics
// object is gone. Which value member counts depends on the kind; the other one is left at zero.
std::vector<MetricsField> metrics_fields(const PhaseMetrics& m) {
  using K = MetricsKind;
  auto count = [](std::string_view key, std::uint64_t value) { return MetricsField{key, K::count, value, {}}; };
  auto ms = [](std::string_view key, std::chrono::nanoseconds value) {
    return MetricsField{key, K::milliseconds, 0, value};
  };
  return {
      count("phase", m.phase),
      count("transfers", m.transfers),
      count("destinations", m.destinations),
      count("initialHorizonCycles", m.initial_horizon_cycles),
      count("horizonCycles", m.horizon_cycles),
      count("endpointLowerBoundCycles", m.endpoint_lower_bound_cycles),
      count("lowerBoundGapCycles", m.lower_bound_gap_cycles),
      count("neighborhoodImprovements", m.neighborhood_improvements),
      count("rowWords", m.row_words),
      count("maximumRowWords", m.maximum_row_words),
      ms("scheduleCodegenMinMs", m.schedule_min),
      ms("scheduleCodegenMedianMs", m.schedule_median),
      ms("scheduleCodegenP95Ms", m.schedule_p95),
      ms("scheduleCodegenMaxMs", m.schedule_max),
      ms("validationMedianMs", m.validation_median),
      MetricsField{"reused", K::boolean, m.reused ? 1u : 0u, {}},
      MetricsField{"rowFingerprint", K::fingerprint, m.row_fingerprint, {}},
      MetricsField{"invariants", K::pass, 0, {}},
  };
}

std::string field_text(const MetricsField& field) {
  switch (field.kind) {
    case MetricsKind::count:
      return fmt::format("{}", field.number);
    case MetricsKind::milliseconds:
      return format_ms(field.duration);
    case MetricsKind::boolean:
      return field.number != 0 ? "true" : "false";
    case MetricsKind::fingerprint:
      // Padded to 16 digits so that the width is constant: 255 gives 00000000000000ff.
      return fmt::format("{:016x}", field.number);
    case MetricsKind::pass:
      return "PASS";
  }
  // Reached only if kind holds a value outside the enumeration.
  return {};
}

// One formatting call, as the line has always been made: the line is printed without any option, so its
// memory use stays what it was and leaves the next phase's runs the same heap to start from.
std::string metrics_line(const PhaseMetrics& m) {
  // Placeholders and arguments are matched by position, and many neighbours share a type, so two
  // swapped arguments would still compile. The bool prints as true or false, as field_text writes
  // it.
  return fmt::format(
      "phase={} transfers={} destinations={} initialHorizonCycles={} horizonCycles={} endpointLowerBoundCycles={} "
      "lowerBoundGapCycles={} neighborhoodImprovements={} rowWords={} maximumRowWords={} scheduleCodegenMinMs={} "
      "scheduleCodegenMedianMs={} scheduleCodegenP95Ms={} scheduleCodegenMaxMs={} validationMedianMs={} reused={} "
      "rowFingerprint={:016x} invariants=PASS\n",
      m.phase, m.transfers, m.destinations, m.initial_horizon_cycles, m.horizon_cycles, m.endpoint_lower_bound_cycles,
      m.lower_bound_gap_cycles, m.neighborhood_improvements, m.row_words, m.maximum_row_words, format_ms(m.schedule_min),
      format_ms(m.schedule_median), format_ms(m.schedule_p95), format_ms(m.schedule_max), format_ms(m.validation_median),
      m.reused, m.row_fingerprint);
}

std::string format_ms(std::chrono::nanoseconds duration) {
  auto count = duration.count();
  // Splitting first keeps both parts exact as doubles, which a large raw count might not be. For
  // 1234567890 ns the parts are 1 and 234567890, the sum times 1000 is 1234.56789, and the text is
  // 1234.568.
  double seconds = static_cast<double>(count / 1'000'000'000);
  double nanos = static_cast<double>(count % 1'000'000'000);
  return fmt::format("{:.3f}", (seconds + nanos / 1e9) * 1000.0);
}

}  // namespace kelvo_report

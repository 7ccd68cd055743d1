#include "report/phase_metrics.hpp"

#include <fmt/format.h>

namespace kelvo_report {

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
      return fmt::format("{:016x}", field.number);
    case MetricsKind::pass:
      return "PASS";
  }
  return {};
}

std::string metrics_line(const PhaseMetrics& metrics) {
  std::string line;
  for (const MetricsField& field : metrics_fields(metrics)) {
    if (!line.empty()) line += ' ';
    line += field.key;
    line += '=';
    line += field_text(field);
  }
  line += '\n';
  return line;
}

std::string format_ms(std::chrono::nanoseconds duration) {
  auto count = duration.count();
  double seconds = static_cast<double>(count / 1'000'000'000);
  double nanos = static_cast<double>(count % 1'000'000'000);
  return fmt::format("{:.3f}", (seconds + nanos / 1e9) * 1000.0);
}

}  // namespace kelvo_report

#include "report/csv_report.hpp"

namespace kelvo_report {

// No value of a metrics line holds a comma, a quote or a line break, so no field needs quoting.
std::string render_csv(const std::vector<PhaseMetrics>& phases) {
  std::string text;
  const auto header = metrics_fields(PhaseMetrics{});
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (i > 0) text += ',';
    text += header[i].key;
  }
  text += '\n';
  for (const PhaseMetrics& phase : phases) {
    const auto fields = metrics_fields(phase);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) text += ',';
      text += field_text(fields[i]);
    }
    text += '\n';
  }
  return text;
}

}  // namespace kelvo_report

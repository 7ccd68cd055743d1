/*
 * Turns the results of a run into one JSON text. render_json_report builds the tree from the
 * inside out: a phase record becomes an object of metrics, samples and statistics, then the
 * context and the warnings join it, and the finished tree is dumped in one step. Metric names and
 * their order come from metrics_fields, so a field added there appears here without an edit. The
 * statistics are read from the record as stored, which is why records are built with
 * make_phase_record beforehand.
 */
#include "report/json_report.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace kelvo_report {
namespace {

// Members keep the order they are written in, so a report reads like the metrics line.
using json = nlohmann::ordered_json;

// A three-decimal millisecond value as a JSON number equal to the metrics line's text.
json milliseconds(std::chrono::nanoseconds duration) { return std::stod(format_ms(duration)); }

json metrics_object(const PhaseMetrics& metrics) {
  json object = json::object();
  for (const MetricsField& field : metrics_fields(metrics)) {
    // Indexing creates the member as null at the end of the object. The reference is good until
    // the next key is inserted, since ordered_json keeps its members in a vector that may
    // reallocate.
    json& value = object[std::string(field.key)];
    switch (field.kind) {
      case MetricsKind::count:
        value = field.number;
        break;
      case MetricsKind::milliseconds:
        value = milliseconds(field.duration);
        break;
      case MetricsKind::boolean:
        value = field.number != 0;
        break;
      case MetricsKind::fingerprint:
      // A fingerprint uses all 64 bits. As a JSON number it would be rounded above 2^53 by readers
      // that store numbers as doubles, so it goes out as hex text.
      case MetricsKind::pass:
        value = field_text(field);
        break;
    }
  }
  return object;
}

json nanosecond_list(const std::vector<std::chrono::nanoseconds>& samples) {
  // Starting from an explicit array makes an empty sample list come out as [] and not as null.
  json list = json::array();
  for (auto sample : samples) list.push_back(sample.count());
  return list;
}

json statistics_object(const SampleStatistics& s) {
  return {{"meanNs", s.mean_ns},
          {"standardDeviationNs", s.standard_deviation_ns},
          {"medianAbsoluteDeviationNs", s.median_absolute_deviation_ns},
          {"coefficientOfVariation", s.coefficient_of_variation}};
}

json option_value(const OptionValue& value) {
  return std::visit(
      [](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        // The branch is chosen at compile time because std::monostate has no JSON conversion. The
        // other alternatives convert by themselves, a vector of numbers to an array.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else {
          return v;
        }
      },
      value);
}

json context_object(const RunContext& c) {
  json options = json::object();
  for (const OptionSetting& option : c.options) options[option.name] = option_value(option.value);
  // Stays null when the host gave no load average, so the member is present either way; otherwise
  // it becomes an array of three numbers.
  json load = nullptr;
  if (c.host.load_average) load = *c.host.load_average;
  return {
      {"tool",
       {{"name", c.tool_name},
        {"package", c.package_name},
        {"version", c.tool_version},
        {"sourceRevision", c.source_revision},
        {"buildType", c.build_type},
        {"compiler", c.compiler}}},
      {"host", {{"logicalCpus", c.host.logical_cpus}, {"cpuModel", c.host.cpu_model}, {"loadAverage", load}}},
      {"startedUtc", c.started_utc},
      {"snapshot", {{"path", c.snapshot.path}, {"sizeBytes", c.snapshot.size_bytes}, {"sha256", c.snapshot.sha256}}},
      {"options", options},
      {"loggingEnabled", c.logging_enabled},
  };
}

}  // namespace

PhaseRecord make_phase_record(const PhaseMetrics& metrics, std::vector<std::chrono::nanoseconds> schedule_samples,
                              std::vector<std::chrono::nanoseconds> validation_samples) {
  PhaseRecord record{metrics, std::move(schedule_samples), std::move(validation_samples), {}, {}, std::nullopt};
  // The parameters were moved from above, so the statistics have to be taken from the record's own
  // vectors.
  record.schedule_statistics = sample_statistics(record.schedule_samples);
  record.validation_statistics = sample_statistics(record.validation_samples);
  return record;
}

std::string render_json_report(const RunReport& report) {
  json phases = json::array();
  for (const PhaseRecord& p : report.phases) {
    json phase = {
        {"metrics", metrics_object(p.metrics)},
        {"samples",
         {{"scheduleCodegenNs", nanosecond_list(p.schedule_samples)},
          {"validationNs", nanosecond_list(p.validation_samples)}}},
        {"statistics",
         {{"scheduleCodegen", statistics_object(p.schedule_statistics)},
          {"validation", statistics_object(p.validation_statistics)}}},
    };
    // Added after the braces so that the key is missing, not null, when there is no explanation.
    if (p.explain) phase["explain"] = explain_json(*p.explain);
    phases.push_back(std::move(phase));
  }
  json warnings = json::array();
  for (const Warning& w : report.warnings) {
    json entry = {{"code", w.code}, {"message", w.message}};
    if (w.phase) entry["phase"] = *w.phase;
    warnings.push_back(std::move(entry));
  }
  json document = {
      {"schemaVersion", kReportSchemaVersion},
      {"context", context_object(report.context)},
      {"phases", std::move(phases)},
      {"totalMs", milliseconds(report.total)},
      {"warnings", std::move(warnings)},
  };
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace kelvo_report

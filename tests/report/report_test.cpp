// The report writers on their own: the metrics line and the CSV table written from one set of
// values, the spread statistics, the warnings and the progress line's text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "report/csv_report.hpp"
#include "report/phase_metrics.hpp"
#include "report/progress.hpp"
#include "report/statistics.hpp"
#include "report/warnings.hpp"

namespace {

using namespace std::chrono_literals;
using kelvo_report::PhaseMetrics;

PhaseMetrics sample_metrics() {
  PhaseMetrics m;
  m.phase = 9;
  m.transfers = 24;
  m.destinations = 36;
  m.initial_horizon_cycles = 470;
  m.horizon_cycles = 450;
  m.endpoint_lower_bound_cycles = 344;
  m.lower_bound_gap_cycles = 106;
  m.neighborhood_improvements = 2;
  m.row_words = 238;
  m.maximum_row_words = 12;
  m.schedule_min = 335'248ns;
  m.schedule_median = 344'555ns;
  m.schedule_p95 = 1'000'000'000ns;
  m.schedule_max = 2'424'244'000ns;
  m.validation_median = 18'985ns;
  m.reused = true;
  m.row_fingerprint = 0x00c51f8a7f2cda5;
  return m;
}

// The line is the fixed template with the values in order; the CSV header lists the same keys and its
// row the same texts.
TEST(PhaseMetrics, LineAndCsvShareKeysAndTexts) {
  const PhaseMetrics m = sample_metrics();
  EXPECT_EQ(kelvo_report::metrics_line(m),
            "phase=9 transfers=24 destinations=36 initialHorizonCycles=470 horizonCycles=450 "
            "endpointLowerBoundCycles=344 lowerBoundGapCycles=106 neighborhoodImprovements=2 rowWords=238 "
            "maximumRowWords=12 scheduleCodegenMinMs=0.335 scheduleCodegenMedianMs=0.345 "
            "scheduleCodegenP95Ms=1000.000 scheduleCodegenMaxMs=2424.244 validationMedianMs=0.019 reused=true "
            "rowFingerprint=000c51f8a7f2cda5 invariants=PASS\n");
  EXPECT_EQ(kelvo_report::render_csv({m, PhaseMetrics{}}),
            "phase,transfers,destinations,initialHorizonCycles,horizonCycles,endpointLowerBoundCycles,"
            "lowerBoundGapCycles,neighborhoodImprovements,rowWords,maximumRowWords,scheduleCodegenMinMs,"
            "scheduleCodegenMedianMs,scheduleCodegenP95Ms,scheduleCodegenMaxMs,validationMedianMs,reused,"
            "rowFingerprint,invariants\n"
            "9,24,36,470,450,344,106,2,238,12,0.335,0.345,1000.000,2424.244,0.019,true,000c51f8a7f2cda5,PASS\n"
            "0,0,0,0,0,0,0,0,0,0,0.000,0.000,0.000,0.000,0.000,false,0000000000000000,PASS\n");
  EXPECT_EQ(kelvo_report::render_csv({}).find('\n') + 1, kelvo_report::render_csv({}).size());
  // The line is made by its own formatting call; it must say what the fields say.
  for (const PhaseMetrics& metrics : {m, PhaseMetrics{}}) {
    std::string joined;
    for (const auto& field : kelvo_report::metrics_fields(metrics)) {
      joined += fmt::format("{}{}={}", joined.empty() ? "" : " ", field.key, kelvo_report::field_text(field));
    }
    EXPECT_EQ(kelvo_report::metrics_line(metrics), joined + "\n");
  }
}

struct StatisticsCase {
  std::vector<std::chrono::nanoseconds> samples;
  double mean, standard_deviation, median_absolute_deviation, coefficient_of_variation;
};

TEST(SampleStatistics, MeanSpreadAndMedianDeviation) {
  const StatisticsCase cases[] = {
      {{}, 0, 0, 0, 0},
      {{500ns}, 500, 0, 0, 0},
      // mean 3; squares 4+1+0+1+4 = 10 over 4; deviations from median 3: 2,1,0,1,2 -> median 1
      {{5ns, 1ns, 3ns, 2ns, 4ns}, 3, std::sqrt(2.5), 1, std::sqrt(2.5) / 3},
      // even count: median (2+10)/2 = 6; deviations 5,4,4,94 -> median (4+5)/2
      {{1ns, 2ns, 10ns, 100ns}, 28.25, std::sqrt(((27.25 * 27.25) + (26.25 * 26.25) + (18.25 * 18.25) + (71.75 * 71.75)) / 3),
       4.5, std::sqrt(((27.25 * 27.25) + (26.25 * 26.25) + (18.25 * 18.25) + (71.75 * 71.75)) / 3) / 28.25},
      {{0ns, 0ns}, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto s = kelvo_report::sample_statistics(c.samples);
    SCOPED_TRACE(c.samples.size());
    EXPECT_DOUBLE_EQ(s.mean_ns, c.mean);
    EXPECT_DOUBLE_EQ(s.standard_deviation_ns, c.standard_deviation);
    EXPECT_DOUBLE_EQ(s.median_absolute_deviation_ns, c.median_absolute_deviation);
    EXPECT_DOUBLE_EQ(s.coefficient_of_variation, c.coefficient_of_variation);
  }
}

std::vector<std::string> codes(const std::vector<kelvo_report::Warning>& warnings) {
  std::vector<std::string> result;
  for (const auto& w : warnings) result.push_back(w.code);
  return result;
}

// Each warning appears exactly when its condition holds, and only then.
TEST(Warnings, EachAppearsExactlyWhenItsConditionHolds) {
  const kelvo_report::WarningInputs clean{"Release", false, false, 1.0, 8, 1, {{4, 0.01}, {9, 0.05}}};
  struct Case {
    const char* name;
    void (*change)(kelvo_report::WarningInputs&);
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"clean", [](auto&) {}, {}},
      {"spread above 5 %", [](auto& in) { in.phases[1].coefficient_of_variation = 0.0501; }, {"high-spread"}},
      {"logging on", [](auto& in) { in.logging_enabled = true; }, {"logging-enabled"}},
      {"debug build", [](auto& in) { in.build_type = "Debug"; }, {"non-release-build"}},
      {"no build type", [](auto& in) { in.build_type = "none"; }, {"non-release-build"}},
      {"first iteration only", [](auto& in) { in.first_iteration_only = true; }, {"first-iteration-only"}},
      {"load equal to cpus", [](auto& in) { in.load_average = 8.0; }, {}},
      {"load above cpus", [](auto& in) { in.load_average = 8.01; }, {"load-above-cpus"}},
      {"load unknown", [](auto& in) { in.load_average = -1; }, {}},
      {"cpus unknown", [](auto& in) { in.logical_cpus = 0, in.load_average = 100; }, {}},
      {"one run per machine", [](auto& in) { in.concurrent_runs = 1; }, {}},
      {"two runs per machine", [](auto& in) { in.concurrent_runs = 2; }, {"contended"}},
      {"all at once",
       [](auto& in) {
         in = {"RelWithDebInfo", true, true, 9, 8, 3, {{4, 0.2}, {9, 0.3}}};
       },
       {"high-spread", "high-spread", "logging-enabled", "non-release-build", "first-iteration-only",
        "load-above-cpus", "contended"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inputs = clean;
    c.change(inputs);
    const auto warnings = kelvo_report::collect_warnings(inputs);
    EXPECT_EQ(codes(warnings), c.expected);
    for (const auto& w : warnings) {
      EXPECT_FALSE(w.message.empty());
      EXPECT_EQ(w.phase.has_value(), w.code == "high-spread");
    }
  }
  const auto spread = kelvo_report::collect_warnings({"Release", false, false, 0, 8, 1, {{9, 0.125}}});
  ASSERT_EQ(spread.size(), 1u);
  EXPECT_EQ(spread[0].phase, 9u);
  EXPECT_THAT(spread[0].message, ::testing::HasSubstr("phase 9"));
  EXPECT_THAT(spread[0].message, ::testing::HasSubstr("12.5 %"));
}

TEST(ProgressLine, TextNamesPhaseRunAndEstimate) {
  using kelvo_report::ProgressLine;
  using kelvo_report::RunKind;
  EXPECT_EQ(ProgressLine::text(0, 4, 9, RunKind::warmup, 1, 2, 0ns, 0, 40),
            "phase 1/4 (id 9): warm-up run 1/2, 0.0 s elapsed, estimating time left");
  // 10 of 40 runs took 5 s, so the 30 left take about 15 s.
  EXPECT_EQ(ProgressLine::text(1, 4, 12, RunKind::timed, 3, 8, 5s, 10, 40),
            "phase 2/4 (id 12): timed run 3/8, 5.0 s elapsed, about 15.0 s left");
  EXPECT_EQ(ProgressLine::text(3, 4, 7, RunKind::timed, 8, 8, 125s, 39, 40),
            "phase 4/4 (id 7): timed run 8/8, 2:05 min elapsed, about 3.2 s left");
}

}  // namespace

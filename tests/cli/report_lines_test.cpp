// The report lines of exchange_schedule_bench, driven through the built binary on the example
// snapshots.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/expected_text.hpp"
#include "cli/process.hpp"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::vector<std::string> lines;  // standard output, one entry per line
  std::string text;                // standard output as kelvo_test::comparable_output gives it
  std::string error;               // standard error
};

Outcome run(const std::string& arguments) {
  kelvo_test::ScratchDir scratch;
  auto ran = kelvo_test::run_binary(KELVO_BENCH_BINARY, kelvo_test::split_arguments(arguments), scratch);
  Outcome outcome;
  outcome.status = ran.status;
  std::istringstream out(ran.out);
  for (std::string line; std::getline(out, line);) outcome.lines.push_back(line);
  outcome.text = kelvo_test::comparable_output(ran.out);
  outcome.error = std::move(ran.err);
  return outcome;
}

std::string example(const std::string& name) { return std::string(KELVO_SOURCE_DIR) + "/examples/" + name; }

// key=value fields of a metrics line.
std::map<std::string, std::string> fields(const std::string& line) {
  std::map<std::string, std::string> result;
  std::istringstream words(line);
  for (std::string word; words >> word;) {
    const auto eq = word.find('=');
    if (eq != std::string::npos) result[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return result;
}

// Without --dump-tile the lines between the header and the total line are the metrics lines.
std::vector<std::string> metrics_lines(const Outcome& outcome) {
  if (outcome.lines.size() < 2) return {};
  return {outcome.lines.begin() + 1, outcome.lines.end() - 1};
}

std::vector<std::string> examples() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(std::string(KELVO_SOURCE_DIR) + "/examples")) {
    if (entry.path().extension() == ".json") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every example runs clean, and the figures of every metrics line agree with each other. (The golden
// outputs hold the whole text of each example.)
TEST(ReportLines, EveryExampleHasConsistentFigures) {
  const auto names = examples();
  ASSERT_GE(names.size(), 4u);
  for (const auto& name : names) {
    const Outcome outcome = run(example(name) + " --warmup 1 --iterations 3");
    ASSERT_EQ(outcome.status, 0) << name << ": " << outcome.error;
    EXPECT_EQ(outcome.error, "") << name;
    ASSERT_GE(outcome.lines.size(), 2u) << name;
    const auto header = fields(outcome.lines.front());
    const auto metrics = metrics_lines(outcome);
    EXPECT_EQ(std::to_string(metrics.size()), header.at("phases")) << name;
    for (const auto& line : metrics) {
      const auto f = fields(line);
      const auto horizon = std::stoull(f.at("horizonCycles"));
      const auto bound = std::stoull(f.at("endpointLowerBoundCycles"));
      EXPECT_LE(horizon, std::stoull(f.at("initialHorizonCycles"))) << line;
      EXPECT_EQ(std::stoull(f.at("lowerBoundGapCycles")), horizon > bound ? horizon - bound : 0) << line;
      EXPECT_LE(std::stoull(f.at("maximumRowWords")), std::stoull(f.at("rowWords"))) << line;
      EXPECT_LE(std::stod(f.at("scheduleCodegenMinMs")), std::stod(f.at("scheduleCodegenMedianMs"))) << line;
      EXPECT_LE(std::stod(f.at("scheduleCodegenMedianMs")), std::stod(f.at("scheduleCodegenP95Ms"))) << line;
      EXPECT_LE(std::stod(f.at("scheduleCodegenP95Ms")), std::stod(f.at("scheduleCodegenMaxMs"))) << line;
      EXPECT_EQ(f.at("reused"), "false") << line;
    }
  }
}

TEST(ReportLines, RepeatedRunsDifferOnlyInTiming) {
  const Outcome first = run(example("multi_phase.json") + " --iterations 2");
  const Outcome second = run(example("multi_phase.json") + " --iterations 2");
  ASSERT_EQ(first.status, 0) << first.error;
  ASSERT_EQ(second.status, 0) << second.error;
  EXPECT_EQ(first.text, second.text);
}

TEST(ReportLines, OneIterationMakesEveryStatisticTheSameValue) {
  const Outcome outcome = run(example("multi_phase.json") + " --iterations 1");
  ASSERT_EQ(outcome.status, 0) << outcome.error;
  const auto metrics = metrics_lines(outcome);
  ASSERT_FALSE(metrics.empty());
  for (const auto& line : metrics) {
    const auto f = fields(line);
    EXPECT_EQ(f.at("scheduleCodegenMinMs"), f.at("scheduleCodegenMedianMs")) << line;
    EXPECT_EQ(f.at("scheduleCodegenMinMs"), f.at("scheduleCodegenP95Ms")) << line;
    EXPECT_EQ(f.at("scheduleCodegenMinMs"), f.at("scheduleCodegenMaxMs")) << line;
  }
}

// An idle tile's whole program is the return word; the fingerprint covers the tile count, each
// program length and each word, little-endian:
//   02 00 00 00 00 00 00 00 | 01 00 .. 00 | 00 00 a0 43 | 01 00 .. 00 | 00 00 a0 43
TEST(ReportLines, FingerprintOfIdlePrograms) {
  const fs::path snapshot = fs::temp_directory_path() / ("idle_" + std::to_string(::getpid()) + ".json");
  std::ofstream(snapshot) << R"({"schema_version": 3, "tile_count": 2, "phases": [{"phase": 0, "transfers": []}]})";
  const Outcome outcome = run(snapshot.string() + " --iterations 2");
  fs::remove(snapshot);
  ASSERT_EQ(outcome.status, 0) << outcome.error;
  EXPECT_EQ(outcome.text,
            "snapshot=" + snapshot.string() +
                " tiles=2 phases=1 warmup=0 iterations=2 repeatAware=true\n"
                "phase=0 transfers=0 destinations=0 initialHorizonCycles=0 horizonCycles=0 endpointLowerBoundCycles=0 "
                "lowerBoundGapCycles=0 neighborhoodImprovements=0 rowWords=2 maximumRowWords=1 scheduleCodegenMinMs=T "
                "scheduleCodegenMedianMs=T scheduleCodegenP95Ms=T scheduleCodegenMaxMs=T validationMedianMs=T "
                "reused=false rowFingerprint=8776dc05f5687cdb invariants=PASS\n"
                "totalMs=T\n");
}

// Each phase dumps the tile in its first timed run, before its own metrics line: activity lines
// (Send, Receive, PartnerBusy), then the program line and the decoded text ending in an empty line.
// An empty phase still dumps the lone return word. To regenerate an expected file, run the command from
// the repository root and replace each timing figure with T.
TEST(ReportLines, DumpTilePrintsTheExpectedText) {
  const struct {
    const char* arguments;
    const char* expected;
  } cases[] = {
      {"multi_phase.json --iterations 2 --dump-tile 3", "multi_phase_dump_tile_3.txt"},
      {"multicast.json --dump-tile 9", "multicast_dump_tile_9.txt"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = run(example(c.arguments));
    ASSERT_EQ(outcome.status, 0) << c.arguments << ": " << outcome.error;
    EXPECT_EQ(outcome.error, "") << c.arguments;
    EXPECT_EQ(outcome.text, kelvo_test::expected_text(c.expected)) << c.arguments;
  }
}

// A tile equal to the tile count is refused in the first phase's first timed run: nothing of that
// phase is printed. An iteration count far beyond what memory could hold up front still gets there.
TEST(ReportLines, DumpTileOutOfRange) {
  for (const char* counts : {" --warmup 1", " --iterations 1000000000000"}) {
    SCOPED_TRACE(counts);
    const Outcome outcome = run(example("multi_phase.json") + counts + " --dump-tile 64");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.error, "Error: logical tile 64 is out of range\n");
    ASSERT_EQ(outcome.lines.size(), 1u);
    EXPECT_EQ(outcome.lines[0].rfind("snapshot=", 0), 0u);
  }
}

}  // namespace

// The report lines of exchange_schedule_bench, driven through the built binary on the example
// snapshots.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/process.hpp"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::vector<std::string> lines;  // standard output, one entry per line
  std::string error;               // standard error
};

Outcome run(const std::string& arguments) {
  kelvo_test::ScratchDir scratch;
  auto ran = kelvo_test::run_binary(KELVO_BENCH_BINARY, kelvo_test::split_arguments(arguments), scratch);
  Outcome outcome;
  outcome.status = ran.status;
  std::istringstream out(ran.out);
  for (std::string line; std::getline(out, line);) outcome.lines.push_back(line);
  outcome.error = std::move(ran.err);
  return outcome;
}

std::string example(const std::string& name) { return std::string(KELVO_SOURCE_DIR) + "/examples/" + name; }

const std::regex kMetrics(
    "phase=\\d+ transfers=\\d+ destinations=\\d+ initialHorizonCycles=\\d+ horizonCycles=\\d+ "
    "endpointLowerBoundCycles=\\d+ lowerBoundGapCycles=\\d+ neighborhoodImprovements=\\d+ rowWords=\\d+ "
    "maximumRowWords=\\d+ scheduleCodegenMinMs=\\d+\\.\\d{3} scheduleCodegenMedianMs=\\d+\\.\\d{3} "
    "scheduleCodegenP95Ms=\\d+\\.\\d{3} scheduleCodegenMaxMs=\\d+\\.\\d{3} validationMedianMs=\\d+\\.\\d{3} "
    "reused=(true|false) rowFingerprint=[0-9a-f]{16} invariants=PASS");
const std::regex kTotal("totalMs=\\d+\\.\\d{3}");
const std::regex kTiming("(scheduleCodegen(Min|Median|P95|Max)Ms|validationMedianMs|totalMs)=\\d+\\.\\d{3}");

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

std::vector<std::string> metrics_lines(const Outcome& outcome) {
  std::vector<std::string> result;
  for (const auto& line : outcome.lines) {
    if (std::regex_match(line, kMetrics)) result.push_back(line);
  }
  return result;
}

std::vector<std::string> examples() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(std::string(KELVO_SOURCE_DIR) + "/examples")) {
    if (entry.path().extension() == ".json") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every example runs clean: a header, one well-formed metrics line per selected phase with figures
// that agree with each other, and the total line last.
TEST(ReportLines, EveryExamplePassesWithConsistentFigures) {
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
    EXPECT_EQ(metrics.size() + 2, outcome.lines.size()) << name << ": only header, metrics and total lines";
    EXPECT_TRUE(std::regex_match(outcome.lines.back(), kTotal)) << name << ": " << outcome.lines.back();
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
  auto strip = [](const Outcome& outcome) {
    std::vector<std::string> lines;
    for (const auto& line : outcome.lines) lines.push_back(std::regex_replace(line, kTiming, "$1=T"));
    return lines;
  };
  const Outcome first = run(example("multi_phase.json") + " --iterations 2");
  const Outcome second = run(example("multi_phase.json") + " --iterations 2");
  ASSERT_EQ(first.status, 0) << first.error;
  ASSERT_EQ(second.status, 0) << second.error;
  EXPECT_EQ(strip(first), strip(second));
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
  ASSERT_EQ(outcome.lines.size(), 3u);
  const std::string expected_prefix =
      "phase=0 transfers=0 destinations=0 initialHorizonCycles=0 horizonCycles=0 endpointLowerBoundCycles=0 "
      "lowerBoundGapCycles=0 neighborhoodImprovements=0 rowWords=2 maximumRowWords=1 ";
  EXPECT_EQ(outcome.lines[1].substr(0, expected_prefix.size()), expected_prefix);
  EXPECT_EQ(fields(outcome.lines[1]).at("rowFingerprint"), "8776dc05f5687cdb");
}

// Each phase dumps the tile in its first timed run, before its own metrics line: activity lines,
// then the program line and the decoded text (ending in an empty line).
TEST(ReportLines, DumpTilePrecedesEachPhasesMetrics) {
  const Outcome outcome = run(example("multi_phase.json") + " --iterations 2 --dump-tile 3");
  ASSERT_EQ(outcome.status, 0) << outcome.error;
  const std::regex activity(
      "phase=(\\d+) logicalTile=3 transfer=\\d+ (Send|Receive|PartnerBusy) cycles=\\d+\\.\\.\\d+ memoryEnd=\\d+ "
      "address=0x[0-9a-f]+ words=\\d+");
  const std::regex program_header("phase=(\\d+) logicalTile=3");
  const std::regex decoded("word\\+\\d+ cycles=\\d+\\.\\.\\d+ .+");
  std::vector<std::string> dumped_phases;
  std::string pending_phase;  // phase whose program was dumped and whose metrics line is due
  bool in_program = false;
  for (std::size_t i = 1; i + 1 < outcome.lines.size(); ++i) {
    const std::string& line = outcome.lines[i];
    std::smatch m;
    if (in_program) {
      if (line.empty()) {
        in_program = false;
      } else {
        EXPECT_TRUE(std::regex_match(line, decoded)) << line;
      }
    } else if (std::regex_match(line, m, activity)) {
      EXPECT_TRUE(pending_phase.empty()) << line;
    } else if (std::regex_match(line, m, program_header)) {
      pending_phase = m[1];
      in_program = true;
    } else {
      ASSERT_TRUE(std::regex_match(line, kMetrics)) << line;
      EXPECT_EQ(fields(line).at("phase"), pending_phase) << "dump must come before the metrics line";
      dumped_phases.push_back(pending_phase);
      pending_phase.clear();
    }
  }
  EXPECT_EQ(dumped_phases, (std::vector<std::string>{"9", "4", "12", "7"}));
  // The empty phase still dumps the lone return word.
  const auto empty_at = std::find(outcome.lines.begin(), outcome.lines.end(), "phase=12 logicalTile=3");
  ASSERT_NE(empty_at, outcome.lines.end());
  EXPECT_EQ(*(empty_at + 1), "word+0 cycles=0..0 Return");
  EXPECT_EQ(*(empty_at + 2), "");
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

// Width selection through the recipe cache, replay of the cached recipe and relocation, driven
// through the built exchange_schedule_bench binary.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/process.hpp"

namespace {

using kelvo_test::Outcome;
using kelvo_test::run_binary;
using kelvo_test::ScratchDir;

// Phase 5: a long multicast to the partner pair (4, 5) that pays off paired, beside two transfers that
// stay ordinary. Phase 6: a shorter paired-eligible multicast to (6, 7) and a point-to-point transfer.
const std::string kSnapshot = R"({"schema_version": 3, "tile_count": 16, "phases": [
{"phase": 5, "transfers": [[0, [4096], [[4, 8192], [5, 8192]], 4000, "Word32"],
                           [8, [4096], [[11, 36864]], 300, "Word32"],
                           [6, [4096], [[9, 12288], [10, 12288]], 200, "Word32"]]},
{"phase": 6, "transfers": [[2, [4096], [[6, 8192], [7, 8192]], 256, "Word32"],
                           [3, [16384], [[12, 8192]], 100, "Word32"]]}]})";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The key=value fields of every metrics line, by phase id; timing fields are left out because they
// differ from run to run.
std::map<std::string, std::map<std::string, std::string>> metrics(const Outcome& outcome) {
  std::map<std::string, std::map<std::string, std::string>> by_phase;
  for (const std::string& line : lines_of(outcome.out)) {
    if (line.rfind("phase=", 0) != 0 || line.find(" invariants=PASS") == std::string::npos) continue;
    std::map<std::string, std::string> fields;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      const auto eq = word.find('=');
      if (eq == std::string::npos || word.substr(0, eq).ends_with("Ms")) continue;
      fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    by_phase[fields["phase"]] = fields;
  }
  return by_phase;
}

std::size_t count_lines_with(const Outcome& outcome, const std::string& text) {
  std::size_t n = 0;
  for (const std::string& line : lines_of(outcome.out)) n += line.find(text) != std::string::npos;
  return n;
}

class RecipeCacheRuns : public ::testing::Test {
 protected:
  Outcome run(std::vector<std::string> options, const std::string& snapshot = kSnapshot) {
    options.insert(options.begin(), scratch_.write("snapshot.json", snapshot).string());
    return run_binary(KELVO_BENCH_BINARY, options, scratch_, {"SPDLOG_LEVEL=kelvo_codegen::exchange=info"});
  }

  ScratchDir scratch_;
};

TEST_F(RecipeCacheRuns, SelectionReplayAndRelocationReportTheirRuns) {
  const std::vector<std::string> counts = {"--warmup", "1", "--iterations", "3"};
  auto with = [&](std::vector<std::string> options) {
    options.insert(options.end(), counts.begin(), counts.end());
    return options;
  };
  const Outcome plain = run(with({}));
  const Outcome selected = run(with({"--select-widths"}));
  const Outcome replayed = run(with({"--select-widths", "--replay-cache"}));
  const Outcome relocated = run(with({"--select-widths", "--replay-cache", "--relocate-by", "64"}));
  for (const Outcome* o : {&plain, &selected, &replayed, &relocated}) {
    ASSERT_EQ(o->status, 0) << o->err;
    EXPECT_EQ(o->err, "");
    ASSERT_EQ(metrics(*o).size(), 2u) << o->out;
  }

  // Without the option nothing goes through the cache.
  EXPECT_EQ(count_lines_with(plain, "compared ordinary and paired exchange schedules"), 0u);
  // Every run of every phase starts from an empty cache: warm-up plus three timed runs compare widths.
  EXPECT_EQ(count_lines_with(selected, "compared ordinary and paired exchange schedules"), 8u);
  EXPECT_EQ(count_lines_with(selected, "reused exchange optimization"), 0u);
  // With a replay only the populating run compares; every later run replays the recipe.
  for (const Outcome* o : {&replayed, &relocated}) {
    EXPECT_EQ(count_lines_with(*o, "compared ordinary and paired exchange schedules"), 2u);
    EXPECT_EQ(count_lines_with(*o, "reused exchange optimization after validating relocated rows"), 8u);
  }

  for (const std::string phase : {"5", "6"}) {
    SCOPED_TRACE(phase);
    auto base = metrics(plain)[phase];
    auto chosen = metrics(selected)[phase];
    auto replay = metrics(replayed)[phase];
    auto moved = metrics(relocated)[phase];
    EXPECT_LT(std::stoul(chosen["horizonCycles"]), std::stoul(base["horizonCycles"]));
    EXPECT_EQ(base["reused"], "false");
    EXPECT_EQ(chosen["reused"], "false");
    EXPECT_EQ(replay["reused"], "true");
    EXPECT_EQ(moved["reused"], "true");
    EXPECT_EQ(replay["neighborhoodImprovements"], "0");
    EXPECT_EQ(replay["initialHorizonCycles"], replay["horizonCycles"]);
    // Relocated addresses show in the program words, not in the timing.
    EXPECT_NE(moved["rowFingerprint"], replay["rowFingerprint"]);
    for (auto* fields : {&chosen, &replay, &moved}) {
      (*fields).erase("reused");
      (*fields).erase("initialHorizonCycles");
      (*fields).erase("neighborhoodImprovements");
    }
    EXPECT_EQ(replay, chosen);
    moved.erase("rowFingerprint");
    chosen.erase("rowFingerprint");
    EXPECT_EQ(moved, chosen);
  }
}

TEST_F(RecipeCacheRuns, FailuresEndTheToolWithTheirMessage) {
  const std::string paired = R"({"schema_version": 3, "tile_count": 16, "phases": [
{"phase": 9, "transfers": [[0, [4096], [[4, 8192], [5, 8192]], 256, "Paired64"]]}]})";
  struct Case {
    const char* name;
    std::string snapshot;
    std::vector<std::string> options;
    std::string error;  // empty: the run succeeds
  };
  const std::string capture_error =
      "Error: invalid exchange-schedule snapshot: width selection requires an ordinary-transfer capture\n";
  const std::vector<Case> cases = {
      {"paired capture as captured", paired, {}, ""},
      {"paired capture with selection", paired, {"--select-widths"}, capture_error},
      {"paired capture in the populating run", paired, {"--select-widths", "--replay-cache"}, capture_error},
      // 4096 + (2^32 - 4096) is 2^32: the first source address overflows.
      {"source address overflow", kSnapshot, {"--select-widths", "--replay-cache", "--relocate-by", "4294963200"},
       "Error: relocated address overflow\n"},
      // Sources stay below 2^32; the destination at 36864 of phase 5 does not.
      {"destination address overflow", kSnapshot,
       {"--select-widths", "--replay-cache", "--relocate-by", "4294934528"},
       "Error: relocated address overflow\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(c.options, c.snapshot);
    if (c.error.empty()) {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(metrics(o).size(), 1u);
      continue;
    }
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.error);
    EXPECT_TRUE(metrics(o).empty());
  }
}

}  // namespace

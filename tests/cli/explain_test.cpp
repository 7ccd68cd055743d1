// --explain and --timeline through the built binary: where the explain block goes, what it leaves
// unchanged, the files of the timeline directory and the errors of both options.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/process.hpp"

namespace {

namespace fs = std::filesystem;

// Runs the benchmark binary on the example snapshots with and without the two options and compares
// the results. Explain lines are filtered out of one report, and what remains must equal the plain
// report once durations are masked. For the timeline, standard output must match the plain run
// while the files are read back from a directory the test owns. Failures follow the driver's
// statuses: 1 when the directory cannot be created, 2 when the command line is refused.
std::string example(const std::string& name) { return std::string(KELVO_SOURCE_DIR) + "/examples/" + name; }

// The scratch directory lasts only for this call. A test that reads files back after the run keeps
// its own ScratchDir and passes a path inside it.
kelvo_test::Outcome run(const std::vector<std::string>& args) {
  kelvo_test::ScratchDir scratch;
  return kelvo_test::run_binary(KELVO_BENCH_BINARY, args, scratch);
}

// getline drops the newline, and a newline at the very end adds no empty entry: "a\nb\n" gives two
// lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The output with every duration replaced, so that two runs compare equal.
std::string without_timings(const std::string& text) {
  // Matches only a figure with exactly three decimals, so totalMs=12.345 becomes totalMs=T while a
  // figure printed in another form stays visible in the comparison.
  static const std::regex timing("(Ms)=\\d+\\.\\d{3}");
  return std::regex_replace(text, timing, "$1=T");
}

TEST(Explain, BlockFollowsEachMetricsLineAndLeavesTheRestUnchanged) {
  const auto plain = run({example("multi_phase.json"), "--iterations", "2"});
  const auto explained = run({example("multi_phase.json"), "--iterations", "2", "--explain"});
  ASSERT_EQ(plain.status, 0);
  ASSERT_EQ(explained.status, 0) << explained.err;

  std::string kept;
  std::string current_phase;
  std::vector<std::string> phases_explained;
  for (const std::string& line : lines_of(explained.out)) {
    std::smatch m;
    // Explain lines also begin with "phase=", so they are picked out first and skipped before the
    // line can reach `kept`. Their number must equal that of the latest metrics line: after
    // "phase=9 transfers=", an explain line for phase 4 fails.
    if (std::regex_search(line, m, std::regex("^phase=(\\d+) explain (\\w+) "))) {
      EXPECT_EQ(m[1], current_phase) << line;
      if (m[2] == "summary") phases_explained.push_back(m[1]);
      continue;
    }
    if (std::regex_search(line, m, std::regex("^phase=(\\d+) transfers="))) current_phase = m[1];
    kept += line + "\n";
  }
  EXPECT_EQ(without_timings(kept), without_timings(plain.out));
  // The order is that of the report, not numeric. A missing or repeated summary also changes the
  // list.
  EXPECT_EQ(phases_explained, (std::vector<std::string>{"9", "4", "12", "7"}));
  // The empty phase 12 explains a zero horizon with no chain.
  EXPECT_NE(explained.out.find("phase=12 explain summary transfers=0 horizonCycles=0 endpointLowerBoundCycles=0 "
                               "lowerBoundGapCycles=0 gapPercent=0.0 boundTiles=0 chainLinks=0"),
            std::string::npos);
}

TEST(Explain, WorksThroughTheRecipeCache) {
  // The parser refuses --replay-cache without --select-widths, so both are given.
  const auto explained = run({example("sample.json"), "--select-widths", "--replay-cache", "--explain"});
  ASSERT_EQ(explained.status, 0) << explained.err;
  EXPECT_NE(explained.out.find(" explain chain links="), std::string::npos);
}

TEST(Timeline, CreatesTheDirectoryAndReplacesItsFiles) {
  kelvo_test::ScratchDir scratch;
  const fs::path directory = scratch.path() / "nested" / "timeline";
  fs::create_directories(directory);
  // If the run left this file alone, it would still read "stale" and fail the "<svg " check below.
  scratch.write("nested/timeline/phase-9.svg", "stale");
  const auto plain = run({example("multi_phase.json")});
  const auto timed = run({example("multi_phase.json"), "--timeline", directory.string()});
  ASSERT_EQ(timed.status, 0) << timed.err;
  // Only files: standard output is what it is without the option.
  EXPECT_EQ(without_timings(timed.out), without_timings(plain.out));
  for (const char* phase : {"9", "4", "12", "7"}) {
    const std::string svg = kelvo_test::slurp(directory / (std::string("phase-") + phase + ".svg"));
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(svg.rfind("<svg ", 0), 0u) << phase;
    const std::string trace = kelvo_test::slurp(directory / (std::string("phase-") + phase + ".trace.json"));
    EXPECT_EQ(trace.rfind("{\"traceEvents\":[", 0), 0u) << phase;
  }
  // A directory that does not exist yet, below one that does not either.
  const fs::path fresh = scratch.path() / "a" / "b";
  ASSERT_EQ(run({example("sample.json"), "--timeline", fresh.string()}).status, 0);
  EXPECT_TRUE(fs::exists(fresh / "phase-1.svg"));
}

TEST(Timeline, Errors) {
  kelvo_test::ScratchDir scratch;
  const fs::path file = scratch.write("not-a-directory", "x");
  const auto blocked = run({example("sample.json"), "--timeline", file.string()});
  EXPECT_EQ(blocked.status, 1);
  // Only the start of the report is compared, leaving the wording of the system's cause open.
  EXPECT_EQ(blocked.err.rfind("Error: create directory " + file.string() + "\n\nCaused by:\n", 0), 0u) << blocked.err;

  // A regular file cannot be a parent directory, so creating a path below it fails as well.
  const auto file_below = run({example("sample.json"), "--timeline", (file / "sub").string()});
  EXPECT_EQ(file_below.status, 1);

  // These are refused by the parser: an empty value, a missing value, and each option given twice,
  // even with different directories.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{example("sample.json"), "--timeline", ""},
        std::vector<std::string>{example("sample.json"), "--timeline"},
        std::vector<std::string>{example("sample.json"), "--explain", "--explain"},
        std::vector<std::string>{example("sample.json"), "--timeline", "x", "--timeline", "y"}}) {
    EXPECT_EQ(run(args).status, 2) << args.back();
  }
}

}  // namespace

// Scheduling with work on a second thread and with --single-thread, through the built binaries: the
// same output, apart from the timings, on a generated phase large enough for the validated greedy
// rerun and the local repair to start alongside.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cli/process.hpp"

namespace {

using kelvo_test::Outcome;
using kelvo_test::run_binary;
using kelvo_test::ScratchDir;

std::string without_timings(const std::string& out) {
  static const std::regex kDuration("Ms=[0-9.]+");
  return std::regex_replace(out, kDuration, "Ms=#");
}

TEST(SingleThread, SameOutputWithAndWithoutASecondThread) {
  ScratchDir scratch;
  struct Case {
    std::vector<std::string> generator;
    std::string dump_tile;
  };
  const Case cases[] = {
      // Gathers into 256 tiles: the unchecked greedy schedule fails its check and the broader repair
      // runs out of budget, so the rerun's and the local repair's results are both taken. (The
      // library tests cover work given up, on phases below the size where the tool starts it.)
      {{"--tiles", "256", "--transfers", "32768", "--seed", "7", "--mix", "gather=1"}, "17"},
  };
  for (const Case& c : cases) {
    const std::string path = (scratch.path() / "phase.json").string();
    std::vector<std::string> generate = c.generator;
    generate.insert(generate.end(), {"-o", path});
    const Outcome generated = run_binary(KELVO_GEN_BINARY, generate, scratch);
    ASSERT_EQ(generated.status, 0) << generated.err;
    const Outcome one = run_binary(KELVO_BENCH_BINARY, {path, "--single-thread", "--dump-tile", c.dump_tile}, scratch);
    const Outcome two = run_binary(KELVO_BENCH_BINARY, {path, "--dump-tile", c.dump_tile}, scratch);
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(two.status, 0) << two.err;
    EXPECT_NE(one.out.find(" invariants=PASS"), std::string::npos) << one.out;
    EXPECT_EQ(without_timings(one.out), without_timings(two.out)) << c.generator[1];
  }
}

}  // namespace

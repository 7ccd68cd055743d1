// The snapshot generator through its binary: its output decodes and validates, the benchmark
// schedules it, the same seed gives the same bytes, and bad options are refused.

#include <gtest/gtest.h>

#include <string>

#include "cli/process.hpp"
#include "codegen/exchange/snapshot_json.hpp"

namespace {

using kelvo_test::run_binary;
using kelvo_test::ScratchDir;

// Runs the snapshot generator as a child process and feeds its output onward: first to the
// library's decoder and validator in this process, then through a scratch file to the benchmark
// binary. Other tests compare the raw bytes of several runs, or check that refused options exit
// with 2, a message and no output.
kelvo_test::Outcome generate(const ScratchDir& scratch, std::vector<std::string> args) {
  return run_binary(KELVO_GEN_BINARY, args, scratch);
}

TEST(Generator, EveryPatternMixDecodesValidatesAndSchedules) {
  ScratchDir scratch;
  struct Case {
    std::string mix;
    std::string tiles;
  };
  // 1472 is the largest tile count used here, and 1473 is refused further down. The case with 3
  // tiles runs the default mix with very few partners to choose from.
  const Case cases[] = {
      {"", "1472"},          {"permutation=1", "64"}, {"shift=1,ring=1", "64"}, {"alltoall=1", "64"},
      {"gather=1", "64"},    {"multicast=1", "64"},   {"broadcast=1", "200"},   {"paired=1", "64"},
      {"repeat=1", "64"},    {"conflict=1", "64"},    {"loopback=1", "64"},     {"", "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mix + " on " + c.tiles + " tiles");
    std::vector<std::string> args{"--tiles", c.tiles, "--transfers", "300", "--phases", "2", "--seed", "11"};
    // An empty mix means the option is left out, so the generator falls back on its default.
    if (!c.mix.empty()) args.insert(args.end(), {"--mix", c.mix});
    auto generated = generate(scratch, args);
    ASSERT_EQ(generated.status, 0) << generated.err;

    auto snapshot = kelvo_codegen::exchange::decode_snapshot(generated.out);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    // Stops the test before phases[0] is read from an empty list.
    ASSERT_EQ(snapshot->phases.size(), 2u);
    // --transfers counts per phase: with two phases the first alone holds all 300.
    EXPECT_EQ(snapshot->phases[0].transfers.size(), 300u);
    EXPECT_TRUE(snapshot->validate().has_value());

    auto file = scratch.write("generated.json", generated.out);
    auto bench = run_binary(KELVO_BENCH_BINARY, {file.string()}, scratch);
    ASSERT_EQ(bench.status, 0) << bench.err;
    // Exit status 0 is not enough; the report must also state that the invariants hold.
    EXPECT_NE(bench.out.find("invariants=PASS"), std::string::npos);
  }
}

TEST(Generator, SameSeedSameBytesOtherSeedOtherBytes) {
  ScratchDir scratch;
  auto a = generate(scratch, {"--seed", "5", "--transfers", "500"});
  auto b = generate(scratch, {"--seed", "5", "--transfers", "500"});
  // Only the seed differs from the first two runs, so any difference in the output comes from it.
  auto c = generate(scratch, {"--seed", "6", "--transfers", "500"});
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(a.out, b.out);
  EXPECT_NE(a.out, c.out);
}

TEST(Generator, WritesToTheNamedFile) {
  ScratchDir scratch;
  auto path = scratch.path() / "out.json";
  auto written = generate(scratch, {"--transfers", "10", "-o", path.string()});
  ASSERT_EQ(written.status, 0);
  EXPECT_TRUE(written.out.empty());
  // Neither run names a seed, so this also needs the default seed to be the same from run to run.
  EXPECT_EQ(kelvo_test::slurp(path), generate(scratch, {"--transfers", "10"}).out);
}

TEST(Generator, RefusesBadOptions) {
  ScratchDir scratch;
  // The tile counts lie just outside the accepted range on the upper side and at a single tile on
  // the lower. A mix entry needs a known pattern name and a weight, and a lone weight of zero is
  // refused.
  const std::vector<std::vector<std::string>> cases = {
      {"--tiles", "1"}, {"--tiles", "1473"}, {"--max-words", "0"}, {"--mix", "bogus=1"},
      {"--mix", "paired"}, {"--mix", "paired=0"}, {"--frobnicate"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front() + " " + args.back());
    auto outcome = generate(scratch, args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_TRUE(outcome.out.empty());
    EXPECT_FALSE(outcome.err.empty());
  }
}

}  // namespace

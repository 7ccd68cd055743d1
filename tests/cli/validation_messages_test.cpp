// Every per-transfer rejection of a snapshot, through the built exchange_schedule_bench binary: the
// exact message on standard error, exit status 1 and nothing on standard output.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/process.hpp"

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string error;
};

// Runs the tool on a snapshot with the given text, with further arguments after the path.
Outcome run_on(const std::string& snapshot, const std::string& arguments = "") {
  kelvo_test::ScratchDir scratch;
  auto path = scratch.write("snapshot.json", snapshot);
  auto args = kelvo_test::split_arguments(arguments);
  args.insert(args.begin(), path.string());
  auto ran = kelvo_test::run_binary(KELVO_BENCH_BINARY, args, scratch);
  return {ran.status, std::move(ran.out), std::move(ran.err)};
}

std::string snapshot(int tile_count, const std::string& phases) {
  return R"({"schema_version": 3, "tile_count": )" + std::to_string(tile_count) + R"(, "phases": [)" + phases + "]}";
}

// Phase 7 with a valid transfer 0 followed by the transfer under test, written in array form
// [source, source_addresses, destinations, words, width].
std::string phase7(const std::string& transfer) {
  return R"({"phase": 7, "transfers": [[0, [0], [[1, 0]], 4, "Word32"], )" + transfer + "]}";
}

TEST(ValidationMessages, EachTransferCheckStopsTheToolWithItsMessage) {
  struct Case {
    const char* name;
    std::string snapshot;
    std::string message;
  };
  const std::string prefix = "Error: invalid exchange-schedule snapshot: phase 7 transfer 1 has ";
  const std::vector<Case> cases = {
      {"source tile", snapshot(16, phase7(R"([16, [0], [[9, 0]], 16, "Word32"])")),
       prefix + "source tile 16 outside 0..16"},
      {"word count", snapshot(16, phase7(R"([3, [0], [[9, 0]], 4149, "Word32"])")), prefix + "invalid word count 4149"},
      {"paired payload", snapshot(16, phase7(R"([10, [0], [[4, 0]], 127, "Paired64"])")),
       prefix + "invalid 127-word paired payload"},
      {"no source addresses", snapshot(16, phase7(R"([3, [], [[9, 0]], 16, "Word32"])")),
       prefix + "no source addresses"},
      {"unaligned source", snapshot(16, phase7(R"([3, [6], [[9, 0]], 16, "Word32"])")),
       prefix + "unaligned source address 0x6"},
      {"source span overflow", snapshot(16, phase7(R"([3, [4294967280], [[9, 0]], 8, "Word32"])")),
       "Error: exchange address arithmetic overflowed"},
      {"no destinations", snapshot(16, phase7(R"([3, [0], [], 16, "Word32"])")), prefix + "no destinations"},
      {"destination tile", snapshot(16, phase7(R"([3, [0], [[16, 0]], 16, "Word32"])")),
       prefix + "invalid destination tile 16"},
      {"loopback sharing an element", snapshot(16, phase7(R"([3, [0], [[3, 256], [9, 0]], 16, "Word32"])")),
       prefix + "invalid destination tile 3"},
      {"repeated destination", snapshot(16, phase7(R"([3, [0], [[9, 0], [9, 256]], 16, "Word32"])")),
       prefix + "invalid destination tile 9"},
      {"unaligned destination", snapshot(16, phase7(R"([10, [0], [[4, 4]], 128, "Paired64"])")),
       prefix + "unaligned destination address 0x4"},
      {"destination span overflow", snapshot(16, phase7(R"([3, [0], [[9, 4294967232]], 16, "Word32"])")),
       "Error: exchange address arithmetic overflowed"},
      // With three tiles the partner of tile 2 is outside the phase.
      {"paired partner", snapshot(3, phase7(R"([2, [0], [[1, 0]], 128, "Paired64"])")),
       "Error: logical tile 2 is out of range"},
      // Problems are checked one at a time: a transfer error comes before a later duplicate phase id,
      // and a duplicate phase id before that problem's own transfers.
      {"transfer before later duplicate",
       snapshot(16, phase7(R"([3, [0], [], 16, "Word32"])") + ", " + phase7(R"([3, [0], [[9, 0]], 16, "Word32"])")),
       prefix + "no destinations"},
      {"duplicate before its transfers",
       snapshot(16, phase7(R"([3, [0], [[9, 0]], 16, "Word32"])") + ", " + phase7(R"([3, [0], [], 16, "Word32"])")),
       "Error: invalid exchange-schedule snapshot: duplicate phase 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = run_on(c.snapshot);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.error, c.message + "\n");
    EXPECT_EQ(outcome.out, "");
  }
}

TEST(ValidationMessages, AcceptedEdgeTransfersPassValidation) {
  // The largest ordinary payload with a loopback into a separate element, and a paired payload of 128
  // words: validation passes, so the run stops only at the phase selection that follows it.
  const Outcome outcome = run_on(snapshot(16, phase7(R"([3, [0], [[3, 32768], [9, 0]], 4148, "Word32"], )"
                                                     R"([10, [0], [[4, 0], [5, 0]], 128, "Paired64"])")),
                                 "--phase 99");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.error, "Error: snapshot does not contain phase 99\n");
}

}  // namespace

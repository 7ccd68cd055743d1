// Hostile snapshot files and paths through the built exchange_schedule_bench binary: each ends in the
// error report ("Error: ..." on standard error, exit status 1) or, where the input is valid, in an
// ordinary run; never in a crash or a hang.

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include "cli/process.hpp"

namespace {

using kelvo_test::Outcome;
using kelvo_test::ScratchDir;

Outcome bench(const std::vector<std::string>& args, const ScratchDir& scratch) {
  return kelvo_test::run_binary(KELVO_BENCH_BINARY, args, scratch);
}

std::string snapshot_with(const std::string& extra_key, const std::string& phases = "[]") {
  return R"({"schema_version": 3, "tile_count": 4, )" + extra_key + R"(, "phases": )" + phases + "}";
}

std::string header(const std::string& path, int tiles, int phases) {
  return "snapshot=" + path + " tiles=" + std::to_string(tiles) + " phases=" + std::to_string(phases) +
         " warmup=0 iterations=1 repeatAware=true\n";
}

// Malformed text ends in the parse context around the decoder's message; valid text with odd content
// runs normally; the overflowing address and relocation end in their fixed messages.
TEST(HostileInputs, EachFileEndsInAnErrorReportOrARun) {
  const std::string digits400 = "1" + std::string(399, '0');
  const std::string one_transfer_at = R"([{"phase": 1, "transfers": [[0, [)";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> options;
    int status;
    std::string cause;  // status 1: a fragment of the parse error's cause, or the whole report when no
                        // "parse" context is expected (starting with "Error: ")
  };
  const std::vector<Case> cases = {
      {"nesting 100000 levels deep", std::string(100000, '[') + std::string(100000, ']'), {}, 1,
       "nesting deeper than 1024 levels"},
      {"400 digits in a field", R"({"schema_version": 3, "tile_count": )" + digits400 + R"(, "phases": []})", {}, 1,
       "is out of range for an unsigned 16-bit integer"},
      {"400 digits in an address", snapshot_with(R"("x": 0)", one_transfer_at + digits400 + R"(], [[1, 0]], 8, "Word32"]]}])"),
       {}, 1, "is out of range for an unsigned 32-bit integer"},
      {"400 digits in an ignored key", snapshot_with(R"("x": [)" + digits400 + ", 0." + digits400 + "e-400]"), {}, 0, ""},
      {"invalid UTF-8 inside an ignored key", snapshot_with("\"no\xC3\x28te\xFF\": 1"), {}, 1, "invalid UTF-8"},
      {"NUL byte inside an ignored value", snapshot_with(std::string("\"note\": \"a\0b\"", 13)), {}, 1,
       "control character"},
      {"NUL byte after the document", snapshot_with(R"("x": 0)") + std::string(1, '\0'), {}, 1, "trailing characters"},
      {"source address at 2^32 - 16",
       snapshot_with(R"("x": 0)", one_transfer_at + R"(4294967280], [[1, 0]], 8, "Word32"]]}])"), {}, 1,
       "Error: exchange address arithmetic overflowed\n"},
      {"relocation by 2^32 - 1",
       snapshot_with(R"("x": 0)", one_transfer_at + R"(4096], [[1, 8192]], 8, "Word32"]]}])"),
       {"--select-widths", "--replay-cache", "--relocate-by", "4294967295"}, 1,
       "Error: relocated address overflow\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const std::string path = scratch.write("snapshot.json", c.text).string();
    std::vector<std::string> args{path};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome o = bench(args, scratch);
    ASSERT_EQ(o.status, c.status) << o.err;
    if (c.status == 0) {
      EXPECT_EQ(o.out.substr(0, o.out.find('\n') + 1), header(path, 4, 0));
      EXPECT_EQ(o.err, "");
    } else if (c.cause.starts_with("Error: ")) {
      EXPECT_EQ(o.err, c.cause);
    } else {
      EXPECT_TRUE(o.err.starts_with("Error: parse " + path + "\n\nCaused by:\n    ")) << o.err;
      EXPECT_NE(o.err.find(c.cause), std::string::npos) << o.err;
      EXPECT_EQ(o.out, "");
    }
  }
}

TEST(HostileInputs, PathsThatAreNoSnapshotFile) {
  ScratchDir scratch;
  const std::string directory = scratch.path().string();
  const std::string missing = (scratch.path() / "missing.json").string();
  struct Case {
    std::string path;
    std::string err;
  };
  const std::vector<Case> cases = {
      {directory, "Error: parse " + directory + "\n\nCaused by:\n    Is a directory (os error 21)\n"},
      {missing, "Error: open " + missing + "\n\nCaused by:\n    No such file or directory (os error 2)\n"},
  };
  for (const Case& c : cases) {
    const Outcome o = bench({c.path}, scratch);
    EXPECT_EQ(o.status, 1) << c.path;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
}

// Cut after every byte, a small valid snapshot is a parse error until the whole document is there.
TEST(HostileInputs, EveryTruncationOfAValidSnapshot) {
  const std::string text =
      R"({"schema_version": 3, "tile_count": 8, "phases": [{"phase": 2, "transfers": [)"
      R"({"source": 0, "source_addresses": [4096], "destinations": [{"tile": 1, "address": 8192}], "words": 16, )"
      R"("width": "Word32"}, [2, [0, 64], [[3, 256], [4, 512]], 8, {"Word32": null}]]}]})"
      "\n";
  const std::size_t complete = text.size() - 1;  // without the final newline
  ScratchDir scratch;
  for (std::size_t size = 0; size <= text.size(); ++size) {
    SCOPED_TRACE(size);
    const std::string path = scratch.write("cut.json", text.substr(0, size)).string();
    const Outcome o = bench({path}, scratch);
    if (size >= complete) {
      ASSERT_EQ(o.status, 0) << o.err;
      EXPECT_TRUE(o.out.starts_with(header(path, 8, 1))) << o.out;
      continue;
    }
    ASSERT_EQ(o.status, 1) << o.out;
    EXPECT_TRUE(o.err.starts_with("Error: parse " + path + "\n\nCaused by:\n    ")) << o.err;
    EXPECT_EQ(o.out, "");
  }
}

// A 200 MB top-level array of numbers is refused as a snapshot (its third element is no phase list)
// after one pass over the text.
TEST(HostileInputs, TwoHundredMegabyteArrayOfNumbers) {
  ScratchDir scratch;
  const auto path = scratch.path() / "numbers.json";
  {
    std::string chunk;
    for (int i = 0; i < 100000; ++i) chunk += std::to_string(i) + ",";
    std::ofstream out(path, std::ios::binary);
    out << '[';
    for (std::size_t written = 0; written < 200'000'000; written += chunk.size()) out << chunk;
    out << "0]";
  }
  const Outcome o = bench({path.string()}, scratch);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: parse " + path.string() +
                       "\n\nCaused by:\n    invalid type for `phases`: expected an array, found a number at line 1 "
                       "column 6\n");
  EXPECT_EQ(o.out, "");
}

// The full topology with a hundred thousand transfers in one phase is valid and is scheduled.
TEST(HostileInputs, FullTopologyWithAHundredThousandTransfers) {
  ScratchDir scratch;
  const std::string path = (scratch.path() / "large.json").string();
  const Outcome generated = kelvo_test::run_binary(
      KELVO_GEN_BINARY, {"--tiles", "1472", "--transfers", "100000", "--seed", "7", "-o", path}, scratch);
  ASSERT_EQ(generated.status, 0) << generated.err;
  const Outcome o = bench({path}, scratch);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with(header(path, 1472, 1))) << o.out;
  EXPECT_NE(o.out.find(" transfers=100000 "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\ntotalMs="), std::string::npos) << o.out;
}

}  // namespace

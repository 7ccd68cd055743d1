// The benchmark driver's command line and start-up, through the built binary: exit status, standard
// output and standard error.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/expected_text.hpp"
#include "cli/process.hpp"

namespace {

namespace fs = std::filesystem;

using kelvo_test::Outcome;

// Every check here starts the benchmark binary as a child process and judges it by exit status,
// standard output and standard error. The tests sort outcomes by status: 2 for a refused command
// line, 1 for a start-up failure and 0 for success, and both failure kinds must leave standard
// output empty. Input is either the sample snapshot or a file written into the fixture's scratch
// directory, often from a phase list wrapped in the common header fields. GoogleTest builds a new
// fixture for each test, so files written by one test are not shared with the next.
class Cli : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& text) { return scratch_.write(name, text); }

  // Runs the binary with `args`; the logging variables are removed unless `env` sets them.
  Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return kelvo_test::run_binary(KELVO_BENCH_BINARY, args, scratch_, env);
  }

  const fs::path& dir() const { return scratch_.path(); }

  kelvo_test::ScratchDir scratch_;
};

const std::string kSample = std::string(KELVO_SOURCE_DIR) + "/examples/sample.json";

// `phases` is pasted in as raw JSON, so a caller with several phases writes the commas between
// them. The prefix is 51 characters long, and the column number expected for the missing `width`
// field counts it: changing the prefix moves that column.
std::string snapshot_with_phases(const std::string& phases) {
  return R"({"schema_version": 3, "tile_count": 16, "phases": [)" + phases + "]}";
}

// Without a newline, find gives npos and substr returns the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The snapshot argument, where there is one, is the sample that other tests run successfully, so a
// refusal comes from the options.
TEST_F(Cli, UsageErrorsExitTwoWithTheParsersMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // a part of the parser's message
  };
  // Numbers must be plain decimal digits: a sign, a hex prefix or an empty value is refused.
  // 4294967296 is 2^32, one more than 32 bits hold, and 18446744073709551616 is 2^64, one more
  // than 64 bits hold. Repeating an option is an error, even a flag without a value. In "--phase 1
  // 2" the option takes only the 1, and the 2 is left over as an extra positional argument.
  const std::vector<Case> cases = {
      {{}, "snapshot is required"},
      {{kSample, "--replay-cache"}, "--replay-cache requires --select-widths"},
      {{kSample, "--relocate-by", "5", "--select-widths"}, "--relocate-by requires --replay-cache"},
      {{kSample, "--warmup", "0x10"}, "--warmup"},
      {{kSample, "--iterations", "-1"}, "--iterations"},
      {{kSample, "--iterations=-1"}, "--iterations"},
      {{kSample, "--phase", "+1"}, "--phase"},
      {{kSample, "--warmup", ""}, "--warmup"},
      {{kSample, "--phase", "4294967296"}, "--phase"},
      {{kSample, "--relocate-by", "4294967296", "--replay-cache", "--select-widths"}, "--relocate-by"},
      {{kSample, "--dump-tile", "18446744073709551616"}, "--dump-tile"},
      {{kSample, "--warmup", "1", "--warmup", "2"}, "--warmup"},
      {{kSample, "--first-iteration-only", "--first-iteration-only"}, "--first-iteration-only"},
      {{kSample, "--phase", "1", "2"}, "2"},
      {{kSample, "-p", "1"}, "-p"},
  };
  for (const auto& c : cases) {
    auto outcome = run(c.args);
    // The last argument labels a failing case. back() on an empty vector is undefined, so the case
    // without arguments needs a label of its own.
    std::string shown = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_EQ(outcome.status, 2) << shown;
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << shown << ": " << outcome.err;
    EXPECT_EQ(outcome.out, "") << shown;
  }
}

TEST_F(Cli, HelpAndVersionExitZero) {
  auto version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kelvo-tests 0.1.0\nReplay and validate production exchange scheduling without KELVO hardware\n");
  // The long form is pinned to a literal text and the short form is compared with it, so a change
  // of the text is edited in one place.
  EXPECT_EQ(run({"-V"}).out, version.out);

  auto help = run({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(run({"--help"}).out, help.out);
  // Adjacent literals without a comma join into one entry. Each entry must appear unbroken in the
  // help, so wrapping a description over two lines would fail this search.
  for (const char* text : {
           "SNAPSHOT", "JSON snapshot written by kelvo-trivial-test --export-exchange-schedule",
           "--phase PHASES", "Restrict the benchmark to these physical exchange phase IDs",
           "--warmup WARMUP=0", "Untimed scheduler/codegen runs before measurement",
           "--iterations ITERATIONS=1", "Timed scheduler/codegen runs per selected phase",
           "--first-iteration-only", "Ignore sender addresses after the first Repeat iteration. This reproduces the "
           "unsafe scheduler behavior used before Repeat-aware memory-element hazard checking",
           "--select-widths", "Include the production comparison of ordinary and paired transfers",
           "--replay-cache", "Populate the production recipe cache before timing, then measure replay",
           "--relocate-by RELOCATE_BY=0", "Relocate every source/destination by this many bytes after cache warmup",
           "--dump-tile DUMP_TILE", "Decode the generated exchange program for this logical tile"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
}

TEST_F(Cli, HeaderLineThenTotal) {
  auto empty = write("empty.json", snapshot_with_phases(""));
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string header;
  };
  // "010" must come out as warmup=10: a leading zero does not mean octal, which would give 8.
  // Selecting phase 2 lowers the phase count from 2 to 1, and --first-iteration-only turns
  // repeatAware to false. The last case sets logging variables to odd values and still expects the
  // same header and an empty standard error.
  const std::vector<Case> cases = {
      {{kSample}, {}, "snapshot=" + kSample + " tiles=16 phases=2 warmup=0 iterations=1 repeatAware=true"},
      {{kSample, "--warmup", "010", "--iterations=3", "--phase", "2", "--first-iteration-only"},
       {},
       "snapshot=" + kSample + " tiles=16 phases=1 warmup=10 iterations=3 repeatAware=false"},
      {{empty.string()}, {}, "snapshot=" + empty.string() + " tiles=16 phases=0 warmup=0 iterations=1 repeatAware=true"},
      {{kSample}, {"SPDLOG_LEVEL=not a filter", "KELVO_LOG_FORMAT=json"},
       "snapshot=" + kSample + " tiles=16 phases=2 warmup=0 iterations=1 repeatAware=true"},
  };
  for (const auto& c : cases) {
    auto outcome = run(c.args, c.env);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(first_line(outcome.out), c.header);
    // The total must be the last line. The leading newline in the pattern makes it a line of its
    // own rather than the tail of another.
    EXPECT_TRUE(kelvo_test::mask_timings(outcome.out).ends_with("\ntotalMs=T\n")) << outcome.out;
  }
  // With no phase selected the total line follows the header directly.
  auto outcome = run({empty.string()});
  // The loop compares only the first and last lines, so stray output between them is caught here
  // by comparing the whole text.
  EXPECT_EQ(kelvo_test::mask_timings(outcome.out),
            "snapshot=" + empty.string() + " tiles=16 phases=0 warmup=0 iterations=1 repeatAware=true\ntotalMs=T\n");
}

TEST_F(Cli, StartUpFailuresExitOneWithTheErrorReport) {
  auto missing = (dir() / "missing.json").string();
  // Both phases exist in this file, so the duplicate --phase 7 fails for being repeated and not
  // for being absent.
  auto seven = write("seven.json", snapshot_with_phases(R"({"phase": 7, "transfers": []}, {"phase": 9, "transfers": []})")).string();
  auto schema = write("schema.json", R"({"schema_version": 2, "tile_count": 16, "phases": []})").string();
  // The expected column 79 is the opening brace of the transfer object: 51 characters of common
  // prefix plus 28 of the phase text up to and including that brace.
  auto no_width = write("no_width.json", snapshot_with_phases(
      R"({"phase": 1, "transfers": [{"source": 0, "source_addresses": [0], "destinations": [[1, 0]], "words": 4}]})")).string();
  // The transfer uses the array form, and its second element is the empty source address list. It
  // parses, so the failure has to come from validation.
  auto no_sources = write("no_sources.json", snapshot_with_phases(
      R"({"phase": 1, "transfers": [[0, [], [[1, 0]], 4, "Word32"]]})")).string();
  auto empty_file = write("empty_file.json", "").string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The prefix tells which stage failed: a missing file fails at "open", while a directory gets
  // past that and fails at "parse". In the last case phase 9 exists but 4 and 5 do not, and only
  // 4, the first missing one on the command line, is reported.
  const std::vector<Case> cases = {
      // The iteration count is checked before the file is touched.
      {{missing, "--iterations", "0"}, "Error: --iterations must be nonzero\n"},
      {{missing}, "Error: open " + missing + "\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {{dir().string()}, "Error: parse " + dir().string() + "\n\nCaused by:\n    Is a directory (os error 21)\n"},
      {{empty_file}, "Error: parse " + empty_file + "\n\nCaused by:\n    EOF while parsing a value at line 1 column 1\n"},
      {{no_width}, "Error: parse " + no_width + "\n\nCaused by:\n    missing field `width` at line 1 column 79\n"},
      {{schema}, "Error: invalid exchange-schedule snapshot: unsupported schema version 2 (expected 3)\n"},
      // Validation sees the full address lists, whatever --first-iteration-only says.
      {{no_sources, "--first-iteration-only"},
       "Error: invalid exchange-schedule snapshot: phase 1 transfer 0 has no source addresses\n"},
      {{seven, "--phase", "7", "--phase", "7"}, "Error: --phase contains a duplicate phase ID\n"},
      {{seven, "--phase", "9", "--phase", "4", "--phase", "5"}, "Error: snapshot does not contain phase 4\n"},
  };
  for (const auto& c : cases) {
    auto outcome = run(c.args);
    EXPECT_EQ(outcome.status, 1) << c.err;
    // The whole report is compared, including the blank line, the indentation of the cause and the
    // final newline.
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out, "") << c.err;
  }
}

}  // namespace

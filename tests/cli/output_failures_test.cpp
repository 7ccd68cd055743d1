// Both binaries when their output cannot be written: a write that fails (a full device) is an error
// with the operating system's reason and exit status 1, whichever write fails first (the final
// flush, a write of the dump in the middle of the run, a log line); a pipe whose reader has gone ends
// the run quietly, by SIGPIPE or, with the signal blocked, with status 1.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "cli/process.hpp"

namespace {

using kelvo_test::BrokenPipeSignal;
using kelvo_test::Outcome;
using kelvo_test::RunSetup;
using kelvo_test::ScratchDir;
using kelvo_test::StandardOutput;

const std::string kSample = std::string(KELVO_SOURCE_DIR) + "/examples/sample.json";
const std::string kNoSpace = "\n\nCaused by:\n    No space left on device (os error 28)\n";

struct Case {
  const char* what;
  std::string binary;
  std::vector<std::string> args;
  RunSetup setup;
  int status;  // -1: died from SIGPIPE
  std::string err;
};

void check(const Case& c) {
  SCOPED_TRACE(c.what);
  ScratchDir scratch;
  const Outcome ran = kelvo_test::run_binary(c.binary, c.args, scratch, c.setup);
  EXPECT_EQ(ran.status, c.status) << ran.err;
  EXPECT_EQ(ran.signal, c.status == -1 ? SIGPIPE : 0);
  EXPECT_EQ(ran.err, c.err);
}

TEST(OutputFailures, BenchmarkReportsAFullDeviceAndEndsQuietlyOnAClosedPipe) {
  // A busy tile's dump (about 20 KiB) and the debug log of several phases (about 36 KiB) overflow the
  // stream's buffer, so a write fails in the middle of the run; the sample's report lines fit in it,
  // so only the final flush fails.
  ScratchDir scratch;
  const std::string busy = (scratch.path() / "busy.json").string();
  const Outcome generated = kelvo_test::run_binary(
      KELVO_GEN_BINARY, {"--tiles", "4", "--transfers", "100", "--seed", "2", "-o", busy}, scratch);
  ASSERT_EQ(generated.status, 0) << generated.err;
  const std::string multi_phase = std::string(KELVO_SOURCE_DIR) + "/examples/multi_phase.json";

  const RunSetup full{{}, StandardOutput::DeviceFull};
  const Case cases[] = {
      {"the final flush fails", KELVO_BENCH_BINARY, {kSample}, full, 1, "Error: write standard output" + kNoSpace},
      {"a write of the dump fails", KELVO_BENCH_BINARY, {busy, "--dump-tile", "0"}, full, 1,
       "Error: write standard output" + kNoSpace},
      {"a log line fails",
       KELVO_BENCH_BINARY,
       {multi_phase},
       {{"SPDLOG_LEVEL=debug"}, StandardOutput::DeviceFull},
       1,
       "Error: write standard output" + kNoSpace},
      {"the run's own error comes first", KELVO_BENCH_BINARY, {"missing.json"}, full, 1,
       "Error: open missing.json\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {"closed pipe", KELVO_BENCH_BINARY, {kSample}, {{}, StandardOutput::ClosedPipe}, -1, ""},
      {"closed pipe, SIGPIPE ignored by the parent",
       KELVO_BENCH_BINARY,
       {kSample},
       {{}, StandardOutput::ClosedPipe, BrokenPipeSignal::Ignored},
       -1,
       ""},
      {"closed pipe, SIGPIPE blocked",
       KELVO_BENCH_BINARY,
       {kSample},
       {{}, StandardOutput::ClosedPipe, BrokenPipeSignal::Blocked},
       1,
       ""},
  };
  for (const Case& c : cases) check(c);
}

TEST(OutputFailures, GeneratorReportsAFullDeviceForStandardOutputAndItsFile) {
  ScratchDir scratch;
  const std::string missing = (scratch.path() / "no-such-folder" / "out.json").string();
  const RunSetup file{};
  const Case cases[] = {
      {"standard output", KELVO_GEN_BINARY, {}, {{}, StandardOutput::DeviceFull}, 1,
       "Error: write standard output" + kNoSpace},
      {"-o file", KELVO_GEN_BINARY, {"-o", "/dev/full"}, file, 1, "Error: write /dev/full" + kNoSpace},
      {"-o file that cannot be opened", KELVO_GEN_BINARY, {"-o", missing}, file, 1,
       "Error: cannot write " + missing + "\n"},
      {"closed pipe", KELVO_GEN_BINARY, {}, {{}, StandardOutput::ClosedPipe}, -1, ""},
      {"closed pipe, SIGPIPE blocked",
       KELVO_GEN_BINARY,
       {},
       {{}, StandardOutput::ClosedPipe, BrokenPipeSignal::Blocked},
       1,
       ""},
  };
  for (const Case& c : cases) check(c);
}

}  // namespace

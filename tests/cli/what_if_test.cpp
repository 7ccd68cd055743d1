// The whatif lines of exchange_schedule_bench and the changed snapshots of --what-if-dir, driven
// through the built binaries on a generated phase with buffer reuse, paired candidates and busy tiles.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/process.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text, const std::string& containing) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(containing) != std::string::npos) out.push_back(line);
  }
  return out;
}

std::string field(const std::string& line, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(" " + key + "=(\\S+)"))) return {};
  return m[1];
}

class WhatIfCli : public testing::Test {
 protected:
  void SetUp() override {
    snapshot_ = scratch_.path() / "phase.json";
    auto made = kelvo_test::run_binary(KELVO_GEN_BINARY,
                                       {"--tiles", "32", "--transfers", "200", "--seed", "1", "--mix",
                                        "conflict=3,permutation=1,paired=1", "-o", snapshot_.string()},
                                       scratch_);
    ASSERT_EQ(made.status, 0) << made.err;
  }
  kelvo_test::Outcome bench(std::vector<std::string> args) {
    args.insert(args.begin(), snapshot_.string());
    return kelvo_test::run_binary(KELVO_BENCH_BINARY, args, scratch_);
  }
  kelvo_test::ScratchDir scratch_;
  fs::path snapshot_;
};

// Every changed snapshot the tool writes is a snapshot the tool accepts, and scheduling it gives
// exactly the horizon its whatif line reported: a relocation is the capture with one destination
// moved, scheduled with the run's own options (under --select-widths with widths selected afresh),
// a paired change the problem as scheduled with that one width changed, scheduled without width
// selection. The phase has relocations, paired changes and order changes.
TEST_F(WhatIfCli, WrittenSnapshotsScheduleToTheReportedHorizon) {
  for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{{}, {"--select-widths"}}) {
    SCOPED_TRACE(options.empty() ? "plain" : options.front());
    const fs::path dir = scratch_.path() / (options.empty() ? "plain" : "widths");
    std::vector<std::string> args = options;
    args.insert(args.end(), {"--what-if", "20", "--what-if-dir", dir.string()});
    const auto ran = bench(args);
    ASSERT_EQ(ran.status, 0) << ran.err;
    const auto lines = lines_of(ran.out, " whatif ");
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines_of(ran.out, " explain ").empty());  // the chain is analysed without being printed
    std::set<std::string> changes;
    std::set<std::string> checked;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      SCOPED_TRACE(line);
      EXPECT_EQ(field(line, "rank"), std::to_string(i + 1));
      const std::string change = field(line, "change");
      changes.insert(change);
      const std::string file = field(line, "snapshot");
      if (!file.empty()) {
        EXPECT_TRUE(change == "relocate" || change == "paired");
      }
      if (file.empty() || field(line, "outcome") != "measured") continue;
      std::vector<std::string> again_args = change == "relocate" ? options : std::vector<std::string>{};
      again_args.insert(again_args.begin(), file);
      const auto again = kelvo_test::run_binary(KELVO_BENCH_BINARY, again_args, scratch_);
      ASSERT_EQ(again.status, 0) << again.err;
      const auto metrics = lines_of(again.out, " initialHorizonCycles=");
      ASSERT_EQ(metrics.size(), 1u);
      EXPECT_EQ(field(metrics[0], "horizonCycles"), field(line, "horizonCycles"));
      checked.insert(change);
    }
    // Under width selection this phase's chain has no transfer left to pair.
    EXPECT_TRUE(checked.contains("relocate"));
    EXPECT_EQ(checked.contains("paired"), options.empty());
    EXPECT_TRUE(changes.contains("order"));
  }
}

// The lines are the same for one and for eight what-if threads, and the phase's own lines are those
// of a run without --what-if.
TEST_F(WhatIfCli, LinesDoNotDependOnTheThreadCount) {
  const auto one = bench({"--what-if", "12", "--what-if-jobs", "1"});
  const auto eight = bench({"--what-if", "12", "--what-if-jobs", "8"});
  const auto plain = bench({});
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(eight.status, 0) << eight.err;
  EXPECT_FALSE(lines_of(one.out, " whatif ").empty());
  EXPECT_EQ(lines_of(one.out, " whatif "), lines_of(eight.out, " whatif "));
  const auto metrics = lines_of(one.out, " initialHorizonCycles=");
  const auto plain_metrics = lines_of(plain.out, " initialHorizonCycles=");
  ASSERT_EQ(metrics.size(), plain_metrics.size());
  for (std::size_t i = 0; i < metrics.size(); ++i) {
    EXPECT_EQ(field(metrics[i], "horizonCycles"), field(plain_metrics[i], "horizonCycles"));
    EXPECT_EQ(field(metrics[i], "rowFingerprint"), field(plain_metrics[i], "rowFingerprint"));
  }
}

// The page is one file that names no outside resource; without --what-if it has no what-if table,
// and a page that cannot be written fails the run after every line was printed.
TEST_F(WhatIfCli, ReportPageIsSelfContainedAndAnUnwritablePathFails) {
  const fs::path page = scratch_.path() / "page.html";
  const auto ran = bench({"--report-html", page.string()});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(lines_of(ran.out, " whatif ").empty());
  const std::string html = kelvo_test::slurp(page);
  EXPECT_NE(html.find("<section class=\"phase\" id=\"phase-1\">"), std::string::npos);
  EXPECT_NE(html.find("<svg"), std::string::npos);
  EXPECT_EQ(html.find("class=\"what-if\""), std::string::npos);
  for (const char* outside : {"src=\"", "href=\"http", "@import", "url("}) EXPECT_EQ(html.find(outside), std::string::npos) << outside;

  const auto refused = bench({"--report-html", (scratch_.path() / "missing" / "page.html").string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("page.html"), std::string::npos) << refused.err;
  EXPECT_EQ(lines_of(refused.out, "totalMs=").size(), 1u);
}

TEST_F(WhatIfCli, OptionsThatNeedWhatIfOrANonzeroCountAreUsageErrors) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--what-if-dir", "x"}, {"--what-if-jobs", "2"}, {"--what-if", "3", "--what-if-jobs", "0"},
           {"--what-if", "-1"}, {"--what-if", "3", "--what-if-dir", ""}}) {
    const auto ran = bench(args);
    EXPECT_EQ(ran.status, 2) << args.front() << ": " << ran.err;
  }
}

}  // namespace

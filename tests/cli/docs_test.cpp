// The examples of docs/snapshot-format.md, run through the built tool: every JSON block of the page
// is a snapshot the tool accepts, and its output equals the page's output block, timings aside. A
// change of the format or of the report that the page does not follow fails here.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/process.hpp"

namespace {

struct FencedBlock {
  std::string language;  // the word after the opening ```
  std::string text;      // the lines between the fences, each ending in a newline
};

std::vector<FencedBlock> fenced_blocks(const std::string& markdown) {
  std::vector<FencedBlock> blocks;
  bool inside = false;
  std::istringstream lines(markdown);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("```")) {
      if (!inside) blocks.push_back({line.substr(3), ""});
      inside = !inside;
    } else if (inside) {
      blocks.back().text += line + "\n";
    }
  }
  return blocks;
}

// Durations change from run to run; every other byte of the report is fixed.
std::string without_timings(const std::string& report) {
  static const std::regex kDuration("Ms=\\d+\\.\\d{3}");
  return std::regex_replace(report, kDuration, "Ms=#.###");
}

TEST(SnapshotFormatPage, EveryExampleRunsAndPrintsTheDocumentedReport) {
  const auto page = kelvo_test::slurp(std::string(KELVO_SOURCE_DIR) + "/docs/snapshot-format.md");
  std::vector<std::string> snapshots;
  std::vector<std::string> reports;
  for (const auto& block : fenced_blocks(page)) {
    if (block.language == "json") snapshots.push_back(block.text);
    if (block.language == "text" && block.text.starts_with("snapshot=")) reports.push_back(block.text);
  }
  ASSERT_EQ(snapshots.size(), 2u) << "the object form and the array form of the example";
  ASSERT_EQ(reports.size(), 1u);

  kelvo_test::ScratchDir scratch;
  const auto path = scratch.write("example.json", "");
  for (const auto& snapshot : snapshots) {
    scratch.write("example.json", snapshot);
    auto ran = kelvo_test::run_binary(KELVO_BENCH_BINARY, {path.string()}, scratch);
    ASSERT_EQ(ran.status, 0) << ran.err << snapshot;
    EXPECT_EQ(ran.err, "");
    // The header names the snapshot as given on the command line; the page calls it example.json.
    const std::string header_path = "snapshot=" + path.string() + " ";
    ASSERT_TRUE(ran.out.starts_with(header_path)) << ran.out;
    ran.out.replace(0, header_path.size(), "snapshot=example.json ");
    EXPECT_EQ(without_timings(ran.out), without_timings(reports.front())) << snapshot;
  }
}

}  // namespace

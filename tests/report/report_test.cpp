// The writers of the explain block, the trace-event file and the SVG timeline.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "analysis/phase_explanation.hpp"
#include "codegen/exchange/pipeline.hpp"
#include "codegen/random_phases.hpp"
#include "report/explain_lines.hpp"
#include "report/timeline_svg.hpp"
#include "report/trace_events.hpp"

namespace {

using namespace kelvo_codegen::exchange;
using kelvo_analysis::PhaseExplanation;

// Default for explained(); the test with 200 tiles passes its own count to both random_phase and
// explained instead.
constexpr std::uint16_t kTiles = 16;

// Keeps the three values of one run together because the writers need different pairs:
// explain_lines reads the explanation and the problem, while trace_event_json and timeline_svg
// read the explanation and the schedule.
struct Explained {
  ExchangeScheduleProblem problem;
  PhysicalExchangePhase result;
  PhaseExplanation explanation;
};

// Schedules the problem, then explains that same schedule, so the horizon and chain in the
// explanation belong to the activities in the result. The checks are EXPECT_TRUE because gtest's
// ASSERT_TRUE works only in functions returning void. The problem is moved only in the return,
// after both calls have read it.
Explained explained(ExchangeScheduleProblem problem, std::uint16_t tiles = kTiles) {
  auto result = schedule_exchange_problem(tiles, problem);
  EXPECT_TRUE(result.has_value());
  auto explanation = kelvo_analysis::explain_phase(tiles, problem, *result);
  EXPECT_TRUE(explanation.has_value());
  return {std::move(problem), std::move(*result), std::move(*explanation)};
}

// Two forwards: 0 writes tile 1, 1 sends it on from tile 1 to tile 2.
Explained forwarding() {
  // Transfer 0 writes 128 words, or 512 bytes, to 0x20000..0x20200 on tile 1, and transfer 1 takes
  // its source from that same address. This overlap is the read-after-write dependency that makes
  // the second transfer wait and gives a chain of two links.
  return explained({5,
                    {{0, {0x1000}, {{1, 0x20000}}, 128, ExchangeItemWidth::Word32},
                     {1, {0x20000}, {{2, 0x30000}}, 128, ExchangeItemWidth::Word32}}});
}

TEST(ExplainLines, WholeBlockOfATwoLinkChain) {
  const Explained e = forwarding();
  // The gap is 593 - 128 = 465 cycles, and 465 / 593 gives 78.4 percent. Tile 1 sends for 128
  // cycles and receives for 128, yet counts as 128 / 593 = 21.6 percent busy, so the two
  // directions are not added up. The link spans meet at 293 and fill the horizon: 128 + 165 = 293,
  // then 128 + 172 = 300, together 593.
  EXPECT_EQ(kelvo_report::explain_lines(e.explanation, e.problem),
            "phase=5 explain summary transfers=2 horizonCycles=593 endpointLowerBoundCycles=128 "
            "lowerBoundGapCycles=465 gapPercent=78.4 boundTiles=3 chainLinks=2 activeTiles=3\n"
            "phase=5 explain boundTile logicalTile=0 physicalTile=0 sendCycles=128 receiveCycles=0 "
            "partnerBusyCycles=0 sendItems=128 receiveItems=0 busyPercent=21.6\n"
            "phase=5 explain boundTile logicalTile=1 physicalTile=2 sendCycles=128 receiveCycles=128 "
            "partnerBusyCycles=0 sendItems=128 receiveItems=128 busyPercent=21.6\n"
            "phase=5 explain boundTile logicalTile=2 physicalTile=64 sendCycles=0 receiveCycles=128 "
            "partnerBusyCycles=0 sendItems=0 receiveItems=128 busyPercent=21.6\n"
            "phase=5 explain link index=0 transfer=0 sourceTile=0 destinationTiles=1 words=128 width=Word32 tile=1 "
            "activity=Receive cycles=165..293 memoryEnd=298 span=0..293 work=128 latency=165 encodingSlack=0 idle=0 "
            "binding=phaseStart\n"
            "phase=5 explain link index=1 transfer=1 sourceTile=1 destinationTiles=2 words=128 width=Word32 tile=2 "
            "activity=Receive cycles=460..588 memoryEnd=593 span=293..593 work=128 latency=172 encodingSlack=0 idle=0 "
            "binding=precedence other=0 bindingTile=1 edge=RAW edgeTile=1 bytes=0x20000..0x20200\n"
            "phase=5 explain chain links=2 cycles=593 work=256 latency=337 encodingSlack=0 idle=0 phaseStart=1/293 "
            "precedence=1/300 senderBusy=0/0 partnerBusy=0/0 receiverBusy=0/0 receiveWindow=0/0 memoryHazard=0/0\n"
            "phase=5 explain busyTile rank=1 logicalTile=0 physicalTile=0 sendCycles=128 receiveCycles=0 "
            "partnerBusyCycles=0 sendItems=128 receiveItems=0 busyPercent=21.6\n"
            "phase=5 explain busyTile rank=2 logicalTile=1 physicalTile=2 sendCycles=128 receiveCycles=128 "
            "partnerBusyCycles=0 sendItems=128 receiveItems=128 busyPercent=21.6\n"
            "phase=5 explain busyTile rank=3 logicalTile=2 physicalTile=64 sendCycles=0 receiveCycles=128 "
            "partnerBusyCycles=0 sendItems=0 receiveItems=128 busyPercent=21.6\n"
            "phase=5 explain busyHistogram 0-10=0 10-20=0 20-30=3 30-40=0 40-50=0 50-60=0 60-70=0 70-80=0 80-90=0 "
            "90-100=0\n");
}

TEST(TraceEvents, ParsesAndEverySliceLiesWithinTheHorizon) {
  for (std::uint32_t seed : {3u, 11u}) {
    const Explained e = explained(kelvo_test::random_phase(seed, kTiles, 80));
    // parse throws on malformed JSON and at() throws on a missing key, so either one fails the
    // test.
    const auto document = nlohmann::json::parse(kelvo_report::trace_event_json(e.explanation, e.result));
    std::size_t slices = 0, critical = 0, flows = 0, tracks = 0;
    for (const auto& event : document.at("traceEvents")) {
      const std::string ph = event.at("ph");
      if (ph == "X") {
        ++slices;
        const std::uint64_t ts = event.at("ts");
        const std::uint64_t dur = event.at("dur");
        EXPECT_LE(ts + dur, e.explanation.horizon);
        if (event.at("cat") == "critical") ++critical;
        EXPECT_TRUE(event.at("args").contains("transfer") && event.at("args").contains("words") &&
                    event.at("args").contains("address"));
      } else if (ph == "s" || ph == "f") {
        ++flows;
      } else if (ph == "M" && event.at("name") == "process_name") {
        ++tracks;
        EXPECT_TRUE(std::regex_match(std::string(event.at("args").at("name")), std::regex("tile \\d+ \\(physical \\d+\\)")));
      }
    }
    // The activities are held in one list per tile, so the expected slice count is the sum of the
    // list sizes. A dropped or doubled slice shows up here even if it lies within the horizon.
    std::size_t activities = 0;
    for (const auto& list : e.result.activities) activities += list.size();
    EXPECT_EQ(slices, activities);
    EXPECT_EQ(critical, e.explanation.chain.size());
    // An arrow joins each pair of neighbouring links and takes two events, its start "s" and its
    // finish "f", so three links give 2 * 2 = 4 flows. size() is unsigned, so the formula needs a
    // chain of at least one link.
    EXPECT_EQ(flows, 2 * (e.explanation.chain.size() - 1));
    EXPECT_EQ(tracks, e.explanation.active_tiles.size());
    EXPECT_EQ(document.at("otherData").at("horizonCycles"), e.explanation.horizon);
  }
}

// The search moves on by one character after a match, so overlapping matches count too: "aa"
// occurs twice in "aaa".
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(TimelineSvg, ShowsBoundChainAndBusyTilesInAtMost64Rows) {
  // The phase needs more tiles to show than the limit of 64 rows, otherwise the exact count below
  // would not exercise the cap.
  const Explained e = explained(kelvo_test::random_phase(7, 200, 600), 200);
  const std::string svg = kelvo_report::timeline_svg(e.explanation, e.result);
  // rfind with position 0 can match only at the very start, so this is a prefix check.
  EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
  EXPECT_EQ(count(svg, "<g class=\"row\""), 64u);
  EXPECT_NE(svg.find("data-rows=\"64\""), std::string::npos);
  for (const auto& load : e.explanation.bound_tiles) {
    // The closing quote is part of the search text; without it tile 1 would also be found in tile
    // 12.
    EXPECT_NE(svg.find("data-tile=\"" + std::to_string(load.tile) + "\""), std::string::npos);
  }
  for (const auto& load : e.explanation.busiest) {
    EXPECT_NE(svg.find("data-tile=\"" + std::to_string(load.tile) + "\""), std::string::npos);
  }
  EXPECT_NE(svg.find("<polyline"), std::string::npos);
  for (const char* colour : {kelvo_report::kSendColour, kelvo_report::kReceiveColour, kelvo_report::kPartnerColour}) {
    EXPECT_NE(svg.find(colour), std::string::npos);
  }
}

// 64 000 one-cycle activities on 64 tiles, `spacing` cycles apart on each tile, over a horizon of
// 2 000 000 cycles (about 1 700 cycles per pixel).
std::string svg_of_small_activities(std::uint32_t spacing) {
  PhysicalExchangePhase result;
  result.activities.resize(64);
  PhaseExplanation e;
  e.horizon = 2'000'000;
  // Each tile gets 64 000 / 64 = 1 000 activities, the last one starting at 999 * spacing. With a
  // spacing of 2 000 that is cycle 1 998 000, just inside the horizon.
  for (std::uint32_t i = 0; i < 64'000; ++i) {
    const auto tile = static_cast<std::uint16_t>(i % 64);
    const std::uint32_t start = (i / 64) * spacing;
    // Sends and receives alternate by round: i = 0..63 are sends, 64..127 receives. Within one
    // lane the distance is therefore twice the spacing, and each tile ends up with 500 one-cycle
    // activities of each kind, which is where the two 500s in active_tiles come from.
    result.activities[tile].push_back({i, start, start + 1, start + 1, 0x1000, 1, 1,
                                       i % 128 < 64 ? ExchangeActivityKind::Send : ExchangeActivityKind::Receive,
                                       ExchangeItemWidth::Word32});
  }
  for (std::uint16_t tile = 0; tile < 64; ++tile) e.active_tiles.push_back({tile, tile, 500, 500, 0, 0, 0});
  return kelvo_report::timeline_svg(e, result);
}

TEST(TimelineSvg, SubPixelActivitiesMergeAndTheFileStaysSmall) {
  // 200 cycles apart: many activities per pixel, so each lane is one merged bar.
  const std::string dense = svg_of_small_activities(200);
  EXPECT_EQ(count(dense, "<g class=\"row\""), 64u);
  // The path fragment v8h- stands for one bar, so 64 rows with a send lane and a receive lane give
  // 128.
  EXPECT_EQ(count(dense, "v8h-"), 64u * 2);
  // 2 000 cycles apart: a one-pixel bar and a one-pixel gap by turns, the most bars a lane can hold.
  const std::string sparse = svg_of_small_activities(2000);
  // 5u << 20 is 5 242 880 bytes.
  EXPECT_LT(sparse.size(), 5u << 20);
}

}  // namespace

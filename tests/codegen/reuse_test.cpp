// The schedule recipe cache: a full selection records a recipe, a phase of the same shape replays it
// when the programs match up to addresses, and anything else optimises again.

#include "codegen/exchange/reuse/schedule_cache.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "codegen/exchange/greedy.hpp"
#include "codegen/exchange/invariants.hpp"
#include "codegen/exchange/pending.hpp"
#include "common/siphash.hpp"
#include "runtime/log.hpp"
#include "support/random_phases.hpp"

namespace {

using namespace kelvo_codegen::exchange;
using reuse::ExchangeScheduleCache;

constexpr std::uint16_t kTiles = 16;
// The cache files its recipes under this phase number, so phases that are meant to meet the same
// recipe must share it.
constexpr ExchangePhaseId kPhase = 5;

// Ordinary width with a single source address. Width selection accepts only ordinary transfers as
// input and decides on pairing itself.
ExchangeScheduleTransfer word32(std::uint16_t source, std::uint32_t address,
                                std::vector<ExchangeScheduleDestination> destinations, std::uint32_t words) {
  return {source, {address}, std::move(destinations), words, ExchangeItemWidth::Word32};
}

// A long multicast to the pair (4, 5), which pays off paired, beside a point-to-point transfer and a
// multicast to tiles of different pairs, which stay ordinary.
ExchangeScheduleProblem capture() {
  // No tile takes part in two of these transfers, so they compete for no tile.
  return {kPhase,
          {word32(0, 0x1000, {{4, 0x2000}, {5, 0x2000}}, 4000), word32(8, 0x1000, {{11, 0x9000}}, 300),
           word32(6, 0x1000, {{9, 0x3000}, {10, 0x3000}}, 200)}};
}

// Works on its own copy and shifts source and destination addresses by the same amount. Tiles,
// word counts and list lengths stay, so the shape hash stays too.
ExchangeScheduleProblem relocated(ExchangeScheduleProblem problem, std::uint32_t offset) {
  for (auto& t : problem.transfers) {
    for (auto& a : t.source_addresses) a += offset;
    for (auto& d : t.destinations) d.address += offset;
  }
  return problem;
}

// Reads the cache's decisions from its log, which goes to standard output: a replay and a failed
// replay each write one line, while a plain optimisation writes none.
class RecipeCache : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The debug level lets the cache's lines through,
  // and JSON gives them the fixed field text that the tests search for.
  static void SetUpTestSuite() {
    ::setenv("SPDLOG_LEVEL", "kelvo_codegen::exchange::reuse=debug", 1);
    ::setenv("KELVO_LOG_FORMAT", "json", 1);
    // Has to follow both setenv calls, because the logger takes its settings from the environment
    // at this point.
    kelvo_runtime::log::init_from_environment();
  }

  // Schedules `problem` through the cache, checks the result against its own problem, and returns it
  // with the log lines of the cache that the call wrote.
  static reuse::CachedScheduleResult schedule(ExchangeScheduleCache& cache, const ExchangeScheduleProblem& problem,
                                              std::vector<std::string>& events) {
    ::testing::internal::CaptureStdout();
    auto result = cache.schedule_problem(kTiles, problem);
    // Pushes out what stdio still buffers, so the captured text holds the whole call.
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    events.clear();
    // Cuts the output at each newline; a last piece without one would be dropped.
    for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      events.push_back(out.substr(start, end - start));
    }
    EXPECT_TRUE(result.has_value()) << result.error().message();
    // The function returns a value, so ASSERT cannot be used; an empty result is handed back after
    // the failure has been recorded.
    if (!result) return {};
    // Validated against the problem in the result and not the one passed in, because selection may
    // have changed transfer widths.
    const auto valid = validate_exchange_schedule(kTiles, result->problem, result->phase);
    EXPECT_TRUE(valid.has_value()) << valid.error().message();
    return std::move(*result);
  }
};

TEST_F(RecipeCache, FirstSchedulingRecordsTheRecipeAndTheSecondReplaysIt) {
  ExchangeScheduleCache cache;
  std::vector<std::string> events;
  const auto first = schedule(cache, capture(), events);
  EXPECT_FALSE(first.phase.reused);
  EXPECT_TRUE(events.empty());
  ASSERT_EQ(first.problem.transfers.size(), 3u);
  EXPECT_EQ(first.problem.phase, kPhase);
  // The 4000-word multicast was passed in as ordinary and comes back paired, while the 300-word
  // transfer below is returned unchanged.
  EXPECT_EQ(first.problem.transfers[0].width, ExchangeItemWidth::Paired64);
  EXPECT_EQ(first.problem.transfers[1], capture().transfers[1]);

  ASSERT_EQ(cache.recipes().count(kPhase), 1u);
  // Kept for the last line of the test, which checks that the replay left this same recipe in
  // place.
  const auto recipe = cache.recipes().at(kPhase);
  const std::vector<ExchangeItemWidth> widths = {ExchangeItemWidth::Paired64, ExchangeItemWidth::Word32,
                                                 ExchangeItemWidth::Word32};
  EXPECT_EQ(recipe->widths, widths);
  EXPECT_EQ(recipe->rows.size(), kTiles);
  // Tiles without exchange work hold the lone return word.
  EXPECT_EQ(recipe->rows[15], std::vector<std::uint32_t>{kReturnWord});
  // The hash is taken from the phase as passed in, before any widths were chosen.
  EXPECT_EQ(recipe->shape_hash, reuse::shape_hash(kTiles, *pending_from_problem(capture(), kTiles)));

  const auto second = schedule(cache, capture(), events);
  // A replay places the recorded order once, so there are no improvements and the initial horizon
  // equals the final one.
  EXPECT_TRUE(second.phase.reused);
  EXPECT_EQ(second.phase.neighborhood_improvements, 0u);
  EXPECT_EQ(second.phase.initial_horizon, second.phase.horizon);
  EXPECT_EQ(second.phase.horizon, first.phase.horizon);
  EXPECT_EQ(second.phase.programs, first.phase.programs);
  EXPECT_EQ(second.problem, first.problem);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("\"reused exchange optimization after validating relocated rows\",\"phase\":5"),
            std::string::npos)
      << events[0];
  EXPECT_EQ(cache.recipes().at(kPhase), recipe);
}

TEST_F(RecipeCache, ChangedPhasesReplayOnlyWhileTheRecipeStillHolds) {
  struct Case {
    const char* name;
    ExchangeScheduleProblem problem;
    bool reused;
    ExchangeItemWidth first_width;  // as scheduled
  };
  // One more destination changes the shape, so the hash no longer matches the recipe.
  ExchangeScheduleProblem grown = capture();
  grown.transfers[2].destinations.push_back({12, 0x3000});
  // Moving by 64 bytes keeps the 8-byte alignment, as 0x1000 becomes 0x1040. Moving by 4 gives
  // 0x1004, which a paired transfer cannot use, so the recorded width does not apply.
  const std::vector<Case> cases = {
      {"relocated by 64 bytes", relocated(capture(), 64), true, ExchangeItemWidth::Paired64},
      // The paired choice needs 8-byte aligned addresses; without its alternative the phase is
      // optimised again, silently.
      {"relocated by 4 bytes", relocated(capture(), 4), false, ExchangeItemWidth::Word32},
      {"a transfer gains a destination", grown, false, ExchangeItemWidth::Paired64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts with an empty cache and fills it from the same capture, so no row sees a
    // recipe left by another.
    ExchangeScheduleCache cache;
    std::vector<std::string> events;
    const auto populated = schedule(cache, capture(), events);
    const auto recipe = cache.recipes().at(kPhase);

    const auto result = schedule(cache, c.problem, events);
    EXPECT_EQ(result.phase.reused, c.reused);
    ASSERT_EQ(result.problem.transfers.size(), c.problem.transfers.size());
    EXPECT_EQ(result.problem.transfers[0].width, c.first_width);
    // A replay has to carry the addresses and destinations of the new phase, not those it was
    // recorded with.
    EXPECT_EQ(result.problem.transfers[0].source_addresses, c.problem.transfers[0].source_addresses);
    EXPECT_EQ(result.problem.transfers[2].destinations, c.problem.transfers[2].destinations);
    EXPECT_EQ(events.size(), c.reused ? 1u : 0u);
    const auto now = cache.recipes().at(kPhase);
    if (c.reused) {
      EXPECT_EQ(now, recipe);
      // Moving the addresses alone does not change the length of the schedule.
      EXPECT_EQ(result.phase.horizon, populated.phase.horizon);
    } else {
      EXPECT_NE(now, recipe);
      // The hash alone would not reveal the replacement: for the phase moved by 4 bytes it equals
      // the old one, since addresses do not enter it. The comparison of the recipes and the widths
      // shows it.
      EXPECT_EQ(now->shape_hash, reuse::shape_hash(kTiles, *pending_from_problem(c.problem, kTiles)));
      EXPECT_EQ(now->widths[0], c.first_width);
    }
  }
}

// Random phases, captured with ordinary widths only, whose recorded order fails on a misaligned
// paired send when placed without per-placement checks; the first of them decides the test.
TEST_F(RecipeCache, ReplayRetriesAnAlignmentFailureWithIncrementalValidation) {
  for (std::uint32_t seed : {620u, 1810u, 1872u, 1900u}) {
    const auto tiles = static_cast<std::uint16_t>(16 + seed % 40);
    auto problem = kelvo_test::random_phase(seed, tiles, 6 + seed % 30);
    // Random phases may contain paired transfers, which width selection would refuse as input.
    for (auto& t : problem.transfers) t.width = ExchangeItemWidth::Word32;
    const auto topology = kelvo_exchange::Topology::q780_prefix(tiles).value();
    const auto transfers = *pending_from_problem(problem, tiles);

    ExchangeScheduleCache cache;
    const auto first = cache.select(problem.phase, topology, transfers, tiles);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    const auto scheduling = SchedulingProblem::create(first->transfers, tiles);
    // Places the recorded order by hand, with the last argument turning the checks per placement
    // off, to learn whether this seed shows the wanted failure. It uses the transfers and the
    // receive configuration that the first selection returned.
    const auto unchecked =
        materialize_schedule_order(topology, scheduling, first->receive, cache.recipes().at(problem.phase)->order, false);
    // Skips a seed whose order can be placed, or whose placement fails for some other reason.
    if (unchecked ||
        !unchecked.error().is_exchange_schedule(kelvo_exchange::ScheduleReason::SendpicpInstructionAlignment)) {
      continue;
    }

    ::testing::internal::CaptureStdout();
    // The same input meets the recipe just recorded. The replay must get past the failure seen
    // above by itself and end as Reused, with the recorded order and no line about optimising
    // again.
    const auto second = cache.select(problem.phase, topology, transfers, tiles);
    std::fflush(stdout);
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(second->scheduled.strategy, ScheduleStrategy::Reused) << log;
    EXPECT_EQ(log.find("require reoptimization"), std::string::npos) << log;
    EXPECT_EQ(second->scheduled.schedule.order, first->scheduled.schedule.order);
    return;
  }
  // Without this the test would pass without checking anything once no seed shows the failure.
  FAIL() << "no seed of the list makes the recorded order fail on instruction alignment";
}

// A recipe that kept the pair (4, 5) ordinary on a tie, replayed with the source moved to 1 MiB, where
// an ordinary send operand no longer reaches but a paired one does: the failed replay is logged with
// its error and the phase is optimised again, now choosing the paired width.
TEST_F(RecipeCache, AFailedReplayIsLoggedAndTheNewSelectionReplacesTheRecipe) {
  const ExchangeScheduleProblem tie = {
      kPhase, {word32(0, 0x1000, {{4, 0x2000}, {5, 0x2000}}, 128), word32(8, 0x1000, {{11, 0x9000}}, 4000)}};
  ExchangeScheduleProblem moved = tie;
  // Only an address changes, so the shape hash still matches and the replay is really attempted,
  // not skipped beforehand.
  moved.transfers[0].source_addresses = {0x100000};

  ExchangeScheduleCache cache;
  std::vector<std::string> events;
  const auto populated = schedule(cache, tie, events);
  ASSERT_EQ(populated.problem.transfers.size(), 2u);
  // The rest of the test rests on this outcome. Had the first selection chosen the paired width,
  // the recorded choice could still reach the moved address.
  ASSERT_EQ(populated.problem.transfers[0].width, ExchangeItemWidth::Word32);
  const auto recipe = cache.recipes().at(kPhase);

  const auto result = schedule(cache, moved, events);
  EXPECT_FALSE(result.phase.reused);
  ASSERT_EQ(result.problem.transfers.size(), 2u);
  EXPECT_EQ(result.problem.transfers[0].width, ExchangeItemWidth::Paired64);
  // A replay that fails in placement leaves one line, unlike the rows above where the recipe is
  // dropped silently before any placement.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("\"exchange choices require reoptimization after placement\",\"phase\":5,"
                           "\"error\":\"tile address 0x100000 is not encodable\""),
            std::string::npos)
      << events[0];
  const auto now = cache.recipes().at(kPhase);
  EXPECT_NE(now, recipe);
  // The second transfer keeps its ordinary width; only the choice that could not be placed has
  // changed.
  EXPECT_EQ(now->widths, (std::vector<ExchangeItemWidth>{ExchangeItemWidth::Paired64, ExchangeItemWidth::Word32}));
}

TEST_F(RecipeCache, RejectsBeforeSelectionAndLeavesTheCacheUnchanged) {
  ExchangeScheduleProblem paired = capture();
  // A single paired transfer is enough to have the whole phase refused.
  paired.transfers[0].width = ExchangeItemWidth::Paired64;
  struct Case {
    const char* name;
    std::uint16_t tiles;
    ExchangeScheduleProblem problem;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"paired capture", kTiles, paired,
       "invalid exchange-schedule snapshot: width selection requires an ordinary-transfer capture"},
      {"no tiles", 0, capture(), "invalid exchange-schedule snapshot: tile count 0 is outside the Q780 topology"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeScheduleCache cache;
    // Calls the cache directly, because the fixture's helper treats an error as a test failure.
    const auto result = cache.schedule_problem(c.tiles, c.problem);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_TRUE(cache.recipes().empty());
  }
}

TEST(ShapeHash, CoversTheShapeButNoAddress) {
  const auto base = *pending_from_problem(capture(), kTiles);
  // The little-endian byte sequence of the shape, written out for the smallest phase.
  const std::vector<PendingTransfer> one(base.begin(), base.begin() + 1);
  // Counts take eight bytes, the word count four and tile numbers two; 0xA0, 0x0F reads as 0x0FA0
  // = 4000. Source addresses enter only through their number, and destinations through their
  // number and tiles, so neither addresses nor widths are part of the sequence.
  const std::vector<std::uint8_t> bytes = {
      16, 0,                          // tile count
      1,  0, 0, 0, 0, 0, 0, 0,        // transfers
      0,  0,                          // source
      0xA0, 0x0F, 0, 0,               // words (4000)
      1,  0, 0, 0, 0, 0, 0, 0,        // source addresses
      2,  0, 0, 0, 0, 0, 0, 0,        // destinations
      4,  0, 5, 0,                    // destination tiles
  };
  EXPECT_EQ(reuse::shape_hash(kTiles, one), kelvo_common::siphash13(bytes));

  const std::uint64_t hash = reuse::shape_hash(kTiles, base);
  EXPECT_EQ(reuse::shape_hash(kTiles, *pending_from_problem(relocated(capture(), 0x100), kTiles)), hash);
  // Each entry alters one property of the shape. The added source address and destination count
  // through the longer list, not through their address values.
  const std::vector<std::pair<const char*, std::function<void(std::vector<PendingTransfer>&)>>> changes = {
      {"source", [](auto& t) { t[1].source = 7; }},
      {"words", [](auto& t) { t[1].words = 302; }},
      {"source iterations", [](auto& t) { t[1].source_addresses.push_back(0x1000); }},
      {"destination tile", [](auto& t) { t[2].destinations[1].tile = 12; }},
      {"destination count", [](auto& t) { t[2].destinations.push_back({12, 0x3000}); }},
      {"transfer count", [](auto& t) { t.pop_back(); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // Each change starts from a copy of the base, so the changes do not add up.
    auto transfers = base;
    change(transfers);
    EXPECT_NE(reuse::shape_hash(kTiles, transfers), hash);
  }
  // The same transfers on a phase with more tiles must not match either.
  EXPECT_NE(reuse::shape_hash(kTiles + 2, base), hash);
}

}  // namespace

/*
 * Breaks a valid exchange schedule in one way at a time and pins down which error
 * validate_exchange_schedule gives for it. The fixture schedules a small hand-written problem over
 * 12 tiles and first proves that the untouched result validates; a table of edits is then run on
 * fresh copies, and the message must match. Since the validator reports the first check that
 * fails, an edit has to leave earlier checks satisfied, which is why several rows change the
 * problem and the phase together. Further tests cover an empty phase, bus intervals that touch,
 * and scheduler output for random problems.
 */
#include "codegen/exchange/invariants.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "codegen/exchange/pipeline.hpp"
#include "support/random_phases.hpp"

namespace {

using namespace kelvo_codegen::exchange;
using Kind = ExchangeActivityKind;

// The table spells this count out in its messages: one extra active entry gives 13 and one dropped
// horizon gives 11. Tile 11 must also exist, as the partner of tile 10.
constexpr std::uint16_t kTiles = 12;

// Tiles 0..11:
//   t0  Paired64 0 (partner 1) -> pair 4, 5        tile 1 lends its send side
//   t1  Word32   1 -> 6                              tile 1 also sends for itself
//   t2  Word32   2 [0x10000] -> 3, 7                 multicast
//   t3  Word32   3 -> 2 [0x10100]                    lands in the element tile 2 sends from
//   t4  Paired64 10 (partner 11) -> pair 4, 5       tile 11 serves only as a partner
//   tiles 8 and 9 take no part.
ExchangeScheduleProblem tiny_problem() {
  ExchangeScheduleProblem p;
  // The expected messages contain this number literally, and the phase id row relies on 6 being
  // different from it.
  p.phase = 5;
  // A transfer's id is its position in this list, 0 to 4. The missing transfer row uses 5 as the
  // first id past the end, so a sixth transfer here would make that id valid.
  p.transfers = {
      {0, {0x40000}, {{4, 0x20000}, {5, 0x20000}}, 128, ExchangeItemWidth::Paired64},
      {1, {0x12000}, {{6, 0x30000}}, 32, ExchangeItemWidth::Word32},
      {2, {0x10000}, {{3, 0x24000}, {7, 0x24000}}, 16, ExchangeItemWidth::Word32},
      {3, {0x11000}, {{2, 0x10100}}, 16, ExchangeItemWidth::Word32},
      {10, {0x40000}, {{4, 0x28000}, {5, 0x28000}}, 128, ExchangeItemWidth::Paired64},
  };
  return p;
}

class ScheduleInvariants : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so no test edits a schedule that was
  // never built.
  void SetUp() override {
    problem = tiny_problem();
    auto scheduled = schedule_exchange_problem(kTiles, problem);
    ASSERT_TRUE(scheduled.has_value()) << scheduled.error().message();
    valid = std::move(*scheduled);
    // The unedited schedule has to validate first; otherwise a table row could fail for a reason
    // that has nothing to do with its own edit.
    ASSERT_TRUE(validate_exchange_schedule(kTiles, problem, valid).has_value());
  }

  // Tests edit copies and leave this pair as it is, because the expected messages are computed
  // from the unbroken phase.
  ExchangeScheduleProblem problem;
  PhysicalExchangePhase valid;
};

// Finds the first activity of that kind and transfer on the tile. The result refers into the
// tile's list, so it must not be used after something is appended to that list.
ExchangeActivity& activity(PhysicalExchangePhase& p, std::uint16_t tile, Kind kind, std::uint32_t transfer) {
  auto& list = p.activities[tile];
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const ExchangeActivity& a) { return a.kind == kind && a.transfer == transfer; });
  // Throwing stops a row whose target is absent, instead of letting it edit nothing or write
  // through the end iterator.
  if (it == list.end()) throw std::runtime_error("fixture lacks the activity");
  return *it;
}

// A copy of an activity squeezed to an empty interval at the tile's horizon: it passes every
// per-activity and overlap check and only changes the counts.
void add_empty_copy(PhysicalExchangePhase& p, std::uint16_t tile, Kind kind, std::uint32_t transfer) {
  // Copied by value so the original stays in place: the count for this transfer and kind goes from
  // one to two.
  ExchangeActivity copy = activity(p, tile, kind, transfer);
  copy.start = copy.end = copy.memory_end = p.tile_horizons[tile];
  p.activities[tile].push_back(copy);
}

struct BrokenRecord {
  const char* name;
  // Takes both the problem and the phase, since some faults need a changed transfer as well as a
  // changed activity.
  std::function<void(ExchangeScheduleProblem&, PhysicalExchangePhase&)> breakage;
  // Invariant text, or the whole message for an Exchange error.
  std::function<std::string(const PhysicalExchangePhase&)> expected;
  // Selects the error kind a row must produce. Rows that leave it out expect an invariant error; a
  // row that expects an Exchange error passes false.
  bool invariant = true;
};

// One row per message, in the order the checks run: each breakage leaves every earlier check passing.
TEST_F(ScheduleInvariants, FirstFailingCheckDecides) {
  // The loop does not enforce the row order, so place a new row by hand where its check runs. The
  // rows that replace a program use tile 8, which no transfer touches and whose tile horizon is 0.
  const std::vector<BrokenRecord> rows = {
      {"phase id", [](auto&, auto& p) { p.phase = 6; },
       [](auto&) { return std::string("phase id 6 differs from snapshot phase 5"); }},
      {"active length", [](auto&, auto& p) { p.active.push_back(false); },
       [](auto&) { return std::string("phase 5 has 13 active entries for 12 tiles"); }},
      {"tile horizons length", [](auto&, auto& p) { p.tile_horizons.pop_back(); },
       [](auto&) { return std::string("phase 5 has 11 tile horizons entries for 12 tiles"); }},
      {"repeat patches", [](auto&, auto& p) { p.repeat_patches[3].push_back({0, {1}}); },
       [](auto&) { return std::string("standalone phase 5 unexpectedly contains repeat patches"); }},
      {"horizon", [](auto&, auto& p) { p.horizon += 1; },
       [](const auto& p) {
         // The argument is the unbroken phase, so its horizon is the true maximum and adding 1
         // gives the value that the edit wrote.
         return fmt::format("phase 5 horizon {} differs from maximum tile horizon {}", p.horizon + 1, p.horizon);
       }},
      {"partner topology", [](auto& q, auto&) { q.transfers[0].source = 1500; },
       [](auto&) { return std::string("logical tile 1500 is out of range"); }, false},
      {"undecodable program", [](auto&, auto& p) { p.programs[8] = {0xF0000000}; },
       [](auto&) { return std::string("exchange schedule is not encodable: truncated SENDPICP payload"); }, false},
      {"decoded horizon", [](auto&, auto& p) { p.programs[8] = {0x40A00000, kReturnWord}; },
       [](auto&) { return std::string("phase 5 tile 8 decoded horizon 1 differs from 0"); }},
      {"partner tile inactive", [](auto&, auto& p) { p.active[1] = false; },
       [](auto&) { return std::string("phase 5 tile 1 has inconsistent active state"); }},
      {"interval", [](auto&, auto& p) {
         // One cycle past memory_end is the smallest violation, as an end equal to memory_end is
         // accepted.
         auto& a = activity(p, 4, Kind::Receive, 0);
         a.end = a.memory_end + 1;
       },
       [](auto&) { return std::string("phase 5 tile 4 transfer 0 has invalid cycle interval"); }},
      {"missing transfer", [](auto&, auto& p) { activity(p, 6, Kind::Receive, 1).transfer = 5; },
       [](auto&) { return std::string("phase 5 tile 6 references missing transfer 5"); }},
      {"word count", [](auto&, auto& p) { activity(p, 7, Kind::Receive, 2).words = 17; },
       [](auto&) { return std::string("phase 5 tile 7 transfer 2 has wrong word count"); }},
      {"send address", [](auto&, auto& p) { activity(p, 2, Kind::Send, 2).address = 0x10004; },
       [](auto&) { return std::string("phase 5 transfer 2 has a mismatched send activity"); }},
      {"receive address", [](auto&, auto& p) { activity(p, 7, Kind::Receive, 2).address = 0x24004; },
       [](auto&) { return std::string("phase 5 transfer 2 has an unexpected receive activity on tile 7"); }},
      {"partner-busy of an ordinary transfer", [](auto&, auto& p) {
         // Transfer 1 is Word32 and has no partner-busy activity to copy, so its send is
         // relabelled. The empty interval at the horizon avoids any overlap, leaving the mere
         // presence of the activity as the fault.
         ExchangeActivity busy = activity(p, 1, Kind::Send, 1);
         busy.kind = Kind::PartnerBusy;
         busy.start = busy.end = busy.memory_end = p.tile_horizons[1];
         p.activities[1].push_back(busy);
       },
       [](auto&) { return std::string("phase 5 transfer 1 has a mismatched partner-busy activity"); }},
      {"overlapping sends", [](auto&, auto& p) { p.activities[2].push_back(activity(p, 2, Kind::Send, 2)); },
       [](auto&) { return std::string("phase 5 tile 2 has overlapping Send bus intervals"); }},
      {"overlapping receives", [](auto&, auto& p) { p.activities[2].push_back(activity(p, 2, Kind::Receive, 3)); },
       [](auto&) { return std::string("phase 5 tile 2 has overlapping Receive bus intervals"); }},
      {"overlapping sends and receives", [](auto&, auto& p) {
         // The duplicate receive is appended first, yet the Send message is expected: the answer
         // follows the order of the checks, not the order of the list.
         p.activities[2].push_back(activity(p, 2, Kind::Receive, 3));
         p.activities[2].push_back(activity(p, 2, Kind::Send, 2));
       },
       [](auto&) { return std::string("phase 5 tile 2 has overlapping Send bus intervals"); }},
      {"send and receive in one element", [](auto&, auto& p) {
         const ExchangeActivity send = activity(p, 2, Kind::Send, 2);
         auto& receive = activity(p, 2, Kind::Receive, 3);
         // All three cycles are taken from the send so that both accesses fall in the same window.
         // Bus overlap is checked per kind, so a send and a receive at the same time get as far as
         // the memory element check.
         receive.start = send.start;
         receive.end = send.end;
         receive.memory_end = send.memory_end;
       },
       [](auto&) { return std::string("phase 5 tile 2 overlaps send/receive access to one SRAM element"); }},
      // The receive lands in the element of the send's second Repeat iteration only.
      {"send iteration and receive in one element", [](auto& q, auto& p) {
         const ExchangeActivity send = activity(p, 2, Kind::Send, 2);
         // Appended as a second address; the first stays 0x10000, which still matches the send
         // activity, so the send address check passes.
         q.transfers[2].source_addresses.push_back(0x30000);
         // The destination and the receive activity's address must move together, or the receive
         // address check would fail first.
         q.transfers[3].destinations[0].address = 0x30000;
         auto& receive = activity(p, 2, Kind::Receive, 3);
         receive.address = 0x30000;
         receive.start = send.start;
         receive.end = send.end;
         receive.memory_end = send.memory_end;
       },
       [](auto&) { return std::string("phase 5 tile 2 overlaps send/receive access to one SRAM element"); }},
      {"borrowed transmit", [](auto&, auto& p) {
         // Tile 1 lends its send side to transfer 0 and also sends transfer 1. Moving its own send
         // onto the borrowed interval gets past the Send bus check because the two activities
         // differ in kind.
         const ExchangeActivity busy = activity(p, 1, Kind::PartnerBusy, 0);
         auto& own = activity(p, 1, Kind::Send, 1);
         own.start = busy.start;
         own.end = busy.end;
         own.memory_end = busy.memory_end;
       },
       [](auto&) { return std::string("phase 5 tile 1 overlaps borrowed and local transmit intervals"); }},
      {"send count", [](auto&, auto& p) { add_empty_copy(p, 3, Kind::Send, 3); },
       [](auto&) { return std::string("phase 5 transfer 3 has 2 send activities"); }},
      {"partner-busy count", [](auto&, auto& p) { add_empty_copy(p, 1, Kind::PartnerBusy, 0); },
       [](auto&) { return std::string("phase 5 transfer 0 has 2 partner-busy activities, expected 1"); }},
      {"partner-only tile without its partner-busy activity", [](auto&, auto& p) { p.activities[11].clear(); },
       [](auto&) { return std::string("phase 5 transfer 4 has 0 partner-busy activities, expected 1"); }},
      {"receive count", [](auto&, auto& p) { add_empty_copy(p, 5, Kind::Receive, 0); },
       [](auto&) { return std::string("phase 5 transfer 0 does not have exactly one activity per destination"); }},
  };
  for (const BrokenRecord& row : rows) {
    // Fresh copies for each row keep one breakage from leaking into the next.
    ExchangeScheduleProblem q = problem;
    PhysicalExchangePhase p = valid;
    row.breakage(q, p);
    auto result = validate_exchange_schedule(kTiles, q, p);
    ASSERT_FALSE(result.has_value()) << row.name;
    const auto& error = result.error();
    // A wrong error kind ends the test, while a wrong message is recorded and the remaining rows
    // still run.
    if (row.invariant) {
      ASSERT_EQ(error.kind(), ExchangeLoweringError::Kind::Invariant) << row.name << ": " << error.message();
      EXPECT_EQ(error.text(), row.expected(valid)) << row.name;
    } else {
      ASSERT_EQ(error.kind(), ExchangeLoweringError::Kind::Exchange) << row.name << ": " << error.message();
      EXPECT_EQ(error.message(), row.expected(valid)) << row.name;
    }
  }
}

TEST(ScheduleInvariantsEdges, EmptyPhaseWithoutTilesChecksOnlyTheHorizon) {
  // With no tiles the default phase's per-tile lists already have the right length, and the
  // maximum over no tile horizons counts as 0. A horizon of 1 is therefore the sole mismatch.
  const ExchangeScheduleProblem empty{3, {}};
  PhysicalExchangePhase p;
  p.phase = 3;
  EXPECT_TRUE(validate_exchange_schedule(0, empty, p).has_value());
  p.horizon = 1;
  auto result = validate_exchange_schedule(0, empty, p);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "phase 3 horizon 1 differs from maximum tile horizon 0");
}

// Touching bus intervals are legal: two sends of one tile back to back pass.
TEST_F(ScheduleInvariants, TouchingIntervalsPass) {
  PhysicalExchangePhase p = valid;
  // This reference is last read before the push_back below, which may reallocate the list and
  // leave it dangling.
  ExchangeActivity& send = activity(p, 3, Kind::Send, 3);
  ExchangeActivity later = send;
  later.start = send.end;
  // Taking the maximum keeps the end from falling before the start; if the send already ends at
  // the tile's horizon, the copy is simply empty.
  later.end = later.memory_end = std::max(send.end, p.tile_horizons[3]);
  p.activities[3].push_back(later);
  // The copy is a second send of transfer 3: only the count check may object.
  auto result = validate_exchange_schedule(kTiles, problem, p);
  // Counts are checked after bus overlaps, so getting the count message shows that the touching
  // intervals were accepted.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "phase 5 transfer 3 has 2 send activities");
}

TEST(ScheduleInvariantsProperty, SchedulerOutputPassesOnRandomPhases) {
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    // Seeds 1 to 12 give 13 to 68 tiles, odd and even counts alike, while the last argument of
    // random_phase grows from 7 to 40.
    const std::uint16_t tiles = static_cast<std::uint16_t>(8 + seed * 5);
    const auto problem = kelvo_test::random_phase(seed, tiles, 4 + 3 * seed);
    auto scheduled = schedule_exchange_problem(tiles, problem);
    ASSERT_TRUE(scheduled.has_value()) << "seed " << seed << ": " << scheduled.error().message();
    auto valid = validate_exchange_schedule(tiles, problem, *scheduled);
    // The streamed text is evaluated on failure alone, so error() is not called on a result that
    // holds a value.
    EXPECT_TRUE(valid.has_value()) << "seed " << seed << ": " << valid.error().message();
  }
}

}  // namespace

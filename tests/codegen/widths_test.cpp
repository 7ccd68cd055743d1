// Width selection: which transfers get a paired alternative, and which of the two schedules of a
// phase is kept.

#include "codegen/exchange/widths.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "codegen/exchange/pending.hpp"
#include "runtime/log.hpp"

namespace {

using namespace kelvo_codegen::exchange;
using kelvo_exchange::Topology;

// Converts the transfers as the problem of phase 3. A fatal assertion cannot be used in a function
// that returns a value, so a failed conversion is recorded as a test failure and an empty vector
// is returned.
std::vector<PendingTransfer> pending(std::uint16_t tiles, std::vector<ExchangeScheduleTransfer> transfers) {
  auto converted = pending_from_problem(ExchangeScheduleProblem{3, std::move(transfers)}, tiles);
  EXPECT_TRUE(converted.has_value()) << converted.error().message();
  return converted ? std::move(*converted) : std::vector<PendingTransfer>{};
}

// Builds a transfer in the ordinary width, the only width that the tests start from apart from the
// "already paired" row.
ExchangeScheduleTransfer word32(std::uint16_t source, std::vector<std::uint32_t> sources,
                                std::vector<ExchangeScheduleDestination> destinations, std::uint32_t words) {
  return {source, std::move(sources), std::move(destinations), words, ExchangeItemWidth::Word32};
}

// Log events of the scheduler go to standard output as JSON lines once logging is installed.
class WidthSelection : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The variables are set ahead of
  // init_from_environment because that call installs logging; the tests that look for events rely
  // on debug level and JSON form.
  static void SetUpTestSuite() {
    ::setenv("SPDLOG_LEVEL", "kelvo_codegen::exchange=debug", 1);
    ::setenv("KELVO_LOG_FORMAT", "json", 1);
    kelvo_runtime::log::init_from_environment();
  }

  // Lines of standard output written by `run` that carry `message`.
  template <typename Run>
  static std::vector<std::string> events(const std::string& message, Run&& run) {
    ::testing::internal::CaptureStdout();
    run();
    // Pushes text still held in the C stream buffer into the capture before it is read back.
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::vector<std::string> found;
    std::size_t start = 0;
    // Takes one line for each newline found and moves start just past it, so text after the last
    // newline is not looked at. For "a\nb\n" it yields "a" from 0 to 1 and "b" from 2 to 3, then
    // stops.
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = out.substr(start, end - start);
      // The quotes make the message match only as a complete JSON string, not as part of a longer
      // one.
      if (line.find("\"" + message + "\"") != std::string::npos) found.push_back(std::move(line));
    }
    return found;
  }
};

// Partner tiles differ only in the lowest bit, so 4 goes with 5 but not with 6. The rows vary one
// condition at a time around an accepted transfer of 128 words. 126 words is even and still
// refused, so evenness alone is not enough. 0x1804 and 0x2004 are multiples of 4 but not of 8, and
// a single such source address rules the transfer out. With 15 tiles the last is 14, whose partner
// 15 does not exist.
TEST_F(WidthSelection, AlternativesFollowThePairingRules) {
  struct Case {
    const char* name;
    std::uint16_t tiles;
    ExchangeScheduleTransfer transfer;
    std::vector<std::uint16_t> paired_destinations;  // empty: no alternative
  };
  // Tiles 2k and 2k+1 are partners; pairs of the first column are numbered upwards.
  const std::vector<Case> cases = {
      {"128 words to a pair", 16, word32(0, {0x1000}, {{4, 0x2000}, {5, 0x2000}}, 128), {4, 5}},
      {"given order within a pair", 16, word32(0, {0x1000}, {{5, 0x2000}, {4, 0x2000}}, 128), {5, 4}},
      {"pairs in pair order", 16, word32(0, {0x1000}, {{7, 0x3000}, {6, 0x3000}, {2, 0x2000}, {3, 0x2000}}, 256),
       {2, 3, 7, 6}},
      {"126 words", 16, word32(0, {0x1000}, {{4, 0x2000}, {5, 0x2000}}, 126), {}},
      {"127 words", 16, word32(0, {0x1000}, {{4, 0x2000}, {5, 0x2000}}, 127), {}},
      {"one unaligned source iteration", 16, word32(0, {0x1000, 0x1804}, {{4, 0x2000}, {5, 0x2000}}, 128), {}},
      {"one destination", 16, word32(0, {0x1000}, {{4, 0x2000}}, 128), {}},
      {"different addresses", 16, word32(0, {0x1000}, {{4, 0x2000}, {5, 0x2400}}, 128), {}},
      {"4-aligned destinations", 16, word32(0, {0x1000}, {{4, 0x2004}, {5, 0x2004}}, 128), {}},
      {"not partners", 16, word32(0, {0x1000}, {{4, 0x2000}, {6, 0x2000}}, 128), {}},
      {"the source's own pair", 16, word32(2, {0x1000}, {{2, 0x8000}, {3, 0x8000}}, 128), {}},
      {"one pair complete, one half", 16, word32(0, {0x1000}, {{4, 0x2000}, {5, 0x2000}, {6, 0x2000}}, 128), {}},
      {"last tile of an odd tile count", 15, word32(14, {0x1000}, {{4, 0x2000}, {5, 0x2000}}, 128), {}},
      {"already paired", 16,
       {0, {0x1000}, {{4, 0x2000}, {5, 0x2000}}, 128, ExchangeItemWidth::Paired64}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto transfers = pending(c.tiles, {c.transfer});
    ASSERT_EQ(transfers.size(), 1u);
    const auto topology = Topology::q780_prefix(c.tiles).value();
    const auto alternatives = paired_transfer_alternatives(transfers, topology, c.tiles);
    ASSERT_TRUE(alternatives.has_value()) << alternatives.error().message();
    // The result runs parallel to the input, with one slot for each transfer; a transfer that
    // cannot be paired leaves its slot empty.
    ASSERT_EQ(alternatives->size(), 1u);
    const auto& alternative = alternatives->front();
    if (c.paired_destinations.empty()) {
      EXPECT_FALSE(alternative.has_value());
      continue;
    }
    ASSERT_TRUE(alternative.has_value());
    std::vector<std::uint16_t> tiles;
    for (const auto& d : alternative->destinations) tiles.push_back(d.tile);
    // The order counts as well: destinations 7, 6, 2, 3 must come back as 2, 3, 7, 6, with the
    // lower pair first and the given order kept inside each pair.
    EXPECT_EQ(tiles, c.paired_destinations);
    EXPECT_EQ(alternative->width, ExchangeItemWidth::Paired64);
    // Flipping the lowest bit gives the partner of the source, here 1 for source 0.
    EXPECT_EQ(alternative->paired_source, std::optional<std::uint16_t>(c.transfer.source ^ 1));
    // A paired item carries two words, so 128 words become 64 items.
    EXPECT_EQ(alternative->item_count(), c.transfer.words / 2);
    // Pairing changes how the data is sent, not where it comes from, so the source addresses,
    // source elements and origin must match the input transfer.
    EXPECT_EQ(alternative->source_addresses, transfers[0].source_addresses);
    EXPECT_EQ(alternative->source_elements, transfers[0].source_elements);
    EXPECT_EQ(alternative->origin, transfers[0].origin);
  }
}

TEST_F(WidthSelection, DestinationOutsideTheTopologyEndsTheSearch) {
  auto transfers = pending(16, {word32(0, {0x1000}, {{4, 0x2000}}, 16), word32(0, {0x1000}, {{4, 0x2000}, {5, 0x2000}}, 128)});
  // The tile is changed after the conversion, which has to succeed with valid tiles first. Tile 20
  // does not exist in a topology of 16 tiles, numbered 0 to 15.
  transfers[1].destinations[1].tile = 20;
  const Topology topology = Topology::q780_prefix(16).value();
  const auto alternatives = paired_transfer_alternatives(transfers, topology, 16);
  // The bad tile fails the whole call. It does not merely leave the second slot empty, and nothing
  // is returned for the first transfer either.
  ASSERT_FALSE(alternatives.has_value());
  EXPECT_EQ(alternatives.error(), ExchangeLoweringError(kelvo_exchange::ExchangeError::tile(20)));
}

TEST_F(WidthSelection, NoCandidateSchedulesOnceWithoutComparison) {
  const Topology topology = Topology::q780_prefix(16).value();
  // Neither transfer can be paired: the first has only 126 words and the second a single
  // destination.
  const auto transfers = pending(16, {word32(0, {0x1000}, {{4, 0x2000}, {5, 0x2000}}, 126),
                                      word32(6, {0x1000}, {{9, 0x2000}}, 300)});
  // The optional starts empty and is filled inside the lambda, so the result outlives the capture
  // of the log. It wraps an expected, which is why success is read through selected->has_value()
  // further down.
  std::optional<std::expected<OwnedPendingSchedule, ExchangeLoweringError>> selected;
  const auto compared = events("compared ordinary and paired exchange schedules",
                               [&] { selected = select_transfer_widths(3, topology, transfers, 16); });
  EXPECT_TRUE(compared.empty());
  ASSERT_TRUE(selected->has_value());
  // A direct run on the same input is the reference. This relies on the scheduler giving the same
  // horizon and order for equal input.
  const auto direct = optimize_owned_pending(topology, transfers, 16);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ((*selected)->transfers, transfers);
  EXPECT_EQ((*selected)->scheduled.schedule.horizon, direct->scheduled.schedule.horizon);
  EXPECT_EQ((*selected)->scheduled.schedule.order, direct->scheduled.schedule.order);
}

TEST_F(WidthSelection, KeepsTheStrictlyShorterScheduleAndLogsTheComparison) {
  struct Case {
    const char* name;
    std::vector<ExchangeScheduleTransfer> transfers;
    bool use_paired;
  };
  const std::vector<Case> cases = {
      // One long multicast to a pair: half the items at 64 bits each.
      {"paired halves the horizon", {word32(0, {0x1000}, {{4, 0x2000}, {5, 0x2000}}, 4000)}, true},
      // A long unrelated transfer sets the horizon either way; the tie keeps the captured widths.
      {"tie", {word32(0, {0x1000}, {{4, 0x2000}, {5, 0x2000}}, 128), word32(8, {0x1000}, {{11, 0x9000}}, 4000)},
       false},
  };
  const Topology topology = Topology::q780_prefix(16).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto transfers = pending(16, c.transfers);
    auto alternatives = *paired_transfer_alternatives(transfers, topology, 16);
    std::vector<PendingTransfer> paired_transfers = transfers;
    // Builds the all-paired input by hand: slots with an alternative replace their transfer, the
    // others keep the captured one. The selection is compared with this list when the paired
    // schedule should win.
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      if (alternatives[i]) paired_transfers[i] = *alternatives[i];
    }
    const std::uint32_t ordinary_horizon = optimize_owned_pending(topology, transfers, 16)->scheduled.schedule.horizon;
    const std::uint32_t paired_horizon =
        optimize_owned_pending(topology, paired_transfers, 16)->scheduled.schedule.horizon;
    // Checks the premise of the row before the selection is tested. The comparison is strict, so
    // equal horizons count as not paired, as the tie row expects.
    ASSERT_EQ(paired_horizon < ordinary_horizon, c.use_paired) << ordinary_horizon << " " << paired_horizon;

    std::optional<std::expected<OwnedPendingSchedule, ExchangeLoweringError>> selected;
    const auto compared = events("compared ordinary and paired exchange schedules",
                                 [&] { selected = select_transfer_widths(41, topology, transfers, 16); });
    ASSERT_TRUE(selected->has_value());
    // The transfers have to come from the same run as the horizon; returning one list with the
    // other run's schedule would fail here or on the next line.
    EXPECT_EQ((*selected)->transfers, c.use_paired ? paired_transfers : transfers);
    EXPECT_EQ((*selected)->scheduled.schedule.horizon, c.use_paired ? paired_horizon : ordinary_horizon);
    EXPECT_EQ((*selected)->receive.receive_counts.size(), 16u);
    ASSERT_EQ(compared.size(), 1u);
    // Phase 41 differs from the phase 3 used in pending, so the logged number must come from the
    // argument. Each row has one candidate, since the transfer from tile 8 has a single
    // destination. The text also fixes the order of the fields and the absence of spaces between
    // them.
    const std::string expected_fields = "\"phase\":41,\"candidates\":1,\"ordinary_horizon\":" +
                                        std::to_string(ordinary_horizon) +
                                        ",\"paired_horizon\":" + std::to_string(paired_horizon) +
                                        ",\"use_paired\":" + (c.use_paired ? "true" : "false");
    // Searched as a substring, so the line may carry other fields before and after these.
    EXPECT_NE(compared[0].find(expected_fields), std::string::npos) << compared[0];
  }
}

// A send operand counts 4-byte units for ordinary sends and 8-byte units for paired ones, so a source
// at 1 MiB is encodable paired only, and one at 2 MiB in neither width.
TEST_F(WidthSelection, AFailedRunGivesWayToTheOther) {
  struct Case {
    const char* name;
    std::vector<ExchangeScheduleTransfer> transfers;
    const char* event;
    bool succeeds;  // the paired schedule is returned; otherwise the ordinary error
  };
  // At 0x100000 the operand is 262144 in 4-byte units but 131072 in 8-byte units, so pairing
  // rescues the first transfer. The transfer from tile 8 has one destination and 16 words, gets no
  // alternative and stays ordinary in both runs, so its source at 0x200000 makes the paired run
  // fail too.
  const std::vector<Case> cases = {
      {"ordinary not encodable", {word32(0, {0x100000}, {{4, 0x2000}, {5, 0x2000}}, 128)},
       "ordinary exchange candidate is not encodable", true},
      {"neither encodable",
       {word32(0, {0x100000}, {{4, 0x2000}, {5, 0x2000}}, 128), word32(8, {0x200000}, {{11, 0x2000}}, 16)},
       "paired exchange candidate is not encodable", false},
  };
  const Topology topology = Topology::q780_prefix(16).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto transfers = pending(16, c.transfers);
    auto alternatives = *paired_transfer_alternatives(transfers, topology, 16);
    std::vector<PendingTransfer> paired_transfers = transfers;
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      if (alternatives[i]) paired_transfers[i] = *alternatives[i];
    }
    const auto ordinary = optimize_owned_pending(topology, transfers, 16);
    const auto paired = optimize_owned_pending(topology, paired_transfers, 16);
    // The ordinary run fails in both rows; only the outcome of the paired run tells them apart.
    ASSERT_FALSE(ordinary.has_value());
    ASSERT_EQ(paired.has_value(), c.succeeds);
    // Follows the event of the row: the first logs why the ordinary run failed, the second why the
    // paired run failed.
    const std::string logged_error = c.succeeds ? ordinary.error().message() : paired.error().message();

    std::optional<std::expected<OwnedPendingSchedule, ExchangeLoweringError>> selected;
    const auto failed = events(c.event, [&] { selected = select_transfer_widths(8, topology, transfers, 16); });
    ASSERT_EQ(failed.size(), 1u);
    // The message is inserted as it stands, so the match holds only while it contains no character
    // that JSON escapes.
    EXPECT_NE(failed[0].find("\"phase\":8,\"error\":\"" + logged_error + "\""), std::string::npos) << failed[0];
    ASSERT_EQ(selected->has_value(), c.succeeds);
    if (c.succeeds) {
      EXPECT_EQ((*selected)->transfers, paired_transfers);
      EXPECT_EQ((*selected)->scheduled.schedule.horizon, paired->scheduled.schedule.horizon);
    } else {
      // The two errors must differ, or the next check could not tell which of them was returned.
      // The paired error is only logged, and the caller receives the ordinary one.
      ASSERT_NE(ordinary.error(), paired.error());
      EXPECT_EQ(selected->error(), ordinary.error());
    }
  }
}

}  // namespace

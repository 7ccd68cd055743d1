/*
 * Runs two comparisons of a tile's encoded words with its schedule, validate_tile_program and
 * check_tile_program, on the same input and requires the same verdict from both. A table of small
 * hand-built programs pins the exact error for several kinds of difference, and a second test
 * reads the log text that a control mismatch writes to stdout. The property test feeds both
 * functions generated schedules, first with the encoder's own words and then with a damaged copy.
 * Reusing one scratch across programs lets state left by an earlier one show up as a differing
 * verdict.
 */
#include "exchange/diagnostic/self_check.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "exchange/encoding/encoder.hpp"
#include "exchange/encoding/word_format.hpp"
#include "runtime/log.hpp"
#include "support/random_schedule.hpp"

namespace {

using namespace kelvo_exchange::encoding;
using kelvo_exchange::ExchangeError;
using kelvo_exchange::ScheduleReason;
using kelvo_exchange::diagnostic::check_tile_program;
using kelvo_exchange::diagnostic::SelfCheckScratch;
using kelvo_exchange::diagnostic::validate_tile_program;

struct Case {
  const char* name;
  // Touching sends may fill one row together, as 10..20 and 20..30 do for row [10, 30), but a
  // single send from 10 to 30 does not match the two rows [10, 20) and [20, 30).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;  // [start, end) cycles
  // Order within one cycle is free: the two paired-send cases list their events at cycle 10 in
  // opposite orders, and neither expects a control mismatch.
  std::vector<ReceiveEvent> events;
  std::vector<std::uint32_t> words;
  std::uint32_t horizon;
  std::optional<ScheduleReason> error;  // none: passes
};

// The row length is an unsigned difference, so a case needs start <= end; a reversed row would
// wrap to a huge count.
TileProgramSchedule schedule_of(const Case& c) {
  TileProgramSchedule s;
  for (const auto& [start, end] : c.rows) s.sender_rows.push({kelvo_test::sender_row_words(end - start, 0, 1), start, end});
  for (const auto& e : c.events) s.receive_events.push(e);
  s.horizon = c.horizon;
  return s;
}

TEST(SelfCheck, ComparesHorizonControlsAndSendIntervals) {
  // The pair lasts three cycles: behind delay_word(9) it runs from 9 to 12, and both its controls
  // take effect at 10.
  const std::uint32_t pair_first = paired_send_first(3, 0, 0, 0x400);
  const std::uint32_t pair_second = paired_send_second(0x123, 0x400);
  // A control takes effect one cycle after the wait in its first argument. Behind delay_word(4),
  // xpic_control(0, ..) lands at 5, xpic_control(3, ..) at 5 + 3 + 1 = 9 and pic_control(2, ..) at
  // 9 + 2 + 1 = 12, which is also that case's horizon.
  const Case cases[] = {
      {"empty program", {}, {}, {}, 0, std::nullopt},
      {"horizon", {}, {}, {delay_word(4), kReturnWord}, 5, ScheduleReason::EncodedTileHorizonMismatch},
      {"unknown word", {}, {}, {0x80000000, delay_word(4), kReturnWord}, 4,
       ScheduleReason::UnknownEncodedExchangeInstruction},
      // Controls compare on their value only: 14 bits below kind 4, 19 bits from it, no cycle field.
      {"control values",
       {},
       {{5, xpic_control(77, 0x123), ReceiveEventKind::Source},
        {9, 0x60000000 | 0x2123, ReceiveEventKind::Teardown},
        {12, pic_control(3, 0x40001), ReceiveEventKind::PairedFormat}},
       {delay_word(4), xpic_control(0, 0x123), xpic_control(3, 0x2123), pic_control(2, 0x40001), kReturnWord},
       12,
       std::nullopt},
      {"control cycle", {}, {{6, xpic_control(0, 0x123), ReceiveEventKind::Source}},
       {delay_word(4), xpic_control(0, 0x123), delay_word(1), kReturnWord}, 6,
       ScheduleReason::EncodedIncomingControlMismatch},
      //  cycle  10        20        30
      //  send   [explicit)[offset  )      row [10, 30)
      {"back to back", {{10, 30}}, {}, {delay_word(10), explicit_send(10, 0, 1), offset_send(10, 1), kReturnWord}, 30,
       std::nullopt},
      {"gap", {{10, 30}}, {}, {delay_word(10), explicit_send(10, 0, 1), delay_word(1), offset_send(9, 1), kReturnWord},
       30, ScheduleReason::EncodedSenderIntervalMismatch},
      {"one send over two rows", {{10, 20}, {20, 30}}, {}, {delay_word(10), explicit_send(20, 0, 1), kReturnWord}, 30,
       ScheduleReason::EncodedSenderIntervalMismatch},
      {"send outside every row", {{10, 20}}, {},
       {delay_word(10), explicit_send(10, 0, 1), delay_word(5), offset_send(5, 1), kReturnWord}, 30,
       ScheduleReason::UnexpectedEncodedOutgoingInterval},
      // A receive-only paired send (control 0) carries its controls but sends nothing.
      {"receive-only paired send", {{9, 12}},
       {{10, xpic_control(0, 0x123), ReceiveEventKind::Source}, {10, pic_control(0, 0x400), ReceiveEventKind::Pointer}},
       {delay_word(9), pair_first, pair_second, kReturnWord}, 12, ScheduleReason::EncodedSenderIntervalMismatch},
      {"receive-only paired send without rows", {},
       {{10, pic_control(0, 0x400), ReceiveEventKind::Pointer}, {10, xpic_control(0, 0x123), ReceiveEventKind::Source}},
       {delay_word(9), pair_first, pair_second, kReturnWord}, 12, std::nullopt},
      {"truncated pair", {}, {}, {delay_word(9), pair_first}, 12, ScheduleReason::TruncatedSendpicpPayload},
  };
  SelfCheckScratch scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = validate_tile_program(3, schedule_of(c), c.words);
    // The single-pass check reaches the same verdict, with a scratch that earlier cases left full.
    auto single_pass = check_tile_program(3, schedule_of(c), c.words, scratch);
    if (!c.error) {
      EXPECT_TRUE(result) << result.error().debug();
      EXPECT_TRUE(single_pass) << single_pass.error().debug();
    } else {
      // The error may only be read from a failed result, so this must stop the test rather than
      // carry on; the remaining cases are then not run.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), ExchangeError::schedule(*c.error));
      ASSERT_FALSE(single_pass);
      EXPECT_EQ(single_pass.error(), result.error());
    }
  }
}

TEST(SelfCheck, MismatchLogsTheWindowAroundTheFirstDifference) {
  ::setenv("SPDLOG_LEVEL", "kelvo_exchange::diagnostic=debug", 1);
  ::setenv("KELVO_LOG_FORMAT", "json", 1);
  // Both variables must be set before this call. They are not restored afterwards, so later tests
  // in the same process can still log.
  kelvo_runtime::log::init_from_environment();

  // Ten one-cycle Xpic controls taking effect at cycles 1..10; the schedule differs at position 1.
  Case c{"window", {}, {}, {}, 10, std::nullopt};
  // Cycle and value are both i, so position 1 holds (2, 2) in the words and (2, 99) in the
  // schedule.
  for (std::uint32_t i = 1; i <= 10; ++i) {
    c.words.push_back(xpic_control(0, i));
    c.events.push_back({i, xpic_control(0, i == 2 ? 99 : i), ReceiveEventKind::Source});
  }
  c.words.push_back(kReturnWord);
  testing::internal::CaptureStdout();
  auto result = validate_tile_program(7, schedule_of(c), c.words);
  // Flushes buffered stdio output into the capture, which ends before the first assertion so that
  // failure messages stay visible.
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ExchangeError::schedule(ScheduleReason::EncodedIncomingControlMismatch));

  auto entry = [](std::uint32_t cycle, std::uint32_t value) {
    return "(" + std::to_string(cycle) + ", IncomingControl { stream: Xpic, value: " + std::to_string(value) + " })";
  };
  std::string actual_window = "Some([";
  std::string expected_window = "Some([";
  // The window covers positions 0 to 4: the one entry before the mismatch, the mismatch and three
  // after it.
  for (std::uint32_t i = 1; i <= 5; ++i) {
    actual_window += (i > 1 ? ", " : "") + entry(i, i);
    expected_window += (i > 1 ? ", " : "") + entry(i, i == 2 ? 99 : i);
  }
  actual_window += "])";
  expected_window += "])";
  // A braced list in a range-for needs a single element type, hence the std::string around plain
  // literals.
  for (const std::string& piece : {
           std::string("\"message\":\"encoded incoming controls differ from the phase schedule\""),
           std::string("\"tile\":7"), std::string("\"first_mismatch\":1"), std::string("\"actual_len\":10"),
           std::string("\"expected_len\":10"), "\"actual\":\"Some(" + entry(2, 2) + ")\"",
           "\"expected\":\"Some(" + entry(2, 99) + ")\"", "\"actual_window\":\"" + actual_window + "\"",
           "\"expected_window\":\"" + expected_window + "\""}) {
    EXPECT_NE(out.find(piece), std::string::npos) << piece << "\nin: " << out;
  }
}

// Every program the encoder produces passes the self-check against the schedule it came from: it ends
// at the horizon, sets the events' controls at their cycles and sends exactly during the sender rows.
// Damaged copies of those programs get the same verdict and error from the single-pass check as from
// the full validation.
TEST(SelfCheckProperty, EveryEncodedProgramPasses) {
  std::size_t checked = 0;
  std::size_t damaged_rejected = 0;
  SelfCheckScratch scratch;
  for (std::uint32_t seed = 0; seed < 1500; ++seed) {
    std::mt19937 rng(seed);
    const auto steps = kelvo_test::random_steps(rng, 1 + rng() % 40);
    const auto s = kelvo_test::materialize(steps, rng() % 50);
    TileProgramSchedule tile;
    tile.sender_rows = s.rows;
    tile.receive_events = s.events;
    tile.horizon = s.horizon;
    auto encoded = tile.encoded();
    // Schedules the encoder refuses are skipped; the final count allows at most 99 of the 1500.
    if (!encoded) continue;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const auto words = (*encoded)->words.to_vector();
    auto checked_program = validate_tile_program(0, tile, words);
    ASSERT_TRUE(checked_program) << checked_program.error().debug();
    EXPECT_EQ(checked_program->horizon, s.horizon);
    ASSERT_TRUE(check_tile_program(0, tile, words, scratch));
    ++checked;

    // A program with one word changed, dropped or cut off is judged alike by both checks.
    auto damaged = words;
    // Needs at least one word, since a modulo by zero is undefined.
    const std::size_t at = rng() % damaged.size();
    switch (rng() % 3) {
      case 0:
        damaged[at] ^= 1u << (rng() % 32);
        break;
      case 1:
        damaged.erase(damaged.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      default:
        // Keeps words 0 to at - 1, so at 0 leaves an empty program.
        damaged.resize(at);
        break;
    }
    // A control mismatch is logged when an earlier test turned debug logging on; keep it out of the output.
    testing::internal::CaptureStdout();
    // Damage need not make a program invalid, so only agreement is required here.
    auto full = validate_tile_program(0, tile, damaged);
    auto single_pass = check_tile_program(0, tile, damaged, scratch);
    std::fflush(stdout);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(single_pass.has_value(), full.has_value());
    if (!full) {
      EXPECT_EQ(single_pass.error(), full.error());
      ++damaged_rejected;
    }
  }
  // Guards against a loop that passes because it skipped nearly every seed or its damage was
  // rarely rejected.
  EXPECT_GT(checked, 1400u);
  EXPECT_GT(damaged_rejected, 1000u);
}

}  // namespace

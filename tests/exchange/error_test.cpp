/*
 * Fixes the wording of exchange errors and checks that the schedule reasons can be told apart by
 * their text. The first test compares the message and the debug form of each listed error with
 * literal strings. The second walks the reason values from 0 upwards, collecting texts until one
 * is empty, then checks that nothing follows the gap.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "exchange/error.hpp"

namespace kelvo_exchange {
namespace {

TEST(ExchangeError, DisplayAndDebugTexts) {
  struct Case {
    ExchangeError error;
    std::string message;
    std::string debug;
  };
  // An address is printed in hex in the message but in decimal in the debug form, so 0x1F appears
  // as 0x1f and as 31. The count is tried below and above its range.
  const Case cases[] = {
      {ExchangeError::validation_budget_exceeded(), "exchange incremental-encoding work budget exhausted",
       "ValidationBudgetExceeded"},
      {ExchangeError::tile(1500), "logical tile 1500 is out of range", "Tile(1500)"},
      {ExchangeError::duplicate_tile(), "exchange endpoints must be distinct", "DuplicateTile"},
      {ExchangeError::count(0), "exchange count 0 is outside 1..=4148", "Count(0)"},
      {ExchangeError::count(5000), "exchange count 5000 is outside 1..=4148", "Count(5000)"},
      {ExchangeError::receiver_set(), "invalid multicast receiver set", "ReceiverSet"},
      {ExchangeError::schedule(ScheduleReason::SenderDelay), "exchange schedule is not encodable: sender delay",
       "Schedule(\"sender delay\")"},
      {ExchangeError::plan_offset_range(70000, 65535),
       "exchange event offset 70000 cycles from the phase-entry sync exceeds the encodable maximum of 65535 cycles",
       "PlanOffsetRange { cycles: 70000, maximum: 65535 }"},
      {ExchangeError::address(0x1F), "tile address 0x1f is not encodable", "Address(31)"},
      {ExchangeError::address(0xABCDEF12), "tile address 0xabcdef12 is not encodable", "Address(2882400018)"},
      {ExchangeError::host_packet(), "host exchange address or length is not encodable", "HostPacket"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Schedule errors compare by reason, so two reasons must never share a text: every enumerator from
// the first up to the first value without a text has its own.
TEST(ScheduleReason, EveryReasonHasItsOwnText) {
  std::set<std::string_view> texts;
  unsigned count = 0;
  // The limit of 256 ends the walk even if no value gives an empty text.
  while (count < 256 && !schedule_reason_text(static_cast<ScheduleReason>(count)).empty()) {
    EXPECT_TRUE(texts.insert(schedule_reason_text(static_cast<ScheduleReason>(count))).second) << count;
    ++count;
  }
  EXPECT_GT(count, 50u);
  // A reason left without a text would stop the walk early. If value 60 had none but 61 did, count
  // would be 60 and this loop would fail at 61.
  for (unsigned value = count; value < 256; ++value) {
    EXPECT_EQ(schedule_reason_text(static_cast<ScheduleReason>(value)), "") << value;
  }
  EXPECT_EQ(ExchangeError::schedule(ScheduleReason::SendpicpInstructionAlignment).message(),
            "exchange schedule is not encodable: SENDPICP instruction alignment");
  EXPECT_NE(ExchangeError::schedule(ScheduleReason::SenderPayload),
            ExchangeError::schedule(ScheduleReason::SenderPayloadOverflow));
}

}  // namespace
}  // namespace kelvo_exchange

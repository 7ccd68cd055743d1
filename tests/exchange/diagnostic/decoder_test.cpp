/*
 * Checks that encoded program words decode into the right operations, cycle ranges and addresses.
 * Words go through diagnose_plan_program, which places each instruction where the previous one
 * ended; the end of the last is the horizon. The tests compare the debug text of operations, so a
 * change to that text breaks them as much as a decoding change. Truncated programs and 32-bit
 * overflows must come back as errors.
 */
#include "exchange/diagnostic/decoder.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "exchange/encoding/word_format.hpp"

namespace {

using namespace kelvo_exchange::diagnostic;
using kelvo_exchange::ExchangeError;
using kelvo_exchange::ScheduleReason;
namespace enc = kelvo_exchange::encoding;

// For programs that should decode. A failure is recorded without stopping the test and yields an
// empty result, so check the instruction count before indexing; tests that expect an error call
// diagnose_plan_program directly.
PlanProgramDiagnostic decode(const std::vector<std::uint32_t>& words,
                             std::optional<std::uint32_t> base = std::nullopt) {
  auto decoded = diagnose_plan_program(words, base);
  EXPECT_TRUE(decoded) << decoded.error().debug();
  return decoded.value_or(PlanProgramDiagnostic{});
}

TEST(Decoder, SingleWordsDecodeToTheirOperationAndCycles) {
  const struct {
    std::uint32_t word;
    const char* operation;
    std::uint32_t cycles;
  } cases[] = {
      {0x43A00000, "Return", 0},
      {0x40A00000, "Delay", 1},
      {0x40A7FFFF, "Delay", 524288},
      {0x41800003, "Sync(3)", 0},
      {0x41800103, "Unknown(1098907907)", 0},
      {0x80000000, "Unknown(2147483648)", 0},
      {0x64000000, "IncomingControl(IncomingControl { stream: Xpic, value: 0 })", 1},
      {0x641C0000, "IncomingControl(IncomingControl { stream: Xpic, value: 0 })", 113},
      {enc::pic_control(127, 5), "IncomingControl(IncomingControl { stream: Pic, value: 5 })", 128},
      {0x78000000 | (63u << 21) | 1, "Send { encoding: Explicit, words: 64, raw_operand: 0, send_control: Some(1), controls: [] }", 64},
      {enc::offset_send(4096, 3) | (0x7FFu << 3),
       "Send { encoding: Offset, words: 4096, raw_operand: 2047, send_control: Some(3), controls: [] }", 4096},
      {enc::pic_send(2, enc::pic_send_field_for_xpic(0x2640)),
       "Send { encoding: Pic, words: 2, raw_operand: 1600, send_control: None, controls: [IncomingControl { stream: Xpic, value: 9792 }] }", 2},
      {enc::pic_send(9, enc::pic_send_field_for_pic(0x40002)),
       "Send { encoding: Pic, words: 9, raw_operand: 2, send_control: None, controls: [IncomingControl { stream: Pic, value: 262146 }] }", 9},
  };
  // Duration fields hold the cycles minus one: 0x40A7FFFF has 0x7FFFF in its low bits and lasts
  // 524288 cycles, and 0x641C0000 has 112 from bit 14 up and lasts 113. An unknown word is no
  // error; it becomes an instruction of zero cycles. The Pic sends show that the raw operand is
  // not the whole control value: 1600 is 0x640, while the control is 0x2640.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const auto d = decode({c.word});
    ASSERT_EQ(d.instructions.size(), 1u);
    EXPECT_EQ(d.instructions[0].operation.debug(), c.operation);
    EXPECT_EQ(d.instructions[0].end_cycle, c.cycles);
    EXPECT_EQ(d.horizon, c.cycles);
    EXPECT_EQ(d.word_count, 1u);
  }
}

TEST(Decoder, PairedSendTakesTwoWords) {
  const std::uint32_t first = enc::paired_send_first(3, 0, 0, 0x40001);
  const auto d = decode({first, enc::paired_send_second(1600, 0x40001), enc::kReturnWord});
  ASSERT_EQ(d.instructions.size(), 2u);
  EXPECT_EQ(d.instructions[0].operation.debug(),
            "Send { encoding: PicPair, words: 3, raw_operand: 0, send_control: Some(0), controls: [IncomingControl { "
            "stream: Xpic, value: 1600 }, IncomingControl { stream: Pic, value: 262145 }] }");
  // The pair is one instruction over words 0 and 1, so the return sits at word 2, and both words
  // together take 3 cycles.
  EXPECT_EQ(d.instructions[1].word, 2u);
  EXPECT_EQ(d.instructions[1].start_cycle, 3u);
  EXPECT_EQ(d.word_count, 3u);

  // The first half of a pair as the last word has no second word to read, which is an error and
  // not an unknown instruction.
  const auto truncated = diagnose_plan_program(std::vector<std::uint32_t>{0xF0000000});
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error(), ExchangeError::schedule(ScheduleReason::TruncatedSendpicpPayload));
}

TEST(Decoder, RendersOneLinePerInstruction) {
  const std::vector<std::uint32_t> program = {enc::delay_word(5), enc::pic_control(0, 5),
                                              enc::explicit_send(64, 0, 1), enc::kReturnWord};
  EXPECT_EQ(decode(program).render(),
            "word+0 cycles=0..5 Delay\n"
            "word+1 cycles=5..6 IncomingControl(IncomingControl { stream: Pic, value: 5 })\n"
            "word+2 cycles=6..70 Send { encoding: Explicit, words: 64, raw_operand: 0, send_control: Some(1), "
            "controls: [] }\n"
            "word+3 cycles=70..70 Return\n");
  EXPECT_EQ(decode({enc::kReturnWord}).render(), "word+0 cycles=0..0 Return\n");
  EXPECT_EQ(decode({}).render(), "");
  EXPECT_EQ(decode({}).horizon, 0u);

  // With a base, rows show byte addresses instead of word numbers. Words are 4 bytes apart, so the
  // second is at 0xFFFC + 4 = 0x10000.
  const auto located = decode({enc::delay_word(1), enc::kReturnWord}, 0xFFFC);
  EXPECT_EQ(located.instructions[1].address, 0x10000u);
  EXPECT_EQ(located.render(), "0x0fffc cycles=0..1 Delay\n0x10000 cycles=1..1 Return\n");
}

TEST(Decoder, OverflowsFail) {
  // At 524288 cycles each, 8192 delays already add up to 2^32, so the horizon of 8193 cannot fit
  // in 32 bits.
  const std::vector<std::uint32_t> long_delays(8193, enc::delay_word(enc::kMaxDelayCycles));
  const auto horizon = diagnose_plan_program(long_delays);
  ASSERT_FALSE(horizon);
  EXPECT_EQ(horizon.error(), ExchangeError::schedule(ScheduleReason::DiagnosticEventHorizonOverflow));

  // The first word still has a valid address; the second would be at 0xFFFFFFFC + 4 = 2^32.
  const auto address = diagnose_plan_program(std::vector<std::uint32_t>{enc::kReturnWord, enc::kReturnWord},
                                             0xFFFFFFFC);
  ASSERT_FALSE(address);
  EXPECT_EQ(address.error(), ExchangeError::schedule(ScheduleReason::DiagnosticRowAddressOverflow));
}

}  // namespace

/*
 * Checks the bit layout of the 32-bit exchange instruction words from several sides. Tables
 * compare what the builders produce with the class and cycle cost the readers report, then with
 * literal words, and tie control words to the receive event they stand for. A seeded loop at the
 * end passes random field values through the builders and reads them back. The tests share no
 * state, so each can fail on its own and point at a builder, a classifier or a field reader.
 */
#include "exchange/encoding/word_format.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace kelvo_exchange::encoding;

// One word with the class and cost the readers must give it. A cost of 0 stands both for known
// words that take no time, such as return and sync, and for words of no known class.
struct WordCase {
  const char* name;
  std::uint32_t word;
  WordClass word_class;
  std::uint32_t cycles;
};

TEST(WordFormat, LayoutsClassesAndCycleCosts) {
  // Cycle and item counts are stored less one: a field of 127 costs 128 cycles, and the longest
  // delay, 524288, fits in 19 bits as 0x7FFFF. A send costs one cycle per item. The last two rows
  // show that an extra bit 8 stops a sync word from being recognised, and that an unknown word
  // costs 0.
  const WordCase cases[] = {
      {"delay of 10", delay_word(10), WordClass::Delay, 10},
      {"longest delay", delay_word(kMaxDelayCycles), WordClass::Delay, 524288},
      {"return", kReturnWord, WordClass::Return, 0},
      {"row sync", kRowSyncWord, WordClass::Sync, 0},
      {"pic control, field 127", pic_control(127, 5), WordClass::PicControl, 128},
      {"xpic control, field 4095", xpic_control(4095, 0x640), WordClass::XpicControl, 4096},
      {"explicit send of 64", explicit_send(64, 0x3FFFF, 3), WordClass::ExplicitSend, 64},
      {"offset send of 4096", offset_send(4096, 1), WordClass::OffsetSend, 4096},
      {"offset send of 65", offset_send(65, 1), WordClass::OffsetSend, 65},
      {"pic send of 7", pic_send(7, pic_send_field_for_pic(0x40001)), WordClass::PicSend, 7},
      {"paired send of 3", paired_send_first(3, 0, 0, 0x40001), WordClass::PairedSend, 3},
      {"sync with bit 8", kRowSyncWord | 0x100, WordClass::Unknown, 0},
      {"outside every range", 0x80000000, WordClass::Unknown, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_word(c.word), c.word_class);
    EXPECT_EQ(word_cycles(c.word), c.cycles);
  }
  EXPECT_EQ(delay_word(10), 0x40A00009u);
  EXPECT_EQ(delay_word(kMaxDelayCycles), 0x40A7FFFFu);
  EXPECT_EQ(explicit_send(64, 0, 0) & 0x07E00000u, 0x07E00000u);
  // Both six-bit halves of the offset count (bits 21..26 and 14..19) are all ones for 4096 items.
  EXPECT_EQ(offset_send(4096, 0), 0x70000000u | (0x3Fu << 21) | (0x3Fu << 14));
  // The old count has to be cleared first. 64 items are stored as 63, so merging in 8 (for 9
  // items) would leave 63 and the word would still send 64.
  EXPECT_EQ(with_explicit_send_items(explicit_send(64, 0x1234, 5), 9), explicit_send(9, 0x1234, 5));
}

// Builders against literal words: a field moved in both a builder and its reader would still round-trip,
// so every layout is pinned to its bit positions here.
TEST(WordFormat, BuildersWriteTheExactWords) {
  // Some fields are split or moved. 65 items are stored as 64, whose low six bits are 0 and whose
  // high half is 1, so only 0x4000 is added at bit 14. In a Pic send, bit 20 tells it from an
  // offset send and bit 19 says that the value is for Pic, not Xpic.
  const struct {
    const char* name;
    std::uint32_t built;
    std::uint32_t expected;
  } cases[] = {
      {"pic control, field 127, full value", pic_control(127, 0x7FFFF), 0x63FFFFFF},
      {"xpic control, field 4095, paired teardown", xpic_control(4095, 0x2640), 0x67FFE640},
      {"offset send of 65: high count half at bit 14", offset_send(65, 2), 0x70004002},
      {"pic send setting a pic format marker", pic_send(7, pic_send_field_for_pic(0x40001)), 0x70DC0001},
      {"pic send: xpic bit 13 goes to bit 18", pic_send(1, pic_send_field_for_xpic(0x2640)), 0x70140640},
      {"pic send of 64 with a 13-bit tile", pic_send(64, pic_send_field_for_xpic(0x1FFF)), 0x77F01FFF},
      {"paired send: pic bit 18 goes to bit 27", paired_send_first(3, 0x12345, 5, 0x40002), 0xF8491A2D},
      {"paired send with every field full", paired_send_first(64, 0x3FFFF, 7, 0x3FFFF), 0xF7FFFFFF},
      {"paired second word", paired_send_second(0x2640, 0x40002), 0x99000002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.built, c.expected);
  }
  // The readers must undo the moves: bit 18 of 0x70140640 returns to bit 13 and gives 0x2640,
  // while bit 27 of the first paired word returns to bit 18, above the 2 held in the second word,
  // and gives 0x40002.
  EXPECT_EQ(pic_send_control_value(0x70140640), 0x2640u);
  EXPECT_EQ(paired_pic_value(0xF8491A2D, 0x99000002), 0x40002u);
  EXPECT_EQ(offset_send_items(0x70004002), 65u);
  // Address-carrying words: a Pic pointer (bit 18 clear), as a control or as a Pic send's Pic control.
  EXPECT_TRUE(is_pic_pointer_control(0x60801234));
  EXPECT_FALSE(is_pic_pointer_control(0x60841234));
  EXPECT_TRUE(is_pic_pointer_send(0x70180000));
  EXPECT_FALSE(is_pic_pointer_send(0x701C0000));
  // Bit 18 is clear here as well, but bit 19 is clear too, so the word carries an Xpic value and
  // no address.
  EXPECT_FALSE(is_pic_pointer_send(0x70100640));
}

TEST(WordFormat, ReceiveKindsFromControlWords) {
  // For Xpic words, the value 0x640 means teardown and bit 13 makes a source or teardown paired.
  // Pic markers 1 and 0 get the same kind, so a caller must look at the value to tell a format
  // start from its end. Words that are not controls give no kind.
  const struct {
    std::uint32_t word;
    std::optional<ReceiveEventKind> kind;
  } cases[] = {
      {xpic_control(112, 0x0123), ReceiveEventKind::Source},
      {0x64000640, ReceiveEventKind::Teardown},
      {0x64002000 | 0x55, ReceiveEventKind::PairedSource},
      {0x64002640, ReceiveEventKind::PairedTeardown},
      {0x60014000, ReceiveEventKind::Pointer},
      {0x60040001, ReceiveEventKind::PairedFormat},
      {0x60040000, ReceiveEventKind::PairedFormat},
      {delay_word(4), std::nullopt},
      {explicit_send(1, 0, 1), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(classify_receive_word(c.word), c.kind);
  }
}

// Every builder's fields read back through the matching accessors, whatever the field values.
TEST(WordFormat, BuiltFieldsReadBack) {
  // The fixed seed makes a failing round repeatable. Adding or moving a draw changes the values of
  // all later rounds.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    const std::uint32_t items64 = rng() % 64 + 1;
    const std::uint32_t items4096 = rng() % 4096 + 1;
    const std::uint32_t operand = rng() & kSendOperandMask;
    const std::uint32_t control = rng() & 7;
    const std::uint32_t pic = rng() & kPicValueMask;
    const std::uint32_t xpic = rng() & kXpicValueMask;

    const std::uint32_t e = explicit_send(items64, operand, control);
    ASSERT_EQ(classify_word(e), WordClass::ExplicitSend);
    EXPECT_EQ(explicit_send_items(e), items64);
    EXPECT_EQ(explicit_send_operand(e), operand);
    EXPECT_EQ(send_control(e), control);

    const std::uint32_t o = offset_send(items4096, control);
    ASSERT_EQ(classify_word(o), WordClass::OffsetSend);
    EXPECT_EQ(offset_send_items(o), items4096);
    // The builder takes no operand, so this must stay 0 for large counts too: the high half of the
    // count must not leak into the operand that is read.
    EXPECT_EQ(offset_send_operand(o), 0u);

    const std::uint32_t ps = pic_send(items64, pic_send_field_for_pic(pic));
    ASSERT_EQ(classify_word(ps), WordClass::PicSend);
    EXPECT_TRUE(pic_send_sets_pic(ps));
    EXPECT_EQ(pic_send_control_value(ps), pic);
    const std::uint32_t xs = pic_send(items64, pic_send_field_for_xpic(xpic));
    ASSERT_EQ(classify_word(xs), WordClass::PicSend);
    EXPECT_FALSE(pic_send_sets_pic(xs));
    EXPECT_EQ(pic_send_control_value(xs), xpic);

    const std::uint32_t first = paired_send_first(items64, operand, control, pic);
    // The Pic value is spread over both words, so both builders must be given the same one and the
    // reader needs both words.
    const std::uint32_t second = paired_send_second(xpic, pic);
    ASSERT_EQ(classify_word(first), WordClass::PairedSend);
    EXPECT_EQ(paired_send_items(first), items64);
    EXPECT_EQ(paired_send_operand(first), operand);
    EXPECT_EQ(paired_xpic_value(second), xpic);
    EXPECT_EQ(paired_pic_value(first, second), pic);

    const std::uint32_t pc = pic_control(rng() % 128, pic);
    EXPECT_EQ(pic_value(with_pic_cycle_field(pc, 9)), pic);
    EXPECT_EQ(pic_control_cycles(with_pic_cycle_field(pc, 9)), 10u);
    const std::uint32_t xc = xpic_control(rng() % 4096, xpic);
    EXPECT_EQ(xpic_value(with_xpic_cycle_field(xc, 300)), xpic);
    EXPECT_EQ(xpic_control_cycles(with_xpic_cycle_field(xc, 300)), 301u);
  }
}

}  // namespace

#include "exchange/patching.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

namespace kelvo_exchange {
void PrintTo(const ExchangeError& e, std::ostream* os) { *os << e.debug(); }
}  // namespace kelvo_exchange

namespace {

using kelvo_exchange::ExchangeError;
using kelvo_exchange::ScheduleReason;
using kelvo_exchange::ExchangeRow;
using kelvo_exchange::finalize_point_receiver;
using kelvo_exchange::normalized_exchange_address_words;
using kelvo_exchange::patch_sender_address;
using kelvo_exchange::PointToPointRoute;

constexpr std::uint32_t kSync = 0x41800003;
constexpr std::uint32_t kRet = 0x43A00000;

TEST(Patching, SenderAddress) {
  struct Case {
    std::uint32_t control;
    std::uint32_t address;
    std::optional<std::uint32_t> operand;  // none: Address error
  };
  const Case cases[] = {
      {5, 0x1004, std::nullopt},  // paired control: 8-byte units
      {5, 0x1008, 0x201},
      {1, 0x1004, 0x401},
      {1, 0x1002, std::nullopt},
      {1, 0x100000, std::nullopt},  // 0x40000 does not fit 18 bits
      {3, 0xFFFFC, 0x3FFFF},
      {7, 0x1FFFF8, 0x3FFFF},
      {7, 0x200000, std::nullopt},
  };
  for (const Case& c : cases) {
    // A delay first: the explicit send is found wherever it stands; the offset send keeps its fields.
    const ExchangeRow original{kSync, 0x40A00009, 0x7FE00000 | c.control, 0x70000000 | c.control, kRet};
    ExchangeRow row = original;
    const auto result = patch_sender_address(row, c.address);
    if (!c.operand) {
      EXPECT_EQ(result.error(), ExchangeError::address(c.address)) << std::hex << c.address;
      EXPECT_EQ(row, original);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << std::hex << c.address;
    ExchangeRow expected = original;
    expected[2] |= *c.operand << 3;
    EXPECT_EQ(row, expected) << std::hex << c.address;
  }

  // A patched operand is replaced, not merged; a row without an explicit send is refused.
  ExchangeRow row{kSync, 0x7FFFFFF9, kRet};
  ASSERT_TRUE(patch_sender_address(row, 0x40).has_value());
  EXPECT_EQ(row[1], 0x7FE00081u);
  ExchangeRow no_send{kSync, 0x70000001, kRet};
  EXPECT_EQ(patch_sender_address(no_send, 0x40).error(), ExchangeError::address(0x40));
}

TEST(Patching, FinalizePointReceiver) {
  PointToPointRoute route;
  route.receiver = {kSync, 0x641C0000, 0x64024640, 0x61480000, 0x40A0000E, kRet, 0, 0, 0xDEAD};
  const auto row = finalize_point_receiver(route, 0x1FFF).value();
  EXPECT_EQ(row, (ExchangeRow{kSync, 0x641C1FFF, 0x64024640, 0x61480000, 0x40A0000E, kRet, 0, 0, 0}));
  EXPECT_EQ(finalize_point_receiver(route, 0x2000).error(),
            ExchangeError::schedule(ScheduleReason::PointReceiverPatchIndex));
  route.source_patch_index = 8;
  EXPECT_EQ(finalize_point_receiver(route, 5).error(),
            ExchangeError::schedule(ScheduleReason::PointReceiverPatchIndex));
  // A previous source is overwritten.
  route.source_patch_index = 1;
  route.receiver[1] = 0x641C1234;
  EXPECT_EQ(finalize_point_receiver(route, 0x40)->at(1), 0x641C0040u);
}

TEST(Patching, NormalizedAddressWords) {
  struct Case {
    std::vector<std::uint32_t> words;
    std::vector<std::uint32_t> expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{0x78000809}, {0x78000001}},  // explicit send: operand cleared
      {{0x60801234}, {0x60800000}},  // Pic pointer control
      {{0x60841234}, {0x60841234}},  // Pic format marker: no address
      {{0x641C0123}, {0x641C0123}},  // Xpic control
      {{0x70181234}, {0x70180000}},  // Pic send carrying a pointer
      {{0x701C0001}, {0x701C0001}},  // Pic send carrying a format marker
      {{0x70000809}, {0x70000809}},  // offset send
      {{0x40A00009, kSync, kRet}, {0x40A00009, kSync, kRet}},
      // Paired send restarting at an operand, its second word carrying a pointer.
      {{0xF0000809, 0x00C01234, 0x78000809}, {0xF0000001, 0x00C00000, 0x78000001}},
      // Receive-only paired send (control 0): operand field kept, pointer cleared.
      {{0xF0000808, 0x00C01234}, {0xF0000808, 0x00C00000}},
      // Pic value is a format marker (bit 27): the second word is kept.
      {{0xF8000809, 0x00C00001}, {0xF8000001, 0x00C00001}},
      // The second word of a paired send is never read as an instruction of its own.
      {{0xF8000000, 0x78000809}, {0xF8000000, 0x78000809}},
      {{0xF0000809}, {0xF0000001}},  // truncated paired send
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalized_exchange_address_words(c.words), c.expected);
  }
}

}  // namespace

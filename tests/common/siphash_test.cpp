/*
 * Checks a keyed hash whose round counts are arguments, first against fixed expected values and
 * then against itself. The one-shot function is compared with the table; the incremental hasher is
 * then compared with the one-shot function, so the table anchors both. The incremental cases vary
 * how the same bytes are split into writes, and whether the hash is read midway.
 */
#include "common/siphash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

using kelvo_common::SipHasher;

// Message 00 01 02 ... (n-1), the input of the published reference vectors.
std::vector<std::uint8_t> counting_message(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

// Key 00 01 ... 0f read as two little-endian halves.
constexpr std::uint64_t kKey0 = 0x0706050403020100ULL;
constexpr std::uint64_t kKey1 = 0x0f0e0d0c0b0a0908ULL;

struct Vector {
  unsigned c;
  unsigned d;
  std::uint64_t k0;
  std::uint64_t k1;
  std::size_t length;
  std::uint64_t expected;
};

TEST(SipHash, PublishedVectors) {
  // Lengths 7, 8, 9 and 15, 16 fall on both sides of the eight-byte block, where the last block
  // changes from partly filled to holding only the length.
  const Vector vectors[] = {
      // SipHash-2-4, key 00..0f: the reference appendix.
      {2, 4, kKey0, kKey1, 0, 0x726fdb47dd0e0e31ULL},
      {2, 4, kKey0, kKey1, 1, 0x74f839c593dc67fdULL},
      {2, 4, kKey0, kKey1, 2, 0x0d6c8009d9a94f5aULL},
      {2, 4, kKey0, kKey1, 3, 0x85676696d7fb7e2dULL},
      {2, 4, kKey0, kKey1, 7, 0xab0200f58b01d137ULL},
      {2, 4, kKey0, kKey1, 8, 0x93f5f5799a932462ULL},
      {2, 4, kKey0, kKey1, 9, 0x9e0082df0ba9e4b0ULL},
      {2, 4, kKey0, kKey1, 15, 0xa129ca6149be45e5ULL},
      {2, 4, kKey0, kKey1, 16, 0x3f2acc7f57c29bdbULL},
      {2, 4, kKey0, kKey1, 63, 0x958a324ceb064572ULL},
      // SipHash-1-3, key 00..0f.
      {1, 3, kKey0, kKey1, 0, 0xabac0158050fc4dcULL},
      {1, 3, kKey0, kKey1, 1, 0xc9f49bf37d57ca93ULL},
      {1, 3, kKey0, kKey1, 2, 0x82cb9b024dc7d44dULL},
      {1, 3, kKey0, kKey1, 3, 0x8bf80ab8e7ddf7fbULL},
      // SipHash-1-3, both keys zero.
      {1, 3, 0, 0, 0, 0xd1fba762150c532cULL},
      {1, 3, 0, 0, 1, 0x68a914128e01e473ULL},
  };
  for (const auto& v : vectors) {
    const auto message = counting_message(v.length);
    EXPECT_EQ(kelvo_common::siphash(message, v.k0, v.k1, v.c, v.d), v.expected)
        << "SipHash-" << v.c << "-" << v.d << " length " << v.length;
  }
}

TEST(SipHash, DefaultsAreOneThreeWithZeroKeys) {
  const auto message = counting_message(21);
  SipHasher hasher;
  hasher.write(message);
  EXPECT_EQ(hasher.finish(), kelvo_common::siphash(message, 0, 0, 1, 3));
  EXPECT_EQ(kelvo_common::siphash13(message), kelvo_common::siphash(message, 0, 0, 1, 3));
}

// Every two-way and a three-way split of a 63-byte message (crossing block boundaries at every
// offset) hashes like the whole message.
TEST(SipHash, IncrementalSplitsMatchOneShot) {
  const auto message = counting_message(63);
  const std::span<const std::uint8_t> all(message);
  const auto whole = kelvo_common::siphash(all, kKey0, kKey1, 2, 4);
  // The bound is inclusive, so cuts 0 and 63 also cover an empty first and an empty second write,
  // 64 splits in all.
  for (std::size_t cut = 0; cut <= message.size(); ++cut) {
    SipHasher hasher(kKey0, kKey1, 2, 4);
    hasher.write(all.first(cut));
    hasher.write(all.subspan(cut));
    EXPECT_EQ(hasher.finish(), whole) << "cut at " << cut;
  }
  SipHasher bytewise(kKey0, kKey1, 2, 4);
  for (auto byte : message) bytewise.write_u8(byte);
  EXPECT_EQ(bytewise.finish(), whole);
}

TEST(SipHash, IntegersAreFedLittleEndian) {
  const std::array<std::uint8_t, 15> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                              0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
  SipHasher integers;
  // The four integers cover bytes 0-7, 8-11, 12-13 and 14, so a big-endian write or one of the
  // wrong width would change the hash. The last three end in a seven-byte partial block.
  integers.write_u64(0x0807060504030201ULL);
  integers.write_u32(0x0c0b0a09U);
  integers.write_u16(0x0e0d);
  integers.write_u8(0x0f);
  EXPECT_EQ(integers.finish(), kelvo_common::siphash13(bytes));
}

TEST(SipHash, FinishLeavesTheHasherUsable) {
  const auto message = counting_message(12);
  const std::span<const std::uint8_t> all(message);
  SipHasher hasher;
  hasher.write(all.first(5));
  // Five bytes leave a block partly filled. Reading the hash here must not alter the hasher's
  // state, since three of the next seven bytes still belong to that block and the last four start
  // another.
  EXPECT_EQ(hasher.finish(), kelvo_common::siphash13(all.first(5)));
  hasher.write(all.subspan(5));
  EXPECT_EQ(hasher.finish(), kelvo_common::siphash13(all));
}

}  // namespace

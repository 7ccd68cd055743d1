/*
 * Mixes a byte stream, one 8-byte little-endian block at a time, into a four-word state and folds
 * that state into a 64-bit hash. The integer writers split their value into bytes and go through
 * write, which holds up to 7 leftover bytes for the next call and passes full blocks to absorb.
 * The result is computed on a copy of the state, so writing can continue after it is read.
 */
#include "common/siphash.hpp"

#include <bit>

namespace kelvo_common {

namespace {

// Unsigned sums wrap modulo 2^64, which the hash relies on. Steps read words changed just before
// them, so their order is part of the result.
inline void sip_round(std::uint64_t (&v)[4]) {
  v[0] += v[1];
  v[1] = std::rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = std::rotl(v[0], 32);
  v[2] += v[3];
  v[3] = std::rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = std::rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = std::rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = std::rotl(v[2], 32);
}

}  // namespace

SipHasher::SipHasher(std::uint64_t k0, std::uint64_t k1, unsigned compression_rounds, unsigned finalization_rounds)
    : v_{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
         k1 ^ 0x7465646279746573ULL},
      compression_rounds_(compression_rounds),
      finalization_rounds_(finalization_rounds) {}

void SipHasher::absorb(std::uint64_t block) {
  // The block enters one word before the rounds and another after them, so both xors must enclose
  // the same loop.
  v_[3] ^= block;
  for (unsigned i = 0; i < compression_rounds_; ++i) sip_round(v_);
  v_[0] ^= block;
}

void SipHasher::write(std::span<const std::uint8_t> bytes) {
  length_ += bytes.size();
  std::size_t i = 0;
  // Complete a pending partial block first, then take whole 8-byte blocks directly.
  while (tail_bytes_ != 0 && i < bytes.size()) {
    tail_ |= static_cast<std::uint64_t>(bytes[i++]) << (8 * tail_bytes_);
    if (++tail_bytes_ == 8) {
      absorb(tail_);
      tail_ = 0;
      tail_bytes_ = 0;
    }
  }
  // No byte is pending when this loop takes a block: with 3 bytes pending and 10 written, 5
  // complete the old block and the last 5 wait in the tail.
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t block = 0;
    for (unsigned b = 0; b < 8; ++b) block |= static_cast<std::uint64_t>(bytes[i + b]) << (8 * b);
    absorb(block);
  }
  for (; i < bytes.size(); ++i) {
    tail_ |= static_cast<std::uint64_t>(bytes[i]) << (8 * tail_bytes_);
    ++tail_bytes_;
  }
}

void SipHasher::write_u8(std::uint8_t value) { write(std::span<const std::uint8_t>(&value, 1)); }

void SipHasher::write_u16(std::uint16_t value) {
  // Shifting out the bytes, low one first, gives the same input on hosts of either byte order.
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
  write(bytes);
}

void SipHasher::write_u32(std::uint32_t value) {
  std::uint8_t bytes[4];
  for (unsigned b = 0; b < 4; ++b) bytes[b] = static_cast<std::uint8_t>(value >> (8 * b));
  write(bytes);
}

void SipHasher::write_u64(std::uint64_t value) {
  std::uint8_t bytes[8];
  for (unsigned b = 0; b < 8; ++b) bytes[b] = static_cast<std::uint8_t>(value >> (8 * b));
  write(bytes);
}

std::uint64_t SipHasher::finish() const {
  std::uint64_t v[4] = {v_[0], v_[1], v_[2], v_[3]};
  // The last block carries the pending bytes and the message length modulo 256 in its top byte.
  const std::uint64_t last = tail_ | (length_ << 56);
  v[3] ^= last;
  for (unsigned i = 0; i < compression_rounds_; ++i) sip_round(v);
  v[0] ^= last;
  v[2] ^= 0xff;
  for (unsigned i = 0; i < finalization_rounds_; ++i) sip_round(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

std::uint64_t siphash(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1,
                      unsigned compression_rounds, unsigned finalization_rounds) {
  SipHasher hasher(k0, k1, compression_rounds, finalization_rounds);
  hasher.write(bytes);
  return hasher.finish();
}

std::uint64_t siphash13(std::span<const std::uint8_t> bytes) { return siphash(bytes, 0, 0, 1, 3); }

}  // namespace kelvo_common

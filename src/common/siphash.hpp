#pragma once
// SipHash: the keyed 64-bit hash of short inputs, with the number of compression rounds (c) and
// finalisation rounds (d) as parameters. SipHash-1-3 with both keys zero is the default; it
// fingerprints generated programs and shapes of scheduling problems, where the value must be stable
// across runs and platforms (all multi-byte values are fed little-endian).

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvo_common {

// Incremental hasher: feed bytes and little-endian integers in any split, then read `finish`.
// Splitting the same byte sequence differently over `write` calls gives the same result.
class SipHasher {
 public:
  // `k0` and `k1` are the two 64-bit key halves (the little-endian reading of key bytes 0..7 and 8..15).
  explicit SipHasher(std::uint64_t k0 = 0, std::uint64_t k1 = 0, unsigned compression_rounds = 1,
                     unsigned finalization_rounds = 3);

  void write(std::span<const std::uint8_t> bytes);
  void write_u8(std::uint8_t value);
  void write_u16(std::uint16_t value);
  void write_u32(std::uint32_t value);
  void write_u64(std::uint64_t value);

  // The hash of everything written so far; the hasher stays usable and unchanged.
  std::uint64_t finish() const;

 private:
  void absorb(std::uint64_t block);

  std::uint64_t v_[4];
  std::uint64_t tail_ = 0;      // pending bytes of the current incomplete 8-byte block, little-endian
  unsigned tail_bytes_ = 0;     // number of pending bytes in `tail_` (0..7)
  std::uint64_t length_ = 0;    // total number of bytes written (only its low 8 bits enter the hash)
  unsigned compression_rounds_;
  unsigned finalization_rounds_;
};

// One-shot SipHash-c-d of `bytes`.
std::uint64_t siphash(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1,
                      unsigned compression_rounds, unsigned finalization_rounds);

// SipHash-1-3 with both keys zero.
std::uint64_t siphash13(std::span<const std::uint8_t> bytes);

}  // namespace kelvo_common

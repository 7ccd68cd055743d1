#pragma once
// The fuzzer's input read as a stream of choices.

#include <cstddef>
#include <cstdint>

namespace kelvo_fuzz {

// Reads choices from the fuzzer's bytes; once they run out every choice is 0.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint32_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // A value below `n` (n > 0), from as many bytes as n needs.
  std::uint32_t below(std::uint32_t n) {
    std::uint32_t v = 0;
    for (std::uint64_t span = 1; span < n; span <<= 8) v = (v << 8) | byte();
    return v % n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace kelvo_fuzz

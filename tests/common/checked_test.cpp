/*
 * Pins the limits of the checked and saturating helpers for 32-bit and 64-bit unsigned integers: a
 * checked sum has no value once it no longer fits, while the saturating forms clamp to the type's
 * maximum or, for subtraction, to zero.
 */
#include "common/checked.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace kelvo_common {
namespace {

constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Each operation on both sides of its type's limit.
TEST(Checked, AdditionsStopAtTheTypesLimit) {
  struct Case {
    std::uint32_t a;
    std::uint32_t b;
    std::optional<std::uint32_t> checked;
    std::uint32_t saturated;
  };
  const Case cases[] = {
      {0, 0, 0, 0},
      {7, 5, 12, 12},
      {kMax32 - 5, 5, kMax32, kMax32},
      {kMax32 - 5, 6, std::nullopt, kMax32},
      {kMax32, kMax32, std::nullopt, kMax32},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checked_add(c.a, c.b), c.checked) << c.a << " + " << c.b;
    EXPECT_EQ(saturating_add(c.a, c.b), c.saturated) << c.a << " + " << c.b;
  }
  EXPECT_EQ(saturating_add(kMax64 - 1, std::uint64_t{1}), kMax64);
  EXPECT_EQ(saturating_add(kMax64 - 1, std::uint64_t{2}), kMax64);
  EXPECT_EQ(checked_add(kMax64, std::uint64_t{1}), std::nullopt);
}

TEST(Checked, SubtractionAndProductSaturate) {
  EXPECT_EQ(saturating_sub(9u, 4u), 5u);
  EXPECT_EQ(saturating_sub(4u, 4u), 0u);
  EXPECT_EQ(saturating_sub(4u, 9u), 0u);
  EXPECT_EQ(saturating_mul(std::uint64_t{0}, kMax64), 0u);
  // kMax64 is a multiple of 3, so this product is exactly the maximum without overflow; with one
  // more in the factor, as on the next line, it would wrap to 2 and must clamp.
  EXPECT_EQ(saturating_mul(kMax64 / 3, std::uint64_t{3}), kMax64 / 3 * 3);
  EXPECT_EQ(saturating_mul(kMax64 / 3 + 1, std::uint64_t{3}), kMax64);
  EXPECT_EQ(saturating_mul(kMax32 / 4 + 1, 4u), kMax32);
}

}  // namespace
}  // namespace kelvo_common

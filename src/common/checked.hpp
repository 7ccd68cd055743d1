#pragma once
// Checked and saturating arithmetic on unsigned integers. Cycle and address sums are checked: a
// result that leaves the type is an error the caller names. Work sums only rank or budget, so they
// saturate at the type's largest value instead. The first operand decides the type.

#include <concepts>
#include <limits>
#include <optional>
#include <type_traits>

namespace kelvo_common {

// a + b, or nothing when the sum does not fit in T.
template <std::unsigned_integral T>
constexpr std::optional<T> checked_add(T a, std::type_identity_t<T> b) {
  if (b > std::numeric_limits<T>::max() - a) return std::nullopt;
  return static_cast<T>(a + b);
}

// a + b, or the largest T when the sum does not fit.
template <std::unsigned_integral T>
constexpr T saturating_add(T a, std::type_identity_t<T> b) {
  return b > std::numeric_limits<T>::max() - a ? std::numeric_limits<T>::max() : static_cast<T>(a + b);
}

// a − b, or 0 when b is larger.
template <std::unsigned_integral T>
constexpr T saturating_sub(T a, std::type_identity_t<T> b) {
  return a > b ? static_cast<T>(a - b) : T{0};
}

// a × b, or the largest T when the product does not fit.
template <std::unsigned_integral T>
constexpr T saturating_mul(T a, std::type_identity_t<T> b) {
  if (a != 0 && b > std::numeric_limits<T>::max() / a) return std::numeric_limits<T>::max();
  return static_cast<T>(a * b);
}

}  // namespace kelvo_common

// Conversions that never round, built directly from the IEEE 754 encoding.
// Each states the inputs it is exact for; the firmware stays inside them.
//
// The firmware's floating-point steps mix exact conversions (small integers
// to float or double, division by a power of two, float to double) with the
// few operations that do round (the double multiply, divide and narrowing).
// The compiler would route the exact ones through the general soft-float
// add/convert routines, which cost about 1.8 KiB of flash; these give the
// identical values without them. Host tests compare them with the
// compiler's own conversions.
#pragma once

#include <bit>
#include <cstdint>

namespace vb::exact {

// Single-precision value of n; every 16-bit integer is representable.
constexpr float to_float(std::uint16_t n) {
  if (n == 0u) {
    return 0.0f;
  }
  const std::uint32_t value = n;
  const int top = 31 - std::countl_zero(value);  // leading one, 0..15
  const std::uint32_t fraction = (value << (23 - top)) & 0x007FFFFFu;
  return std::bit_cast<float>((static_cast<std::uint32_t>(127 + top) << 23) | fraction);
}

// x / 2^k by lowering the exponent. Exact as long as the result stays a
// normal number, which holds for every non-zero integer below 2^16 and
// k < 110; zero stays zero.
constexpr float div_pow2(float x, unsigned k) {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  if ((bits & 0x7FFFFFFFu) == 0u) {
    return x;
  }
  return std::bit_cast<float>(bits - (static_cast<std::uint32_t>(k) << 23));
}

// float to double, the usual promotion, for x zero or normal (every value
// this firmware widens is: quotients of 12-bit samples and their products
// with 3.3). The exponent is re-biased and the fraction moves up 29 bits.
// Out of line: the report widens twice and the call is smaller than the body.
[[gnu::noinline]] constexpr double widen(float x) {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  const std::uint64_t sign = static_cast<std::uint64_t>(bits & 0x80000000u) << 32;
  const std::uint32_t magnitude = bits & 0x7FFFFFFFu;
  if (magnitude == 0u) {
    return std::bit_cast<double>(sign);
  }
  constexpr std::uint64_t kRebias = std::uint64_t{1023u - 127u} << 52;
  return std::bit_cast<double>(sign | ((static_cast<std::uint64_t>(magnitude) << 29) + kRebias));
}

// Double value of n; every 32-bit integer is representable.
constexpr double to_double(std::int32_t n) {
  if (n == 0) {
    return 0.0;
  }
  const std::uint64_t sign = (n < 0) ? (std::uint64_t{1} << 63) : 0u;
  const std::uint32_t magnitude =
      (n < 0) ? (0u - static_cast<std::uint32_t>(n)) : static_cast<std::uint32_t>(n);
  const int top = 31 - std::countl_zero(magnitude);
  const std::uint64_t fraction =
      (static_cast<std::uint64_t>(magnitude) << (52 - top)) & ((std::uint64_t{1} << 52) - 1u);
  return std::bit_cast<double>(sign | (static_cast<std::uint64_t>(1023 + top) << 52) | fraction);
}

}  // namespace vb::exact

// The hand-built conversions must give exactly what the language's own
// conversions give, over every input the firmware can feed them.
#include "exact_fp.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using vb::exact::div_pow2;
using vb::exact::to_double;
using vb::exact::to_float;
using vb::exact::widen;

// Every 16-bit value fits in the float's 24-bit significand, so the cast is exact and the
// hand-built result must match it bit for bit; ASSERT stops at the first mismatch rather than
// reporting thousands.
TEST(ExactFp, ToFloatMatchesConversionForEverySixteenBitValue) {
  for (std::uint32_t n = 0; n <= 0xFFFFu; ++n) {
    const float want = static_cast<float>(n);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(to_float(static_cast<std::uint16_t>(n))), std::bit_cast<std::uint32_t>(want))
        << n;
  }
}

TEST(ExactFp, DivPow2MatchesSinglePrecisionDivision) {
  for (std::uint32_t n = 0; n <= 0xFFFFu; ++n) {
    const float x = static_cast<float>(n);
    for (const unsigned k : {1u, 12u, 24u, 100u}) {
      // With n below 2^16, even k = 100 leaves at most 2^-84, still inside the normal float range,
      // so ldexp's scaling loses nothing and gives the exact quotient.
      const float want = std::ldexp(x, -static_cast<int>(k));
      ASSERT_EQ(std::bit_cast<std::uint32_t>(div_pow2(x, k)), std::bit_cast<std::uint32_t>(want)) << n << " / 2^" << k;
    }
  }
}

TEST(ExactFp, WidenMatchesPromotionForZeroAndNormals) {
  // Bit patterns are compared rather than values, because 0.0 == -0.0 would let a widen that
  // dropped the sign pass.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(widen(0.0f)), std::bit_cast<std::uint64_t>(0.0));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(widen(-0.0f)), std::bit_cast<std::uint64_t>(-0.0));
  // Every exponent of the normal range, both signs, a spread of fractions.
  for (std::uint32_t exponent = 1; exponent <= 254; ++exponent) {
    for (const std::uint32_t fraction : {0x000000u, 0x000001u, 0x2AAAAAu, 0x400000u, 0x7FFFFFu}) {
      for (const std::uint32_t sign : {0u, 0x80000000u}) {
        // The exponent field runs from 1 to 254, skipping 0 (zero and subnormals) and 255
        // (infinity and NaN), so every x built here is a normal float.
        const float x = std::bit_cast<float>(sign | (exponent << 23) | fraction);
        ASSERT_EQ(std::bit_cast<std::uint64_t>(widen(x)), std::bit_cast<std::uint64_t>(static_cast<double>(x)))
            << std::hex << std::bit_cast<std::uint32_t>(x);
      }
    }
  }
}

TEST(ExactFp, ToDoubleMatchesConversion) {
  const std::int32_t values[] = {
      0,           1,      -1, 2, 3, 4096, 266'240, 0x7FFFFFFF, -0x7FFFFFFF, std::numeric_limits<std::int32_t>::min(),
      123'456'789, -98'765};
  for (const std::int32_t n : values) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(to_double(n)), std::bit_cast<std::uint64_t>(static_cast<double>(n))) << n;
  }
  // Every value the analog output scales: whole volts 0..65, times 4096.
  for (std::int32_t volts = 0; volts <= 65; ++volts) {
    // Shifting by 12 is multiplying by 4096, so 65 volts gives 266,240, the largest value also
    // listed above.
    const std::int32_t scaled = volts << 12;
    ASSERT_EQ(to_double(scaled), static_cast<double>(scaled)) << volts;
  }
}

// The measured voltage as the report computes it, against the same steps
// written with the language's own float arithmetic, for every sample.
TEST(ExactFp, MeasuredVoltageEqualsTheSinglePrecisionStepsForEverySample) {
  for (std::uint32_t sample = 0; sample <= 4095u; ++sample) {
    const float fraction = div_pow2(to_float(static_cast<std::uint16_t>(sample)), 12);
    const float got = static_cast<float>(widen(fraction) * 3.3);

    // The same steps in plain float arithmetic: divide, promote to double, multiply by 3.3, then
    // narrow back.
    const float reference = static_cast<float>(static_cast<double>(static_cast<float>(sample) / 4096.0f) * 3.3);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(reference)) << sample;
    // The stored float must also widen exactly as the language's promotion does.
    ASSERT_EQ(widen(got), static_cast<double>(got)) << sample;
  }
}

TEST(ExactFp, MeasuredVoltageWorkedExamples) {
  struct Case {
    std::uint16_t sample;
    double stored;
  };
  const Case cases[] = {
      {0, 0.0},
      {451, 0.363354504108428955078125},
      {1489, 1.1996338367462158203125},
      {2048, 1.64999997615814208984375},
      {4095, 3.2991943359375},
  };
  for (const auto& c : cases) {
    // For sample 2048: 2048.0f over 2^12 is 0.5f, times 3.3 is 1.65, and the nearest float is
    // 1.64999997615814208984375, which widen returns unchanged.
    const float stored = static_cast<float>(widen(div_pow2(to_float(c.sample), 12)) * 3.3);
    EXPECT_EQ(widen(stored), c.stored) << c.sample;
  }
}

}  // namespace

// The pins of the serial, SPI and I2C blocks (the datasheet's pinout and
// the manual's AFIO remap tables): one table per kind of block, indexed by
// the block's remap field in AFIO_MAPR.
#pragma once

#include <array>
#include <cstdint>

#include "core/regs.hpp"
#include "devices/wiring.hpp"

namespace vbsim::dev::pinmap {

using wiring::Pin;

inline constexpr Pin kNoPin{'?', -1};

struct SerialPins {
  Pin tx, rx, cts = kNoPin, rts = kNoPin;
};
struct SpiPins {
  Pin nss, sck, miso, mosi;
};
struct I2cPins {
  Pin scl, sda;
};

// A block's pins under each value of its MAPR field (a block without a
// remap has width 0). Values not in `valid` are reserved: the reset pins.
template <typename P>
struct Choice {
  Field remap;
  std::array<P, 4> pins;
  std::uint8_t valid = 1;  // bit v: remap value v exists
  [[nodiscard]] constexpr const P& at(std::uint32_t mapr) const {
    const std::uint32_t v = remap.width == 0 ? 0 : remap.get(mapr);
    return ((valid >> v) & 1u) != 0 ? pins.at(v) : pins[0];
  }
};

// MAPR fields: SPI1_REMAP, I2C1_REMAP, USART1_REMAP, USART2_REMAP, USART3_REMAP.
inline constexpr Field kSpi1Remap{0, 1}, kI2c1Remap{1, 1}, kUsart1Remap{2, 1}, kUsart2Remap{3, 1}, kUsart3Remap{4, 2};
inline constexpr Field kNoRemap{0, 0};

// USART1, USART2, USART3, UART4, UART5.
inline constexpr std::array<Choice<SerialPins>, 5> kSerial = {{
    {kUsart1Remap, {{{{'A', 9}, {'A', 10}, {'A', 11}, {'A', 12}}, {{'B', 6}, {'B', 7}, {'A', 11}, {'A', 12}}}}, 0b11},
    {kUsart2Remap, {{{{'A', 2}, {'A', 3}, {'A', 0}, {'A', 1}}, {{'D', 5}, {'D', 6}, {'D', 3}, {'D', 4}}}}, 0b11},
    {kUsart3Remap,
     {{{{'B', 10}, {'B', 11}, {'B', 13}, {'B', 14}},
       {{'C', 10}, {'C', 11}, {'B', 13}, {'B', 14}},
       {},
       {{'D', 8}, {'D', 9}, {'D', 11}, {'D', 12}}}},
     0b1011},
    {kNoRemap, {{{{'C', 10}, {'C', 11}}}}},
    {kNoRemap, {{{{'C', 12}, {'D', 2}}}}},
}};

// SPI1, SPI2, SPI3 (SPI3's remap exists only on connectivity-line parts).
inline constexpr std::array<Choice<SpiPins>, 3> kSpi = {{
    {kSpi1Remap, {{{{'A', 4}, {'A', 5}, {'A', 6}, {'A', 7}}, {{'A', 15}, {'B', 3}, {'B', 4}, {'B', 5}}}}, 0b11},
    {kNoRemap, {{{{'B', 12}, {'B', 13}, {'B', 14}, {'B', 15}}}}},
    {kNoRemap, {{{{'A', 15}, {'B', 3}, {'B', 4}, {'B', 5}}}}},
}};

// I2C1, I2C2.
inline constexpr std::array<Choice<I2cPins>, 2> kI2c = {{
    {kI2c1Remap, {{{{'B', 6}, {'B', 7}}, {{'B', 8}, {'B', 9}}}}, 0b11},
    {kNoRemap, {{{{'B', 10}, {'B', 11}}}}},
}};

}  // namespace vbsim::dev::pinmap

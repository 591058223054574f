// Read-modify-write steps the drivers share, as values: a driver writes
// `reg = by_state(reg, ...)`, so each register is read once and written once
// where the access stands. Private to the library.
#pragma once

#include <cstdint>

#include "stm32f10x.h"

namespace fwlib {

// `value` with `bits` set for ENABLE and cleared for DISABLE.
[[gnu::always_inline]] constexpr std::uint32_t by_state(std::uint32_t value, std::uint32_t bits,
                                                        FunctionalState state) {
  return (state != DISABLE) ? (value | bits) : (value & ~bits);
}

// `value` with the bits under `mask` replaced by `field` (already in position).
[[gnu::always_inline]] constexpr std::uint32_t with_field(std::uint32_t value, std::uint32_t mask,
                                                          std::uint32_t field) {
  return (value & ~mask) | field;
}

}  // namespace fwlib

// The STM32F1 flash interface as the processor's fetches and data reads see
// it: its settings (FLASH_ACR, copied here by the board when written) and the
// prefetch buffer's contents. Plain values, part of the processor's state, so
// a snapshot or a reverse step comes back to the same cycle.
#pragma once

#include <cstdint>
#include <tuple>

namespace vbsim::cpu {

struct FlashState {
  static constexpr std::uint32_t kNoLine = 0xFFFFFFFFu;
  // FLASH_ACR: wait states (LATENCY) and the prefetch buffer (PRFTBE). The
  // half-cycle access changes power, not cycles, and is not kept here.
  std::uint8_t latency = 0;
  bool prefetch = true;
  // The 64-bit line (address / 8) the core fetches from now, and when the
  // line after it is in the prefetch buffer: a cycle of the run under way,
  // between runs counted from the next run's start (0: already there).
  std::uint32_t line = kNoLine;
  std::uint64_t ready = 0;
  static auto fields(auto& s) { return std::tie(s.latency, s.prefetch, s.line, s.ready); }
  bool operator==(const FlashState&) const = default;
};

}  // namespace vbsim::cpu

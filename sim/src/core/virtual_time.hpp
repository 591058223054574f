// Virtual time of the processor: cycles become picoseconds through HCLK,
// which may change during a run; the conversion is rebased at each change
// so earlier time is never recomputed at the new rate.
#pragma once

#include <cstdint>
#include <tuple>

#include "core/scs.hpp"
#include "vbsim/device.hpp"

namespace vbsim::core {

inline constexpr Picos kNoTime = ~Picos{0};

struct VirtualTime {
  Picos time_base = 0;           // time at cycle_base
  std::uint64_t cycle_base = 0;  // cycle at which the current HCLK took effect
  std::uint32_t hclk = Clocks{}.hclk;
  static auto fields(auto& s) { return std::tie(s.time_base, s.cycle_base, s.hclk); }

  [[nodiscard]] Picos time_of(std::uint64_t cycle) const {
    return time_base + cycles_to_picos(cycle - cycle_base, hclk);
  }
  // First cycle at or after t (kNever for kNoTime or beyond the counter).
  [[nodiscard]] std::uint64_t cycles_for(Picos t) const {
    if (t <= time_base) return cycle_base;
    if (t == kNoTime) return kNever;
    const unsigned __int128 num = static_cast<unsigned __int128>(t - time_base) * hclk;
    const unsigned __int128 n = (num + kPicosPerSecond - 1) / kPicosPerSecond;
    if (n > static_cast<unsigned __int128>(kNever - cycle_base)) return kNever;
    return cycle_base + static_cast<std::uint64_t>(n);
  }
  // HCLK changes at the given cycle.
  void rebase(std::uint64_t at, std::uint32_t new_hclk) {
    time_base = time_of(at);
    cycle_base = at;
    hclk = new_hclk;
  }
};

}  // namespace vbsim::core

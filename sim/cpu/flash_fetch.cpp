#include "flash_fetch.hpp"

#include <algorithm>

namespace vbsim::cpu {

std::uint32_t FlashFetch::new_line(FlashState& f, std::uint32_t pc, std::uint32_t last, std::uint64_t now, bool flash) {
  keep_undo(f, pc);
  const std::uint32_t first = pc >> 3;
  if (!flash) {  // SRAM: no wait
    f.line = last;
    f.ready = now;
    return 0;
  }
  const std::uint32_t w = f.latency, access = w + 1;
  std::uint64_t t = now;
  // A 32-bit instruction may span two lines. When its first line was read
  // on demand, so is the second, right after it (the core's own refill
  // counts one cycle for that word already).
  bool demand = false;
  for (std::uint32_t line = first; line <= last; ++line) {
    if (line == f.line) continue;
    if (f.prefetch && !demand && f.line != FlashState::kNoLine && line == f.line + 1) {
      t = std::max(t, f.ready);
    } else {
      t += w;
      demand = true;
    }
    f.line = line;
    f.ready = t + access;
  }
  return static_cast<std::uint32_t>(t - now);
}

}  // namespace vbsim::cpu

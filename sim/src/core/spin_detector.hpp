// Idle detection: a pure block (no memory writes, no special registers, see
// thumb::analyse) entered again and again with the same registers, with no
// changing input read in between, spins until an event changes something.
// Checks are spaced out exponentially so a long loop costs little to watch.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace vbsim::core {

class SpinDetector {
 public:
  using Regs = std::array<std::uint32_t, 16>;  // r0-r12, sp, lr, xPSR flags

  // A new run starts: nothing seen yet.
  void start_run() {
    addr_ = 0;
    have_snap_ = false;
    taint_ = false;
  }
  // A block that is not pure ran: whatever spun before does not any more.
  void impure_block() { addr_ = 0; }
  // The code read something that may change on its own (a register).
  void taint() { taint_ = true; }

  // A pure block at addr is entered; true when its registers should be
  // compared now (the caller then calls compare()).
  bool check_due(std::uint32_t addr) {
    if (addr != addr_) {
      addr_ = addr;
      entries_ = 0;
      next_check_ = 1;
      gap_ = 1;
      have_snap_ = false;
      return false;
    }
    return ++entries_ >= next_check_;
  }
  // Instructions per repetition once the loop is proven to repeat.
  std::optional<std::uint64_t> compare(const Regs& r, std::uint32_t block_insns) {
    if (have_snap_ && !taint_ && r == snap_) return (entries_ - snap_entry_) * block_insns;
    if (have_snap_) gap_ = gap_ * 2 < kMaxGap ? gap_ * 2 : kMaxGap;
    snap_ = r;
    have_snap_ = true;
    taint_ = false;
    snap_entry_ = entries_;
    next_check_ = entries_ + gap_;
    return std::nullopt;
  }

 private:
  static constexpr std::uint64_t kMaxGap = 1024;
  std::uint32_t addr_ = 0;
  std::uint64_t entries_ = 0, next_check_ = 1, gap_ = 1, snap_entry_ = 0;
  bool have_snap_ = false, taint_ = false;
  Regs snap_{};
};

}  // namespace vbsim::core

// Idle detection: a cycle of pure blocks (no memory writes, no special
// registers, see thumb::analyse) that comes back to the same block with the
// same registers, with no changing input read in between, spins until an
// event changes something. The cycle is anchored at one of its blocks; an
// anchor that does not come round within kAnchorBlocks pure blocks was
// outside the loop, and the anchor moves on. Checks are spaced out
// exponentially so a long loop costs little to watch.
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
    prev_ = 0;
    first_anchor_ = true;
    have_snap_ = false;
    taint_ = false;
  }
  // A block that is not pure ran: whatever spun before does not any more.
  void impure_block() {
    addr_ = 0;
    prev_ = 0;
  }
  // The code read something that may change on its own (a register).
  void taint() { taint_ = true; }

  // A pure block at addr is entered; true when the registers should be
  // compared now (the caller then calls compare()).
  bool check_due(std::uint32_t addr) {
    // A run often starts inside a loop's block (where an interrupt left it)
    // and anchors on that tail, which never comes round again: while the
    // run's first anchor has not come round, a block that follows itself is
    // a loop of its own and takes the anchor at once.
    if (addr_ != 0 && addr != addr_ && ((tentative_ && entries_ == 0 && addr == prev_) || ++away_ > kAnchorBlocks))
      addr_ = 0;
    prev_ = addr;
    if (addr_ == 0) {
      tentative_ = first_anchor_;
      first_anchor_ = false;
      addr_ = addr;
      away_ = 0;
      entries_ = 0;
      next_check_ = 1;
      gap_ = 1;
      have_snap_ = false;
      return false;
    }
    if (addr != addr_) return false;
    away_ = 0;
    return ++entries_ >= next_check_;
  }
  // insns: instructions run before the anchor's entry. Returns the
  // instructions per repetition once the loop is proven to repeat.
  std::optional<std::uint64_t> compare(const Regs& r, std::uint64_t insns) {
    if (have_snap_ && !taint_ && r == snap_) return insns - snap_insns_;
    if (have_snap_) gap_ = gap_ * 2 < kMaxGap ? gap_ * 2 : kMaxGap;
    snap_ = r;
    have_snap_ = true;
    taint_ = false;
    snap_insns_ = insns;
    next_check_ = entries_ + gap_;
    return std::nullopt;
  }

 private:
  static constexpr std::uint64_t kMaxGap = 1024;
  static constexpr std::uint32_t kAnchorBlocks = 64;
  std::uint32_t addr_ = 0, away_ = 0, prev_ = 0;
  std::uint64_t entries_ = 0, next_check_ = 1, gap_ = 1, snap_insns_ = 0;
  bool have_snap_ = false, taint_ = false;
  bool first_anchor_ = true, tentative_ = false;  // the run's first anchor may be a loop's tail
  Regs snap_{};
};

}  // namespace vbsim::core

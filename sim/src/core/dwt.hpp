// The DWT's cycle counter (0xE0001000) and the MCU debug block's
// identification and control (0xE0042000). The counter runs in processor
// cycles while DEMCR.TRCENA and DWT_CTRL.CYCCNTENA are both set; the
// comparators, profiling counters and trace are not modelled (their
// registers read as zero).
#pragma once

#include <cstdint>
#include <tuple>

namespace vbsim::core {

class Dwt {
 public:
  static constexpr std::uint32_t kBase = 0xE0001000, kSize = 0x1000;
  static constexpr std::uint32_t CTRL = 0x000, CYCCNT = 0x004;
  static constexpr std::uint32_t CYCCNTENA = 1u << 0;
  // Four comparators on the Cortex-M3 (NUMCOMP); no trace, no external match.
  static constexpr std::uint32_t kCtrlReset = 4u << 28;

  void reset() { *this = Dwt{}; }
  [[nodiscard]] std::uint32_t read(std::uint32_t offset, std::uint64_t cycle, bool trcena) const {
    if (offset == CTRL) return ctrl_;
    if (offset == CYCCNT) return count(cycle, trcena);
    return 0;
  }
  void write(std::uint32_t offset, std::uint32_t v, std::uint64_t cycle, bool trcena) {
    if (offset == CTRL) {
      cyccnt_ = count(cycle, trcena);
      since_ = cycle;
      ctrl_ = (ctrl_ & ~0x1FFFFFFu) | (v & 0x1FFFFFFu);
    } else if (offset == CYCCNT) {
      cyccnt_ = v;
      since_ = cycle;
    }
  }
  // TRCENA changes: the count so far is kept, the running stretch restarts.
  void trace_enable_changed(std::uint64_t cycle, bool was_on) {
    cyccnt_ = count(cycle, was_on);
    since_ = cycle;
  }

 private:
  [[nodiscard]] std::uint32_t count(std::uint64_t cycle, bool trcena) const {
    const bool on = trcena && (ctrl_ & CYCCNTENA) != 0;
    return on ? cyccnt_ + static_cast<std::uint32_t>(cycle - since_) : cyccnt_;
  }
  std::uint32_t ctrl_ = kCtrlReset;
  std::uint32_t cyccnt_ = 0;
  std::uint64_t since_ = 0;

 public:
  static auto fields(auto& s) { return std::tie(s.ctrl_, s.cyccnt_, s.since_); }
};

class Dbgmcu {
 public:
  static constexpr std::uint32_t kBase = 0xE0042000, kSize = 0x8;
  // High-density device (0x414), revision code 0x1003 ("revision 1, 2, 3,
  // X or Y" in the reference manual's list).
  static constexpr std::uint32_t kIdcode = (0x1003u << 16) | 0x414u;
  static constexpr std::uint32_t kCrWritable = 0x003FFF27;  // debug-in-sleep/stop/standby, trace, counter stops

  void reset() { cr_ = 0; }
  [[nodiscard]] std::uint32_t read(std::uint32_t offset) const { return offset == 0 ? kIdcode : cr_; }
  void write(std::uint32_t offset, std::uint32_t v) {
    if (offset == 4) cr_ = v & kCrWritable;
  }

 private:
  std::uint32_t cr_ = 0;

 public:
  static auto fields(auto& s) { return std::tie(s.cr_); }
};

}  // namespace vbsim::core

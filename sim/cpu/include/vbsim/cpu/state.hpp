// The Cortex-M3's programmer-visible state as plain values: what a snapshot
// copies and what the exception engine stacks, unstacks and switches.
#pragma once

#include <array>
#include <cstdint>
#include <tuple>
#include <utility>

#include "vbsim/cpu/flash_state.hpp"

namespace vbsim::cpu {

inline constexpr unsigned kSp = 13, kLr = 14, kPc = 15;

// APSR flags as they sit in xPSR.
inline constexpr std::uint32_t kFlagN = 1u << 31, kFlagZ = 1u << 30, kFlagC = 1u << 29, kFlagV = 1u << 28,
                               kFlagQ = 1u << 27;
inline constexpr std::uint32_t kApsrMask = 0xF8000000u;
inline constexpr std::uint32_t kEpsrT = 1u << 24;

inline constexpr std::uint32_t kControlNPriv = 1u << 0, kControlSpsel = 1u << 1;

// ITSTATE (IT[7:0]) and its two places in xPSR: IT[1:0] in bits 26:25,
// IT[7:2] in bits 15:10.
[[nodiscard]] constexpr std::uint32_t it_to_xpsr(std::uint8_t it) {
  return (static_cast<std::uint32_t>(it & 0x03) << 25) | (static_cast<std::uint32_t>(it >> 2) << 10);
}
[[nodiscard]] constexpr std::uint8_t it_from_xpsr(std::uint32_t xpsr) {
  return static_cast<std::uint8_t>(((xpsr >> 25) & 0x03) | (((xpsr >> 10) & 0x3F) << 2));
}
// ITSTATE after one instruction has run under it.
[[nodiscard]] constexpr std::uint8_t it_advance(std::uint8_t it) {
  if ((it & 0x07) == 0) return 0;
  return static_cast<std::uint8_t>((it & 0xE0) | ((it << 1) & 0x1F));
}

struct State {
  // r[13] is the stack pointer in use; the other one is banked_sp. r[15]
  // is the address of the next instruction to run (bit 0 clear); while an
  // instruction runs it is that instruction's own address.
  std::array<std::uint32_t, 16> r{};
  std::uint32_t banked_sp = 0;
  std::uint32_t apsr = 0;  // N Z C V Q in bits 31:27, nothing else
  std::uint8_t it = 0;     // ITSTATE
  bool thumb = true;       // EPSR.T: cleared by an interworking branch to an even address
  std::uint16_t ipsr = 0;  // exception number; 0 in Thread mode
  std::uint8_t primask = 0, faultmask = 0, basepri = 0;
  std::uint8_t control = 0;     // nPRIV, SPSEL (SPSEL reads 0 in Handler mode)
  bool event_register = false;  // WFE's latch: SEV, exception entry and return, external events
  bool exclusive = false;       // the local monitor is in its Exclusive Access state
  std::uint32_t exclusive_addr = 0;
  // Not architectural: what the next instruction's timing depends on, kept
  // here so that a restored snapshot goes on to the same cycle. The address
  // just after the last single load or store (odd: none) and the register
  // it loaded (16: none).
  std::uint32_t pipe_next = 1;
  std::uint8_t pipe_dest = 16;
  // The flash interface's settings and prefetch buffer (flash_state.hpp).
  FlashState flash{};
  static auto fields(auto& s) {
    return std::tie(s.r, s.banked_sp, s.apsr, s.it, s.thumb, s.ipsr, s.primask, s.faultmask, s.basepri, s.control,
                    s.event_register, s.exclusive, s.exclusive_addr, s.pipe_next, s.pipe_dest, s.flash);
  }

  [[nodiscard]] bool handler_mode() const { return ipsr != 0; }
  [[nodiscard]] bool privileged() const { return ipsr != 0 || (control & kControlNPriv) == 0; }
  [[nodiscard]] bool on_psp() const { return ipsr == 0 && (control & kControlSpsel) != 0; }
  [[nodiscard]] std::uint32_t msp() const { return on_psp() ? banked_sp : r[kSp]; }
  [[nodiscard]] std::uint32_t psp() const { return on_psp() ? r[kSp] : banked_sp; }
  void set_msp(std::uint32_t v) { (on_psp() ? banked_sp : r[kSp]) = v & ~3u; }
  void set_psp(std::uint32_t v) { (on_psp() ? r[kSp] : banked_sp) = v & ~3u; }
  // Changes mode and CONTROL together, moving the stack pointers between
  // r[13] and the bank when the one in use changes.
  void set_mode(std::uint16_t new_ipsr, std::uint8_t new_control) {
    const bool was_psp = on_psp();
    ipsr = new_ipsr;
    control = new_control & (kControlNPriv | kControlSpsel);
    if (on_psp() != was_psp) std::swap(r[kSp], banked_sp);
  }
  [[nodiscard]] std::uint32_t xpsr() const { return apsr | (thumb ? kEpsrT : 0u) | it_to_xpsr(it) | ipsr; }
  bool operator==(const State&) const = default;
};

}  // namespace vbsim::cpu

// Register access for the test images; the addresses and bits come from
// the tests' shared register map.
#pragma once

#include <cstdint>

#include "../../common/vbregs.hpp"

// Functions the host calls by name: kept by the linker although nothing in
// the image calls them.
#define VB_API [[gnu::used, gnu::section(".text.api")]]

namespace img {

inline volatile std::uint32_t& reg32(std::uint32_t addr) { return *reinterpret_cast<volatile std::uint32_t*>(addr); }
// Reads a register for its side effects only.
inline std::uint32_t touch32(std::uint32_t addr) { return reg32(addr); }
inline volatile std::uint8_t& reg8(std::uint32_t addr) { return *reinterpret_cast<volatile std::uint8_t*>(addr); }

// Register addresses by their manual names, for every image.
using namespace vbreg;

inline void irq_enable(int n) { reg32(NVIC_ISER + 4 * (n / 32)) = 1u << (n % 32); }
inline void irq_disable(int n) { reg32(NVIC_ICER + 4 * (n / 32)) = 1u << (n % 32); }
inline void irq_pend(int n) { reg32(NVIC_ISPR + 4 * (n / 32)) = 1u << (n % 32); }
inline void irq_priority(int n, std::uint8_t byte) { reg8(NVIC_IPR + n) = byte; }
// Priority byte of system exception 4..15.
inline void system_priority(int exc, std::uint8_t byte) { reg8(SCB_SHPR + exc - 4) = byte; }
inline void priority_group(std::uint32_t g) {
  reg32(SCB_AIRCR) = SCB_AIRCR_VECTKEY | ((g & 7u) << SCB_AIRCR_PRIGROUP_Pos);
}

inline void cpsid() { asm volatile("cpsid i" ::: "memory"); }
inline void cpsie() { asm volatile("cpsie i" ::: "memory"); }
inline void nop() { asm volatile("nop"); }
// Makes a pend or enable take effect before the next instruction.
inline void barrier() { asm volatile("dsb\n\tisb" ::: "memory"); }

// Special registers as the running code sees them (MRS), one reader each.
#define VB_MRS(name)                          \
  inline std::uint32_t mrs_##name() {         \
    std::uint32_t v;                          \
    asm volatile("mrs %0, " #name : "=r"(v)); \
    return v;                                 \
  }
VB_MRS(control)
VB_MRS(ipsr)
VB_MRS(primask)
VB_MRS(basepri)
VB_MRS(faultmask)
VB_MRS(psp)
VB_MRS(msp)
#undef VB_MRS
inline std::uint32_t sp_now() {
  std::uint32_t v;
  asm volatile("mov %0, sp" : "=r"(v));
  return v;
}
inline void wfi() { asm volatile("wfi" ::: "memory"); }

}  // namespace img

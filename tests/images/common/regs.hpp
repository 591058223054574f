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

// System control space
inline constexpr std::uint32_t kSysTickCtrl = vbreg::SYSTICK_CTRL, kSysTickLoad = vbreg::SYSTICK_LOAD,
                               kSysTickVal = vbreg::SYSTICK_VAL;
inline constexpr std::uint32_t kSysTickEnable = SysTick_CTRL_ENABLE_Msk, kSysTickTickInt = SysTick_CTRL_TICKINT_Msk,
                               kSysTickCore = SysTick_CTRL_CLKSOURCE_Msk, kSysTickCountFlag = SysTick_CTRL_COUNTFLAG_Msk;
inline constexpr std::uint32_t kNvicIser = vbreg::NVIC_ISER, kNvicIcer = vbreg::NVIC_ICER, kNvicIspr = vbreg::NVIC_ISPR,
                               kNvicIcpr = vbreg::NVIC_ICPR, kNvicIabr = vbreg::NVIC_IABR, kNvicIpr = vbreg::NVIC_IPR;
inline constexpr std::uint32_t kScbIcsr = vbreg::SCB_ICSR, kScbVtor = vbreg::SCB_VTOR, kScbAircr = vbreg::SCB_AIRCR,
                               kScbCcr = vbreg::SCB_CCR, kScbShpr = vbreg::SCB_SHPR, kScbShcsr = vbreg::SCB_SHCSR,
                               kScbCfsr = vbreg::SCB_CFSR, kScbHfsr = vbreg::SCB_HFSR, kScbBfar = vbreg::SCB_BFAR;
inline constexpr std::uint32_t kAircrKey = SCB_AIRCR_VECTKEY;

inline void irq_enable(int n) { reg32(kNvicIser + 4 * (n / 32)) = 1u << (n % 32); }
inline void irq_disable(int n) { reg32(kNvicIcer + 4 * (n / 32)) = 1u << (n % 32); }
inline void irq_pend(int n) { reg32(kNvicIspr + 4 * (n / 32)) = 1u << (n % 32); }
inline void irq_priority(int n, std::uint8_t byte) { reg8(kNvicIpr + n) = byte; }
// Priority byte of system exception 4..15.
inline void system_priority(int exc, std::uint8_t byte) { reg8(kScbShpr + exc - 4) = byte; }
inline void priority_group(std::uint32_t g) { reg32(kScbAircr) = kAircrKey | ((g & 7u) << SCB_AIRCR_PRIGROUP_Pos); }

inline void cpsid() { asm volatile("cpsid i" ::: "memory"); }
inline void cpsie() { asm volatile("cpsie i" ::: "memory"); }
inline void nop() { asm volatile("nop"); }
// Makes a pend or enable take effect before the next instruction.
inline void barrier() { asm volatile("dsb\n\tisb" ::: "memory"); }
inline void wfi() { asm volatile("wfi" ::: "memory"); }

}  // namespace img

// Register access for the test images: just what the core tests need,
// written from the Cortex-M3 and STM32F103 register descriptions.
#pragma once

#include <cstdint>

// Functions the host calls by name: kept by the linker although nothing in
// the image calls them.
#define VB_API [[gnu::used, gnu::section(".text.api")]]

namespace img {

inline volatile std::uint32_t& reg32(std::uint32_t addr) { return *reinterpret_cast<volatile std::uint32_t*>(addr); }
// Reads a register for its side effects only.
inline std::uint32_t touch32(std::uint32_t addr) { return reg32(addr); }
inline volatile std::uint8_t& reg8(std::uint32_t addr) { return *reinterpret_cast<volatile std::uint8_t*>(addr); }

// System control space
inline constexpr std::uint32_t kSysTickCtrl = 0xE000E010, kSysTickLoad = 0xE000E014, kSysTickVal = 0xE000E018;
inline constexpr std::uint32_t kSysTickEnable = 1u << 0, kSysTickTickInt = 1u << 1, kSysTickCore = 1u << 2,
                               kSysTickCountFlag = 1u << 16;
inline constexpr std::uint32_t kNvicIser = 0xE000E100, kNvicIcer = 0xE000E180, kNvicIspr = 0xE000E200,
                               kNvicIcpr = 0xE000E280, kNvicIabr = 0xE000E300, kNvicIpr = 0xE000E400;
inline constexpr std::uint32_t kScbIcsr = 0xE000ED04, kScbVtor = 0xE000ED08, kScbAircr = 0xE000ED0C,
                               kScbCcr = 0xE000ED14, kScbShpr = 0xE000ED18, kScbShcsr = 0xE000ED24,
                               kScbCfsr = 0xE000ED28, kScbHfsr = 0xE000ED2C, kScbBfar = 0xE000ED38;
inline constexpr std::uint32_t kAircrKey = 0x05FAu << 16;

inline void irq_enable(int n) { reg32(kNvicIser + 4 * (n / 32)) = 1u << (n % 32); }
inline void irq_disable(int n) { reg32(kNvicIcer + 4 * (n / 32)) = 1u << (n % 32); }
inline void irq_pend(int n) { reg32(kNvicIspr + 4 * (n / 32)) = 1u << (n % 32); }
inline void irq_priority(int n, std::uint8_t byte) { reg8(kNvicIpr + n) = byte; }
// Priority byte of system exception 4..15.
inline void system_priority(int exc, std::uint8_t byte) { reg8(kScbShpr + exc - 4) = byte; }
inline void priority_group(std::uint32_t g) { reg32(kScbAircr) = kAircrKey | ((g & 7u) << 8); }

inline void cpsid() { asm volatile("cpsid i" ::: "memory"); }
inline void cpsie() { asm volatile("cpsie i" ::: "memory"); }
inline void nop() { asm volatile("nop"); }
// Makes a pend or enable take effect before the next instruction.
inline void barrier() { asm volatile("dsb\n\tisb" ::: "memory"); }
inline void wfi() { asm volatile("wfi" ::: "memory"); }

}  // namespace img

// Cortex-M3 core access: the NVIC, system control block and SysTick register
// blocks, their bit masks, and the handful of intrinsics the firmware uses.
// Addresses and layouts follow the ARMv7-M architecture.
#pragma once

#include <cstddef>
#include <cstdint>

#ifndef __NVIC_PRIO_BITS
#error "include stm32f10x.h: it fixes the device's priority width first"
#endif

namespace vb {

// The one place a fixed address becomes a register block. It is used at the
// point of access only, so no pointer object (and no static initialiser)
// ever exists for a peripheral.
template <typename Block>
[[gnu::always_inline]] inline Block* block_at(std::uintptr_t address) {
  return reinterpret_cast<Block*>(address);
}

// A register `words` 32-bit words away from `reg` in the same block, for
// registers the hardware lays out as a numbered run (control registers
// 1..3, sequence registers, holding registers of one channel).
[[gnu::always_inline]] inline volatile std::uint32_t& word_offset(volatile std::uint32_t& reg,
                                                                  std::int32_t words) {
  return *reinterpret_cast<volatile std::uint32_t*>(reinterpret_cast<std::uintptr_t>(&reg) +
                                                    static_cast<std::uintptr_t>(words * 4));
}

}  // namespace vb

// ---------------------------------------------------------------- NVIC
struct NVIC_Type {
  volatile std::uint32_t ISER[8];  // set-enable
  std::uint32_t reserved0[24];
  volatile std::uint32_t ICER[8];  // clear-enable
  std::uint32_t reserved1[24];
  volatile std::uint32_t ISPR[8];  // set-pending
  std::uint32_t reserved2[24];
  volatile std::uint32_t ICPR[8];  // clear-pending
  std::uint32_t reserved3[24];
  volatile const std::uint32_t IABR[8];  // active bits, read-only
  std::uint32_t reserved4[56];
  volatile std::uint8_t IP[240];  // one priority byte per interrupt
  std::uint32_t reserved5[644];
  volatile std::uint32_t STIR;  // software trigger
};
static_assert(offsetof(NVIC_Type, ISER) == 0x000);
static_assert(offsetof(NVIC_Type, ICER) == 0x080);
static_assert(offsetof(NVIC_Type, ISPR) == 0x100);
static_assert(offsetof(NVIC_Type, ICPR) == 0x180);
static_assert(offsetof(NVIC_Type, IABR) == 0x200);
static_assert(offsetof(NVIC_Type, IP) == 0x300);
static_assert(offsetof(NVIC_Type, STIR) == 0xE00);

// ----------------------------------------------------------------- SCB
struct SCB_Type {
  volatile const std::uint32_t CPUID;
  volatile std::uint32_t ICSR;    // interrupt control and state
  volatile std::uint32_t VTOR;    // vector table offset
  volatile std::uint32_t AIRCR;   // reset control, priority grouping
  volatile std::uint32_t SCR;     // system control (sleep)
  volatile std::uint32_t CCR;     // configuration and control
  volatile std::uint8_t SHP[12];  // priority bytes of exceptions 4..15
  volatile std::uint32_t SHCSR;   // system handler control and state
  volatile std::uint32_t CFSR;    // configurable fault status
  volatile std::uint32_t HFSR;    // hard fault status
  volatile std::uint32_t DFSR;    // debug fault status
  volatile std::uint32_t MMFAR;   // memory-management fault address
  volatile std::uint32_t BFAR;    // bus fault address
  volatile std::uint32_t AFSR;    // auxiliary fault status
  volatile const std::uint32_t PFR[2];
  volatile const std::uint32_t DFR;
  volatile const std::uint32_t ADR;
  volatile const std::uint32_t MMFR[4];
  volatile const std::uint32_t ISAR[5];
};
static_assert(offsetof(SCB_Type, CPUID) == 0x00);
static_assert(offsetof(SCB_Type, ICSR) == 0x04);
static_assert(offsetof(SCB_Type, VTOR) == 0x08);
static_assert(offsetof(SCB_Type, AIRCR) == 0x0C);
static_assert(offsetof(SCB_Type, SCR) == 0x10);
static_assert(offsetof(SCB_Type, CCR) == 0x14);
static_assert(offsetof(SCB_Type, SHP) == 0x18);
static_assert(offsetof(SCB_Type, SHCSR) == 0x24);
static_assert(offsetof(SCB_Type, CFSR) == 0x28);
static_assert(offsetof(SCB_Type, HFSR) == 0x2C);
static_assert(offsetof(SCB_Type, DFSR) == 0x30);
static_assert(offsetof(SCB_Type, MMFAR) == 0x34);
static_assert(offsetof(SCB_Type, BFAR) == 0x38);
static_assert(offsetof(SCB_Type, AFSR) == 0x3C);
static_assert(offsetof(SCB_Type, PFR) == 0x40);
static_assert(offsetof(SCB_Type, DFR) == 0x48);
static_assert(offsetof(SCB_Type, ADR) == 0x4C);
static_assert(offsetof(SCB_Type, MMFR) == 0x50);
static_assert(offsetof(SCB_Type, ISAR) == 0x60);

inline constexpr std::uint32_t SCB_AIRCR_VECTKEY = 0x05FAu << 16;  // write key
inline constexpr std::uint32_t SCB_AIRCR_VECTKEY_Msk = 0xFFFFu << 16;
inline constexpr std::uint32_t SCB_AIRCR_PRIGROUP_Pos = 8;
inline constexpr std::uint32_t SCB_AIRCR_PRIGROUP_Msk = 7u << SCB_AIRCR_PRIGROUP_Pos;

// ------------------------------------------------------------- SysTick
struct SysTick_Type {
  volatile std::uint32_t CTRL;
  volatile std::uint32_t LOAD;
  volatile std::uint32_t VAL;
  volatile const std::uint32_t CALIB;
};
static_assert(offsetof(SysTick_Type, CTRL) == 0x0);
static_assert(offsetof(SysTick_Type, LOAD) == 0x4);
static_assert(offsetof(SysTick_Type, VAL) == 0x8);
static_assert(offsetof(SysTick_Type, CALIB) == 0xC);

inline constexpr std::uint32_t SysTick_CTRL_ENABLE_Msk = 1u << 0;
inline constexpr std::uint32_t SysTick_CTRL_TICKINT_Msk = 1u << 1;
inline constexpr std::uint32_t SysTick_CTRL_CLKSOURCE_Msk = 1u << 2;  // 1 = processor clock
inline constexpr std::uint32_t SysTick_CTRL_COUNTFLAG_Msk = 1u << 16;
inline constexpr std::uint32_t SysTick_LOAD_RELOAD_Msk = 0x00FFFFFFu;
inline constexpr std::uint32_t SysTick_VAL_CURRENT_Msk = 0x00FFFFFFu;

// ----------------------------------------------------- system addresses
inline constexpr std::uintptr_t SCS_BASE = 0xE000E000u;
inline constexpr std::uintptr_t SysTick_BASE = SCS_BASE + 0x0010u;
inline constexpr std::uintptr_t NVIC_BASE = SCS_BASE + 0x0100u;
inline constexpr std::uintptr_t SCB_BASE = SCS_BASE + 0x0D00u;

#define NVIC (::vb::block_at<NVIC_Type>(NVIC_BASE))
#define SCB (::vb::block_at<SCB_Type>(SCB_BASE))
#define SysTick (::vb::block_at<SysTick_Type>(SysTick_BASE))

// ---------------------------------------------------------- intrinsics
extern "C" {

[[gnu::always_inline]] inline void __enable_irq() { asm volatile("cpsie i" ::: "memory"); }
[[gnu::always_inline]] inline void __disable_irq() { asm volatile("cpsid i" ::: "memory"); }

[[gnu::always_inline]] inline std::uint32_t __get_PRIMASK() {
  std::uint32_t value;
  asm volatile("mrs %0, primask" : "=r"(value)::"memory");
  return value;
}

[[gnu::always_inline]] inline void __set_PRIMASK(std::uint32_t value) {
  asm volatile("msr primask, %0" ::"r"(value) : "memory");
}

[[gnu::always_inline]] inline void __NOP() { asm volatile("nop"); }
[[gnu::always_inline]] inline void __DSB() { asm volatile("dsb" ::: "memory"); }
[[gnu::always_inline]] inline void __ISB() { asm volatile("isb" ::: "memory"); }

// ------------------------------------------------------- NVIC helpers
[[gnu::always_inline]] inline void NVIC_EnableIRQ(IRQn_Type irq) {
  const auto n = static_cast<std::uint32_t>(irq);
  NVIC->ISER[n >> 5] = 1u << (n & 31u);
}

[[gnu::always_inline]] inline void NVIC_DisableIRQ(IRQn_Type irq) {
  const auto n = static_cast<std::uint32_t>(irq);
  NVIC->ICER[n >> 5] = 1u << (n & 31u);
}

[[gnu::always_inline]] inline std::uint32_t NVIC_GetPriorityGrouping() {
  return (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
}

// Priority levels live in the top __NVIC_PRIO_BITS of each byte. System
// exceptions (negative numbers) use SCB->SHP, indexed from MemManage (-12).
[[gnu::always_inline]] inline void NVIC_SetPriority(IRQn_Type irq, std::uint32_t priority) {
  const auto byte = static_cast<std::uint8_t>((priority << (8u - __NVIC_PRIO_BITS)) & 0xFFu);
  if (static_cast<int>(irq) < 0) {
    SCB->SHP[(static_cast<std::uint32_t>(irq) & 0xFu) - 4u] = byte;
  } else {
    NVIC->IP[static_cast<std::uint32_t>(irq)] = byte;
  }
}

// Starts SysTick from the processor clock with its exception enabled, one
// exception every `ticks` cycles, at the lowest priority. A count that does
// not fit the 24-bit reload is refused before any register is touched.
// Kept out of line: one copy serves every delay, and it keeps its own name
// so the board can call it.
[[gnu::noipa]] inline std::uint32_t SysTick_Config(std::uint32_t ticks) {
  if (ticks > SysTick_LOAD_RELOAD_Msk) {
    return 1u;
  }
  SysTick->LOAD = (ticks & SysTick_LOAD_RELOAD_Msk) - 1u;
  NVIC_SetPriority(SysTick_IRQn, (1u << __NVIC_PRIO_BITS) - 1u);
  SysTick->VAL = 0u;  // also clears COUNTFLAG
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
  return 0u;
}

}  // extern "C"

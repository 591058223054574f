// Cortex-M3 core access: the system control space's register blocks as
// objects, the handful of intrinsics the firmware uses and the NVIC and
// SysTick helpers. The blocks' layouts, addresses and bits are in
// core_cm3_regs.h.
#pragma once

#include <cstdint>

#include "core_cm3_regs.h"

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

}  // namespace vb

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

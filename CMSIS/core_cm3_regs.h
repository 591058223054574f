// Cortex-M3 system control space as the ARMv7-M architecture lays it out:
// the NVIC, system control block and SysTick register blocks, their
// addresses and the bits the firmware and its tests use. Declarations
// only, no access: host code (tests, tools) includes it as well.
#pragma once

#include <cstddef>
#include <cstdint>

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

inline constexpr std::uint32_t SCB_ICSR_VECTACTIVE_Msk = 0x1FFu;  // exception now active
inline constexpr std::uint32_t SCB_ICSR_PENDSTSET = 1u << 26;
inline constexpr std::uint32_t SCB_ICSR_PENDSVSET = 1u << 28;
inline constexpr std::uint32_t SCB_ICSR_NMIPENDSET = 1u << 31;

inline constexpr std::uint32_t SCB_SHCSR_USGFAULTENA = 1u << 18;

inline constexpr std::uint32_t SCB_AIRCR_SYSRESETREQ = 1u << 2;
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

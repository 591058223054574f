// 72 MHz from the 8 MHz crystal through the PLL; silent fall-back to the
// internal 8 MHz oscillator when the crystal does not start. Runs before
// the data area is initialised, so it must not touch any variable.
#include "system_stm32f10x.h"

#include "stm32f10x.h"

namespace {

constexpr std::uint32_t VECT_TAB_OFFSET = 0x0u;

}  // namespace

extern "C" {

static void SetSysClockTo72(void) {
  RCC->CR = RCC->CR | RCC_CR_HSEON;

  // Bounded wait: a board without a working crystal must still come up.
  std::uint32_t polls = 0;
  std::uint32_t ready = 0;
  do {
    ready = RCC->CR & RCC_CR_HSERDY;
    ++polls;
  } while (ready == 0u && polls != HSE_STARTUP_TIMEOUT);

  if ((RCC->CR & RCC_CR_HSERDY) == 0u) {
    return;  // stay on HSI; every prescaler is /1 from the reset above
  }

  // Two wait states are needed above 48 MHz; prefetch keeps them cheap.
  FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY) | FLASH_ACR_PRFTBE | FLASH_ACR_LATENCY_2;

  // HCLK = SYSCLK, PCLK2 = HCLK, PCLK1 = HCLK / 2 (APB1 tops out at 36 MHz).
  RCC->CFGR = RCC->CFGR | RCC_CFGR_HPRE_DIV1 | RCC_CFGR_PPRE2_DIV1 | RCC_CFGR_PPRE1_DIV2;

  // PLL = HSE × 9 = 72 MHz.
  RCC->CFGR = (RCC->CFGR & ~(RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL)) |
              RCC_CFGR_PLLSRC_HSE | RCC_CFGR_PLLMULL9;
  RCC->CR = RCC->CR | RCC_CR_PLLON;
  while ((RCC->CR & RCC_CR_PLLRDY) == 0u) {
  }

  RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW) | RCC_CFGR_SW_PLL;
  while ((RCC->CFGR & RCC_CFGR_SWS) != RCC_CFGR_SWS_PLL) {
  }
}

static void SetSysClock(void) { SetSysClockTo72(); }

void SystemInit(void) {
  // Back to the reset clock tree first, whatever ran before (debugger,
  // boot loader): HSI on, no prescalers, no MCO.
  RCC->CR = RCC->CR | RCC_CR_HSION;
  RCC->CFGR = RCC->CFGR & ~(RCC_CFGR_SW | RCC_CFGR_HPRE | RCC_CFGR_PPRE1 | RCC_CFGR_PPRE2 |
                            RCC_CFGR_ADCPRE | RCC_CFGR_MCO);
  RCC->CR = RCC->CR & ~(RCC_CR_HSEON | RCC_CR_CSSON | RCC_CR_PLLON);
  RCC->CR = RCC->CR & ~RCC_CR_HSEBYP;  // only once HSE is off
  RCC->CFGR =
      RCC->CFGR & ~(RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL | RCC_CFGR_USBPRE);
  RCC->CIR = RCC_CIR_CLEAR_ALL;  // interrupts off, pending flags cleared

  SetSysClock();

  SCB->VTOR = FLASH_BASE | VECT_TAB_OFFSET;
}

}  // extern "C"

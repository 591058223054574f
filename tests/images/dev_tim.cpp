// The timers at 72 MHz (APB1 / 2, so every timer counts at 72 MHz). The
// host hands over register writes (g_ops) and the image carries them out
// in order. Every timer interrupt clears the flags it finds in that
// timer's SR and marks them: PD2 toggles at each update, PD3 at each
// compare; after the g_late_at'th update the handler writes g_late_value
// to g_late_addr (a setting changed between two updates). The window
// watchdog's early wake-up toggles PD3 and, if g_wwdg_refresh is set,
// writes it to WWDG_CR. g_boot_csr is RCC_CSR as this start found it (the
// flags are then cleared).
#include "dev_board.hpp"

using namespace dev;

struct Op {
  std::uint32_t addr, value;
};
volatile Op g_ops[32];
volatile std::uint32_t g_count, g_go, g_ready;
volatile std::uint32_t g_updates, g_compares, g_late_at, g_late_addr, g_late_value;
volatile std::uint32_t g_boot_csr, g_early, g_wwdg_refresh;

namespace {
constexpr std::uint32_t GPIOD = 0x40011400, RCC_CSR = 0x40021024, RMVF = 1u << 24;
constexpr std::uint32_t WWDG_CR = 0x40002C00, WWDG_SR = 0x40002C08;
constexpr std::uint32_t kTimers[] = {0x40012C00, 0x40000000, 0x40000400, 0x40000800,
                                     0x40000C00, 0x40001000, 0x40001400, 0x40013400};
constexpr int kIrqs[] = {0, 24, 25, 26, 27, 28, 29, 30, 43, 44, 45, 46, 50, 54, 55};

void serve(std::uint32_t tim) {
  const std::uint32_t sr = reg32(tim + 0x10);
  reg32(tim + 0x10) = ~sr & 0xFFFF;  // flags are cleared by writing 0
  if (sr & 1u) {
    reg32(GPIOD + GPIO_ODR) ^= 1u << 2;
    g_updates = g_updates + 1;
    if (g_updates == g_late_at) reg32(g_late_addr) = g_late_value;
  }
  if (sr & 0x1Eu) {
    reg32(GPIOD + GPIO_ODR) ^= 1u << 3;
    g_compares = g_compares + 1;
  }
}
}  // namespace

extern "C" void WWDG_IRQHandler() {
  reg32(WWDG_SR) = 0;
  reg32(GPIOD + GPIO_ODR) ^= 1u << 3;
  g_early = g_early + 1;
  if (g_wwdg_refresh != 0) reg32(WWDG_CR) = g_wwdg_refresh;
}

extern "C" void TIM1_UP_IRQHandler() { serve(kTimers[0]); }
extern "C" void TIM1_CC_IRQHandler() { serve(kTimers[0]); }
extern "C" void TIM2_IRQHandler() { serve(kTimers[1]); }
extern "C" void TIM3_IRQHandler() { serve(kTimers[2]); }
extern "C" void TIM4_IRQHandler() { serve(kTimers[3]); }
extern "C" void TIM5_IRQHandler() { serve(kTimers[4]); }
extern "C" void TIM6_IRQHandler() { serve(kTimers[5]); }
extern "C" void TIM7_IRQHandler() { serve(kTimers[6]); }
extern "C" void TIM8_UP_IRQHandler() { serve(kTimers[7]); }
extern "C" void TIM8_CC_IRQHandler() { serve(kTimers[7]); }

int main() {
  g_boot_csr = reg32(RCC_CSR);
  reg32(RCC_CSR) |= RMVF;
  clock_72mhz();
  reg32(RCC_APB2ENR) |= 0x7Du | (1u << 11) | (1u << 13);  // AFIO, GPIOA..E, TIM1, TIM8
  reg32(RCC_APB1ENR) |= 0x3Fu | (1u << 11);               // TIM2..TIM7, WWDG
  pin_mode(GPIOD, 2, 0x3);                                // push-pull outputs, 50 MHz
  pin_mode(GPIOD, 3, 0x3);
  for (int irq : kIrqs) img::irq_enable(irq);
  g_ready = 1;
  for (;;) {
    while (!g_go) {
    }
    for (std::uint32_t i = 0; i < g_count; ++i) reg32(g_ops[i].addr) = g_ops[i].value;
    g_go = 0;
  }
}

// Console traffic for the board API tests: USART1 at 115200 baud from the
// 8 MHz reset clock (BRR 69: 115942 baud), a numbered line every 2 ms and,
// between lines, an echo of every byte received.
#include <cstdint>

#include "regs.hpp"

using namespace img;

namespace {

constexpr std::uint32_t kApb2Enr = vbreg::RCC_APB2ENR, kGpioACrh = vbreg::GPIOA + vbreg::GPIO_CRH;
constexpr std::uint32_t kSr = vbreg::USART1_SR, kDr = vbreg::USART1_DR, kBrr = vbreg::USART1_BRR,
                        kCr1 = vbreg::USART1_CR1;
constexpr std::uint32_t kTxe = 1u << 7, kRxne = 1u << 5;

void put(char c) {
  while ((reg32(kSr) & kTxe) == 0) {
  }
  reg32(kDr) = static_cast<std::uint8_t>(c);
}

void spin_ms(std::uint32_t ms) {
  reg32(SYSTICK_LOAD) = 7999;
  reg32(SYSTICK_VAL) = 0;
  reg32(SYSTICK_CTRL) = SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_CLKSOURCE_Msk;
  for (std::uint32_t i = 0; i < ms;) {
    if (reg32(SYSTICK_CTRL) & SysTick_CTRL_COUNTFLAG_Msk) ++i;
    if (reg32(kSr) & kRxne) put(static_cast<char>(reg32(kDr)));
  }
}

}  // namespace

extern "C" volatile std::uint32_t g_lines;

volatile std::uint32_t g_lines;

int main() {
  reg32(kApb2Enr) = reg32(kApb2Enr) | (1u << 14) | (1u << 2);  // USART1, GPIOA
  reg32(kGpioACrh) = (reg32(kGpioACrh) & ~0xF0u) | 0xB0u;      // PA9: alternate push-pull, 50 MHz
  reg32(kBrr) = 69;
  reg32(kCr1) = (1u << 13) | (1u << 3) | (1u << 2);  // UE, TE, RE
  for (;;) {
    for (const char* p = "line "; *p != 0; ++p) put(*p);
    put(static_cast<char>('0' + g_lines % 10));
    put('\r');
    put('\n');
    g_lines = g_lines + 1;
    spin_ms(2);
  }
}

// Everything a real board would do differently, in one short run: SYSCLK
// 64 MHz from the PLL with no flash wait states and PCLK1 unscaled, the ADC
// clocked at 32 MHz, USART1 left at the divider for 8 MHz, a read of a
// register no model claims, and finally a bus fault that ends in the
// default handler.
#include <cstdint>

#include "regs.hpp"

using namespace img;

namespace {

constexpr std::uint32_t kRccCr = 0x40021000, kRccCfgr = 0x40021004, kRccApb2Enr = 0x40021018;
constexpr std::uint32_t kPllOn = 1u << 24, kPllRdy = 1u << 25;
constexpr std::uint32_t kPllMul16 = 0xEu << 18, kSwPll = 2u, kSwsMask = 3u << 2, kSwsPll = 2u << 2;
constexpr std::uint32_t kAdcCr2 = 0x40012408, kAdcOn = 1u << 0;
constexpr std::uint32_t kUsartDr = 0x40013804, kUsartBrr = 0x40013808, kUsartCr1 = 0x4001380C;
constexpr std::uint32_t kDma1Gap = 0x40020018;  // the reserved word after DMA1 channel 1
constexpr std::uint32_t kNothing = 0x40001800;  // a reserved gap of the memory map

}  // namespace

extern "C" volatile std::uint32_t g_stage;
volatile std::uint32_t g_stage;

int main() {
  reg32(kRccCfgr) = kPllMul16;  // HSI/2 x 16, every bus undivided, ADC /2
  reg32(kRccCr) = reg32(kRccCr) | kPllOn;
  while ((reg32(kRccCr) & kPllRdy) == 0) {
  }
  reg32(kRccCfgr) = kPllMul16 | kSwPll;
  while ((reg32(kRccCfgr) & kSwsMask) != kSwsPll) {
  }
  g_stage = 1;

  reg32(kRccApb2Enr) = reg32(kRccApb2Enr) | (1u << 14) | (1u << 9) | (1u << 2);  // USART1, ADC1, GPIOA
  reg32(kAdcCr2) = kAdcOn;                                                       // power up
  for (int i = 0; i < 200; ++i) g_stage = 2;
  reg32(kAdcCr2) = kAdcOn;  // convert

  reg32(kUsartBrr) = 69;  // 115200 baud from 8 MHz, not from 64 MHz
  reg32(kUsartCr1) = (1u << 13) | (1u << 3);
  reg32(kUsartDr) = 'x';
  for (int i = 0; i < 20000; ++i) g_stage = 3;  // the frame goes out

  (void)touch32(kDma1Gap);
  g_stage = 4;
  (void)touch32(kNothing);
  g_stage = 5;
  for (;;) {
  }
}

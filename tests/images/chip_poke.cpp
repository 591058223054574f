// A register interpreter for the chip-level tests: the host fills g_ops
// with (op, address, value) and sets g_go; the image carries them out in
// order on the real bus and leaves what it read in g_out.
//   op 0: read the word at address
//   op 1: write value to address
//   op 2: read the half-word at address
//   op 3: poll the word until a bit of value is set; g_out = polls (0 = gave up)
//   op 4: spin value times (settling times)
//   op 5: WFI; op 6: WFE (deep sleep as SCB_SCR and PWR_CR set it up)
// EXTI line 0 interrupts are counted in g_exti0 (the handler clears PR).
// DMA1 channel interrupts are counted in g_dma_irqs[n - 1], with the ISR
// as the handler found it in g_dma_isr[n - 1]; the handler clears the
// channel's flags so the request goes away. DMA2's four vectors the same
// way in g_dma2_irqs/g_dma2_isr; the shared channel 4/5 handler clears both
// channels' flags.
#include "regs.hpp"

using img::reg32;

struct Op {
  std::uint32_t op, addr, value;
};

volatile std::uint32_t g_ready, g_go, g_count;
volatile Op g_ops[512];
volatile std::uint32_t g_out[512];
volatile std::uint32_t g_dma_irqs[7];
volatile std::uint32_t g_dma_isr[7];
volatile std::uint32_t g_dma2_irqs[4];
volatile std::uint32_t g_dma2_isr[4];
volatile std::uint32_t g_exti0;

namespace {
constexpr std::uint32_t kDma1Isr = 0x40020000, kDma1Ifcr = 0x40020004;
template <int N>
void dma_irq() {
  g_dma_irqs[N - 1] = g_dma_irqs[N - 1] + 1;
  g_dma_isr[N - 1] = reg32(kDma1Isr);
  reg32(kDma1Ifcr) = 1u << (4 * (N - 1));
}
constexpr std::uint32_t kDma2Isr = 0x40020400, kDma2Ifcr = 0x40020404;
template <int V>
void dma2_irq(std::uint32_t clear) {
  g_dma2_irqs[V] = g_dma2_irqs[V] + 1;
  g_dma2_isr[V] = reg32(kDma2Isr);
  reg32(kDma2Ifcr) = clear;
}
}  // namespace

extern "C" void EXTI0_IRQHandler() {
  g_exti0 = g_exti0 + 1;
  img::reg32(img::EXTI_PR) = 1u;
}

extern "C" void DMA1_Channel1_IRQHandler() { dma_irq<1>(); }
extern "C" void DMA1_Channel2_IRQHandler() { dma_irq<2>(); }
extern "C" void DMA1_Channel3_IRQHandler() { dma_irq<3>(); }
extern "C" void DMA1_Channel4_IRQHandler() { dma_irq<4>(); }
extern "C" void DMA1_Channel5_IRQHandler() { dma_irq<5>(); }
extern "C" void DMA1_Channel6_IRQHandler() { dma_irq<6>(); }
extern "C" void DMA1_Channel7_IRQHandler() { dma_irq<7>(); }
extern "C" void DMA2_Channel1_IRQHandler() { dma2_irq<0>(1u); }
extern "C" void DMA2_Channel2_IRQHandler() { dma2_irq<1>(1u << 4); }
extern "C" void DMA2_Channel3_IRQHandler() { dma2_irq<2>(1u << 8); }
extern "C" void DMA2_Channel4_5_IRQHandler() { dma2_irq<3>((1u << 12) | (1u << 16)); }

int main() {
  g_ready = 1;
  for (;;) {
    while (!g_go) {
    }
    for (std::uint32_t i = 0; i < g_count; ++i) {
      const std::uint32_t a = g_ops[i].addr, v = g_ops[i].value;
      switch (g_ops[i].op) {
        case 0: g_out[i] = reg32(a); break;
        case 1: reg32(a) = v; break;
        case 2: g_out[i] = *reinterpret_cast<volatile std::uint16_t*>(a); break;
        case 3: {
          std::uint32_t n = 1;
          while ((reg32(a) & v) == 0 && n < 1000000) ++n;
          g_out[i] = (reg32(a) & v) ? n : 0;
          break;
        }
        case 4:
          for (std::uint32_t n = 0; n < v; ++n) __asm__ volatile("nop");
          break;
        case 5: img::wfi(); break;
        case 6: __asm__ volatile("wfe" ::: "memory"); break;
        default: break;
      }
    }
    g_go = 0;
  }
}

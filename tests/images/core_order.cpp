// Exception ordering: eight interrupts (0..7) whose handlers log their entry
// and exit, stamp the SysTick counter and may pend other interrupts. The
// host sets priorities and chains, pends sets of interrupts at once and reads
// the log. The foreground counts while it runs.
#include <cstdint>

#include "regs.hpp"

using namespace img;

extern "C" {
volatile std::uint32_t g_log[64];
volatile std::uint32_t g_log_n;
volatile std::uint32_t g_fg;              // foreground progress
volatile std::uint32_t g_chain[8];        // handler k pends this mask on entry
volatile std::uint32_t g_fg_at_entry[8];  // g_fg when handler k started
volatile std::uint32_t g_stamp_start[8];  // SysTick counter at handler start
volatile std::uint32_t g_stamp_end[8];    // ... and at its end
volatile std::uint32_t g_spin;
}

namespace {

void log(std::uint32_t v) {
  const std::uint32_t n = g_log_n;
  g_log[n & 63u] = v;
  g_log_n = n + 1;
}

template <int K>
void handler() {
  g_stamp_start[K] = reg32(SYSTICK_VAL);
  g_fg_at_entry[K] = g_fg;
  log(0x100u | K);
  if (g_chain[K] != 0) reg32(NVIC_ISPR) = g_chain[K];
  log(0x200u | K);
  g_stamp_end[K] = reg32(SYSTICK_VAL);
}

}  // namespace

extern "C" {
void WWDG_IRQHandler() { handler<0>(); }
void PVD_IRQHandler() { handler<1>(); }
void TAMPER_IRQHandler() { handler<2>(); }
void RTC_IRQHandler() { handler<3>(); }
void FLASH_IRQHandler() { handler<4>(); }
void RCC_IRQHandler() { handler<5>(); }
void EXTI0_IRQHandler() { handler<6>(); }
void EXTI1_IRQHandler() { handler<7>(); }

// Grouping, all eight interrupts enabled at priority 0, SysTick free-running
// on the processor clock without interrupts (a cycle stamp for handlers).
VB_API void order_setup(std::uint32_t prigroup) {
  priority_group(prigroup);
  for (int k = 0; k < 8; ++k) {
    irq_priority(k, 0);
    irq_enable(k);
    g_chain[k] = 0;
  }
  g_log_n = 0;
  reg32(SYSTICK_LOAD) = 0x00FFFFFF;
  reg32(SYSTICK_VAL) = 0;
  reg32(SYSTICK_CTRL) = SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_CLKSOURCE_Msk;
}

VB_API void order_priority(std::uint32_t irq, std::uint32_t byte) {
  irq_priority(static_cast<int>(irq), static_cast<std::uint8_t>(byte));
}

// Writes AIRCR without the key: must be ignored.
VB_API void order_group_without_key(std::uint32_t prigroup) {
  reg32(SCB_AIRCR) = (prigroup & 7u) << SCB_AIRCR_PRIGROUP_Pos;
}

// Pends every interrupt of the mask in one write, with interrupts masked so
// they all wait together; they run once PRIMASK clears.
VB_API std::uint32_t order_pend_together(std::uint32_t mask) {
  cpsid();
  reg32(NVIC_ISPR) = mask;
  cpsie();
  barrier();
  return g_log_n;
}

// Pends a, lets it run, then pends b from the foreground.
VB_API void order_pend_apart(std::uint32_t a, std::uint32_t b) {
  irq_pend(static_cast<int>(a));
  barrier();  // taken here, before the next pend
  g_fg = g_fg + 1;
  irq_pend(static_cast<int>(b));
  barrier();
}

// Pends the mask with PRIMASK set and spins; reports how many log entries
// existed while masked (low byte) and right after cpsie (next byte).
VB_API std::uint32_t order_pend_masked(std::uint32_t mask, std::uint32_t spins) {
  cpsid();
  reg32(NVIC_ISPR) = mask;
  for (std::uint32_t i = 0; i < spins; ++i) g_spin = g_spin + 1;
  const std::uint32_t masked = g_log_n;
  cpsie();
  const std::uint32_t after = g_log_n;
  return masked | (after << 8);
}
}

int main() {
  for (;;) g_fg = g_fg + 1;
}

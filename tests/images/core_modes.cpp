// Probes of the core's modes, stacks, masks, sleep and timing, each a
// function the tests call in thread mode. Handlers record what they see in
// g_h_*; the thread records in g_t_*.
#include <cstdint>

#include "regs.hpp"

using namespace img;

namespace {
constexpr std::uint32_t kScbScr = 0xE000ED10, kScbStir = 0xE000EF00, kDemcr = 0xE000EDFC;
constexpr std::uint32_t kDwtCtrl = 0xE0001000, kDwtCyccnt = 0xE0001004;
}  // namespace

extern "C" {
volatile std::uint32_t g_h_ipsr, g_h_lr, g_h_sp, g_h_msp, g_h_psp, g_h_control, g_h_primask, g_h_count;
volatile std::uint32_t g_t_sp, g_t_control, g_t_primask, g_t_basepri, g_t_faultmask;
volatile std::uint32_t g_f_count, g_f_pc, g_f_cfsr, g_f_hfsr, g_f_bfar, g_f_lr;
volatile std::uint32_t g_svc_control;    // CONTROL the SVC handler writes
volatile std::uint32_t g_svc_faultmask;  // SVC handler sets FAULTMASK
volatile std::uint32_t g_ticks, g_stop_after;
volatile std::uint32_t g_c0, g_c1, g_c2, g_c3;  // cycle stamps
volatile std::uint32_t g_request, g_arg, g_result, g_done;
volatile std::uint32_t g_f_ipsr;  // exception number of the last fault taken
volatile std::uint32_t g_fn;      // probe 5 calls it with g_arg
alignas(8) volatile std::uint32_t g_buf[16];
volatile std::uint32_t g_regs[4];  // r0, r2, r3, r4 after a trap probe
alignas(8) std::uint32_t g_pstack[64];

// IRQ 0: records the mode it runs in.
void irq0_c(std::uint32_t exc_return, std::uint32_t sp) {
  g_h_lr = exc_return;
  g_h_sp = sp;
  g_h_ipsr = mrs_ipsr();
  g_h_msp = mrs_msp();
  g_h_psp = mrs_psp();
  g_h_control = mrs_control();
  g_h_count = g_h_count + 1;
}
[[gnu::naked]] void WWDG_IRQHandler() {
  asm volatile(
      "mov r0, lr\n"
      "mov r1, sp\n"
      "b irq0_c\n");
}

// IRQ 1 and 2: cycle stamps at their first and last instruction.
[[gnu::naked]] void PVD_IRQHandler() {
  asm volatile(
      "ldr r1, =0xE0001004\n"
      "ldr r1, [r1]\n"
      "ldr r2, =g_c1\n"
      "str r1, [r2]\n"
      "ldr r1, =0xE0001004\n"
      "ldr r1, [r1]\n"
      "ldr r2, =g_c2\n"
      "str r1, [r2]\n"
      "bx lr\n"
      ".ltorg\n");
}
[[gnu::naked]] void TAMPER_IRQHandler() {
  asm volatile(
      "ldr r1, =0xE0001004\n"
      "ldr r1, [r1]\n"
      "ldr r2, =g_c3\n"
      "str r1, [r2]\n"
      "bx lr\n"
      ".ltorg\n");
}

void svc_c(std::uint32_t exc_return) {
  std::uint32_t v;
  g_h_lr = exc_return;
  asm volatile("mrs %0, ipsr" : "=r"(v));
  g_h_ipsr = v;
  cpsid();
  asm volatile("mrs %0, primask" : "=r"(v));
  g_h_primask = v;
  cpsie();
  asm volatile("msr control, %0\n isb" : : "r"(g_svc_control));
  if (g_svc_faultmask != 0) asm volatile("cpsid f");
  g_h_count = g_h_count + 1;
}
[[gnu::naked]] void SVC_Handler() {
  asm volatile(
      "mov r0, lr\n"
      "b svc_c\n");
}

// HardFault and BusFault: record the frame found through EXC_RETURN and
// step over the faulting 16-bit instruction (or, for an imprecise fault,
// carry on where the frame says).
void fault_c(std::uint32_t* frame, std::uint32_t exc_return) {
  g_f_count = g_f_count + 1;
  g_f_pc = frame[6];
  g_f_ipsr = mrs_ipsr();
  g_f_lr = exc_return;
  g_f_cfsr = reg32(SCB_CFSR);
  g_f_hfsr = reg32(SCB_HFSR);
  g_f_bfar = reg32(SCB_BFAR);
  reg32(SCB_CFSR) = g_f_cfsr;
  reg32(SCB_HFSR) = g_f_hfsr;
  if ((g_f_hfsr & 2u) != 0) {
    // An interrupt's vector could not be read: the image's own table back,
    // that interrupt dropped, and the interrupted code goes on as it was.
    reg32(SCB_VTOR) = 0x08000000;
    reg32(NVIC_ICER) = 1u << 16;
    reg32(NVIC_ICPR) = 1u << 16;
    return;
  }
  if ((g_f_cfsr & (1u << 10)) == 0) {
    const std::uint16_t hw = *reinterpret_cast<const volatile std::uint16_t*>(frame[6]);
    frame[6] += (hw >> 11) >= 0x1D ? 4 : 2;
  }
}
[[gnu::naked]] void HardFault_Handler() {
  asm volatile(
      "tst lr, #4\n"
      "ite eq\n"
      "mrseq r0, msp\n"
      "mrsne r0, psp\n"
      "mov r1, lr\n"
      "b fault_c\n");
}
[[gnu::naked]] void BusFault_Handler() { asm volatile("b HardFault_Handler\n"); }
[[gnu::naked]] void UsageFault_Handler() { asm volatile("b HardFault_Handler\n"); }

void SysTick_Handler() {
  g_ticks = g_ticks + 1;
  if (g_ticks == g_stop_after) reg32(kScbScr) = reg32(kScbScr) & ~2u;  // SLEEPONEXIT off: the thread may run
}

VB_API std::uint32_t peek(std::uint32_t addr) { return reg32(addr); }
VB_API void poke(std::uint32_t addr, std::uint32_t v) { reg32(addr) = v; }

// A store and a load whose addresses the tests know.
VB_API [[gnu::naked, gnu::noinline]] void store_at(std::uint32_t, std::uint32_t) {
  asm volatile(
      ".global store_insn\n"
      "store_insn: str r1, [r0]\n"
      ".global after_store\n"
      "after_store: bx lr\n");
}
VB_API [[gnu::naked, gnu::noinline]] std::uint32_t load_at(std::uint32_t) {
  asm volatile(
      ".global load_insn\n"
      "load_insn: ldr r0, [r0]\n"
      "bx lr\n");
}

// IRQ 0 taken from a thread on the process stack; the thread's SP after.
VB_API [[gnu::naked]] void psp_irq() {
  asm volatile(
      "push {r4, lr}\n"
      "ldr r0, =g_pstack + 256\n"
      "msr psp, r0\n"
      "movs r1, #2\n"
      "msr control, r1\n"
      "isb\n"
      "ldr r0, =0xE000E100\n"
      "movs r1, #1\n"
      "str r1, [r0]\n"
      "ldr r0, =0xE000E200\n"
      "str r1, [r0]\n"
      "dsb\n"
      "isb\n"
      "mov r2, sp\n"
      "ldr r3, =g_t_sp\n"
      "str r2, [r3]\n"
      "mrs r2, control\n"
      "ldr r3, =g_t_control\n"
      "str r2, [r3]\n"
      "movs r1, #0\n"
      "msr control, r1\n"
      "isb\n"
      "pop {r4, pc}\n"
      ".ltorg\n");
}

// Unprivileged thread: masks, an SCS write, then SVC (whose handler writes
// g_svc_control to CONTROL). Returns CONTROL after the SVC.
VB_API std::uint32_t unprivileged() {
  std::uint32_t v;
  asm volatile("msr control, %0\n isb" : : "r"(1u));
  cpsid();
  asm volatile("msr basepri, %0" : : "r"(0x40u));
  asm volatile("mrs %0, primask" : "=r"(v));
  g_t_primask = v;
  asm volatile("mrs %0, basepri" : "=r"(v));
  g_t_basepri = v;
  store_at(SCB_VTOR, 0x08001000);
  asm volatile("svc #0");
  asm volatile("mrs %0, control" : "=r"(v));
  return v;
}

// FAULTMASK: set in the thread it holds off IRQ 0 (priority 0); set in a
// handler it is gone after the return.
VB_API void faultmask() {
  std::uint32_t v;
  irq_priority(0, 0);
  irq_enable(0);
  asm volatile("cpsid f");
  irq_pend(0);
  barrier();
  g_t_primask = g_h_count;  // handler runs so far
  asm volatile("cpsie f");
  barrier();
  g_svc_faultmask = 1;
  asm volatile("svc #0");
  g_svc_faultmask = 0;
  asm volatile("mrs %0, faultmask" : "=r"(v));
  g_t_faultmask = v;
}

// Cycle stamps around a pended IRQ 1 (which pends IRQ 2 behind it by
// priority: a tail-chain) and after the return. c0 in the thread, just
// before the store that pends; c1/c2 first and last in IRQ 1; c3 first in
// IRQ 2; the returned value is the thread's first stamp after. The ISB
// lets the pended interrupt in straight after the store.
VB_API [[gnu::naked]] std::uint32_t timing() {
  asm volatile(
      "ldr r3, =0xE0001004\n"
      "ldr r2, =0xE000E200\n"
      "movs r1, #6\n"
      "ldr r0, [r3]\n"
      "str r1, [r2]\n"
      "isb\n"
      "ldr r1, [r3]\n"
      "ldr r2, =g_c0\n"
      "str r0, [r2]\n"
      "mov r0, r1\n"
      "bx lr\n"
      ".ltorg\n");
}
VB_API void timing_setup() {
  reg32(kDemcr) = 1u << 24;
  reg32(kDwtCyccnt) = 0;
  reg32(kDwtCtrl) = 1;
  irq_priority(1, 0x40);
  irq_priority(2, 0x80);
  irq_enable(1);
  irq_enable(2);
}
// The same instructions with nothing pended: the baseline.
VB_API [[gnu::naked]] std::uint32_t timing_baseline() {
  asm volatile(
      "ldr r3, =0xE0001004\n"
      "ldr r2, =g_c1\n"
      "movs r1, #0\n"
      "ldr r0, [r3]\n"
      "str r1, [r2]\n"
      "isb\n"
      "ldr r1, [r3]\n"
      "subs r0, r1, r0\n"
      "bx lr\n"
      ".ltorg\n");
}

// Sleep: SEV then WFE returns at once; a second WFE sleeps until the tick.
VB_API std::uint32_t wfe_probe(std::uint32_t reload) {
  asm volatile("sev\n wfe" ::: "memory");
  reg32(SYSTICK_LOAD) = reload;
  reg32(SYSTICK_VAL) = 0;
  reg32(SYSTICK_CTRL) = SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_CLKSOURCE_Msk;
  asm volatile("wfe" ::: "memory");
  asm volatile("wfe" ::: "memory");  // the tick's exception return set the event: no sleep
  reg32(SYSTICK_CTRL) = 0;
  return g_ticks;
}

// With PRIMASK set and SEVONPEND, a pended SysTick wakes WFE without being
// taken.
VB_API std::uint32_t sevonpend_probe(std::uint32_t reload) {
  cpsid();
  reg32(kScbScr) = 1u << 4;
  reg32(SYSTICK_LOAD) = reload;
  reg32(SYSTICK_VAL) = 0;
  reg32(SYSTICK_CTRL) = SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_CLKSOURCE_Msk;
  asm volatile("wfe" ::: "memory");
  const std::uint32_t taken = g_ticks;
  reg32(SYSTICK_CTRL) = 0;
  reg32(SCB_ICSR) = 1u << 25;  // drop the pended tick
  reg32(kScbScr) = 0;
  cpsie();
  return taken;
}

// SLEEPONEXIT: after WFI the thread stays asleep between ticks until the
// handler clears the bit at tick n.
VB_API std::uint32_t sleep_on_exit(std::uint32_t n) {
  g_ticks = 0;
  g_stop_after = n;
  reg32(kScbScr) = 2u;
  reg32(SYSTICK_LOAD) = 999;
  reg32(SYSTICK_VAL) = 0;
  reg32(SYSTICK_CTRL) = SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_CLKSOURCE_Msk;
  wfi();
  const std::uint32_t seen = g_ticks;
  reg32(SYSTICK_CTRL) = 0;
  return seen;
}
}

// Trap probes: r0 the address, r1 0 (a divisor), r2-r4 markers; PRE runs
// in the same block before the labelled instruction. The registers after
// go to g_regs (a fault handler steps over the instruction).
#define TRAP_PROBE(name, pre, insn)                                            \
  extern "C" VB_API [[gnu::naked]] void name(std::uint32_t) {                  \
    asm volatile(                                                              \
        "push {r4, lr}\n movs r1, #0\n movs r2, #0x22\n movs r3, #0x33\n"      \
        "movs r4, #0x44\n" pre ".global " #name "_insn\n" #name "_insn: " insn \
        "\n ldr r1, =g_regs\n str r0, [r1]\n str r2, [r1, #4]\n"               \
        "str r3, [r1, #8]\n str r4, [r1, #12]\n pop {r4, pc}\n .ltorg\n");     \
  }
TRAP_PROBE(t_ldrd, "", "ldrd r2, r3, [r0]")
TRAP_PROBE(t_ldrd_post, "", "ldrd r2, r3, [r0], #8")
TRAP_PROBE(t_strd, "", "strd r2, r3, [r0, #8]")
TRAP_PROBE(t_ldm, "", "ldm r0!, {r2, r3}")
TRAP_PROBE(t_stm, "", "stmdb r0!, {r2, r3, r4}")
TRAP_PROBE(t_ldrex, "", "ldrex r2, [r0]")
TRAP_PROBE(t_ldr, "", "ldr r2, [r0]")
TRAP_PROBE(t_ldrh, "", "ldrh r2, [r0, #1]")
TRAP_PROBE(t_str, "", "str.w r2, [r0, #4]!")
TRAP_PROBE(t_ldrt, "", "ldrt r2, [r0, #2]")
TRAP_PROBE(t_ldrd_late, "adds r0, #2\n", "ldrd r2, r3, [r0]")
TRAP_PROBE(t_ldrd_it, "cmp r0, r0\n it eq\n", "ldrdeq r2, r3, [r0]")
TRAP_PROBE(t_ldrd_it_not, "cmp r0, #0\n it eq\n", "ldrdeq r2, r3, [r0]")
TRAP_PROBE(t_sdiv, "", "sdiv r2, r3, r1")
TRAP_PROBE(t_udiv, "", "udiv r2, r3, r1")
TRAP_PROBE(t_str0, "", "str r2, [r0]")
TRAP_PROBE(t_ldr_masked, "cpsid i\n", "ldr r2, [r0]\n cpsie i")
TRAP_PROBE(t_udiv_late, "movs r1, #3\n subs r1, #3\n", "udiv r2, r3, r1")

// Probes that fault run from here rather than through a host call (which
// gives up at the first fault): the test sets g_request and g_arg.

int main() {
  for (;;) {
    const std::uint32_t r = g_request;
    if (r == 0) continue;
    g_request = 0;
    switch (r) {
      case 1: g_result = unprivileged(); break;
      case 2: g_result = load_at(g_arg); break;
      case 3: store_at(g_arg, 0); break;
      case 4: g_result = wfe_probe(g_arg); break;
      case 5: reinterpret_cast<void (*)(std::uint32_t)>(g_fn)(g_arg); break;
      case 6: g_result = g_buf[0]; break;  // keeps the buffer the trap probes use
      default: break;
    }
    g_done = g_done + 1;
  }
}

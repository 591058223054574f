// What a small RTOS does with the core: two threads on the process stack
// (A privileged, B unprivileged) and an idle thread in WFI, switched by
// PendSV; SVC to sleep for some ticks; SysTick at 1 ms pends a switch every
// tick, so threads are preempted in the middle of their work. B pokes VTOR
// now and then: the BusFault handler finds the frame through tst lr, #4 and
// steps over the store. Every switch, every handler entry and every thread
// pass checks the mode it runs in; any surprise is counted in g_errors with
// the first one's code in g_first_error.
#include <cstdint>

#include "regs.hpp"

using namespace img;

namespace {
constexpr std::uint32_t kExcReturnThreadPsp = 0xFFFFFFFDu;
constexpr std::uint32_t kBusFaultEna = 1u << 17;
constexpr std::uint32_t kPreciseErr = 1u << 9, kBfarValid = 1u << 15;
constexpr std::uint32_t kPendSvSet = 1u << 28;
constexpr std::uint32_t kPoison = 0x08001000;  // what B tries to move the vector table to

struct Tcb {
  std::uint32_t sp;
  std::uint32_t control;  // nPRIV | SPSEL
  std::uint32_t wake;     // tick it sleeps until
  std::uint32_t* lo;
  std::uint32_t* hi;
};

alignas(8) std::uint32_t stack_a[256], stack_b[256], stack_idle[128];
Tcb tcb[3];  // 0 idle, 1 A, 2 B
}  // namespace

extern "C" {
volatile std::uint32_t g_errors, g_first_error;
volatile std::uint32_t g_ticks, g_switches, g_preempted, g_svc;
volatile std::uint32_t g_a_runs, g_b_runs, g_idle_wakes;
volatile std::uint32_t g_b_pokes, g_b_faults;
volatile std::uint32_t g_run_order[3];  // switches into idle, A, B
Tcb* volatile g_current;
volatile std::uint32_t g_next_control;
extern char b_poke_store[];
std::uint32_t g_main_sp;

void fail(std::uint32_t code) {
  if (g_errors == 0) g_first_error = code;
  g_errors = g_errors + 1;
}

// Handler mode: privileged, on the main stack, SPSEL reading 0.
void check_handler(std::uint32_t exc, std::uint32_t code) {
  if (mrs_ipsr() != exc) fail(code + 1);
  if ((mrs_control() & 2u) != 0) fail(code + 2);
  if (sp_now() != mrs_msp()) fail(code + 3);
  cpsid();
  if (mrs_primask() != 1) fail(code + 4);
  cpsie();
}

void check_thread(const Tcb& t, std::uint32_t code) {
  if (mrs_ipsr() != 0) fail(code + 1);
  if ((mrs_control() & 3u) != (t.control & 3u)) fail(code + 2);
  const std::uint32_t sp = sp_now();
  if (sp < reinterpret_cast<std::uint32_t>(t.lo) || sp >= reinterpret_cast<std::uint32_t>(t.hi)) fail(code + 3);
  // Only privileged code may read the stack pointers.
  if (mrs_psp() != ((t.control & 1u) ? 0u : sp)) fail(code + 4);
}

void work(std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) nop();
}

void sleep_ticks(std::uint32_t n) {
  register std::uint32_t r0 asm("r0") = n;
  asm volatile("svc #1" : "+r"(r0) : : "memory");
}

[[gnu::naked, gnu::noinline]] void b_poke(std::uint32_t, std::uint32_t) {
  asm volatile(
      ".global b_poke_store\n"
      "b_poke_store: str r1, [r0]\n"
      "bx lr\n");
}

[[noreturn]] void thread_a() {
  for (;;) {
    check_thread(tcb[1], 0x100);
    g_a_runs = g_a_runs + 1;
    cpsid();
    if (mrs_primask() != 1) fail(0x110);
    cpsie();
    if (reg32(SCB_VTOR) != 0) fail(0x111);  // B never moved it
    work(300);
    sleep_ticks(2);
  }
}

[[noreturn]] void thread_b() {
  for (;;) {
    check_thread(tcb[2], 0x200);
    g_b_runs = g_b_runs + 1;
    // Unprivileged: mask writes are ignored.
    cpsid();
    asm volatile("msr basepri, %0" : : "r"(0x40u));
    if (mrs_primask() != 0 || mrs_basepri() != 0) fail(0x210);
    if ((g_b_runs & 15u) == 0) {
      const std::uint32_t before = g_b_faults;
      g_b_pokes = g_b_pokes + 1;
      b_poke(SCB_VTOR, kPoison);
      if (g_b_faults != before + 1) fail(0x211);
    }
    work(200);
    sleep_ticks(1);
  }
}

void init_frame(Tcb& t, std::uint32_t* lo, std::uint32_t* hi, void (*entry)(), std::uint32_t control) {
  std::uint32_t* sp = hi - 16;
  for (int i = 0; i < 16; ++i) sp[i] = 0;
  sp[8 + 5] = 0xFFFFFFFFu;                                   // lr: the thread never returns
  sp[8 + 6] = reinterpret_cast<std::uint32_t>(entry) & ~1u;  // pc
  sp[8 + 7] = 1u << 24;                                      // xPSR: Thumb
  t = Tcb{reinterpret_cast<std::uint32_t>(sp), control, 0, lo, hi};
}

}  // namespace

extern "C" {

// r0: the outgoing thread's stack after r4-r11; returns the incoming one's.
std::uint32_t pendsv_switch(std::uint32_t psp, std::uint32_t exc_return) {
  check_handler(14, 0x300);
  if (exc_return != kExcReturnThreadPsp) fail(0x310);
  Tcb* cur = g_current;
  if (psp < reinterpret_cast<std::uint32_t>(cur->lo) || psp >= reinterpret_cast<std::uint32_t>(cur->hi)) fail(0x311);
  const std::uint32_t msp = mrs_msp();
  if (msp > g_main_sp || msp < g_main_sp - 512) fail(0x312);  // handlers stay on the main stack
  cur->sp = psp;
  // Round robin over A and B, idle when both sleep.
  const int from = static_cast<int>(cur - tcb);
  Tcb* next = &tcb[0];
  for (int k = 1; k <= 2; ++k) {
    const int i = (from + k - 1) % 2 + 1;
    if (static_cast<std::int32_t>(g_ticks - tcb[i].wake) >= 0) {
      next = &tcb[i];
      break;
    }
  }
  g_run_order[next - tcb] = g_run_order[next - tcb] + 1;
  g_current = next;
  g_next_control = next->control;
  g_switches = g_switches + 1;
  return next->sp;
}

void svc_c(std::uint32_t* frame, std::uint32_t exc_return) {
  check_handler(11, 0x400);
  if (exc_return != kExcReturnThreadPsp) fail(0x410);
  g_svc = g_svc + 1;
  g_current->wake = g_ticks + frame[0];
  reg32(SCB_ICSR) = kPendSvSet;
}

void systick_c(std::uint32_t exc_return) {
  check_handler(15, 0x500);
  g_ticks = g_ticks + 1;
  if (exc_return == kExcReturnThreadPsp && g_current != &tcb[0]) g_preempted = g_preempted + 1;
  reg32(SCB_ICSR) = kPendSvSet;
}

void busfault_c(std::uint32_t* frame, std::uint32_t exc_return) {
  check_handler(5, 0x600);
  if (exc_return != kExcReturnThreadPsp || g_current != &tcb[2]) fail(0x610);
  if (frame[6] != (reinterpret_cast<std::uint32_t>(b_poke_store) & ~1u)) fail(0x611);
  const std::uint32_t cfsr = reg32(SCB_CFSR);
  if ((cfsr & (kPreciseErr | kBfarValid)) != (kPreciseErr | kBfarValid) || reg32(SCB_BFAR) != SCB_VTOR) fail(0x612);
  reg32(SCB_CFSR) = cfsr;
  frame[6] += 2;  // past the 16-bit store
  g_b_faults = g_b_faults + 1;
}

void HardFault_Handler() {
  fail(0x700);
  for (;;) {
  }
}

[[gnu::naked]] void PendSV_Handler() {
  asm volatile(
      "mrs r0, psp\n"
      "stmdb r0!, {r4-r11}\n"
      "mov r1, lr\n"
      "push {r1, lr}\n"
      "bl pendsv_switch\n"
      "pop {r1, lr}\n"
      "ldmia r0!, {r4-r11}\n"
      "msr psp, r0\n"
      "ldr r2, =g_next_control\n"
      "ldr r2, [r2]\n"
      "msr control, r2\n"
      "isb\n"
      "bx lr\n"
      ".ltorg\n");
}

[[gnu::naked]] void SVC_Handler() {
  asm volatile(
      "tst lr, #4\n"
      "ite eq\n"
      "mrseq r0, msp\n"
      "mrsne r0, psp\n"
      "mov r1, lr\n"
      "b svc_c\n");
}

[[gnu::naked]] void SysTick_Handler() {
  asm volatile(
      "mov r0, lr\n"
      "b systick_c\n");
}

[[gnu::naked]] void BusFault_Handler() {
  asm volatile(
      "tst lr, #4\n"
      "ite eq\n"
      "mrseq r0, msp\n"
      "mrsne r0, psp\n"
      "mov r1, lr\n"
      "b busfault_c\n");
}

[[noreturn]] void idle_loop() {
  for (;;) {
    wfi();
    g_idle_wakes = g_idle_wakes + 1;
    check_thread(tcb[0], 0x800);
  }
}

// main goes on as the idle thread, on its own process stack.
[[gnu::naked, noreturn]] void start_idle(std::uint32_t*) {
  asm volatile(
      "msr psp, r0\n"
      "movs r1, #2\n"
      "msr control, r1\n"
      "isb\n"
      "cpsie i\n"
      "b idle_loop\n");
}

}  // extern "C"

int main() {
  g_main_sp = sp_now();
  system_priority(14, 0xF0);  // PendSV last
  system_priority(15, 0x80);
  system_priority(11, 0x80);
  reg32(SCB_SHCSR) = reg32(SCB_SHCSR) | kBusFaultEna;
  init_frame(tcb[1], stack_a, stack_a + 256, thread_a, 2);
  init_frame(tcb[2], stack_b, stack_b + 256, thread_b, 3);
  tcb[0] = Tcb{0, 2, 0, stack_idle, stack_idle + 128};
  g_current = &tcb[0];
  cpsid();  // no switch before main stands on the idle stack
  reg32(SYSTICK_LOAD) = 7999;
  reg32(SYSTICK_VAL) = 0;
  reg32(SYSTICK_CTRL) = SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_CLKSOURCE_Msk;
  start_idle(stack_idle + 128);
}

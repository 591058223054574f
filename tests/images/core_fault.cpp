// Faults: bad data accesses, bad fetches, undefined instructions, and what
// the fault handlers see. The HardFault handler records the stacked frame and
// the fault status, then loops (or, when asked, steps over a 16-bit faulting
// instruction and returns, advancing the IT state as the hardware would
// need).
#include <cstdint>

#include "regs.hpp"

using namespace img;

extern "C" {
volatile std::uint32_t g_hf_count, g_hf_pc, g_hf_xpsr, g_hf_cfsr, g_hf_hfsr, g_hf_bfar, g_hf_lr;
volatile std::uint32_t g_uf_count, g_uf_cfsr;
volatile std::uint32_t g_skip;    // return past the faulting instruction
volatile std::uint32_t g_double;  // fault again inside the HardFault handler
volatile std::uint32_t g_after;   // set once a faulting function carries on

void hard_fault_c(std::uint32_t* frame, std::uint32_t exc_return) {
  g_hf_count = g_hf_count + 1;
  g_hf_pc = frame[6];
  g_hf_xpsr = frame[7];
  g_hf_lr = exc_return;
  g_hf_cfsr = reg32(SCB_CFSR);
  g_hf_hfsr = reg32(SCB_HFSR);
  g_hf_bfar = reg32(SCB_BFAR);
  if (g_double != 0) (void)touch32(0x30000000);
  if (g_skip == 0) {
    for (;;) {
    }
  }
  frame[6] += 2;
  // ITSTATE moves on by one instruction: IT[1:0] in xPSR 26:25, IT[7:2] in 15:10.
  std::uint32_t x = frame[7];
  std::uint32_t it = ((x >> 25) & 3u) | (((x >> 10) & 0x3Fu) << 2);
  it = (it & 7u) == 0 ? 0 : ((it & 0xE0u) | ((it << 1) & 0x1Fu));
  x = (x & ~((3u << 25) | (0x3Fu << 10))) | ((it & 3u) << 25) | ((it >> 2) << 10);
  frame[7] = x;
}

[[gnu::naked]] void HardFault_Handler() {
  asm volatile(
      "mov r0, sp\n"
      "mov r1, lr\n"
      "push {r1, lr}\n"
      "bl hard_fault_c\n"
      "pop {r1, pc}\n");
}

void UsageFault_Handler() {
  g_uf_count = g_uf_count + 1;
  g_uf_cfsr = reg32(SCB_CFSR);
  for (;;) {
  }
}

VB_API std::uint32_t fault_read() { return reg32(0x30000000); }
VB_API void fault_write() { reg32(0x30000000) = 1; }
VB_API void fault_flash_write() { reg32(0x08000100) = 1; }
VB_API void fault_fetch() { reinterpret_cast<void (*)()>(0x30000001)(); }
VB_API void fault_undefined() { asm volatile("udf #7"); }
VB_API void fault_peripheral_gap() { (void)touch32(0x40001800); }  // a reserved gap of the memory map
VB_API void usage_fault_enable() { reg32(SCB_SHCSR) = reg32(SCB_SHCSR) | SCB_SHCSR_USGFAULTENA; }

// A conditional load inside an IT block; with cond == 1 it reads from addr.
// Returns bit 0: first instruction ran, bit 2/3: the two "ne" instructions
// after the load ran.
VB_API [[gnu::naked]] std::uint32_t fault_in_it(std::uint32_t cond, std::uint32_t addr) {
  asm volatile(
      "push {r4-r7, lr}\n"
      "movs r4, #0\n"
      "movs r5, #0\n"
      "movs r6, #0\n"
      "movs r7, #0\n"
      "cmp r0, #1\n"
      "ittee eq\n"
      "moveq r4, #1\n"
      "ldreq r5, [r1]\n"
      "movne r6, #4\n"
      "movne r7, #8\n"
      "orrs r4, r6\n"
      "orrs r4, r7\n"
      "mov r0, r4\n"
      "pop {r4-r7, pc}\n");
}
}

// The foreground runs fault_in_it when the host asks (g_run), so a fault
// handler that returns brings it back here.
volatile std::uint32_t g_run, g_run_cond, g_run_addr, g_result;

int main() {
  for (;;) {
    if (g_run != 0) {
      g_result = fault_in_it(g_run_cond, g_run_addr);
      g_run = 0;
    }
  }
}

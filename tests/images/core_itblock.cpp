// A supervisor call inside an IT block: the handler must start outside the
// block, and the instructions after the call must keep their conditions.
#include <cstdint>

#include "regs.hpp"

extern "C" {
volatile std::uint32_t g_svc_count;
volatile std::uint32_t g_svc_first;  // 1 if the handler's first instruction ran

[[gnu::naked]] void SVC_Handler() {
  asm volatile(
      "movs r1, #1\n"  // skipped if an IT state leaked into the handler
      "ldr r2, =g_svc_first\n"
      "str r1, [r2]\n"
      "ldr r2, =g_svc_count\n"
      "ldr r1, [r2]\n"
      "adds r1, #1\n"
      "str r1, [r2]\n"
      "bx lr\n"
      ".ltorg\n");
}

// With cond == 1: r4 set, svc taken, both "ne" moves skipped -> 0b0001 | 0x10.
// With cond == 0: svc skipped, both moves done -> 0b1110 | 0x10.
VB_API [[gnu::naked]] std::uint32_t svc_in_it(std::uint32_t cond) {
  asm volatile(
      "push {r4-r7, lr}\n"
      "movs r4, #0\n"
      "movs r5, #0\n"
      "movs r6, #0\n"
      "movs r7, #0\n"
      "movs r1, #0\n"
      "cmp r0, #1\n"
      "ittee eq\n"
      "moveq r4, #1\n"
      "svceq #1\n"
      "movne r5, #2\n"
      "movne r6, #12\n"
      "orrs r4, r5\n"
      "orrs r4, r6\n"
      "adds r0, r4, #0x10\n"
      "pop {r4-r7, pc}\n");
}
}

int main() {
  for (;;) {
  }
}

// Exception return must give the interrupted code every register back. The
// foreground fills r0-r12 and lr with patterns, sets the flags, leaves SP
// one word off 8-byte alignment and spins. The handlers (interrupts 0 and 1)
// clobber everything they may and record where their frame was.
#include <cstdint>

#include "regs.hpp"

extern "C" {
volatile std::uint32_t g_irq_count;
volatile std::uint32_t g_frame;       // SP in the handler: the frame address
volatile std::uint32_t g_frame_xpsr;  // stacked xPSR

[[gnu::naked]] void WWDG_IRQHandler() {
  asm volatile(
      "mov r0, sp\n"
      "ldr r1, =g_frame\n"
      "str r0, [r1]\n"
      "ldr r2, [r0, #28]\n"
      "ldr r1, =g_frame_xpsr\n"
      "str r2, [r1]\n"
      "ldr r1, =g_irq_count\n"
      "ldr r2, [r1]\n"
      "adds r2, #1\n"
      "str r2, [r1]\n"
      "movs r0, #0\n"
      "msr APSR_nzcvq, r0\n"
      "mvn r0, #0\n"
      "mvn r1, #1\n"
      "mvn r2, #2\n"
      "mvn r3, #3\n"
      "mvn r12, #12\n"
      "bx lr\n"
      ".ltorg\n");
}

[[gnu::naked]] void PVD_IRQHandler() { asm volatile("b WWDG_IRQHandler\n"); }
}

[[gnu::naked]] int main() {
  asm volatile(
      "ldr r0, =0xE000E100\n"  // enable interrupts 0 and 1
      "movs r1, #3\n"
      "str r1, [r0]\n"
      "sub sp, #4\n"
      "ldr r0, =0x10101010\n"
      "ldr r1, =0x21212121\n"
      "ldr r2, =0x32323232\n"
      "ldr r3, =0x43434343\n"
      "ldr r4, =0x54545454\n"
      "ldr r5, =0x65656565\n"
      "ldr r6, =0x76767676\n"
      "ldr r7, =0x87878787\n"
      "ldr r8, =0x98989898\n"
      "ldr r9, =0xA9A9A9A9\n"
      "ldr r10, =0xBABABABA\n"
      "ldr r11, =0xCBCBCBCB\n"
      "ldr r12, =0xDCDCDCDC\n"
      "ldr lr, =0xEDEDEDED\n"
      "msr APSR_nzcvq, r9\n"  // N=1 Z=0 C=1 V=0 Q=1 from 0xA9...
      "1: b 1b\n"
      ".ltorg\n");
}

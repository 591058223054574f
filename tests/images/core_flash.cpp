// Loops of known instructions timed with DWT CYCCNT, from flash under the
// flash interface's settings and from SRAM: the host sets FLASH_ACR, runs
// a loop n times and reads the cycles it took. Each loop starts on a 64-bit
// flash line, so which lines it touches is known to the byte.
#include <cstdint>

#include "regs.hpp"

using namespace img;

namespace {
constexpr std::uint32_t kDemcr = 0xE000EDFC, kTrcena = 1u << 24;
constexpr std::uint32_t kDwtCtrl = 0xE0001000, kDwtCyccnt = 0xE0001004;
}  // namespace

extern "C" {
const std::uint32_t g_table[2] = {0x12345678u, 3u};  // constants in flash

// Two lines of 16-bit instructions: six ADDs, SUBS, BNE.
[[gnu::naked, gnu::aligned(8)]] void loop_narrow(std::uint32_t) {
  asm volatile(
      "1: adds r1, #1\n adds r1, #1\n adds r1, #1\n adds r1, #1\n"
      "   adds r1, #1\n adds r1, #1\n subs r0, #1\n bne 1b\n"
      "   bx lr\n");
}

// Four lines: seven 32-bit ADDs, SUBS, BNE.
[[gnu::naked, gnu::aligned(8)]] void loop_wide(std::uint32_t) {
  asm volatile(
      "1: add.w r1, r1, #1\n add.w r1, r1, #1\n add.w r1, r1, #1\n add.w r1, r1, #1\n"
      "   add.w r1, r1, #1\n add.w r1, r1, #1\n add.w r1, r1, #1\n subs r0, #1\n bne 1b\n"
      "   bx lr\n");
}

// One line: a literal-pool load (PC-relative, from the same function's
// pool in flash), ADDS, SUBS, BNE.
[[gnu::naked, gnu::aligned(8)]] void loop_literal(std::uint32_t) {
  asm volatile(
      "1: ldr r2, 2f\n adds r1, r1, r2\n subs r0, #1\n bne 1b\n"
      "   bx lr\n"
      "   .balign 4\n"
      "2: .word 0x12345678\n");
}

// The narrow loop again, copied to SRAM by the start-up.
[[gnu::naked, gnu::aligned(8), gnu::section(".data.ram_loop")]] void ram_loop_narrow(std::uint32_t) {
  asm volatile(
      "1: adds r1, #1\n adds r1, #1\n adds r1, #1\n adds r1, #1\n"
      "   adds r1, #1\n adds r1, #1\n subs r0, #1\n bne 1b\n"
      "   bx lr\n");
}

// Code in SRAM reading a constant table in flash (r1: its address): LDR,
// ADDS, SUBS, BNE.
[[gnu::naked, gnu::aligned(8), gnu::section(".data.ram_table")]] void ram_loop_table(std::uint32_t, const void*) {
  asm volatile(
      "1: ldr r2, [r1]\n adds r3, r3, r2\n subs r0, #1\n bne 1b\n"
      "   bx lr\n");
}

// FLASH_ACR: LATENCY and PRFTBE (the other bits kept).
VB_API void flash_set(std::uint32_t latency, std::uint32_t prefetch) {
  reg32(FLASH_ACR) = (reg32(FLASH_ACR) & ~0x17u) | (latency & 7u) | (prefetch != 0 ? 0x10u : 0u);
}

// Cycles DWT CYCCNT counts over `n` runs round loop `which` (0 narrow,
// 1 wide, 2 literal, 3 narrow in SRAM, 4 SRAM reading flash).
VB_API std::uint32_t flash_time(std::uint32_t which, std::uint32_t n) {
  reg32(kDemcr) = reg32(kDemcr) | kTrcena;
  reg32(kDwtCtrl) = reg32(kDwtCtrl) | 1u;
  const std::uint32_t t0 = reg32(kDwtCyccnt);
  switch (which) {
    case 0: loop_narrow(n); break;
    case 1: loop_wide(n); break;
    case 2: loop_literal(n); break;
    case 3: ram_loop_narrow(n); break;
    default: ram_loop_table(n, g_table); break;
  }
  return reg32(kDwtCyccnt) - t0;
}
}

int main() {
  for (;;) asm volatile("wfi");
}

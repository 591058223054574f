// Static Thumb-2 facts the core relies on, checked against encodings the
// cross assembler produced for each instruction.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "core/thumb.hpp"

namespace {

using namespace vbsim::thumb;

struct Enc {
  const char* text;
  std::uint16_t hw1, hw2;  // hw2 = 0 for 16-bit instructions
  bool pure;
  std::int32_t sp_delta;
  bool sp_unknown;
};

// pure: re-running it with the same registers and memory changes nothing else.
const Enc kTable[] = {
    {"str r0,[r1]", 0x6008, 0, false, 0, false},
    {"ldr r0,[r1]", 0x6808, 0, true, 0, false},
    {"strb r0,[r1]", 0x7008, 0, false, 0, false},
    {"strh r0,[r1]", 0x8008, 0, false, 0, false},
    {"ldrh r0,[r1]", 0x8808, 0, true, 0, false},
    {"str r0,[sp,#4]", 0x9001, 0, false, 0, false},
    {"ldr r0,[sp,#4]", 0x9801, 0, true, 0, false},
    {"str r0,[r1,r2]", 0x5088, 0, false, 0, false},
    {"ldrsh r0,[r1,r2]", 0x5E88, 0, true, 0, false},
    {"push {r4,lr}", 0xB510, 0, false, -8, false},
    {"pop {r4,pc}", 0xBD10, 0, true, 8, false},
    {"sub sp,#16", 0xB084, 0, true, -16, false},
    {"add sp,#16", 0xB004, 0, true, 16, false},
    {"stmia r0!,{r1}", 0xC002, 0, false, 0, false},
    {"ldmia r0!,{r1}", 0xC802, 0, true, 0, false},
    {"cpsid i", 0xB672, 0, false, 0, false},
    {"wfi", 0xBF30, 0, false, 0, false},
    {"nop", 0xBF00, 0, true, 0, false},
    {"svc 1", 0xDF01, 0, false, 0, false},
    {"udf 0", 0xDE00, 0, false, 0, false},
    {"bkpt 0", 0xBE00, 0, false, 0, false},
    {"mov sp,r0", 0x4685, 0, true, 0, true},
    {"add sp,r1", 0x448D, 0, true, 0, true},
    {"cmp r0,r0", 0x4280, 0, true, 0, false},
    {"bne .", 0xD1FE, 0, true, 0, false},
    {"str.w r0,[r1,#4]", 0xF8C1, 0x0004, false, 0, false},
    {"ldr.w r0,[r1,#4]", 0xF8D1, 0x0004, true, 0, false},
    {"push.w {r4-r11,lr}", 0xE92D, 0x4FF0, false, -36, false},
    {"pop.w {r4-r11,pc}", 0xE8BD, 0x8FF0, true, 36, false},
    {"str.w r0,[sp,#-4]!", 0xF84D, 0x0D04, false, -4, false},
    {"ldr.w r0,[sp],#4", 0xF85D, 0x0B04, true, 4, false},
    {"strd r0,r1,[r2]", 0xE9C2, 0x0100, false, 0, false},
    {"ldrd r0,r1,[r2]", 0xE9D2, 0x0100, true, 0, false},
    {"strex r0,r1,[r2]", 0xE842, 0x1000, false, 0, false},
    {"sub.w sp,sp,#256", 0xF5AD, 0x7D80, true, -256, false},
    {"subw sp,sp,#291", 0xF2AD, 0x1D23, true, -291, false},
    {"addw sp,sp,#8", 0xF20D, 0x0D08, true, 8, false},
    {"msr primask,r0", 0xF380, 0x8810, false, 0, false},
    {"mrs r0,primask", 0xF3EF, 0x8010, true, 0, false},
    {"dsb sy", 0xF3BF, 0x8F4F, true, 0, false},
    {"bl", 0xF7FF, 0xFFDF, true, 0, false},
    {"b.w", 0xF7FF, 0xBFDD, true, 0, false},
    {"udf.w 0", 0xF7F0, 0xA000, false, 0, false},
    {"mov.w r0,#1", 0xF04F, 0x0001, true, 0, false},
    {"eor.w r3,r3,r3,lsl #13", 0xEA83, 0x3343, true, 0, false},
    {"mul.w r0,r0,r1", 0xFB00, 0xF001, true, 0, false},
    {"sub.w sp,sp,r3", 0xEBAD, 0x0D03, true, 0, true},
    {"vldr s0,[r0]", 0xED90, 0x0A00, false, 0, false},
    {"stmdb sp!,{r0,r1}", 0xE92D, 0x0003, false, -8, false},
    {"str.w r0,[r1,#-4]!", 0xF841, 0x0D04, false, 0, false},
    {"strb.w r0,[r1,r2]", 0xF801, 0x0002, false, 0, false},
};

TEST(Thumb, LengthFromFirstHalfword) {
  for (const auto& e : kTable) {
    SCOPED_TRACE(e.text);
    EXPECT_EQ(length(e.hw1), e.hw2 == 0 ? 2u : 4u);
  }
  EXPECT_EQ(length(0xE7FE), 2u);  // b . : 11100 is still 16-bit
}

TEST(Thumb, WhatMayChangeMemoryOrState) {
  for (const auto& e : kTable) {
    SCOPED_TRACE(e.text);
    const Insn in = classify(e.hw1, e.hw2);
    EXPECT_EQ(in.pure, e.pure);
    EXPECT_EQ(in.sp_delta, e.sp_delta);
    EXPECT_EQ(in.sp_unknown, e.sp_unknown);
    EXPECT_FALSE(in.is_it);
  }
  const Insn it = classify(0xBF08, 0);  // it eq
  EXPECT_TRUE(it.is_it);
  EXPECT_EQ(it.it, 0x08);
}

// Code laid out in a little map for the block walks.
struct Code {
  std::map<std::uint32_t, std::uint16_t> hw;
  std::uint32_t end = 0;
  explicit Code(std::uint32_t at, const std::vector<std::uint16_t>& halfwords) : end(at) {
    for (std::uint16_t h : halfwords) {
      hw[end] = h;
      end += 2;
    }
  }
  bool operator()(std::uint32_t a, std::uint16_t& out) const {
    auto it = hw.find(a);
    if (it == hw.end()) return false;
    out = it->second;
    return true;
  }
};

TEST(Thumb, BlockFacts) {
  const std::uint32_t at = 0x08000100;
  // push {r4,lr}; sub sp,#16; ldr r0,[sp,#4]; add sp,#16; pop {r4,pc}
  const Code frame(at, {0xB510, 0xB084, 0x9801, 0xB004, 0xBD10});
  const FetchFn f = [&](std::uint32_t a, std::uint16_t& h) { return frame(a, h); };
  BlockFacts b = analyse(at, frame.end - at, f);
  EXPECT_EQ(b.instructions, 5u);
  EXPECT_FALSE(b.pure);
  EXPECT_EQ(b.sp_dip, -24) << "deepest point inside the block, not at its end";
  EXPECT_FALSE(b.sp_unknown);

  // The firmware's idle: ldr r3,[r2]; cmp r3,#0; bne
  const Code spin(at, {0x6813, 0x2B00, 0xD1FC});
  const FetchFn g = [&](std::uint32_t a, std::uint16_t& h) { return spin(a, h); };
  b = analyse(at, spin.end - at, g);
  EXPECT_EQ(b.instructions, 3u);
  EXPECT_TRUE(b.pure);
  EXPECT_EQ(b.sp_dip, 0);

  // Mixed widths: ldr.w, adds, b.w
  const Code mixed(at, {0xF8D1, 0x0004, 0x3001, 0xF7FF, 0xBFDD});
  EXPECT_EQ(count(at, mixed.end, mixed), 3u);
  EXPECT_EQ(count(at, at + 4, mixed), 1u);
  EXPECT_EQ(count(at + 4, mixed.end, mixed), 2u);
}

TEST(Thumb, ItStateThroughABlock) {
  // ITSTATE is firstcond:mask; it shifts left once per instruction and ends
  // when the mask's low three bits are zero (ARMv7-M ITAdvance).
  EXPECT_EQ(it_advance(0x08), 0x00);  // it eq: one instruction
  EXPECT_EQ(it_advance(0x04), 0x08);  // itt eq
  EXPECT_EQ(it_advance(0x0C), 0x18);  // ite eq: next is "ne" (firstcond<0> flips with mask)
  EXPECT_EQ(it_advance(0x18), 0x00);

  const std::uint32_t at = 0x08000020;
  // movs r0,#1; mov.w r2,#0x30000000; cmp r0,#1; ittt eq; moveq; ldreq; moveq; movs
  const Code c(at, {0x2001, 0xF04F, 0x5240, 0x2801, 0xBF02, 0x2301, 0x6814, 0x2503, 0x2705});
  const std::uint32_t it_insn = at + 8, first = at + 10, load = at + 12, last = at + 14, after = at + 16;
  EXPECT_EQ(it_state_at(at, it_insn, 0, c), 0x00);
  EXPECT_EQ(it_state_at(at, first, 0, c), 0x02) << "ittt eq: cond 0000, mask 0010";
  EXPECT_EQ(it_state_at(at, load, 0, c), 0x04);
  EXPECT_EQ(it_state_at(at, last, 0, c), 0x08);
  EXPECT_EQ(it_state_at(at, after, 0, c), 0x00);
  // Starting inside the block with the state restored there.
  EXPECT_EQ(it_state_at(last, after, 0x08, c), 0x00);

  // The xPSR fields round-trip: IT[1:0] at 26:25, IT[7:2] at 15:10.
  for (unsigned v = 0; v < 256; ++v) EXPECT_EQ(it_from_xpsr(it_to_xpsr(static_cast<std::uint8_t>(v))), v);
  EXPECT_EQ(it_to_xpsr(0x0C), (0x03u << 10));
  EXPECT_EQ(it_to_xpsr(0x03), (0x03u << 25));
}

}  // namespace

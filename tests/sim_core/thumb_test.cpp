// Static Thumb-2 facts the core relies on, checked against encodings the
// cross assembler produced for each instruction.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "core/thumb.hpp"
#include "core/traps.hpp"

namespace {

using namespace vbsim::thumb;

struct Enc {
  const char* text;
  // LengthFromFirstHalfword takes hw2 == 0 to mean a 2-byte instruction, so every 32-bit row here
  // has a nonzero second halfword.
  std::uint16_t hw1, hw2;  // hw2 = 0 for 16-bit instructions
  bool pure;
  // The signed byte change to SP. For example, push.w {r4-r11,lr} stores nine words, so it is -36,
  // and addw sp,sp,#8 is +8.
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

// length must decide 2 or 4 from the first halfword alone, before the second is fetched.
TEST(Thumb, LengthFromFirstHalfword) {
  for (const auto& e : kTable) {
    SCOPED_TRACE(e.text);
    EXPECT_EQ(length(e.hw1), e.hw2 == 0 ? 2u : 4u);
  }
  EXPECT_EQ(length(0xE7FE), 2u);  // b . : 11100 is still 16-bit
}

// Every table row also expects is_it to be false, because none of them is an IT instruction.
TEST(Thumb, WhatMayChangeMemoryOrState) {
  for (const auto& e : kTable) {
    SCOPED_TRACE(e.text);
    const Insn in = classify(e.hw1, e.hw2);
    EXPECT_EQ(in.pure, e.pure);
    EXPECT_EQ(in.sp_delta, e.sp_delta);
    EXPECT_EQ(in.sp_unknown, e.sp_unknown);
    EXPECT_FALSE(in.is_it);
  }
  // For an IT instruction, the expected it field is the encoding's low byte, firstcond:mask. For
  // 0xBF08 that is 0x08.
  const Insn it = classify(0xBF08, 0);  // it eq
  EXPECT_TRUE(it.is_it);
  EXPECT_EQ(it.it, 0x08);
}

// Code laid out in a little map for the block walks.
struct Code {
  // Halfwords keyed by address, so a fetch can miss.
  std::map<std::uint32_t, std::uint16_t> hw;
  std::uint32_t end = 0;
  // Places the halfwords at consecutive even addresses. end is one past the last, so end - at is
  // the length in bytes. For example, five halfwords at 0x08000100 give an end of 0x0800010A.
  explicit Code(std::uint32_t at, const std::vector<std::uint16_t>& halfwords) : end(at) {
    for (std::uint16_t h : halfwords) {
      hw[end] = h;
      end += 2;
    }
  }
  // Fetch contract: returns false for any address that was never laid out, and leaves out
  // unchanged in that case.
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
  // Captures frame by reference, so frame must outlive every call made through f.
  const FetchFn f = [&](std::uint32_t a, std::uint16_t& h) { return frame(a, h); };
  // Takes the start address, a length in bytes, and the fetch.
  BlockFacts b = analyse(at, frame.end - at, f);
  EXPECT_EQ(b.instructions, 5u);
  EXPECT_FALSE(b.pure);
  // SP by instruction: -8 after the push, -24 after the sub, -24 after the ldr, -8 after the add,
  // and 0 after the pop. The expected dip is the minimum, -24.
  EXPECT_EQ(b.sp_dip, -24) << "deepest point inside the block, not at its end";
  EXPECT_FALSE(b.sp_unknown);

  // The firmware's idle: ldr r3,[r2]; cmp r3,#0; bne
  const Code spin(at, {0x6813, 0x2B00, 0xD1FC});
  const FetchFn g = [&](std::uint32_t a, std::uint16_t& h) { return spin(a, h); };
  // The ldr, the cmp and the bne are all pure rows in the same sense as kTable, so the block is
  // pure with no SP movement.
  b = analyse(at, spin.end - at, g);
  EXPECT_EQ(b.instructions, 3u);
  EXPECT_TRUE(b.pure);
  EXPECT_EQ(b.sp_dip, 0);

  // Mixed widths: ldr.w, adds, b.w
  const Code mixed(at, {0xF8D1, 0x0004, 0x3001, 0xF7FF, 0xBFDD});
  // The half-open byte range [from, to) holds ldr.w (4 bytes), adds (2) and b.w (4), 10 bytes in
  // all. Ending at at+4 keeps only the ldr.w.
  EXPECT_EQ(count(at, mixed.end, mixed), 3u);
  EXPECT_EQ(count(at, at + 4, mixed), 1u);
  // Starting at at+4 lands on the adds, so it and the b.w are counted.
  EXPECT_EQ(count(at + 4, mixed.end, mixed), 2u);
}

TEST(Thumb, ItStateThroughABlock) {
  // ITSTATE is firstcond:mask; it shifts left once per instruction and ends
  // when the mask's low three bits are zero (ARMv7-M ITAdvance).
  EXPECT_EQ(it_advance(0x08), 0x00);  // it eq: one instruction
  // The low three bits 100 are nonzero, so the low five bits shift left, from 00100 to 01000.
  EXPECT_EQ(it_advance(0x04), 0x08);  // itt eq
  EXPECT_EQ(it_advance(0x0C), 0x18);  // ite eq: next is "ne" (firstcond<0> flips with mask)
  // The low three bits of 0x18 are 000, so the block ends after the else instruction.
  EXPECT_EQ(it_advance(0x18), 0x00);

  // Layout: movs at +0, mov.w at +2 (4 bytes), cmp at +6, ittt eq at +8, then the three
  // conditional instructions at +10, +12 and +14, and movs at +16.
  const std::uint32_t at = 0x08000020;
  // movs r0,#1; mov.w r2,#0x30000000; cmp r0,#1; ittt eq; moveq; ldreq; moveq; movs
  const Code c(at, {0x2001, 0xF04F, 0x5240, 0x2801, 0xBF02, 0x2301, 0x6814, 0x2503, 0x2705});
  const std::uint32_t it_insn = at + 8, first = at + 10, load = at + 12, last = at + 14, after = at + 16;
  // Walks from the first argument to the second, starting with the third as the ITSTATE. The IT
  // instruction itself runs with no IT state.
  EXPECT_EQ(it_state_at(at, it_insn, 0, c), 0x00);
  EXPECT_EQ(it_state_at(at, first, 0, c), 0x02) << "ittt eq: cond 0000, mask 0010";
  // Each step advances the state: 0x02, 0x04 and 0x08 for the three conditional instructions, and
  // then 0.
  EXPECT_EQ(it_state_at(at, load, 0, c), 0x04);
  EXPECT_EQ(it_state_at(at, last, 0, c), 0x08);
  EXPECT_EQ(it_state_at(at, after, 0, c), 0x00);
  // Starting inside the block with the state restored there.
  EXPECT_EQ(it_state_at(last, after, 0x08, c), 0x00);

  // The xPSR fields round-trip: IT[1:0] at 26:25, IT[7:2] at 15:10.
  for (unsigned v = 0; v < 256; ++v) EXPECT_EQ(it_from_xpsr(it_to_xpsr(static_cast<std::uint8_t>(v))), v);
  // For 0x0C, IT[1:0] is 00 and IT[7:2] is 000011, which goes to bits 15:10.
  EXPECT_EQ(it_to_xpsr(0x0C), (0x03u << 10));
  EXPECT_EQ(it_to_xpsr(0x03), (0x03u << 25));
}

}  // namespace

// ---- instructions that trap before they run ----

namespace {

using vbsim::thumb::TrapKind;

// Expected result of trap_checks on a lone instruction. checked says whether one check is
// produced. kind is Align for the multiple, dual and exclusive rows, AlignTrapping for single
// loads and stores, and DivZero for sdiv/udiv. mask is 3 on word-sized rows and 1 on halfword
// ones.
struct TrapEnc {
  const char* text;
  std::uint16_t hw1, hw2;
  bool checked;
  TrapKind kind;
  std::uint8_t rn, rm, shift;
  std::int32_t offset;
  std::uint8_t mask;
};

// Marks an operand with no register.
constexpr std::uint8_t N = kNoReg;
constexpr auto kAlign = TrapKind::Align, kTrapping = TrapKind::AlignTrapping, kDiv = TrapKind::DivZero;

// From the cross assembler; the address is R[rn] + offset + (R[rm] << shift).
const TrapEnc kTraps[] = {
    {"ldr r2,[r0]", 0x6802, 0, true, kTrapping, 0, N, 0, 0, 3},
    {"ldrh r2,[r0,#2]", 0x8842, 0, true, kTrapping, 0, N, 0, 2, 1},
    {"ldr r2,[r0,r1]", 0x5842, 0, true, kTrapping, 0, 1, 0, 0, 3},
    {"strh r2,[r0,r1]", 0x5242, 0, true, kTrapping, 0, 1, 0, 0, 1},
    {"ldrb r2,[r0,r1]", 0x5C42, 0, false, kTrapping, N, N, 0, 0, 0},
    {"ldmia r0!,{r2,r3}", 0xC80C, 0, true, kAlign, 0, N, 0, 0, 3},
    {"ldr r0,[sp,#4]", 0x9801, 0, false, kTrapping, N, N, 0, 0, 0},  // SP is always word-aligned
    {"push {r4,lr}", 0xB510, 0, false, kAlign, N, N, 0, 0, 0},
    {"ldrd r2,r3,[r0]", 0xE9D0, 0x2300, true, kAlign, 0, N, 0, 0, 3},
    {"ldrd r2,r3,[r0,#-8]", 0xE950, 0x2302, true, kAlign, 0, N, 0, -8, 3},
    {"ldrd r2,r3,[r0],#8", 0xE8F0, 0x2302, true, kAlign, 0, N, 0, 0, 3},  // post-indexed: the base
    {"ldrd r2,r3,[sp,#8]", 0xE9DD, 0x2302, false, kAlign, N, N, 0, 0, 0},
    {"stmdb r1!,{r2,r3}", 0xE921, 0x000C, true, kAlign, 1, N, 0, 0, 3},
    {"ldmia.w sp,{r2,r3}", 0xE89D, 0x000C, false, kAlign, N, N, 0, 0, 0},
    {"ldrex r2,[r0,#4]", 0xE850, 0x2F01, true, kAlign, 0, N, 0, 4, 3},
    {"ldrexh r2,[r0]", 0xE8D0, 0x2F5F, true, kAlign, 0, N, 0, 0, 1},
    {"tbh [r0,r1,lsl #1]", 0xE8D0, 0xF011, true, kTrapping, 0, 1, 1, 0, 1},
    {"ldr.w r2,[r0,#4]", 0xF8D0, 0x2004, true, kTrapping, 0, N, 0, 4, 3},
    {"ldr.w r2,[r0,#-4]", 0xF850, 0x2C04, true, kTrapping, 0, N, 0, -4, 3},
    {"ldr.w r2,[r0],#4", 0xF850, 0x2B04, true, kTrapping, 0, N, 0, 0, 3},
    {"ldr.w r2,[r0,r2,lsl #2]", 0xF850, 0x2022, true, kTrapping, 0, 2, 2, 0, 3},
    {"ldr.w r2,[sp,#2]", 0xF8DD, 0x2002, true, kTrapping, 13, N, 0, 2, 3},
    {"ldrb.w r2,[r0,#1]", 0xF890, 0x2001, false, kTrapping, N, N, 0, 0, 0},
    {"ldrsh.w r2,[r0,#3]", 0xF9B0, 0x2003, true, kTrapping, 0, N, 0, 3, 1},
    {"ldrt r2,[r0,#2]", 0xF850, 0x2E02, true, kTrapping, 0, N, 0, 2, 3},
    {"strh.w r2,[r0,#1]", 0xF8A0, 0x2001, true, kTrapping, 0, N, 0, 1, 1},
    {"sdiv r2,r3,r1", 0xFB93, 0xF2F1, true, kDiv, N, 1, 0, 0, 0},
    {"udiv r2,r3,r1", 0xFBB3, 0xF2F1, true, kDiv, N, 1, 0, 0, 0},
    {"mul.w r2,r3,r1", 0xFB03, 0xF201, false, kDiv, N, N, 0, 0, 0},
};

// A fetch over a little program at 0x1000.
struct Prog {
  // Halfwords of a program placed from 0x1000 upward.
  std::vector<std::uint16_t> hw;
  bool operator()(std::uint32_t a, std::uint16_t& out) const {
    const std::uint32_t i = (a - 0x1000) / 2;
    // a - 0x1000 wraps for addresses below 0x1000, so the explicit lower bound is what rejects
    // them.
    if (a < 0x1000 || i >= hw.size()) return false;
    out = hw[i];
    return true;
  }
  // start_it lets a walk begin inside an IT block.
  [[nodiscard]] std::vector<TrapCheck> checks(std::uint8_t start_it = 0) const {
    return trap_checks(0x1000, static_cast<std::uint32_t>(2 * hw.size()), start_it, *this);
  }
};

// Rows that are not checked (byte accesses, SP bases, mul.w) must produce no check at all.
TEST(TrapChecks, WhatEachInstructionNeeds) {
  for (const auto& e : kTraps) {
    SCOPED_TRACE(e.text);
    Prog code{{e.hw1}};
    // A row gets its second halfword when it has one, or when the first halfword already says
    // 32-bit.
    if (e.hw2 != 0 || length(e.hw1) == 4) code.hw.push_back(e.hw2);
    const auto list = code.checks();
    ASSERT_EQ(list.size(), e.checked ? 1u : 0u);
    if (!e.checked) continue;
    const TrapCheck& c = list[0];
    EXPECT_EQ(c.kind, e.kind);
    EXPECT_EQ(c.rn, e.rn);
    EXPECT_EQ(c.rm, e.rm);
    EXPECT_EQ(c.shift, e.shift);
    EXPECT_EQ(c.offset, e.offset);
    EXPECT_EQ(c.mask, e.mask);
    // A single instruction with no IT before it depends only on the registers at the start and is
    // unconditional.
    EXPECT_TRUE(c.known);
    EXPECT_EQ(c.cond, kCondAlways);
  }
}

// No base register is involved, so the expected offset is the absolute address.
TEST(TrapChecks, LiteralLoadsAreDecidedStatically) {
  // ldr.w r2,[pc,#2] at 0x1000: Align(0x1004, 4) + 2, unaligned whatever
  // the registers; with #4 it is aligned and needs no check.
  const auto unaligned = Prog{{0xF8DF, 0x2002}}.checks();
  ASSERT_EQ(unaligned.size(), 1u);
  EXPECT_EQ(unaligned[0].rn, kNoReg);
  EXPECT_EQ(unaligned[0].offset, 0x1006);
  // With #4 the address is 0x1008, which is word-aligned, so no check remains.
  EXPECT_TRUE((Prog{{0xF8DF, 0x2004}}.checks().empty()));
}

TEST(TrapChecks, WhereARunCanStopToCheck) {
  // Blocks and the one ldrd r2,r3,[r0] in each: whether its operands are
  // those at the block's start, its condition, and the count a run is
  // limited to, to end before it (or its IT block).
  constexpr std::uint16_t kLdrd1 = 0xE9D0, kLdrd2 = 0x2300;
  // known is false when the block changes r0 earlier, or, for a conditional ldrd, when it changes
  // the flags earlier (the cmp). The anchor_index of -1 in the last case goes with a start already
  // inside an IT block.
  const struct Case {
    const char* text;
    std::vector<std::uint16_t> code;
    std::uint8_t start_it;
    bool known;
    std::uint8_t cond;
    std::int32_t anchor;
    bool only_it_before;
    std::uint32_t stop_count;
  } cases[] = {
      {"movs r1,#0; ldrd", {0x2100, kLdrd1, kLdrd2}, 0, true, kCondAlways, 1, false, 1},
      {"adds r0,#2; ldrd", {0x3002, kLdrd1, kLdrd2}, 0, false, kCondAlways, 1, false, 1},
      {"ldrb r0,[r0]; ldrd", {0x7800, kLdrd1, kLdrd2}, 0, false, kCondAlways, 1, false, 1},
      {"cmp r0,r0; it eq; ldrdeq", {0x4280, 0xBF08, kLdrd1, kLdrd2}, 0, false, 0x0, 1, true, 1},
      {"it eq; ldrdeq", {0xBF08, kLdrd1, kLdrd2}, 0, true, 0x0, 0, true, 0},
      {"movs r1,#0; it ne; movne r1,r2; ldrd",
       {0x2100, 0xBF18, 0x4611, kLdrd1, kLdrd2},
       0,
       true,
       kCondAlways,
       3,
       false,
       1},
      {"mov r1,r2; ldrd: inside an IT block from the start", {0x4611, kLdrd1, kLdrd2}, 0x04, true, 0x0, -1, false, 0},
  };
  // Each program holds exactly one ldrd, so each case expects a single check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto list = Prog{c.code}.checks(c.start_it);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].known, c.known);
    EXPECT_EQ(list[0].cond, c.cond);
    EXPECT_EQ(list[0].anchor_index, c.anchor);
    EXPECT_EQ(list[0].only_it_before, c.only_it_before);
    EXPECT_EQ(list[0].stop_count, c.stop_count);
  }
}

// N, Z, C and V sit in xPSR bits 31..28. Row examples: 0x8 passes with C alone but fails once Z is
// set too; 0xA passes with N equal to V; 0xC fails on Z; 0xE passes whatever the flags.
TEST(TrapChecks, ConditionCodes) {
  constexpr std::uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28;
  const struct Case {
    std::uint8_t cond;
    std::uint32_t flags;
    bool passes;
  } cases[] = {
      {0x0, kZ, true}, {0x1, kZ, false},          {0x2, kC, true},  {0x3, kC, false}, {0x4, kN, true},
      {0x5, 0, true},  {0x6, kV, true},           {0x7, kV, false}, {0x8, kC, true},  {0x8, kC | kZ, false},
      {0x9, kZ, true}, {0xA, kN | kV, true},      {0xB, kN, true},  {0xC, 0, true},   {0xC, kZ, false},
      {0xD, kN, true}, {0xE, kN | kZ | kC, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(condition_passes(c.cond, c.flags), c.passes) << int{c.cond} << " " << std::hex << c.flags;
}

}  // namespace

// Instruction timing against the Cortex-M3 Technical Reference Manual's
// "Processor instruction timings" (zero-wait memory): small hand-assembled
// sequences run from SRAM, their cycles counted by the processor. Each
// case gives the sequence as assembled (the halfwords from
// arm-none-eabi-as), and the figure the manual gives for it. P, the
// pipeline refill after a taken branch, is 2 for a target whose first
// word holds all of it and 3 for a 32-bit target that spans two words.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "vbsim/cpu/cpu.hpp"

namespace {

using namespace vbsim::cpu;

// Flash and RAM each span kSize bytes at their bases; the Timing rows run from the start of RAM,
// so a row's code must end below kData.
constexpr std::uint32_t kFlash = 0x08000000, kRam = 0x20000000, kSize = 0x1000;
// Data words begin half-way into RAM, clear of the code copied to kRam and of the stack set at
// kRam + 0xF00; load puts r1, r2 and r3 on its first three words.
constexpr std::uint32_t kData = kRam + 0x800;

// Bus for every address outside the two regions handed to set_regions; each read and write returns
// kFault.
class NoBus : public Bus {
 public:
  Access read(std::uint32_t, unsigned, bool, std::uint32_t&) override { return Access::kFault; }
  Access write(std::uint32_t, unsigned, bool, std::uint32_t) override { return Access::kFault; }
};

// One timing row: its code runs from kRam with the listed register overrides applied on top of
// load's defaults, and must reach its BKPT after exactly `cycles` cycles.
struct Case {
  const char* name;
  const char* assembly;  // followed by BKPT, which ends the count
  std::vector<std::uint16_t> code;
  // Register number and value pairs written after load's defaults, so an entry for r1, r2 or r3
  // would replace that data pointer.
  std::vector<std::pair<unsigned, std::uint32_t>> regs;
  std::uint64_t cycles;  // the manual's figure
  // The arithmetic behind `cycles`, used only in the failure trace.
  const char* figure;
};

// r1, r2, r3 point at words in RAM; the first holds a pointer to the fifth.
const Case kCases[] = {
    {"data processing",
     "adds r0, #1; lsls r0, r0, #2; mov.w r4, #5; movw r5, #1; movt r5, #2; ubfx r6, r5, #1, #3; clz r7, r5",
     {0x3001, 0x0080, 0xF04F, 0x0405, 0xF240, 0x0501, 0xF2C0, 0x0502, 0xF3C5, 0x0642, 0xFAB5, 0xF785, 0xBE00},
     {},
     7,
     "1 each"},
    {"MOV to PC",
     "adr r0, t; mov pc, r0; nop; nop; .align 2; t:",
     {0xA001, 0x4687, 0xBF00, 0xBF00, 0xBE00, 0xBF00},
     {},
     4,
     "ADR 1 + (1 + P), P 2"},
    {"ADD to PC",
     "movs r4, #6; add pc, r4; nop; nop; nop; nop",
     {0x2406, 0x44A7, 0xBF00, 0xBF00, 0xBF00, 0xBF00, 0xBE00},
     {},
     4,
     "1 + (1 + P), P 2"},
    {"MUL",
     "muls r0, r4, r0; mul r5, r6, r7",
     {0x4360, 0xFB06, 0xF507, 0xBE00},
     {{4, 0x12345678u}, {7, 0xFFFFFFFFu}},
     2,
     "1 each, any operands"},
    {"MLA, MLS", "mla r0, r4, r5, r6; mls r0, r4, r5, r6", {0xFB04, 0x6005, 0xFB04, 0x6015, 0xBE00}, {}, 4, "2 each"},
    {"UMULL 16-bit operands", "umull r0, r1, r4, r5", {0xFBA4, 0x0105, 0xBE00}, {{4, 0xFFFFu}, {5, 0x1234u}}, 3, "3"},
    {"UMULL 24-bit operand", "umull r0, r1, r4, r5", {0xFBA4, 0x0105, 0xBE00}, {{4, 0xFFFFFFu}, {5, 0x2u}}, 4, "4"},
    {"UMULL 32-bit operand", "umull r0, r1, r4, r5", {0xFBA4, 0x0105, 0xBE00}, {{4, 0x2u}, {5, 0x80000000u}}, 5, "5"},
    {"SMULL small negative operands",
     "smull r0, r1, r4, r5",
     {0xFB84, 0x0105, 0xBE00},
     {{4, 0xFFFFFFFFu}, {5, 0xFFFFFF38u}},
     3,
     "3"},
    {"SMULL 32-bit operand", "smull r0, r1, r4, r5", {0xFB84, 0x0105, 0xBE00}, {{4, 0x7FFFFFFFu}, {5, 0x3u}}, 5, "5"},
    {"UMLAL one-byte operands", "umlal r0, r1, r4, r5", {0xFBE4, 0x0105, 0xBE00}, {{4, 0x12u}, {5, 0x34u}}, 4, "4"},
    {"UMLAL 32-bit operand", "umlal r0, r1, r4, r5", {0xFBE4, 0x0105, 0xBE00}, {{4, 0xFFFFFFFFu}, {5, 0x1u}}, 7, "7"},
    {"SMLAL 16-bit signed operand",
     "smlal r0, r1, r4, r5",
     {0xFBC4, 0x0105, 0xBE00},
     {{4, 0xFFFF8000u}, {5, 0x1u}},
     5,
     "5"},
    {"UDIV 100 / 7",
     "udiv r0, r4, r5",
     {0xFBB4, 0xF0F5, 0xBE00},
     {{4, 0x64u}, {5, 0x7u}},
     3,
     "1 + ceil(3 quotient bits / 3)"},
    {"UDIV 0x10000 / 1",
     "udiv r0, r4, r5",
     {0xFBB4, 0xF0F5, 0xBE00},
     {{4, 0x10000u}, {5, 0x1u}},
     7,
     "1 + ceil(17 / 3)"},
    {"UDIV 0xFFFFFFFF / 1",
     "udiv r0, r4, r5",
     {0xFBB4, 0xF0F5, 0xBE00},
     {{4, 0xFFFFFFFFu}, {5, 0x1u}},
     12,
     "1 + ceil(32 / 3)"},
    {"UDIV dividend below divisor", "udiv r0, r4, r5", {0xFBB4, 0xF0F5, 0xBE00}, {{4, 0x5u}, {5, 0x7u}}, 2, "2"},
    {"UDIV by zero", "udiv r0, r4, r5", {0xFBB4, 0xF0F5, 0xBE00}, {{4, 0x5u}, {5, 0x0u}}, 2, "2"},
    {"SDIV -0x80000000 / 1",
     "sdiv r0, r4, r5",
     {0xFB94, 0xF0F5, 0xBE00},
     {{4, 0x80000000u}, {5, 0x1u}},
     12,
     "magnitudes: 1 + ceil(32 / 3)"},
    {"SDIV -100 / 7",
     "sdiv r0, r4, r5",
     {0xFB94, 0xF0F5, 0xBE00},
     {{4, 0xFFFFFF9Cu}, {5, 0x7u}},
     3,
     "magnitudes: 1 + ceil(3 / 3)"},
    {"LDR then ALU", "ldr r0, [r1]; adds r4, #1", {0x6808, 0x3401, 0xBE00}, {}, 3, "2 + 1"},
    {"LDR, LDR", "ldr r0, [r1]; ldr r1, [r2]", {0x6808, 0x6811, 0xBE00}, {}, 3, "2 + 1 pipelined"},
    {"three loads",
     "ldr r0, [r1, r5]; ldr r1, [r2]; ldr r2, [r3, #4]",
     {0x5948, 0x6811, 0x685A, 0xBE00},
     {{5, 0x0u}},
     4,
     "2 + 1 + 1 pipelined"},
    {"LDR, STR", "ldr r0, [r1, r5]; str r0, [r3, #20]", {0x5948, 0x6158, 0xBE00}, {{5, 0x0u}}, 3, "2 + 1 pipelined"},
    {"32-bit LDR, LDRH",
     "ldr.w r0, [r1, #0]; ldrh.w r4, [r2, #2]",
     {0xF8D1, 0x0000, 0xF8B2, 0x4002, 0xBE00},
     {},
     3,
     "2 + 1 pipelined"},
    {"load address from the load before",
     "ldr r0, [r1]; ldr r4, [r0]",
     {0x6808, 0x6804, 0xBE00},
     {},
     4,
     "2 + 2: no pipelining"},
    {"STR register offset, LDR",
     "str r0, [r1, r5]; ldr r4, [r2]",
     {0x5148, 0x6814, 0xBE00},
     {{5, 0x0u}},
     4,
     "2 + 2: nothing pipelines after it"},
    {"STR, STR", "str r0, [r1]; str r4, [r2]", {0x6008, 0x6014, 0xBE00}, {}, 3, "2 + 1 pipelined"},
    {"LDR, branch, LDR",
     "ldr r0, [r1]; b t; t: ldr r4, [r2]",
     {0x6808, 0xE7FF, 0x6814, 0xBE00},
     {},
     7,
     "2 + (1 + P) + 2: not neighbours"},
    {"LDRD", "ldrd r4, r5, [r1]", {0xE9D1, 0x4500, 0xBE00}, {}, 3, "1 + 2"},
    {"LDRD between loads",
     "ldr r0, [r2]; ldrd r4, r5, [r1]; ldr r6, [r3]",
     {0x6810, 0xE9D1, 0x4500, 0x681E, 0xBE00},
     {},
     7,
     "2 + 3 + 2: no pipelining either side"},
    {"STRD", "strd r4, r5, [r1]", {0xE9C1, 0x4500, 0xBE00}, {}, 3, "1 + 2"},
    {"LDM three registers", "ldmia r1!, {r4, r5, r6}", {0xC970, 0xBE00}, {}, 4, "1 + N"},
    {"STM two registers", "stmia r2!, {r4, r5}", {0xC230, 0xBE00}, {}, 3, "1 + N"},
    {"PUSH five registers", "push {r4, r5, r6, r7, lr}", {0xB5F0, 0xBE00}, {}, 6, "1 + N"},
    {"POP four registers", "pop {r4, r5, r6, r7}", {0xBCF0, 0xBE00}, {}, 5, "1 + N"},
    {"POP with PC",
     "adr r0, t; adds r0, #1; push {r0}; pop {pc}; nop; .align 2; t:",
     {0xA002, 0x3001, 0xB401, 0xBD00, 0xBF00, 0xBF00, 0xBE00, 0xBF00},
     {},
     8,
     "1 + 1 + 2 + (1 + N + P)"},
    {"LDR to PC",
     "adr r0, t; adds r0, #1; str r0, [r1]; nop; ldr pc, [r1]; nop; .align 2; t:",
     {0xA003, 0x3001, 0x6008, 0xBF00, 0xF8D1, 0xF000, 0xBF00, 0xBF00, 0xBE00, 0xBF00},
     {},
     9,
     "1 + 1 + 2 + 1 + (2 + P)"},
    {"B taken", "b t; nop; t:", {0xE000, 0xBF00, 0xBE00}, {}, 3, "1 + P, P 2"},
    {"B to a 32-bit instruction across a word",
     "b t; nop; nop; t: mov.w r0, #1",
     {0xE001, 0xBF00, 0xBF00, 0xF04F, 0x0001, 0xBE00},
     {},
     5,
     "1 + P, P 3; + 1"},
    {"B to a 16-bit instruction mid-word", "b t; nop; nop; t:", {0xE001, 0xBF00, 0xBF00, 0xBE00}, {}, 3, "1 + P, P 2"},
    {"BEQ not taken", "movs r0, #1; beq t; nop; t:", {0x2001, 0xD000, 0xBF00, 0xBE00}, {}, 3, "1 + 1 + 1"},
    {"BEQ taken", "movs r0, #0; beq t; nop; t:", {0x2000, 0xD000, 0xBF00, 0xBE00}, {}, 4, "1 + (1 + P)"},
    {"CBZ taken", "movs r0, #0; cbz r0, t; nop; t:", {0x2000, 0xB100, 0xBF00, 0xBE00}, {}, 4, "1 + (1 + P)"},
    {"CBNZ not taken", "movs r0, #0; cbnz r0, t; nop; t:", {0x2000, 0xB900, 0xBF00, 0xBE00}, {}, 3, "1 + 1 + 1"},
    {"BL", "bl f; nop; f:", {0xF000, 0xF801, 0xBF00, 0xBE00}, {}, 3, "1 + P"},
    {"BX",
     "adr r0, t; adds r0, #1; bx r0; nop; .align 2; t:",
     {0xA001, 0x3001, 0x4700, 0xBF00, 0xBE00, 0xBF00},
     {},
     5,
     "1 + 1 + (1 + P)"},
    {"BLX",
     "adr r0, t; adds r0, #1; blx r0; nop; .align 2; t:",
     {0xA001, 0x3001, 0x4780, 0xBF00, 0xBE00, 0xBF00},
     {},
     5,
     "1 + 1 + (1 + P)"},
    {"TBB",
     "movs r0, #1; tbb [pc, r0]; .byte 0, 3; nop; nop",
     {0x2001, 0xE8DF, 0xF000, 0x0300, 0xBF00, 0xBF00, 0xBE00},
     {},
     5,
     "1 + (2 + P)"},
    {"TBH",
     "movs r0, #1; tbh [pc, r0, lsl #1]; .hword 0, 5; nop; nop; nop",
     {0x2001, 0xE8DF, 0xF010, 0x0000, 0x0005, 0xBF00, 0xBF00, 0xBF00, 0xBE00},
     {},
     5,
     "1 + (2 + P)"},
    {"IT after a 16-bit instruction",
     "movs r0, #0; it eq; moveq r4, #1",
     {0x2000, 0xBF08, 0x2401, 0xBE00},
     {},
     3,
     "1 + 1 + 1: folding not modelled"},
    {"IT after a 32-bit instruction",
     "mov.w r0, #0; it eq; moveq r4, #1",
     {0xF04F, 0x0000, 0xBF08, 0x2401, 0xBE00},
     {},
     3,
     "1 + 1 + 1"},
    {"condition failing in an IT block",
     "movs r0, #1; it eq; ldreq r4, [r1]",
     {0x2001, 0xBF08, 0x680C, 0xBE00},
     {},
     3,
     "1 + 1 + 1"},
    {"ISB", "isb", {0xF3BF, 0x8F6F, 0xBE00}, {}, 3, "1 + P"},
    {"DMB, DSB", "dmb; dsb", {0xF3BF, 0x8F5F, 0xF3BF, 0x8F4F, 0xBE00}, {}, 2, "1 each"},
    {"MRS, MSR", "mrs r0, primask; msr primask, r0", {0xF3EF, 0x8010, 0xF380, 0x8810, 0xBE00}, {}, 3, "1 + 2"},
    {"hints", "nop; sev; cpsie i; wfi", {0xBF00, 0xBF40, 0xB662, 0xBF30, 0xBE00}, {}, 4, "1 each"},
};

// Fixture owning both memories and one Cpu; every row is loaded into the same Cpu, so load has to
// reset all that the previous row left behind.
class Timing : public ::testing::Test {
 protected:
  // Members are built in declaration order (flash_, ram_, bus_, cpu_), so the vectors are sized
  // and bus_ exists before cpu_ takes it.
  Timing() : flash_(kSize, 0), ram_(kSize, 0), cpu_(bus_) {
    // The regions point into the vectors' storage, so the vectors must not be resized while cpu_
    // uses them.
    const Region regions[] = {{kFlash, kSize, flash_.data(), false}, {kRam, kSize, ram_.data(), true}};
    cpu_.set_regions(regions);
  }
  // Copies the row's code to the start of RAM, points r1 to r3 and the stack at fixed places, then
  // applies the row's overrides.
  void load(const Case& c) {
    // Two bytes per halfword; the copy keeps the host's byte order, which matches the
    // little-endian order the processor fetches halfwords in only on a little-endian host.
    std::memcpy(ram_.data(), c.code.data(), c.code.size() * 2);
    // RAM was rewritten without going through the Cpu, so anything the Cpu kept about this range
    // from the previous row is dropped before the new code runs.
    cpu_.invalidate(kRam, kSize);
    // The first data word holds kData + 0x10, the fifth word: "load address from the load before"
    // fetches this pointer with ldr r0,[r1] and then reads RAM through it with ldr r4,[r0].
    const std::uint32_t first = kData + 0x10;
    std::memcpy(ram_.data() + (kData - kRam), &first, 4);
    State& s = cpu_.state();
    // A default-constructed State, so registers and flags from the row before do not carry into
    // this one.
    s = State{};
    // Consecutive words for the load and store rows; the furthest reach, str r0,[r3,#20], lands at
    // kData + 28, still in RAM.
    s.r[1] = kData;
    s.r[2] = kData + 4;
    s.r[3] = kData + 8;
    // PUSH of five registers needs 20 bytes below this, landing well above the data words at
    // kData.
    s.r[kSp] = kRam + 0xF00;
    s.r[kPc] = kRam;
    // Overrides go last so they win over the defaults just set.
    for (const auto& [r, v] : c.regs) s.r[r] = v;
  }
  // Cycles until the BKPT, running `budget` cycles at a time.
  std::uint64_t cycles_to_bkpt(std::uint64_t budget) {
    // Runs are repeated and their cycles summed until the BKPT stops one.
    std::uint64_t total = 0;
    // At most 1000 runs; with a budget of 1 that still allows 1000 steps, far more than the
    // longest row's 12 cycles.
    for (int guard = 0; guard < 1000; ++guard) {
      const Exit e = cpu_.run(budget);
      // run_cycles reports what the last run really took, which can exceed the budget when an
      // instruction crosses it, so the actual figure is summed rather than the budget.
      total += cpu_.run_cycles();
      if (e.stop == Stop::kBkpt) return total;
      // A spent budget or a WFI pause means carry on, WFI because the hints row executes wfi; any
      // other stop fails with the PC where it happened.
      if (e.stop != Stop::kBudget && e.stop != Stop::kWfi) {
        ADD_FAILURE() << "stopped by " << static_cast<int>(e.stop) << " at " << std::hex << cpu_.state().r[kPc];
        return total;
      }
    }
    ADD_FAILURE() << "no BKPT reached";
    return total;
  }
  // flash_ stays zero: the Timing rows run only from RAM.
  std::vector<std::uint8_t> flash_, ram_;
  NoBus bus_;
  Cpu cpu_;
};

// A budget of 1000 exceeds every row's figure, so a row finishes in one run unless a WFI stop
// returns early.
TEST_F(Timing, EachRowCostsTheManualsFigure) {
  for (const Case& c : kCases) {
    // Each failure names the row, its assembly and the manual's arithmetic.
    SCOPED_TRACE(testing::Message() << c.name << ": " << c.assembly << " (" << c.figure << ")");
    load(c);
    EXPECT_EQ(cycles_to_bkpt(1000), c.cycles);
  }
}

// A run ends after the instruction that reaches its budget: however the
// runs are cut, the same code takes the same cycles (what a debugger's
// single steps and the board's event boundaries rely on).
TEST_F(Timing, RunsCutAnywhereAddUpToTheSameCycles) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    load(c);
    // With a budget of 1 each run ends after its first instruction, so the row is stepped one
    // instruction at a time and the sum must still match: cycles lost or counted twice at run
    // boundaries would show here.
    EXPECT_EQ(cycles_to_bkpt(1), c.cycles);
  }
}

// Code fetched through the flash interface while the program itself
// changes FLASH_ACR (LATENCY in bits 2:0, PRFTBE in bit 4): the change
// holds from the next instruction's fetch, which may lie in the line
// already being fetched from. Whole runs and runs cut into single steps
// must agree to the cycle.
class AcrBus : public Bus {
 public:
  // The one address this bus accepts; every other address faults.
  static constexpr std::uint32_t kAcr = 0x40022000;
  // Points at the Cpu's state and is set after the Cpu is built; write dereferences it, so it must
  // be set before any run.
  State* state = nullptr;
  Access read(std::uint32_t, unsigned, bool, std::uint32_t&) override { return Access::kFault; }
  // The write changes the flash timing in the shared State at once, while the store is still
  // executing; e.g. writing 0x12 gives latency 2 (0x12 & 7) and prefetch on (bit 4 set), and 0x00
  // gives latency 0 with prefetch off.
  Access write(std::uint32_t addr, unsigned, bool, std::uint32_t v) override {
    if (addr != kAcr) return Access::kFault;
    state->flash.latency = static_cast<std::uint8_t>(v & 7);
    state->flash.prefetch = (v & 0x10) != 0;
    return Access::kOk;
  }
};

// One FLASH_ACR scenario: the latency before the run and the two values the program stores.
struct AcrCase {
  const char* name;
  std::uint32_t latency;        // before the program runs, prefetch on
  std::uint32_t first, second;  // written to FLASH_ACR by the program, in order
  // Picks kAcrLoop rather than kStraight.
  bool loop;
};

// Straight: str r1,[r0]; adds; adds; mov.w; adds; mov.w; str r3,[r0]; adds;
// ldr r5,[r6] (from flash); adds; bkpt. Loop, from a line's start: nop;
// str r1,[r0]; mov.w; mov.w; subs r7,#1; bne back; str r3,[r0]; bkpt.
const std::vector<std::uint16_t> kStraight = {0x6001, 0x3201, 0x3201, 0xF04F, 0x0401, 0x3201, 0xF04F,
                                              0x0402, 0x6003, 0x3201, 0x6835, 0x3201, 0xBE00};
// The test sets r7 to 3 as the count that subs r7,#1 and bne consume.
const std::vector<std::uint16_t> kAcrLoop = {0xBF00, 0x6001, 0xF04F, 0x0401, 0xF04F,
                                             0x0401, 0x3F01, 0xD1F7, 0x6003, 0xBE00};

// E.g. the first case starts at latency 0, stores 0x12 (latency 2, prefetch on), then 0x00
// (latency 0, prefetch off).
const AcrCase kAcrCases[] = {
    {"wait states on, prefetch on", 0, 0x12, 0x00, false},
    {"wait states on, prefetch off", 0, 0x02, 0x10, false},
    {"wait states off, then on again", 2, 0x10, 0x11, false},
    {"prefetch off with wait states kept", 2, 0x02, 0x12, false},
    {"wait states on inside a loop", 0, 0x11, 0x10, true},
    {"prefetch switched inside a loop", 2, 0x02, 0x12, true},
};

// Each case is run four times on a fresh Cpu, once with a budget large enough to finish in one run
// and then with budgets 1, 2 and 3, and all four totals must agree.
TEST(FlashTiming, AcrWrittenMidLineCostsTheSameWhereverRunsAreCut) {
  for (const AcrCase& c : kAcrCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> totals;
    // Budgets 2 and 3 cut the runs at other points than 1, so an ACR store can fall on a run
    // boundary or inside a run.
    for (const std::uint64_t budget : {100000u, 1u, 2u, 3u}) {
      // Fresh memories, bus and Cpu for each budget, so no fetch state carries over from the
      // previous budget's run.
      std::vector<std::uint8_t> flash(kSize, 0), ram(kSize, 0);
      const std::vector<std::uint16_t>& code = c.loop ? kAcrLoop : kStraight;
      std::memcpy(flash.data(), code.data(), code.size() * 2);
      AcrBus bus;
      Cpu cpu(bus);
      // The bus applies ACR stores to this state, so the pointer is set right after the Cpu is
      // built and before any run.
      bus.state = &cpu.state();
      // Unlike the Timing rows, the program is copied into flash and fetched from there, so the
      // latency and prefetch settings apply to its fetches.
      const Region regions[] = {{kFlash, kSize, flash.data(), false, true}, {kRam, kSize, ram.data(), true}};
      cpu.set_regions(regions);
      State& s = cpu.state();
      // Only the latency is set before the run; prefetch keeps whatever the default State holds.
      s.flash.latency = static_cast<std::uint8_t>(c.latency);
      // r0 addresses FLASH_ACR for both stores; r1 and r3 hold the values they write.
      s.r[0] = AcrBus::kAcr;
      s.r[1] = c.first;
      s.r[3] = c.second;
      // ldr r5,[r6] in kStraight reads flash at offset 0x100, past the end of both programs.
      s.r[6] = kFlash + 0x100;
      s.r[7] = 3;
      s.r[kSp] = kRam + 0xF00;
      s.r[kPc] = kFlash;
      std::uint64_t total = 0;
      bool done = false;
      for (int guard = 0; guard < 1000 && !done; ++guard) {
        const Exit e = cpu.run(budget);
        total += cpu.run_cycles();
        // Neither program executes wfi, so unlike cycles_to_bkpt any stop other than BKPT or a
        // spent budget fails and ends this budget's attempt.
        done = e.stop == Stop::kBkpt;
        if (!done && e.stop != Stop::kBudget) ADD_FAILURE() << "stopped by " << static_cast<int>(e.stop);
        if (!done && e.stop != Stop::kBudget) break;
      }
      EXPECT_TRUE(done) << "budget " << budget;
      totals.push_back(total);
    }
    // Every cut run is compared against the whole run in totals[0].
    for (std::size_t i = 1; i < totals.size(); ++i) EXPECT_EQ(totals[i], totals[0]) << "cut run " << i;
  }
}

}  // namespace

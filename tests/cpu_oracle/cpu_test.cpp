// What the oracle cannot check: why and where a run stops, faults leaving
// the state as it was, the exclusive monitor, special registers, traps,
// code changing under the decode cache, fast forward, breakpoints, watches.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <vector>

#include "vbsim/cpu/cpu.hpp"

namespace {

using namespace vbsim::cpu;

constexpr std::uint32_t kFlash = 0x08000000, kRam = 0x20000000, kSize = 0x1000;
constexpr std::uint32_t kPeriph = 0x40000000;

// A bus with one word-wide register at kPeriph and hooks for each access.
class TestBus : public Bus {
 public:
  std::uint32_t reg = 0;
  std::function<void()> on_read;
  Access write_result = Access::kOk;
  std::vector<std::pair<std::uint32_t, bool>> watched_accesses;
  std::uint32_t written = 0;
  Access read(std::uint32_t addr, unsigned, bool, std::uint32_t& v) override {
    if (addr != kPeriph) return Access::kFault;
    v = reg;
    if (on_read) on_read();
    return Access::kOk;
  }
  Access write(std::uint32_t addr, unsigned, bool, std::uint32_t v) override {
    if (addr != kPeriph) return Access::kFault;
    written = v;
    return write_result;
  }
  void watched(std::uint32_t addr, unsigned, bool write) override { watched_accesses.emplace_back(addr, write); }
};

class CpuTest : public ::testing::Test {
 protected:
  CpuTest() : flash_(kSize, 0), ram_(kSize, 0), cpu_(bus_) {
    const Region regions[] = {{kFlash, kSize, flash_.data(), false}, {kRam, kSize, ram_.data(), true}};
    cpu_.set_regions(regions);
    s().r[kSp] = kRam + 0x800;
    s().r[kPc] = kFlash;
  }
  State& s() { return cpu_.state(); }
  // Halfwords at an address (flash or RAM).
  void code(std::uint32_t addr, std::initializer_list<std::uint16_t> hws) {
    std::uint8_t* p = addr >= kRam ? ram_.data() + (addr - kRam) : flash_.data() + (addr - kFlash);
    for (const std::uint16_t h : hws) {
      std::memcpy(p, &h, 2);
      p += 2;
    }
    cpu_.invalidate(addr, static_cast<std::uint32_t>(hws.size() * 2));
  }
  void word(std::uint32_t addr, std::uint32_t v) { std::memcpy(ram_.data() + (addr - kRam), &v, 4); }
  std::uint32_t word(std::uint32_t addr) const {
    std::uint32_t v = 0;
    std::memcpy(&v, ram_.data() + (addr - kRam), 4);
    return v;
  }

  std::vector<std::uint8_t> flash_, ram_;
  TestBus bus_;
  Cpu cpu_;
};

// ---- why a run stops ----

TEST_F(CpuTest, SvcWfiAndWfeStopAfterCompletingBkptBefore) {
  code(kFlash, {0xDF05, 0xBF30, 0xBF20, 0xBF40, 0xBF20, 0xBE07});  // SVC 5; WFI; WFE; SEV; WFE; BKPT 7
  Exit e = cpu_.run(100);
  EXPECT_EQ(e.stop, Stop::kSvc);
  EXPECT_EQ(e.value, 5u);
  EXPECT_EQ(s().r[kPc], kFlash + 2);
  EXPECT_EQ(cpu_.run_instructions(), 1u);
  EXPECT_EQ(cpu_.run(100).stop, Stop::kWfi);
  EXPECT_EQ(s().r[kPc], kFlash + 4);
  EXPECT_EQ(cpu_.run(100).stop, Stop::kWfe);  // event register clear
  EXPECT_EQ(s().r[kPc], kFlash + 6);
  // SEV sets the event; the next WFE consumes it and goes on to the BKPT.
  e = cpu_.run(100);
  EXPECT_EQ(e.stop, Stop::kBkpt);
  EXPECT_EQ(e.value, 7u);
  EXPECT_EQ(s().r[kPc], kFlash + 10);
  EXPECT_FALSE(s().event_register);
  EXPECT_EQ(cpu_.run_instructions(), 2u);
}

TEST_F(CpuTest, BudgetEndsTheRunExactly) {
  code(kFlash, {0x3001, 0xE7FD});  // ADDS r0, #1; B back: 1 + (1 + P) = 4 cycles a round
  s().r[0] = 0;
  const Exit e = cpu_.run(1001);
  EXPECT_EQ(e.stop, Stop::kBudget);
  EXPECT_EQ(cpu_.run_cycles(), 1001u);
  EXPECT_EQ(s().r[0], 251u);
  EXPECT_EQ(s().r[kPc], kFlash + 2);
}

TEST_F(CpuTest, ExcReturnOnlyInHandlerMode) {
  // Handler mode: BX LR with an EXC_RETURN value.
  code(kFlash, {0x4770});  // BX LR
  s().ipsr = 3;
  s().r[kLr] = 0xFFFFFFF9;
  Exit e = cpu_.run(10);
  EXPECT_EQ(e.stop, Stop::kExcReturn);
  EXPECT_EQ(e.value, 0xFFFFFFF9u);
  // POP {r0, pc}: the other registers are popped, SP moved on.
  code(kFlash, {0xBD01});
  s().r[kPc] = kFlash;
  s().r[kSp] = kRam + 0x100;
  word(kRam + 0x100, 0x1234);
  word(kRam + 0x104, 0xFFFFFFF1);
  e = cpu_.run(10);
  EXPECT_EQ(e.stop, Stop::kExcReturn);
  EXPECT_EQ(e.value, 0xFFFFFFF1u);
  EXPECT_EQ(s().r[0], 0x1234u);
  EXPECT_EQ(s().r[kSp], kRam + 0x108);
  // Thread mode: an ordinary branch; the fetch there faults.
  code(kFlash, {0x4770});
  s().r[kPc] = kFlash;
  s().ipsr = 0;
  s().r[kLr] = 0xFFFFFFF9;
  e = cpu_.run(10);
  EXPECT_EQ(e.stop, Stop::kFault);
  EXPECT_EQ(e.fault, Fault::kFetchBus);
  EXPECT_EQ(e.value, 0xFFFFFFF8u);
}

TEST_F(CpuTest, BranchToAnEvenAddressIsInvState) {
  code(kFlash, {0x4708});  // BX r1
  s().r[1] = kFlash + 0x100;
  const Exit e = cpu_.run(10);
  EXPECT_EQ(e.stop, Stop::kFault);
  EXPECT_EQ(e.fault, Fault::kInvState);
  EXPECT_EQ(s().r[kPc], kFlash + 0x100);
  EXPECT_FALSE(s().thumb);
  EXPECT_EQ(cpu_.run_instructions(), 1u);
}

TEST_F(CpuTest, FetchOutsideTheRegionsFaults) {
  s().r[kPc] = 0x30000000;
  const Exit e = cpu_.run(10);
  EXPECT_EQ(e.fault, Fault::kFetchBus);
  EXPECT_EQ(e.value, 0x30000000u);
  // A 32-bit instruction whose second half lies outside.
  code(kFlash + kSize - 2, {0xF8D0});
  s().r[kPc] = kFlash + kSize - 2;
  EXPECT_EQ(cpu_.run(10).fault, Fault::kFetchBus);
}

TEST_F(CpuTest, UndefinedAndCoprocessor) {
  code(kFlash, {0xDE00, 0xEE00, 0x0A10});  // UDF; a coprocessor instruction
  Exit e = cpu_.run(10);
  EXPECT_EQ(e.fault, Fault::kUndefined);
  EXPECT_EQ(s().r[kPc], kFlash);
  s().r[kPc] = kFlash + 2;
  e = cpu_.run(10);
  EXPECT_EQ(e.fault, Fault::kNoCp);
}

// ---- faults leave everything as it was ----

TEST_F(CpuTest, AFaultingLoadMultipleLoadsNothing) {
  code(kFlash, {0xC806});       // LDM r0!, {r1, r2}
  s().r[0] = kRam + kSize - 4;  // the second word is outside: the bus faults
  s().r[1] = 11;
  s().r[2] = 22;
  const State before = s();
  const Exit e = cpu_.run(10);
  EXPECT_EQ(e.stop, Stop::kFault);
  EXPECT_EQ(e.fault, Fault::kDataBus);
  EXPECT_EQ(e.value, kRam + kSize);
  EXPECT_FALSE(e.write);
  EXPECT_EQ(s(), before);
}

TEST_F(CpuTest, UnalignedAccessRules) {
  code(kFlash, {0x6808, 0x6808});  // LDR r0, [r1] twice
  word(kRam + 0x10, 0x44332211);
  word(kRam + 0x14, 0x88776655);
  s().r[1] = kRam + 0x11;
  cpu_.run(1);
  EXPECT_EQ(s().r[0], 0x55443322u);  // byte accesses, little-endian
  cpu_.set_traps(true, false);
  const State before = s();
  const Exit e = cpu_.run(1);
  EXPECT_EQ(e.fault, Fault::kUnaligned);
  EXPECT_EQ(s(), before);
  // LDM faults whatever the trap says.
  cpu_.set_traps(false, false);
  code(kFlash + 4, {0xC906});  // LDM r1!, {r1, r2}
  s().r[kPc] = kFlash + 4;
  EXPECT_EQ(cpu_.run(1).fault, Fault::kUnaligned);
  EXPECT_EQ(s().r[1], kRam + 0x11u);
}

TEST_F(CpuTest, DivideByZero) {
  code(kFlash, {0xFBB1, 0xF0F2, 0xFBB1, 0xF0F2});  // UDIV r0, r1, r2 twice
  s().r[0] = 5;
  s().r[1] = 7;
  s().r[2] = 0;
  cpu_.run(1);
  EXPECT_EQ(s().r[0], 0u);
  cpu_.set_traps(false, true);
  s().r[0] = 5;
  const Exit e = cpu_.run(1);
  EXPECT_EQ(e.fault, Fault::kDivByZero);
  EXPECT_EQ(s().r[0], 5u);
  EXPECT_EQ(s().r[kPc], kFlash + 4);
}

TEST_F(CpuTest, StoresToFlashGoToTheBus) {
  code(kFlash, {0x6008});  // STR r0, [r1]
  s().r[1] = kFlash + 0x100;
  const Exit e = cpu_.run(1);
  EXPECT_EQ(e.fault, Fault::kDataBus);  // the test bus faults it
  EXPECT_TRUE(e.write);
  EXPECT_EQ(e.value, kFlash + 0x100);
}

TEST_F(CpuTest, ImpreciseStoreFaultStopsAfterTheInstruction) {
  code(kFlash, {0x6008, 0x3001});  // STR r0, [r1]; ADDS r0, #1
  s().r[0] = 9;
  s().r[1] = kPeriph;
  bus_.write_result = Access::kImpreciseFault;
  const Exit e = cpu_.run(10);
  EXPECT_EQ(e.stop, Stop::kImpreciseFault);
  EXPECT_EQ(bus_.written, 9u);
  EXPECT_EQ(s().r[kPc], kFlash + 2);
  EXPECT_EQ(s().r[0], 9u);
}

TEST_F(CpuTest, RequestStopFromABusCallEndsAfterThatInstruction) {
  code(kFlash, {0x6808, 0x3001});  // LDR r0, [r1]; ADDS r0, #1
  s().r[1] = kPeriph;
  bus_.reg = 41;
  bus_.on_read = [this] {
    EXPECT_EQ(s().r[kPc], kFlash);  // PC is the instruction's own address
    EXPECT_EQ(cpu_.run_instructions(), 0u);
    cpu_.request_stop();
  };
  const Exit e = cpu_.run(10);
  EXPECT_EQ(e.stop, Stop::kRequested);
  EXPECT_EQ(s().r[0], 41u);
  EXPECT_EQ(s().r[kPc], kFlash + 2);
  EXPECT_EQ(cpu_.run_instructions(), 1u);
  // A request between runs stops the next one before anything runs.
  cpu_.request_stop();
  EXPECT_EQ(cpu_.run(10).stop, Stop::kRequested);
  EXPECT_EQ(cpu_.run_instructions(), 0u);
}

// ---- exclusive monitor ----

TEST_F(CpuTest, ExclusiveMonitor) {
  // LDREX r1, [r0]; STREX r2, r1, [r0]; STREX r2, r1, [r0]; CLREX
  code(kFlash, {0xE850, 0x1F00, 0xE840, 0x1200, 0xE840, 0x1200});
  s().r[0] = kRam + 0x40;
  word(kRam + 0x40, 77);
  cpu_.run(1);
  EXPECT_TRUE(s().exclusive);
  EXPECT_EQ(s().r[1], 77u);
  s().r[1] = 78;
  cpu_.run(1);
  EXPECT_EQ(s().r[2], 0u);  // succeeded
  EXPECT_EQ(word(kRam + 0x40), 78u);
  EXPECT_FALSE(s().exclusive);
  s().r[1] = 79;
  cpu_.run(1);
  EXPECT_EQ(s().r[2], 1u);  // monitor open: fails, nothing written
  EXPECT_EQ(word(kRam + 0x40), 78u);
  // The board clears the monitor on exception entry by writing the state.
  code(kFlash, {0xE850, 0x1F00, 0xE840, 0x1200});
  s().r[kPc] = kFlash;
  cpu_.run(1);
  s().exclusive = false;
  cpu_.run(1);
  EXPECT_EQ(s().r[2], 1u);
  // CLREX.
  code(kFlash, {0xE850, 0x1F00, 0xF3BF, 0x8F2F});
  s().r[kPc] = kFlash;
  cpu_.run(3);  // LDREX 2, CLREX 1
  EXPECT_FALSE(s().exclusive);
}

// ---- special registers ----

TEST_F(CpuTest, MsrMrsAndCps) {
  // MSR PRIMASK, r0; MSR PRIMASK, r0 (same value); CPSIE i; MRS r1, MSP
  code(kFlash, {0xF380, 0x8810, 0xF380, 0x8810, 0xB662, 0xF3EF, 0x8108});
  s().r[0] = 1;
  Exit e = cpu_.run(10);
  EXPECT_EQ(e.stop, Stop::kSystem);
  EXPECT_EQ(s().primask, 1);
  EXPECT_EQ(s().r[kPc], kFlash + 4);
  e = cpu_.run(10);  // no change: no stop; CPSIE changes it back
  EXPECT_EQ(e.stop, Stop::kSystem);
  EXPECT_EQ(s().primask, 0);
  EXPECT_EQ(cpu_.run_instructions(), 2u);
  cpu_.run(1);
  EXPECT_EQ(s().r[1], kRam + 0x800);
}

TEST_F(CpuTest, UnprivilegedCodeCannotChangeMasksOrReadStacks) {
  code(kFlash, {0xF380, 0x8810, 0xB672, 0xF3EF, 0x8108, 0xF3EF, 0x8209});  // MSR PRIMASK; CPSID i; MRS MSP; MRS PSP
  s().control = kControlNPriv;
  s().r[0] = 1;
  s().r[1] = 5;
  s().r[2] = 5;
  const Exit e = cpu_.run(5);  // MSR 2, CPSID 1, MRS 1, MRS 1
  EXPECT_EQ(e.stop, Stop::kBudget);
  EXPECT_EQ(s().primask, 0);
  EXPECT_EQ(s().r[1], 0u);
  EXPECT_EQ(s().r[2], 0u);
}

TEST_F(CpuTest, ControlWriteSwitchesTheStack) {
  code(kFlash, {0xF380, 0x8814, 0xF380, 0x8814});  // MSR CONTROL, r0 twice
  s().banked_sp = kRam + 0x400;                    // PSP
  s().r[0] = kControlSpsel;
  EXPECT_EQ(cpu_.run(10).stop, Stop::kSystem);
  EXPECT_EQ(s().r[kSp], kRam + 0x400);
  EXPECT_EQ(s().msp(), kRam + 0x800);
  // In Handler mode SPSEL writes are ignored.
  s().set_mode(3, 0);
  s().r[0] = kControlSpsel | kControlNPriv;
  EXPECT_EQ(cpu_.run(10).stop, Stop::kSystem);
  EXPECT_EQ(s().control, kControlNPriv);
}

TEST_F(CpuTest, BasepriMaxOnlyRaisesThePriority) {
  // MSR BASEPRI_MAX, r0 three times
  code(kFlash, {0xF380, 0x8812, 0xF380, 0x8812, 0xF380, 0x8812});
  s().r[0] = 0x40;
  cpu_.run(1);
  EXPECT_EQ(s().basepri, 0x40);
  s().r[0] = 0x80;  // lower priority: ignored
  cpu_.run(1);
  EXPECT_EQ(s().basepri, 0x40);
  s().r[0] = 0x20;
  cpu_.run(1);
  EXPECT_EQ(s().basepri, 0x20);
}

TEST_F(CpuTest, BasepriKeepsOnlyTheImplementedPriorityBits) {
  code(kFlash, {0xF380, 0x8811, 0xF3EF, 0x8211});  // MSR BASEPRI, r0; MRS r2, BASEPRI
  cpu_.set_priority_bits(4);
  s().r[0] = 0x4F;
  EXPECT_EQ(cpu_.run(2).stop, Stop::kSystem);
  EXPECT_EQ(s().basepri, 0x40);
  cpu_.run(1);
  EXPECT_EQ(s().r[2], 0x40u);
}

// ---- code that changes ----

TEST_F(CpuTest, CodeInRamIsDecodedAgainWhenItChanges) {
  code(kRam + 0x100, {0x2001});  // MOVS r0, #1
  s().r[kPc] = kRam + 0x100;
  cpu_.run(1);
  EXPECT_EQ(s().r[0], 1u);
  // A store by the program itself.
  code(kFlash, {0x8008});  // STRH r0, [r1]
  s().r[kPc] = kFlash;
  s().r[0] = 0x2002;  // MOVS r0, #2
  s().r[1] = kRam + 0x100;
  cpu_.run(1);
  s().r[kPc] = kRam + 0x100;
  cpu_.run(1);
  EXPECT_EQ(s().r[0], 2u);
}

TEST_F(CpuTest, FlashCodeIsDecodedAgainAfterInvalidate) {
  code(kFlash, {0x2001});
  cpu_.run(1);
  EXPECT_EQ(s().r[0], 1u);
  code(kFlash, {0x2003});  // invalidates
  s().r[kPc] = kFlash;
  cpu_.run(1);
  EXPECT_EQ(s().r[0], 3u);
}

// ---- debugging ----

TEST_F(CpuTest, BreakpointsStopBeforeAndCanBeSteppedOver) {
  code(kFlash, {0x3001, 0x3001, 0x3001});
  cpu_.set_breakpoint(kFlash + 2, true);
  Exit e = cpu_.run(10);
  EXPECT_EQ(e.stop, Stop::kBreakpoint);
  EXPECT_EQ(s().r[kPc], kFlash + 2);
  EXPECT_EQ(s().r[0], 1u);
  EXPECT_EQ(cpu_.run(10).stop, Stop::kBreakpoint);
  EXPECT_EQ(cpu_.run_instructions(), 0u);
  cpu_.skip_breakpoint_once(kFlash + 2);
  e = cpu_.run(2);
  EXPECT_EQ(e.stop, Stop::kBudget);
  EXPECT_EQ(s().r[0], 3u);
  cpu_.set_breakpoint(kFlash + 2, false);
}

TEST_F(CpuTest, WatchSeesEveryDataAccessWhenOn) {
  code(kFlash, {0x6008, 0x6808, 0x6008});  // STR r0, [r1]; LDR r0, [r1]; STR r0, [r1]
  s().r[1] = kRam + 0x20;
  cpu_.run(1);
  EXPECT_TRUE(bus_.watched_accesses.empty());
  cpu_.watch_data(true);
  cpu_.run(2);
  ASSERT_EQ(bus_.watched_accesses.size(), 2u);
  EXPECT_EQ(bus_.watched_accesses[0], std::make_pair(kRam + 0x20, false));
  EXPECT_EQ(bus_.watched_accesses[1], std::make_pair(kRam + 0x20, true));
}

TEST_F(CpuTest, StackLowFollowsSpWrites) {
  code(kFlash, {0xB403, 0xBC03, 0xB082});  // PUSH {r0, r1}; POP {r0, r1}; SUB SP, #8
  cpu_.reset_stack_low(s().r[kSp]);
  cpu_.run(2);
  EXPECT_EQ(cpu_.stack_low(), kRam + 0x800 - 8);
  cpu_.reset_stack_low(s().r[kSp]);
  cpu_.run(1);
  EXPECT_EQ(cpu_.stack_low(), kRam + 0x800 - 8);
}

TEST_F(CpuTest, DescribeNamesTheEncoding) {
  code(kFlash, {0xBF30, 0xF8D0, 0x1004, 0x4770});  // WFI; LDR r1, [r0, #4]; BX LR
  InsnInfo i = cpu_.describe(kFlash);
  EXPECT_EQ(i.length, 2u);
  EXPECT_EQ(i.name, "WFI_T1");
  EXPECT_TRUE(i.sleeps);
  i = cpu_.describe(kFlash + 2);
  EXPECT_EQ(i.length, 4u);
  EXPECT_EQ(i.name, "LDR_imm_T3");
  EXPECT_FALSE(i.sleeps);
  EXPECT_EQ(cpu_.describe(kFlash + 6).name, "BX_T1");
  EXPECT_EQ(cpu_.describe(0x30000000).length, 0u);
}

// ---- fast forward ----

// The state and counters after `cycles` with and without fast forward.
struct Outcome {
  State state;
  std::uint64_t cycles, instructions;
  Stop stop;
};

TEST_F(CpuTest, FastForwardSkipsASpinLoopExactly) {
  // loop: LDR r0, [r1]; CMP r0, #0; BEQ loop; ADDS r2, #1; B .
  code(kFlash, {0x6808, 0x2800, 0xD0FC, 0x3201, 0xE7FE});
  s().r[1] = kRam + 0x40;
  const State start = s();
  auto run = [&](bool ff, std::uint64_t budget) {
    s() = start;
    cpu_.set_fast_forward(ff);
    const Exit e = cpu_.run(budget);
    return Outcome{s(), cpu_.run_cycles(), cpu_.run_instructions(), e.stop};
  };
  for (const std::uint64_t budget : {1u, 2u, 3u, 4u, 100u, 1000001u, 7777777u}) {
    const Outcome slow = run(false, budget);
    const std::uint64_t skipped_before = cpu_.fast_forwarded();
    const Outcome fast = run(true, budget);
    EXPECT_EQ(fast.state, slow.state) << budget;
    EXPECT_EQ(fast.cycles, slow.cycles) << budget;
    EXPECT_EQ(fast.instructions, slow.instructions) << budget;
    EXPECT_EQ(fast.stop, slow.stop);
    if (budget > 1000) EXPECT_GT(cpu_.fast_forwarded() - skipped_before, fast.instructions / 2) << budget;
  }
}

TEST_F(CpuTest, FastForwardLeavesLoopsThatChangeRegistersOrStoreAlone) {
  // A countdown: registers change every time round.
  code(kFlash, {0x3801, 0xD1FD, 0xE7FE});  // loop: SUBS r0, #1; BNE loop; B .
  s().r[0] = 5000;
  cpu_.set_fast_forward(true);
  const std::uint64_t before = cpu_.fast_forwarded();
  cpu_.run(40000);  // 4 cycles a round: SUBS 1, BNE taken 1 + P
  EXPECT_EQ(s().r[0], 0u);
  EXPECT_EQ(s().r[kPc], kFlash + 4);
  // The B . at the end is itself a pure idle loop.
  EXPECT_GT(cpu_.fast_forwarded(), before);
  // A loop that stores is never skipped.
  code(kFlash, {0x6008, 0xE7FD});  // loop: STR r0, [r1]; B loop
  s().r[kPc] = kFlash;
  s().r[1] = kRam + 0x40;
  const std::uint64_t at = cpu_.fast_forwarded();
  cpu_.run(10000);
  EXPECT_EQ(cpu_.fast_forwarded(), at);
}

TEST_F(CpuTest, FastForwardHonoursTaintedReads) {
  // loop: LDR r0, [r1]; CMP r0, #0; BEQ loop; B .  -- r1 is a peripheral
  // register that becomes 1 after 1000 reads; the board taints those reads.
  code(kFlash, {0x6808, 0x2800, 0xD0FC, 0xE7FE});
  s().r[1] = kPeriph;
  const State start = s();
  unsigned reads = 0;
  bus_.on_read = [&] {
    cpu_.taint();
    if (++reads == 1000) bus_.reg = 1;
  };
  auto run = [&](bool ff) {
    s() = start;
    reads = 0;
    bus_.reg = 0;
    cpu_.set_fast_forward(ff);
    cpu_.run(10000);  // 6 cycles a round: LDR 2, CMP 1, BEQ taken 1 + P
    return Outcome{s(), cpu_.run_cycles(), cpu_.run_instructions(), Stop::kBudget};
  };
  const Outcome slow = run(false);
  const unsigned slow_reads = reads;
  const Outcome fast = run(true);
  EXPECT_EQ(fast.state, slow.state);
  EXPECT_EQ(slow.state.r[kPc], kFlash + 6);
  EXPECT_EQ(reads, slow_reads);
  EXPECT_EQ(reads, 1001u);  // the 1001st read sees the 1
}

TEST_F(CpuTest, MaskChangesStopOnlyUnderTheMaskWatch) {
  // loop: CPSID i; LDR r0, [r1]; CPSIE i; CMP r0, #0; BEQ loop; B .
  // (a critical section polling a flag, as a console driver does).
  code(kFlash, {0xB672, 0x6808, 0xB662, 0x2800, 0xD0FA, 0xE7FE});
  s().r[1] = kRam + 0x40;
  const State start = s();

  cpu_.set_mask_watch(true);
  Exit e = cpu_.run(1000);
  EXPECT_EQ(e.stop, Stop::kSystem);
  EXPECT_EQ(cpu_.run_instructions(), 1u) << "stops right after the CPSID that changed PRIMASK";
  EXPECT_EQ(s().primask, 1u);

  // Without the watch the masks are plain registers, and the loop, which
  // comes back to the same ones, is idle: skipped exactly.
  cpu_.set_mask_watch(false);
  auto run = [&](bool ff) {
    s() = start;
    cpu_.set_fast_forward(ff);
    const Exit x = cpu_.run(100003);
    return Outcome{s(), cpu_.run_cycles(), cpu_.run_instructions(), x.stop};
  };
  const Outcome slow = run(false);
  const std::uint64_t skipped_before = cpu_.fast_forwarded();
  const Outcome fast = run(true);
  EXPECT_EQ(slow.stop, Stop::kBudget);
  EXPECT_EQ(fast.state, slow.state);
  EXPECT_EQ(fast.instructions, slow.instructions);
  EXPECT_GT(cpu_.fast_forwarded() - skipped_before, 50000u);
}

}  // namespace

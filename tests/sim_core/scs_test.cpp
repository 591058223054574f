// The system control space model on its own: priority grouping and
// preemption, pending selection, request lines, register access rules and
// SysTick counting, each against the Cortex-M3 rules.
#include <gtest/gtest.h>

#include "core/scs.hpp"

namespace {

using vbsim::core::Scs;
namespace core = vbsim::core;

constexpr std::uint32_t kAircr = 0xD0C, kIcsr = 0xD04, kShpr3 = 0xD20, kCcr = 0xD14;
constexpr std::uint32_t kIser = 0x100, kIcer = 0x180, kIspr = 0x200, kIcpr = 0x280, kIabr = 0x300, kIpr = 0x400;
constexpr std::uint32_t kCtrl = 0x010, kLoad = 0x014, kVal = 0x018;

void set_group(Scs& s, std::uint32_t g) { s.write(kAircr, 4, (0x05FAu << 16) | (g << 8), 0); }
void set_irq_prio(Scs& s, int irq, std::uint8_t byte) { s.write(kIpr + static_cast<std::uint32_t>(irq), 1, byte, 0); }
void enable(Scs& s, int irq) { s.write(kIser + 4 * (irq / 32), 4, 1u << (irq % 32), 0); }

TEST(Scs, PreemptionComparesGroupPriorityOnly) {
  const struct Case {
    std::uint32_t prigroup;
    std::uint8_t running, pending;
    bool preempts;
  } cases[] = {
      {6, 0x20, 0x10, false},  // one group bit: both group 0, sub-priority never preempts
      {6, 0x80, 0x00, true},   // group 1 running, group 0 arrives
      {6, 0x80, 0x70, true},  {6, 0x00, 0x80, false},
      {3, 0x30, 0x10, true},   // four group bits: 0x30 and 0x10 differ in group
      {3, 0x10, 0x10, false},  // equal never preempts
      {4, 0x30, 0x20, false},  // three group bits: 0x30 and 0x20 share group 0x20
      {7, 0xF0, 0x00, false},  // no group bits at all
      {0, 0x20, 0x10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "PRIGROUP " << c.prigroup << " running 0x" << std::hex << int(c.running)
                                    << " pending 0x" << int(c.pending));
    Scs s;
    set_group(s, c.prigroup);
    set_irq_prio(s, 1, c.running);
    set_irq_prio(s, 2, c.pending);
    enable(s, 1);
    enable(s, 2);
    s.set_irq_level(1, true);
    s.activate(16 + 1);
    s.set_pending(16 + 2);
    EXPECT_EQ(s.top_pending(), 16 + 2);
    EXPECT_EQ(s.can_preempt(16 + 2, s.execution_priority(false, 0)), c.preempts);
  }
}

TEST(Scs, PendingChoiceByPriorityByteThenNumber) {
  Scs s;
  set_group(s, 6);
  for (int irq : {3, 5, 9}) enable(s, irq);
  set_irq_prio(s, 3, 0x30);
  set_irq_prio(s, 5, 0x20);  // same group as 3, better sub-priority
  set_irq_prio(s, 9, 0x20);
  s.write(kIspr, 4, (1u << 3) | (1u << 5) | (1u << 9), 0);
  EXPECT_EQ(s.top_pending(), 16 + 5) << "lower byte first, then lower number";
  s.activate(16 + 5);
  EXPECT_EQ(s.top_pending(), 16 + 9);
  s.activate(16 + 9);
  EXPECT_EQ(s.top_pending(), 16 + 3);

  // A pending but disabled interrupt waits; SysTick ties with an IRQ of the
  // same byte and wins on its lower number.
  Scs t;
  t.write(kIspr, 4, 1u << 0, 0);
  EXPECT_EQ(t.top_pending(), 0);
  t.write(kShpr3, 4, 0x40u << 24, 0);  // SysTick priority byte
  set_irq_prio(t, 0, 0x40);
  enable(t, 0);
  t.set_pending(core::kSysTick);
  EXPECT_EQ(t.top_pending(), core::kSysTick);
}

TEST(Scs, MasksAndFixedPriorities) {
  Scs s;
  set_irq_prio(s, 0, 0x00);
  enable(s, 0);
  s.set_pending(16);
  EXPECT_TRUE(s.can_preempt(16, s.execution_priority(false, 0)));
  EXPECT_FALSE(s.can_preempt(16, s.execution_priority(true, 0))) << "PRIMASK raises execution priority to 0";
  EXPECT_TRUE(s.can_preempt(core::kHardFault, s.execution_priority(true, 0)));
  EXPECT_TRUE(s.can_preempt(core::kNmi, s.execution_priority(true, 0)));

  set_irq_prio(s, 0, 0x40);
  EXPECT_FALSE(s.can_preempt(16, s.execution_priority(false, 0x40))) << "BASEPRI masks its own level";
  EXPECT_TRUE(s.can_preempt(16, s.execution_priority(false, 0x50)));
  EXPECT_TRUE(s.can_preempt(16, s.execution_priority(false, 0x00))) << "BASEPRI 0 masks nothing";

  s.activate(core::kHardFault);
  EXPECT_EQ(s.execution_priority(false, 0), -1);
  EXPECT_FALSE(s.can_preempt(core::kHardFault, -1));
  EXPECT_TRUE(s.can_preempt(core::kNmi, -1));
}

TEST(Scs, RegisterAccessRules) {
  Scs s;
  // Four priority bits implemented: the low nibble reads as zero.
  s.write(kIpr + 6, 1, 0x1F, 0);
  EXPECT_EQ(s.read(kIpr + 6, 1, 0).value, 0x10u);
  EXPECT_EQ(s.peek(kIpr + 4, 0), 0x00100000u);
  // PRIGROUP changes only with the key; the key reads back as 0xFA05.
  s.write(kAircr, 4, 3u << 8, 0);
  EXPECT_EQ(s.prigroup(), 0u);
  set_group(s, 5);
  EXPECT_EQ(s.prigroup(), 5u);
  EXPECT_EQ(s.read(kAircr, 4, 0).value, 0xFA050500u);
  // Set/clear-enable pairs read the same state; writing zeros changes nothing.
  s.write(kIser + 4, 4, 1u << 8, 0);  // IRQ 40
  EXPECT_TRUE(s.irq_enabled(40));
  s.write(kIcer + 4, 4, 0, 0);
  EXPECT_EQ(s.read(kIcer + 4, 4, 0).value, 1u << 8);
  s.write(kIcer + 4, 4, 1u << 8, 0);
  EXPECT_FALSE(s.irq_enabled(40));
  // Active bits show in IABR and in ICSR.VECTACTIVE through the core.
  s.activate(16 + 37);
  s.set_current(16 + 37);
  EXPECT_EQ(s.read(kIabr + 4, 4, 0).value, 1u << 5);
  EXPECT_EQ(s.read(kIcsr, 4, 0).value & 0x1FFu, 53u);
  // CCR: STKALIGN clear out of reset on the r1p1 core the CPUID reports.
  EXPECT_FALSE(s.stkalign());
  s.write(kCcr, 4, 1u << 9, 0);
  EXPECT_TRUE(s.stkalign());
  s.write(kCcr, 4, 0, 0);
  EXPECT_FALSE(s.stkalign());
}

TEST(Scs, RequestLineKeepsPendingWhileHigh) {
  Scs s;
  enable(s, 6);
  s.set_irq_level(6, true);
  EXPECT_TRUE(s.pending(22));
  s.activate(22);
  EXPECT_FALSE(s.pending(22));
  s.deactivate(22);
  EXPECT_TRUE(s.pending(22)) << "still high at return: pending again";
  s.write(kIcpr, 4, 1u << 6, 0);
  EXPECT_TRUE(s.pending(22)) << "clearing does not stick while the line is high";
  s.set_irq_level(6, false);
  EXPECT_TRUE(s.pending(22)) << "a latched request stays after the line drops";
  s.write(kIcpr, 4, 1u << 6, 0);
  EXPECT_FALSE(s.pending(22));
  // A pulse while the handler runs pends the next run.
  s.set_irq_level(6, true);
  s.activate(22);
  s.set_irq_level(6, false);
  s.set_irq_level(6, true);
  s.set_irq_level(6, false);
  EXPECT_TRUE(s.pending(22));
}

TEST(Scs, SysTickCountsLoadPlusOneCyclesPerWrap) {
  // Started with VAL = 0 at cycle 1000: reload on the first clock, then
  // LOAD..1, so every wrap (1 -> 0) is LOAD + 1 clocks apart.
  for (const bool core_clock : {true, false}) {
    SCOPED_TRACE(core_clock ? "processor clock" : "processor clock / 8");
    Scs s;
    const std::uint64_t k = core_clock ? 1 : 8;
    const std::uint64_t start = 1000 * k;
    s.write(kLoad, 4, 9, start);
    s.write(kVal, 4, 123, start);
    s.write(kCtrl, 4, core_clock ? 5u : 1u, start);
    EXPECT_EQ(s.systick_value(start), 0u);
    EXPECT_EQ(s.systick_value(start + 1 * k), 9u);
    EXPECT_EQ(s.systick_value(start + 9 * k), 1u);
    EXPECT_EQ(s.next_tick_cycle(), start + 10 * k);
    EXPECT_EQ(s.systick_value(start + 10 * k), 0u);
    EXPECT_EQ(s.systick_value(start + 11 * k), 9u);
    EXPECT_EQ(s.peek(kCtrl, start + 10 * k - 1) >> 16, 0u);
    EXPECT_EQ(s.peek(kCtrl, start + 10 * k) >> 16, 1u);
    s.catch_up(start + 10 * k);
    EXPECT_EQ(s.next_tick_cycle(), start + 20 * k);
    s.catch_up(start + 35 * k);  // two more wraps: one flag, no exception without TICKINT
    EXPECT_EQ(s.next_tick_cycle(), start + 40 * k);
    EXPECT_FALSE(s.pending(core::kSysTick));
  }
}

TEST(Scs, SysTickFlagAndCounterRules) {
  Scs s;
  s.write(kLoad, 4, 99, 0);
  s.write(kCtrl, 4, 7, 0);  // enable, TICKINT, processor clock
  EXPECT_EQ(s.next_tick_cycle(), 100u);
  s.catch_up(100);
  EXPECT_TRUE(s.pending(core::kSysTick));
  // COUNTFLAG: peek leaves it, a read returns and clears it.
  EXPECT_EQ(s.peek(kCtrl, 100) >> 16, 1u);
  EXPECT_EQ(s.peek(kCtrl, 100) >> 16, 1u);
  const auto r1 = s.read(kCtrl, 4, 101);
  EXPECT_EQ(r1.value, 0x10007u);
  EXPECT_FALSE(r1.stable);
  const auto r2 = s.read(kCtrl, 4, 102);
  EXPECT_EQ(r2.value, 0x7u);
  EXPECT_TRUE(r2.stable) << "a read that finds the flag clear changes nothing";
  // Any write to VAL clears the counter and the flag; counting restarts
  // from the reload on the next clock.
  s.catch_up(200);
  EXPECT_EQ(s.peek(kCtrl, 200) >> 16, 1u);
  s.write(kVal, 4, 0xABCDEF, 250);
  EXPECT_EQ(s.peek(kCtrl, 250) >> 16, 0u);
  EXPECT_EQ(s.systick_value(250), 0u);
  EXPECT_EQ(s.systick_value(251), 99u);
  EXPECT_EQ(s.next_tick_cycle(), 350u);
  // A new LOAD waits for the next reload.
  s.write(kLoad, 4, 9, 300);
  EXPECT_EQ(s.next_tick_cycle(), 350u);
  s.catch_up(350);
  EXPECT_EQ(s.next_tick_cycle(), 360u);
  // Stopping holds the count; starting again continues from it.
  s.write(kCtrl, 4, 6, 355);
  const std::uint32_t held = s.systick_value(355);
  EXPECT_EQ(s.systick_value(1000), held);
  EXPECT_EQ(s.next_tick_cycle(), core::kNever);
  s.write(kCtrl, 4, 7, 1000);
  EXPECT_EQ(s.next_tick_cycle(), 1000u + held);
  // LOAD is 24 bits; a reload of 0 never wraps again.
  s.write(kLoad, 4, 0xFFFFFFFF, 1001);
  EXPECT_EQ(s.read(kLoad, 4, 1001).value, 0x00FFFFFFu);
  s.write(kLoad, 4, 0, 1002);
  s.write(kVal, 4, 0, 1002);
  EXPECT_EQ(s.next_tick_cycle(), core::kNever);
}

}  // namespace

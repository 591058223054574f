// The board's debug port on the firmware image: stops land on exact
// instructions at exact cycle counts, and stopping and resuming leaves the
// board's timeline exactly as an undisturbed run's.
#include <gtest/gtest.h>

#include <vector>

#include "vbsim/board.hpp"
#include "vbsim/debug.hpp"
#include "vbtest.hpp"

namespace vbsim {
namespace {

using vbtest::kMs;
using vbtest::kS;

struct Timeline {
  std::vector<TerminalByte> console;
  std::vector<Sample> dac, led1;
  std::uint64_t cycles = 0, instructions = 0;
  Picos now = 0;
};

Timeline timeline_of(const Board& b) {
  return {b.output_bytes(), b.dac_history(), b.led_history(1), b.cycles(), b.instructions(), b.now()};
}

void expect_same(const Timeline& a, const Timeline& b) {
  EXPECT_EQ(a.cycles, b.cycles);
  EXPECT_EQ(a.instructions, b.instructions);
  EXPECT_EQ(a.now, b.now);
  ASSERT_EQ(a.console.size(), b.console.size());
  for (std::size_t i = 0; i < a.console.size(); ++i) {
    ASSERT_EQ(a.console[i].time, b.console[i].time) << "byte " << i;
    ASSERT_EQ(a.console[i].value, b.console[i].value) << "byte " << i;
  }
  ASSERT_EQ(a.dac.size(), b.dac.size());
  for (std::size_t i = 0; i < a.dac.size(); ++i) EXPECT_EQ(a.dac[i].t, b.dac[i].t);
  ASSERT_EQ(a.led1.size(), b.led1.size());
  for (std::size_t i = 0; i < a.led1.size(); ++i) EXPECT_EQ(a.led1[i].t, b.led1[i].t);
}

// A key press in the middle, so handlers, the set-point and the LED take part.
void drive(Board& b, Picos t) {
  if (t == 600 * kMs) b.key_down(1);
  if (t == 700 * kMs) b.key_up(1);
}

// Runs to `end` in steps of 100 ms with the key stimulus; `after_step`
// resumes the board whenever it stopped early; returns the stops seen.
template <typename OnStop>
int run_with_stops(Board& b, DebugPort* port, Picos end, OnStop on_stop) {
  int stops = 0;
  for (Picos t = 0; t < end; t += 100 * kMs) {
    drive(b, t);
    while (b.now() < t + 100 * kMs) {
      b.run_for(t + 100 * kMs - b.now());
      if (port != nullptr && port->halted()) {
        ++stops;
        on_stop(*port);
        port->resume();
      }
    }
  }
  return stops;
}

TEST(DebugPort, BreakpointStopsAndResumesLeaveTheTimelineUnchanged) {
  Board plain(vbtest::image_path());
  run_with_stops(plain, nullptr, 1500 * kMs, [](DebugPort&) {});
  const Timeline want = timeline_of(plain);

  Board b(vbtest::image_path());
  const std::uint32_t handler = *b.symbol_address("EXTI0_IRQHandler") & ~1u;
  const std::uint32_t tick = *b.symbol_address("SysTick_Handler") & ~1u;
  DebugPort port(b);
  port.resume();
  port.add_breakpoint(handler);
  port.add_breakpoint(tick);
  int in_handler = 0, in_tick = 0;
  const int stops = run_with_stops(b, &port, 1500 * kMs, [&](DebugPort& p) {
    const DebugStop& s = p.last_stop();
    ASSERT_EQ(s.kind, DebugStop::Kind::Breakpoint);
    EXPECT_EQ(p.read_register(DebugPort::kPc), s.addr) << "stopped before the breakpoint's instruction";
    if (s.addr == handler) {
      ++in_handler;
      EXPECT_EQ(b.current_exception(), vbtest::irq_exception(vbtest::kIrqExti0));
      EXPECT_EQ(p.read_register(DebugPort::kXpsr) & 0x1FFu, 22u);
    } else {
      ++in_tick;
      EXPECT_EQ(b.current_exception(), vbtest::kExcSysTick);
    }
  });
  port.clear_breakpoints_and_watchpoints();
  EXPECT_EQ(in_handler, 1);
  EXPECT_EQ(static_cast<std::uint64_t>(in_tick), b.exception_stats(vbtest::kExcSysTick).count);
  EXPECT_EQ(stops, in_handler + in_tick);
  expect_same(timeline_of(b), want);
}

TEST(DebugPort, WatchpointStopsRightAfterTheStoreAndLeavesTheTimelineUnchanged) {
  Board plain(vbtest::image_path());
  run_with_stops(plain, nullptr, 1000 * kMs, [](DebugPort&) {});
  const Timeline want = timeline_of(plain);

  Board b(vbtest::image_path());
  const std::uint32_t vol = *b.symbol_address("vol");
  DebugPort port(b);
  port.resume();
  port.add_watchpoint(vol, 2, WatchKind::Write);
  std::vector<std::uint16_t> seen;
  run_with_stops(b, &port, 1000 * kMs, [&](DebugPort& p) {
    ASSERT_EQ(p.last_stop().kind, DebugStop::Kind::Watchpoint);
    EXPECT_EQ(p.last_stop().addr, vol);
    seen.push_back(b.read16(vol));
    if (seen.back() == 200) {
      // The key handler's store, a 16-bit STRH, is the instruction just before.
      const std::uint16_t insn = b.read16(p.read_register(DebugPort::kPc) - 2);
      EXPECT_EQ(insn & 0xF800u, 0x8000u) << std::hex << insn;
      EXPECT_EQ(b.current_exception(), vbtest::irq_exception(vbtest::kIrqExti0));
    }
  });
  // The start-up code clearing the data area writes it first.
  EXPECT_EQ(seen, (std::vector<std::uint16_t>{0, 200}));
  expect_same(timeline_of(b), want);
}

TEST(DebugPort, WatchpointsOnPeripheralRegisters) {
  struct Case {
    const char* what;
    std::uint32_t addr, len;
    WatchKind kind;
  };
  const Case cases[] = {
      {"USART1 DR written (the first console byte)", 0x40013804, 4, WatchKind::Write},
      {"USART1 SR read (waiting for TXE)", 0x40013800, 4, WatchKind::Read},
      {"GPIOC CRL, by any access (LED pins set up)", 0x40011000, 4, WatchKind::Access},
  };
  for (const Case& c : cases) {
    Board b(vbtest::image_path());
    DebugPort port(b);
    port.add_watchpoint(c.addr, c.len, c.kind);
    port.resume();
    b.run_for(1 * kS);
    ASSERT_TRUE(port.halted()) << c.what;
    EXPECT_EQ(port.last_stop().kind, DebugStop::Kind::Watchpoint) << c.what;
    EXPECT_EQ(port.last_stop().addr, c.addr) << c.what;
    EXPECT_LT(b.now(), 1 * kS) << c.what;
  }
}

TEST(DebugPort, SteppingReachesABreakpointAtTheSameCycleAsRunningThere) {
  Board run(vbtest::image_path());
  const std::uint32_t main_addr = *run.symbol_address("main") & ~1u;
  DebugPort rp(run);
  rp.add_breakpoint(main_addr);
  rp.resume();
  run.run_for(1 * kS);
  ASSERT_TRUE(rp.halted());
  ASSERT_EQ(rp.read_register(DebugPort::kPc), main_addr);

  Board step(vbtest::image_path());
  DebugPort sp(step);
  std::uint64_t steps = 0;
  while (sp.read_register(DebugPort::kPc) != main_addr && steps < 2'000'000) {
    sp.step();
    ++steps;
  }
  EXPECT_EQ(sp.read_register(DebugPort::kPc), main_addr);
  EXPECT_EQ(step.cycles(), run.cycles());
  EXPECT_EQ(step.now(), run.now());
  EXPECT_EQ(step.instructions(), run.instructions());
  for (int r = 0; r < DebugPort::kNumRegs; ++r) EXPECT_EQ(sp.read_register(r), rp.read_register(r)) << "register " << r;
}

// Resuming steps over a breakpoint at the PC for that one instruction only:
// a breakpoint set later, while the board runs, stops the very next time
// the processor is about to run its instruction, even when the board is
// back at the address it was resumed from.
TEST(DebugPort, ABreakpointSetWhileRunningStopsAtTheNextInstructionThere) {
  Board b(vbtest::image_path());
  const std::uint32_t tick = *b.symbol_address("SysTick_Handler") & ~1u;
  DebugPort port(b);
  port.add_breakpoint(tick);
  port.resume();
  b.run_for(1 * kS);
  ASSERT_TRUE(port.halted());
  ASSERT_EQ(port.read_register(DebugPort::kPc), tick);

  port.remove_breakpoint(tick);
  port.resume();
  // A run of the board ends on the handler's first instruction once its
  // end falls just after a tick's exception entry.
  for (int i = 0; i < 2000 && (i == 0 || port.read_register(DebugPort::kPc) != tick); ++i) b.run_for(1 * kMs);
  ASSERT_FALSE(port.halted());
  ASSERT_EQ(port.read_register(DebugPort::kPc), tick) << "no run ended at the handler's entry";
  const std::uint64_t at = b.cycles();

  port.add_breakpoint(tick);
  b.run_for(10 * kMs);
  ASSERT_TRUE(port.halted());
  EXPECT_EQ(port.last_stop().kind, DebugStop::Kind::Breakpoint);
  EXPECT_EQ(port.read_register(DebugPort::kPc), tick);
  EXPECT_EQ(b.cycles(), at) << "the instruction at the breakpoint ran before the stop";
}

TEST(DebugPort, HaltedBoardDoesNotMoveAndDetachingLetsItRun) {
  Board b(vbtest::image_path());
  {
    DebugPort port(b);
    b.run_for(1 * kS);
    EXPECT_EQ(b.now(), 0u);
    EXPECT_EQ(b.cycles(), 0u);
    EXPECT_THROW(DebugPort second(b), std::logic_error);
  }
  b.run_for(100 * kMs);
  EXPECT_GE(b.now(), 100 * kMs);
  EXPECT_NE(b.output().find("USART1_Config"), std::string::npos);
}

}  // namespace
}  // namespace vbsim

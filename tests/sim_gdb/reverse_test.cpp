// Going back in time through GDB (reverse-stepi, reverse-continue,
// reverse-finish, watchpoints backwards) with gdb-multiarch in batch mode
// on the firmware image, and the monitor commands that show and move
// through the recorded history.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "gdb_harness.hpp"
#include "vbtest.hpp"

namespace vbsim::gdbtest {
namespace {

const std::vector<std::string> kWaitingBoard = {"--gdb-wait", "--for", "100000s"};

::testing::AssertionResult shows(const std::string& out, const std::string& pattern) {
  if (std::regex_search(out, std::regex(pattern, std::regex::multiline))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no match for /" << pattern << "/ in:\n" << out;
}

// Every capture of the pattern's first group, in order.
std::vector<std::string> all(const std::string& out, const std::string& pattern) {
  std::vector<std::string> v;
  const std::regex re(pattern, std::regex::multiline);
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
    v.push_back((*it)[1]);
  return v;
}

GdbRun after_bring_up(SimProcess& sim, std::vector<std::string> cmds) {
  std::vector<std::string> all_cmds = {"break DAC_OUT1_Set_Vol", "continue", "delete"};
  all_cmds.insert(all_cmds.end(), cmds.begin(), cmds.end());
  GdbRun run = run_gdb(vbtest::image_path(), sim.port(), all_cmds);
  EXPECT_FALSE(run.timed_out) << run.output;
  EXPECT_TRUE(shows(run.output, R"(Breakpoint 1, DAC_OUT1_Set_Vol \(ma=0\))"));
  return run;
}

// A GDB loop: n times the command, then the state it stopped at.
std::string steps(const char* command, const char* tag, int n) {
  return "set $i = 0\nwhile $i < " + std::to_string(n) + "\n  " + command + "\n  printf \"" + tag +
         " %08x %08x %08x %08x\\n\", $pc, $sp, $lr, $xpsr\n  set $i = $i + 1\nend";
}

TEST(GdbReverse, ReverseStepiRetracesTheForwardStepsAcrossAnExceptionEntry) {
  SimProcess sim(kWaitingBoard, vbtest::image_path());
  const GdbRun run = after_bring_up(
      sim, {
               "printf \"start %08x %08x %08x %08x\\n\", $pc, $sp, $lr, $xpsr",
               "monitor time",
               "set *(unsigned int *)0xE000E200 = 0x40",  // EXTI0 pending: the next step enters its handler
               steps("stepi", "fwd", 10),
               "monitor time",
               steps("reverse-stepi", "back", 10),
               "monitor time",
               // Forward again through the recorded history: the same stops.
               steps("stepi", "again", 10),
               "monitor time",
           });
  const auto start = all(run.output, R"(^start (\S+ \S+ \S+ \S+)$)");
  const auto fwd = all(run.output, R"(^fwd (\S+ \S+ \S+ \S+)$)");
  const auto back = all(run.output, R"(^back (\S+ \S+ \S+ \S+)$)");
  const auto again = all(run.output, R"(^again (\S+ \S+ \S+ \S+)$)");
  ASSERT_EQ(start.size(), 1u) << run.output;
  ASSERT_EQ(fwd.size(), 10u) << run.output;
  ASSERT_EQ(back.size(), 10u) << run.output;
  // The first step went into the handler (IPSR 22: EXTI0).
  EXPECT_EQ(fwd[0].substr(fwd[0].size() - 2), "16") << fwd[0];
  std::vector<std::string> expected(fwd.rbegin() + 1, fwd.rend());
  expected.push_back(start[0]);
  EXPECT_EQ(back, expected);
  EXPECT_EQ(again, fwd);
  // Virtual time too: back at the start to the cycle, then forward to where it was.
  const auto times = all(run.output, R"(^time (\S+ s, cycles \d+))");
  ASSERT_EQ(times.size(), 4u) << run.output;
  EXPECT_EQ(times[2], times[0]);
  EXPECT_EQ(times[3], times[1]);
  EXPECT_EQ(sim.stop(), 128 + SIGTERM) << sim.log();
}

// A core that locked up and whose time then ran on (the debugger let it
// go and interrupted it later): the first reverse-stepi goes back to the
// moment it locked up, the next to the stop before, neither round and
// round for ever nor a snapshot at a time through the locked stretch;
// stepping forward again comes back to the lockup.
TEST(GdbReverse, ReverseStepiFromALockupWhoseTimeRanOn) {
  SimProcess sim(kWaitingBoard, vbtest::image_path());
  const auto regs = [](const char* tag) { return "printf \"" + std::string(tag) + " %08x %08x\\n\", $pc, $sp"; };
  const std::vector<std::string> cmds = {
      "break DAC_OUT1_Set_Vol",
      "continue",
      "delete",
      regs("before"),
      // A byte for the console: it goes out a frame later, while the core
      // stays locked, so it shows that the board's time ran on.
      "set *(unsigned int *)0x40013804 = 0x7e",
      // A stack nothing can be pushed to, code where there is none.
      "set $sp = 0x40001800",
      "set $pc = 0x40001800",
      "continue",
      regs("locked"),
      "monitor time",
      "continue",  // interrupted once the byte is out
      "monitor time",
      "reverse-stepi",
      regs("back1"),
      "monitor time",
      "reverse-stepi",
      regs("back2"),
      "monitor time",
      "reverse-stepi",
      regs("back3"),
      "monitor time",
      "stepi",
      regs("fwd1"),
      "monitor time",
      "stepi",
      regs("fwd2"),
      "monitor time",
  };
  const GdbRun run =
      run_gdb(vbtest::image_path(), sim.port(), cmds, [&] { return sim.console().find('~') != std::string::npos; });
  ASSERT_FALSE(run.timed_out) << run.output;
  ASSERT_TRUE(shows(run.output, R"(the processor locked up at [0-9.]+ s, pc 0x40001800)")) << run.output;
  ASSERT_TRUE(shows(run.output, R"(Program received signal SIGINT)")) << run.output;
  const auto state = [&](const char* tag) {
    const auto v = all(run.output, "^" + std::string(tag) + R"( (\S+ \S+)$)");
    return v.size() == 1 ? v[0] : "(" + std::string(tag) + ": none)";
  };
  std::vector<std::uint64_t> cycles;
  for (const std::string& c : all(run.output, R"(^time \S+ s, cycles (\d+))")) cycles.push_back(std::stoull(c));
  ASSERT_EQ(cycles.size(), 7u) << run.output;
  const std::uint64_t locked = cycles[0], interrupted = cycles[1];
  ASSERT_GT(interrupted, locked) << "the board's time ran on while locked\n" << run.output;
  EXPECT_EQ(state("locked"), "40001800 40001800") << run.output;
  // Back to the moment of the lockup, the same place.
  EXPECT_EQ(state("back1"), "40001800 40001800") << run.output;
  EXPECT_EQ(cycles[2], locked) << run.output;
  // Then the stops before it, in the firmware's own code on its own stack
  // (the debugger's writes and the lockup took no cycle: they are one stop).
  EXPECT_LT(cycles[3], locked) << run.output;
  EXPECT_LT(cycles[4], cycles[3]) << run.output;
  const std::string sp_before = state("before").substr(9);
  EXPECT_EQ(state("back2").substr(9), sp_before) << run.output;
  EXPECT_EQ(state("back3").substr(9), sp_before) << run.output;
  // Forward again through the same stops, up to the lockup.
  EXPECT_EQ(cycles[5], cycles[3]) << run.output;
  EXPECT_EQ(state("fwd1"), state("back2")) << run.output;
  EXPECT_EQ(cycles[6], locked) << run.output;
  EXPECT_EQ(state("fwd2"), "40001800 40001800") << run.output;
  EXPECT_EQ(sim.stop(), 128 + SIGTERM) << sim.log();
}

TEST(GdbReverse, ReverseContinueStopsAtThePreviousBreakpointHits) {
  SimProcess sim(kWaitingBoard, vbtest::image_path());
  const GdbRun run = after_bring_up(sim, {
                                             "break EXTI0_IRQHandler",
                                             "break EXTI15_10_IRQHandler",
                                             "monitor key1 click",
                                             "continue",
                                             "monitor time",
                                             "monitor key2 click",
                                             "continue",
                                             "monitor time",
                                             "monitor key1 click",
                                             "continue",
                                             "monitor time",
                                             "reverse-continue",
                                             "monitor time",
                                             "reverse-continue",
                                             "monitor time",
                                             "monitor history",
                                             // Nothing before the first hit: back to the start of the history.
                                             "reverse-continue",
                                             "monitor time",
                                             // And forward again: the replay meets the same hits.
                                             "continue",
                                             "monitor time",
                                         });
  const auto hits = all(run.output, R"(^Breakpoint \d, (\w+) \(\))");
  const std::vector<std::string> expected = {"EXTI0_IRQHandler",     "EXTI15_10_IRQHandler", "EXTI0_IRQHandler",
                                             "EXTI15_10_IRQHandler", "EXTI0_IRQHandler",     "EXTI0_IRQHandler"};
  EXPECT_EQ(hits, expected) << run.output;
  const auto times = all(run.output, R"(^time (\S+ s, cycles \d+))");
  ASSERT_EQ(times.size(), 7u) << run.output;
  EXPECT_EQ(times[3], times[1]);  // back at KEY2's handler, to the cycle
  EXPECT_EQ(times[4], times[0]);  // and at KEY1's first
  EXPECT_EQ(times[6], times[0]);
  EXPECT_TRUE(shows(run.output, R"(No more reverse-execution history\.)"));
  EXPECT_TRUE(shows(run.output, R"(^history: back to 0\.0+ s \(cycle 0\), \d+ snapshots)"));
  EXPECT_EQ(sim.stop(), 128 + SIGTERM) << sim.log();
}

TEST(GdbReverse, WatchpointBackwardsStopsAtTheStoreThatSetTheValue) {
  SimProcess sim(kWaitingBoard, vbtest::image_path());
  const GdbRun run = after_bring_up(sim, {
                                             "monitor key1 click",
                                             "tbreak EXTI0_IRQHandler",
                                             "continue",
                                             "finish",
                                             "stepi 20",
                                             "print vol",
                                             "watch vol",
                                             "reverse-continue",
                                             "print vol",
                                             "info symbol $pc",
                                         });
  EXPECT_TRUE(shows(run.output, R"(^\$1 = 200$)"));
  EXPECT_TRUE(shows(
      run.output,
      R"(Hardware watchpoint \d: vol\n\nOld value = 200\nNew value = 0\n(0x[0-9a-f]+ in )?EXTI0_IRQHandler \(\))"));
  EXPECT_TRUE(shows(run.output, R"(^\$2 = 0$)"));
  EXPECT_TRUE(shows(run.output, R"(^EXTI0_IRQHandler \+ \d+ in section \.text)"));
  EXPECT_EQ(sim.stop(), 128 + SIGTERM) << sim.log();
}

TEST(GdbReverse, ReverseFinishFromAHandlerLandsAtTheInterruptedInstruction) {
  SimProcess sim(kWaitingBoard, vbtest::image_path());
  const GdbRun run = after_bring_up(sim, {
                                             "monitor key1 click",
                                             "break EXTI0_IRQHandler",
                                             "continue",
                                             "delete",
                                             "frame 2",
                                             "printf \"interrupted %08x\\n\", $pc",
                                             "frame 0",
                                             "next",  // a line on, over a call
                                             "reverse-finish",
                                             "printf \"landed %08x %x\\n\", $pc, $xpsr & 0x1ff",
                                             // The next step takes the exception again.
                                             "stepi",
                                             "printf \"entered %d\\n\", $pc == (unsigned int)&EXTI0_IRQHandler",
                                         });
  const auto interrupted = all(run.output, R"(^interrupted (\S+)$)");
  const auto landed = all(run.output, R"(^landed (\S+) 0$)");
  ASSERT_EQ(interrupted.size(), 1u) << run.output;
  ASSERT_EQ(landed.size(), 1u) << run.output;
  EXPECT_EQ(landed[0], interrupted[0]) << run.output;
  EXPECT_TRUE(shows(run.output, R"(^entered 1$)"));
  EXPECT_EQ(sim.stop(), 128 + SIGTERM) << sim.log();
}

TEST(GdbReverse, GotoMovesThroughTheHistoryAndANewInputStartsAnother) {
  SimProcess sim(kWaitingBoard, vbtest::image_path());
  const GdbRun run =
      after_bring_up(sim, {
                              "monitor key1 click", "break EXTI0_IRQHandler", "continue", "delete", "print vol",
                              "monitor goto 10ms", "monitor time", "monitor goto 0s", "print vol", "monitor goto 10ms",
                              // A new input in the past: the board goes another way from here.
                              "monitor adc 1.5", "monitor history", "monitor time",
                              "monitor goto 99s",  // an error ends GDB's batch
                          });
  EXPECT_TRUE(shows(run.output, R"(^\$1 = 0$)"));
  EXPECT_TRUE(
      shows(run.output, R"(^at 0\.010000\d* s, pc 0x[0-9a-f]+ \(in the recorded history; continue replays it\)$)"));
  EXPECT_TRUE(shows(run.output, R"(^time 0\.010000\d* s, cycles )"));
  EXPECT_TRUE(shows(run.output, R"(goto: 99 s is outside the recorded history)"));
  // vol before the start-up code cleared it: the power-on RAM fill.
  EXPECT_TRUE(shows(run.output, R"(^\$2 = 42405$)"));
  EXPECT_TRUE(shows(run.output, R"(^history: back to 0\.0+ s .* now at 0\.010000\d* s \(cycle \d+\)$)"));
  EXPECT_EQ(sim.stop(), 128 + SIGTERM) << sim.log();
}

}  // namespace
}  // namespace vbsim::gdbtest

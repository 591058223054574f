// voltbench-sim's GDB server with the firmware image: gdb-multiarch in batch
// mode, as a user drives it, and raw packets below it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gdb_harness.hpp"
#include "vbsim/elf.hpp"
#include "vbtest.hpp"

namespace vbsim::gdbtest {
namespace {

// Long enough never to end under a test; the board is halted or killed first.
const std::vector<std::string> kWaitingBoard = {"--gdb-wait", "--for", "100000s"};

std::string image2() { return std::string(VB_IMAGES_DIR) + "/core_console.elf"; }

std::uint32_t symbol(const std::string& elf, const char* name) {
  const auto s = ElfFile::load(elf).symbol(name);
  if (!s) throw std::runtime_error(std::string("no symbol ") + name);
  return s->value & ~1u;
}

// Output matches the pattern (ECMAScript, multiline search).
::testing::AssertionResult shows(const std::string& out, const std::string& pattern) {
  if (std::regex_search(out, std::regex(pattern, std::regex::multiline))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no match for /" << pattern << "/ in:\n" << out;
}

// Runs GDB on the firmware image, from the reset vector to the first
// DAC_OUT1_Set_Vol (the bring-up done, in the main loop), then cmds.
GdbRun after_bring_up(SimProcess& sim, std::vector<std::string> cmds, const std::function<bool()>& interrupt = {}) {
  std::vector<std::string> all = {"break DAC_OUT1_Set_Vol", "continue", "delete"};
  all.insert(all.end(), cmds.begin(), cmds.end());
  GdbRun run = run_gdb(vbtest::image_path(), sim.port(), all, interrupt);
  EXPECT_FALSE(run.timed_out) << run.output;
  EXPECT_TRUE(shows(run.output, R"(Breakpoint 1, DAC_OUT1_Set_Vol \(ma=0\))"));
  return run;
}

TEST(GdbSession, BreakpointInAHandlerShowsItsFrameAndUnwindsThroughTheException) {
  SimProcess sim(kWaitingBoard, vbtest::image_path());
  const GdbRun run = after_bring_up(
      sim, {"monitor key1 click", "break EXTI0_IRQHandler", "continue", "bt", "print vol", "finish", "print vol"});
  EXPECT_TRUE(shows(run.output, R"(^Breakpoint 2, EXTI0_IRQHandler \(\) at .*stm32f10x_it\.cpp:\d+)"));
  // The backtrace goes through the exception frame into the code it interrupted.
  EXPECT_TRUE(shows(
      run.output,
      R"(^#0  EXTI0_IRQHandler \(\) at .*\n#1  <signal handler called>\n#2  .*\n#3  .* in main \(\) at .*main\.cpp)"));
  EXPECT_TRUE(shows(run.output, R"(^\$1 = 0\n(.*\n)*\$2 = 200$)"));
  EXPECT_EQ(sim.stop(), 128 + SIGTERM) << sim.log();
}

TEST(GdbSession, WatchpointStopsAtTheStoreWithOldAndNewValues) {
  SimProcess sim(kWaitingBoard, vbtest::image_path());
  const GdbRun run = after_bring_up(sim, {"watch vol", "monitor key1 click", "continue", "delete",
                                          // A DMA write is a watchpoint hit too, and says so.
                                          "watch ADC_ConvertedValue", "monitor adc 1.0", "continue"});
  EXPECT_TRUE(
      shows(run.output,
            R"(Hardware watchpoint 2: vol\n\nOld value = 0\nNew value = 200\n0x[0-9a-f]+ in EXTI0_IRQHandler \(\))"));
  EXPECT_TRUE(shows(
      run.output,
      R"(written by DMA, not by the processor\n(.*\n)*Hardware watchpoint 3: ADC_ConvertedValue\n\nOld value = 0\nNew value = 1241)"));
}

TEST(GdbSession, StepiEntersAnExceptionHandlerAndLeavesIt) {
  SimProcess sim(kWaitingBoard, vbtest::image_path());
  const GdbRun run = after_bring_up(sim, {
                                             "set $before = $pc",
                                             "set *(unsigned int *)0xE000E200 = 0x40",  // NVIC: EXTI0 pending
                                             "stepi",
                                             "print $xpsr & 0x1ff",
                                             "print $pc == (unsigned int)&EXTI0_IRQHandler",
                                             "print $lr",
                                             "bt",
                                             "while ($xpsr & 0x1ff) != 0\n  stepi\nend",
                                             "print $pc == $before",
                                             "print $xpsr & 0x1ff",
                                         });
  EXPECT_TRUE(shows(run.output, R"(^\$1 = 22\n\$2 = true\n\$3 = 4294967289\n)"))
      << "exception 22, first instruction, EXC_RETURN";
  EXPECT_TRUE(shows(run.output, R"(#1  <signal handler called>\n#2  .*DAC_OUT1_Set_Vol)"));
  EXPECT_TRUE(shows(run.output, R"(^\$4 = true\n\$5 = 0$)")) << "back where it was, in thread mode";
}

TEST(GdbSession, InfoRegistersShowsTheSystemRegistersAndTimeStandsStillWhileHalted) {
  SimProcess sim(kWaitingBoard, vbtest::image_path());
  const std::uint32_t initial_sp = [] {
    const auto elf = ElfFile::load(vbtest::image_path());
    std::uint32_t v = 0;
    for (const auto& seg : elf.segments())
      if (seg.type == 1 && seg.paddr == 0x08000000 && seg.data.size() >= 4) std::memcpy(&v, seg.data.data(), 4);
    return v;
  }();
  const GdbRun run =
      run_gdb(vbtest::image_path(), sim.port(),
              {"info registers", "monitor time", "shell sleep 1", "monitor time", "monitor state", "monitor help"});
  EXPECT_FALSE(run.timed_out) << run.output;
  char sp[16];
  std::snprintf(sp, sizeof sp, "0x%x", initial_sp);
  EXPECT_TRUE(shows(run.output, std::string(R"(^msp +)") + sp));
  for (const char* r : {"psp", "primask", "basepri", "faultmask", "control"})
    EXPECT_TRUE(shows(run.output, std::string("^") + r + R"( +0x0 +)"));
  EXPECT_TRUE(shows(run.output, R"(^pc +0x[0-9a-f]+ +0x[0-9a-f]+ <Reset_Handler)"));
  EXPECT_TRUE(shows(run.output, R"(^xpsr +0x1000000 )"));
  EXPECT_TRUE(shows(run.output, R"(^(time 0 s, cycles 0, instructions 0)\n\1$)"));
  // At the reset vector RAM still holds the power-on fill (0xA5 bytes): the
  // start-up code has not cleared vol yet.
  EXPECT_TRUE(shows(run.output, R"(^\{\n(.*\n)*  "time_s": 0,\n(.*\n)*  "vol": 42405,\n(.*\n)*\}$)"));
  EXPECT_TRUE(shows(run.output, R"(^  key1 click\|down\|up)"));
}

TEST(GdbSession, ReadingUsartRegistersLeavesTheReceivedByteThere) {
  SimProcess sim(kWaitingBoard, vbtest::image_path());
  const GdbRun run =
      after_bring_up(sim, {
                              "set *(unsigned int *)0xE000E184 = 0x20",  // NVIC: USART1 interrupt off for a while
                              "monitor send \"Z\"",
                              "break DAC_OUT1_Set_Vol",
                              "continue",  // a second later: the byte has long arrived
                              "x/4xw 0x40013800",
                              "x/4xw 0x40013800",
                              "set *(unsigned int *)0xE000E104 = 0x20",  // back on: the handler echoes the byte
                              "continue",
                          });
  // SR with RXNE (0x20) and DR = 'Z', twice.
  EXPECT_TRUE(shows(run.output, R"(^(0x40013800:\t0x000000[fe]0\t0x0000005a\t0x[0-9a-f]+\t0x[0-9a-f]+)\n\1$)"));
  EXPECT_TRUE(sim.wait_for_console("ZThe current vol")) << sim.console();
}

TEST(GdbSession, InterruptHaltsARunningBoard) {
  SimProcess sim(kWaitingBoard, vbtest::image_path());
  // Ctrl-C once the board has visibly been running for a while.
  const GdbRun run = run_gdb(vbtest::image_path(), sim.port(), {"continue", "print vol", "monitor time"}, [&] {
    return sim.console().find("The current vol = 0000 \r\nThe current AD value") != std::string::npos;
  });
  EXPECT_FALSE(run.timed_out) << run.output;
  EXPECT_TRUE(shows(run.output, R"(Program received signal SIGINT, Interrupt\.)"));
  EXPECT_TRUE(shows(run.output, R"(^\$1 = 0\ntime [0-9.]+ s, cycles [1-9][0-9]*)"));
}

TEST(GdbSession, DetachLetsTheBoardRunOn) {
  SimProcess sim(kWaitingBoard, vbtest::image_path());
  const GdbRun run = after_bring_up(sim, {"detach"});
  EXPECT_TRUE(shows(run.output, R"(\[Inferior 1 \(Remote target\) detached\])"));
  EXPECT_TRUE(sim.wait_for_log("debugger detached; the board runs on")) << sim.log();
  const std::size_t seen = sim.console().size();
  EXPECT_TRUE(sim.wait_for_console("The current vol = 0000", seen)) << sim.console();
  EXPECT_TRUE(sim.running());
  // And a debugger may come back: it halts the board again.
  const GdbRun again = run_gdb(vbtest::image_path(), sim.port(), {"print vol"});
  EXPECT_TRUE(shows(again.output, R"(^\$1 = 0$)")) << again.output;
}

TEST(GdbSession, LoadedImageRunsAfterResetHalt) {
  SimProcess sim(kWaitingBoard, vbtest::image_path());
  // A few steps into the new image first, so the reset visibly moves the PC
  // (GDB forgets its register copies after a monitor command through the
  // project's GDB settings).
  const GdbRun run = run_gdb(
      image2(), sim.port(),
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): the path is one literal
      {"source " VB_SOURCE_DIR "/tools/voltbench.gdb", "load", "stepi 3", "print $pc == (unsigned int)&Reset_Handler",
       "monitor reset halt", "print $pc == (unsigned int)&Reset_Handler", "detach"});
  EXPECT_FALSE(run.timed_out) << run.output;
  EXPECT_TRUE(shows(run.output, R"(^Loading section \.text, size 0x[0-9a-f]+ lma 0x8)"));
  EXPECT_TRUE(shows(run.output, R"(system reset: halted at the reset vector)"));
  EXPECT_TRUE(shows(run.output, R"(^\$1 = false\n(.*\n)*\$2 = true$)"));
  EXPECT_TRUE(sim.wait_for_console("line 0\r\nline 1\r\n")) << sim.console();
  EXPECT_EQ(sim.console().find("USART1_Config"), std::string::npos) << "the first image ran instead";
}

TEST(GdbSession, BkptInstructionHaltsUnderADebugger) {
  const std::string elf = std::string(VB_IMAGES_DIR) + "/gdb_bkpt.elf";
  SimProcess sim(kWaitingBoard, elf);
  const GdbRun run = run_gdb(
      elf, sim.port(),
      {"continue", "x/i $pc", "print g_before", "print g_after", "set $pc = $pc + 2", "watch g_after", "continue"});
  EXPECT_FALSE(run.timed_out) << run.output;
  EXPECT_TRUE(shows(run.output, R"(Program received signal SIGTRAP, Trace/breakpoint trap\.)"));
  EXPECT_TRUE(shows(run.output, R"(=> 0x[0-9a-f]+ <main\(\)\+\d+>:	bkpt	0x0007
\$1 = 1
\$2 = 0)"));
  EXPECT_TRUE(shows(run.output, R"(Old value = 0
New value = 2)"));
}

// A lockup halts the board for the debugger, which looks, resets and
// decides the end: in a batch run and in a real-time one (which without a
// debugger would end at the lockup).
TEST(GdbSession, LockupHaltsTheBoardAndTheDebuggerDecidesTheEnd) {
  struct Case {
    std::vector<std::string> args;
    std::string elf;
    std::vector<std::string> lock;  // commands that lock the core up
    std::string pc;                 // where it stays locked
  };
  const std::string lockup_elf = std::string(VB_IMAGES_DIR) + "/cli_lockup.elf";
  const std::vector<Case> cases = {
      // A fault inside HardFault_Handler.
      {kWaitingBoard, lockup_elf, {"continue"}, "HardFault_Handler"},
      // Register writes: a stack nothing can be pushed to, code where there is none.
      {{"--gdb-wait", "--realtime"},
       vbtest::image_path(),
       {"set $sp = 0x40001800", "set $pc = 0x40001800", "continue"},
       "0x40001800"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elf);
    SimProcess sim(c.args, c.elf);
    std::vector<std::string> cmds = c.lock;
    cmds.insert(cmds.end(), {"bt 2", "monitor time", "monitor reset halt", "break main", "continue", "kill"});
    const GdbRun run = run_gdb(c.elf, sim.port(), cmds);
    EXPECT_FALSE(run.timed_out) << run.output;
    EXPECT_TRUE(shows(run.output, R"(the processor locked up at [0-9.]+ s, pc 0x[0-9a-f]{8})")) << run.output;
    EXPECT_TRUE(shows(run.output, R"(Program received signal SIGSEGV)")) << run.output;
    EXPECT_TRUE(shows(run.output, "^#[01] .*" + c.pc)) << run.output;
    // Still attached and in charge: the board waits, a reset brings it back.
    EXPECT_TRUE(shows(run.output, R"(^time [0-9.]+ s, cycles \d+)")) << run.output;
    EXPECT_TRUE(shows(run.output, R"(^Breakpoint 1, (0x[0-9a-f]+ in )?main \(\))")) << run.output;
    EXPECT_EQ(sim.wait_exit(), 0) << "the kill ends it\n" << sim.log();
    EXPECT_EQ(sim.log().find("the run ended; debugger disconnected"), std::string::npos) << sim.log();
  }
}

// ---------------------------------------------------------------- raw packets

TEST(GdbPackets, TableOfPacketsAgainstTheBoard) {
  SimProcess sim(kWaitingBoard, vbtest::image_path());
  RawClient c(sim.port());
  const std::string sup = c.ask("qSupported:swbreak+;hwbreak+");
  EXPECT_NE(sup.find("PacketSize=4000"), std::string::npos) << sup;

  const std::string regs = c.ask("g");
  ASSERT_EQ(regs.size(), 23u * 8) << regs;
  const std::string msp = regs.substr(17 * 8, 8);
  struct Case {
    std::string packet;
    std::string reply;  // a regex
  };
  const Case cases[] = {
      {"?", "T05thread:1;"},
      {"m8000000,4", msp},          // vector 0 is the initial MSP
      {"m40013800,4", "c0000000"},  // USART1 SR at reset
      {"m40013801,2", "0000"},      // unaligned inside a register
      {"mE000ED00,4", "31c21f41"},  // CPUID, Cortex-M3 r1p1
      {"m60000000,4", "E02"},       // nothing there
      {"m20000000,4", "[0-9a-f]{8}"},
      {"M20000000,4:78563412", "OK"},
      {"m20000000,4", "78563412"},
      {"X20000004,2:\x01\x02", "OK"},
      {"m20000004,2", "0102"},
      {"M08000000,4:00000000", "E02"},  // flash is programmed, not written
      {"p0f", "[0-9a-f]{8}"},
      {"p17", "E01"},
      {"P0=efbeadde", "OK"},
      {"p0", "efbeadde"},
      {"m12", "E01"},
      {"vMustReplyEmpty", ""},
      {"qXfer:features:read:target.xml:0,20", "m<\\?xml version=\"1\\.0\"\\?>\n<!DOCTYPE "},
      {"Z2,20000000,0", "E02"},                     // a watchpoint of no bytes
      {"qRcmd," + std::string("6b657933"), "E02"},  // "key3"
  };
  for (const Case& k : cases) {
    const std::string got = c.ask(k.packet);
    EXPECT_TRUE(std::regex_match(got, std::regex(k.reply))) << k.packet << " -> " << got;
  }

  // Bad checksum: '-', and nothing done.
  c.send("$M20000000,4:00000000#00");
  EXPECT_EQ(c.read_reply(2s), "-");
  EXPECT_EQ(c.ask("m20000000,4"), "78563412");
  // Oversize: refused, and the stream stays in step.
  c.send(packet("M20000000,10000:" + std::string(2 * 0x10000, '0')));
  EXPECT_EQ(c.ask("qC"), "E01") << "the refusal answers first";
  EXPECT_EQ(c.next_payload(), "QC1") << "then the next packet";

  // A breakpoint at main, run, interrupt while running.
  char z1[40];
  std::snprintf(z1, sizeof z1, "Z1,%x,2", symbol(vbtest::image_path(), "main"));
  EXPECT_EQ(c.ask(z1), "OK");
  EXPECT_EQ(c.ask("vCont;c"), "T05hwbreak:;thread:1;");
  EXPECT_EQ(c.ask(std::string("z") + (z1 + 1)), "OK");
  c.send("+" + packet("c"));
  std::this_thread::sleep_for(200ms);
  c.send("\x03");
  EXPECT_EQ(c.read_reply(), "+" + packet("T02thread:1;")) << "ack of c, then the stop";
  EXPECT_EQ(c.ask("D"), "OK");
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_TRUE(sim.wait_for_log("debugger detached; the board runs on"));
}

TEST(GdbPackets, SecondClientIsRefusedAndAClientLostMidPacketFreesTheBoard) {
  SimProcess sim(kWaitingBoard, vbtest::image_path());
  {
    RawClient first(sim.port());
    EXPECT_EQ(first.ask("?"), "T05thread:1;");
    RawClient second(sim.port());
    second.send(packet("qSupported"));
    const std::string refusal = second.read_reply();
    EXPECT_NE(refusal.find("$E.voltbench-sim: another debugger is already attached"), std::string::npos) << refusal;
    EXPECT_TRUE(second.closed_by_peer());
    EXPECT_EQ(first.ask("qC"), "QC1") << "the first is not disturbed";
    first.send("$qSupported:multipro");  // and goes away mid-packet
  }
  EXPECT_TRUE(sim.wait_for_log("debugger connection lost; the board runs on")) << sim.log();
  EXPECT_TRUE(sim.wait_for_console("USART1_Config")) << "the board was let go";
  RawClient next(sim.port());
  EXPECT_EQ(next.ask("?"), "T05thread:1;");
  EXPECT_TRUE(sim.running());
}

TEST(GdbOptions, BadAddressesAndATakenPortAreClearErrors) {
  SimProcess sim(kWaitingBoard, vbtest::image_path());
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const std::string taken = "127.0.0.1:" + std::to_string(sim.port());
  const Case cases[] = {
      {{"--gdb", taken}, 1, "cannot listen on 127.0.0.1:"},
      {{"--gdb", "99999"}, 2, "--gdb: bad port '99999'"},
      {{"--gdb", "host:"}, 2, "--gdb: bad port ''"},
      {{"--gdb-wait"}, 2, "--gdb-wait needs --gdb"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {VB_SIM_PATH, "--for", "1ms"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(vbtest::image_path());
    const auto [status, err] = run_to_end(argv);
    EXPECT_EQ(status, c.status) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
  EXPECT_TRUE(sim.running()) << "the first server is not disturbed";
}

TEST(GdbPackets, KillEndsTheSimulatorAndTheRunsEndIsReported) {
  {
    SimProcess sim(kWaitingBoard, vbtest::image_path());
    RawClient c(sim.port());
    c.send(packet("k"));
    EXPECT_EQ(sim.wait_exit(), 0) << sim.log();
  }
  // A run with an end: the attached debugger hears that the board exited.
  SimProcess sim({"--gdb-wait", "--for", "200ms"}, vbtest::image_path());
  RawClient c(sim.port());
  EXPECT_EQ(c.ask("vCont;c"), "W00");
  EXPECT_EQ(sim.wait_exit(), 0) << sim.log();
}

}  // namespace
}  // namespace vbsim::gdbtest

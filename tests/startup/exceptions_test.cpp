// The exception handlers on the executing image: an enabled interrupt
// without a program handler parks the processor in the default handler,
// a hard fault (and each configurable fault, once enabled) stops the board
// for good, and NMI, PendSV, SVC and the debug monitor return at once with
// the foreground carrying on.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "startup_fixture.hpp"

namespace su {
namespace {

constexpr std::uint32_t kNoMemory = 0x30000000;  // nothing is mapped there
// First words of RAM above the stack, which the image never uses.
constexpr std::uint32_t kSpareRam = kStackTop + 8;
constexpr std::uint32_t kIrq0Vector = kFlashBase + 4 * 16;

// Handler runs that "return at once": entry 12 cycles and return 10, the
// handler itself a return instruction.
constexpr std::uint64_t kImmediateReturnCycles = 30;

// Boots, then lights LED1 with an "A" so that "the LEDs keep their state"
// is seen on one lit and one dark LED.
void boot_with_led1_lit(Board& b) {
  ASSERT_NO_FATAL_FAILURE(boot(b));
  b.send("A");
  ASSERT_TRUE(b.run_until_output("A", 5 * kMs));
  b.run_for(200 * kUs);
  ASSERT_TRUE(b.led_lit(1));
  ASSERT_FALSE(b.led_lit(2));
}

bool irq_pending(const Board& b, int irqn) {
  return ((b.peek(reg::kNvicIspr + 4 * static_cast<std::uint32_t>(irqn / 32)) >> (irqn % 32)) & 1u) != 0;
}

// Three seconds of everything that would make the board act: console bytes
// (echo, LED commands), both keys, three report periods.
void poke_for_three_seconds(Board& b) {
  b.send("B");
  b.key_click(1, 2 * kMs);
  const auto ran = vbtest::run_for_bounded(b, 3 * kS, "three seconds of keys and console bytes");
  ASSERT_TRUE(ran) << ran.why;
}

// A run after the fault or request a case provokes: bounded in wall time
// too, since a handler that does not stop where it should can storm.
void run_after(Board& b, Picos d, std::string_view what) {
  const auto ran = vbtest::run_for_bounded(b, d, what);
  ASSERT_TRUE(ran) << ran.why;
}

void expect_seen(const Seen& want, const Seen& got) {
  EXPECT_EQ(got.output_bytes, want.output_bytes) << "console output";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(got.led_changes[i], want.led_changes[i]) << "LED" << i + 1 << " changes";
    EXPECT_EQ(got.led_lit[i], want.led_lit[i]) << "LED" << i + 1 << " lit";
  }
  EXPECT_EQ(got.dac_changes, want.dac_changes);
  EXPECT_EQ(got.dac_code, want.dac_code);
  EXPECT_EQ(got.vol, want.vol);
  for (const auto& [e, n] : want.entries) EXPECT_EQ(got.entries.at(e), n) << "entries of exception " << e;
}

TEST(Exceptions, InterruptWithoutHandlerStopsInDefaultHandler) {
  const struct Case {
    const char* name;
    int irqn;
    std::uint8_t priority;
    bool devices_still_served;  // the console and key handlers can preempt it
  } cases[] = {
      {"WWDG at the reset priority", 0, 0x00, false},
      {"EXTI1 at the key priority", 7, 0x10, false},
      {"DMA2 channel 4/5 in the SysTick group", 59, 0x80, true},
  };
  const CodeRange default_handler = code_of("Default_Handler");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b(image_path());
    ASSERT_NO_FATAL_FAILURE(boot_with_led1_lit(b));
    set_irq_priority(b, c.irqn, c.priority);
    raise_irq(b, c.irqn);
    ASSERT_NO_FATAL_FAILURE(run_after(b, 1 * kMs, "the interrupt without handler"));
    ASSERT_EQ(b.current_exception(), irq_exception(c.irqn));
    EXPECT_TRUE(b.faulted());
    EXPECT_FALSE(b.locked_up());
    EXPECT_TRUE(default_handler.holds(b.pc())) << std::hex << b.pc();

    const Seen before = seen(b);
    ASSERT_NO_FATAL_FAILURE(poke_for_three_seconds(b));

    // The foreground and the tick never run again, whatever the priority:
    // no report, the DAC never follows vol.
    EXPECT_EQ(b.current_exception(), irq_exception(c.irqn));
    EXPECT_TRUE(default_handler.holds(b.pc())) << std::hex << b.pc();
    EXPECT_NE(b.peek(reg::kScbIcsr) & reg::kIcsrPendStSet, 0u) << "the tick waits, pending";
    Seen want = before;
    if (c.devices_still_served) {
      // Echo and LED command, and the key stepping vol, still happen.
      EXPECT_EQ(b.output().substr(before.output_bytes), "B");
      want.output_bytes += 1;
      want.led_changes[0] += 1;  // KEY1
      want.led_lit[0] = false;
      want.led_changes[1] += 1;  // "B"
      want.led_lit[1] = true;
      want.vol += 200;
      want.entries[irq_exception(kIrqUsart1)] += 1;
      want.entries[irq_exception(kIrqExti0)] += 1;
    } else {
      EXPECT_TRUE(irq_pending(b, kIrqUsart1)) << "the echo waits, pending";
      EXPECT_TRUE(irq_pending(b, kIrqExti0)) << "the key waits, pending";
    }
    expect_seen(want, seen(b));
  }
}

TEST(Exceptions, HardFaultStopsTheBoardForGood) {
  const struct Case {
    const char* name;
    std::function<void(Board&)> provoke;
  } cases[] = {
      {"store to no memory in the foreground",
       [](Board& b) {
         EXPECT_THROW(b.call("GPIO_SetBits", {kNoMemory, 1u << 2}), std::runtime_error);
       }},
      {"load from no memory in the foreground",
       [](Board& b) { EXPECT_THROW(b.call("USART_ReceiveData", {kNoMemory}), std::runtime_error); }},
      // An interrupt slot bent to a bad target: the fault comes from handler
      // mode at priority 0, and still ends in the hard fault.
      {"fetch from no memory in an interrupt",
       [](Board& b) {
         b.write32(kIrq0Vector, kNoMemory | 1u);
         raise_irq(b, 0);
       }},
      {"undefined instruction in an interrupt",
       [](Board& b) {
         b.write16(kSpareRam, 0xDE00);  // UDF #0
         b.write32(kIrq0Vector, kSpareRam | 1u);
         raise_irq(b, 0);
       }},
  };
  const CodeRange hard_fault = code_of("HardFault_Handler");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b(image_path());
    ASSERT_NO_FATAL_FAILURE(boot_with_led1_lit(b));
    c.provoke(b);
    ASSERT_NO_FATAL_FAILURE(run_after(b, 1 * kMs, "the provoked fault"));
    ASSERT_EQ(b.current_exception(), kHardFault);
    EXPECT_FALSE(b.locked_up());
    EXPECT_TRUE(hard_fault.holds(b.pc())) << std::hex << b.pc();
    for (int e : {kMemManage, kBusFault, kUsageFault})
      EXPECT_EQ(b.exception_stats(e).count, 0u) << "exception " << e << ": disabled faults escalate";

    const Seen before = seen(b);
    ASSERT_NO_FATAL_FAILURE(poke_for_three_seconds(b));
    expect_seen(before, seen(b));
    EXPECT_EQ(b.current_exception(), kHardFault);
    EXPECT_TRUE(hard_fault.holds(b.pc())) << std::hex << b.pc();
    // Not idle but blocked: the tick and the device requests stand pending.
    EXPECT_NE(b.peek(reg::kSysTickCtrl) & 1u, 0u);
    EXPECT_NE(b.peek(reg::kScbIcsr) & reg::kIcsrPendStSet, 0u);
    EXPECT_TRUE(irq_pending(b, kIrqUsart1));
    EXPECT_TRUE(irq_pending(b, kIrqExti0));

    // Only the non-maskable interrupt still gets through, and returns there.
    b.write32(reg::kScbIcsr, reg::kIcsrNmiPendSet);
    ASSERT_NO_FATAL_FAILURE(run_after(b, 1 * kMs, "the NMI"));
    EXPECT_EQ(b.exception_stats(kNmi).count, before.entries.at(kNmi) + 1);
    EXPECT_EQ(b.current_exception(), kHardFault);
    EXPECT_TRUE(hard_fault.holds(b.pc())) << std::hex << b.pc();
    EXPECT_EQ(b.output_bytes().size(), before.output_bytes);
  }
}

TEST(Exceptions, SystemHandlersReturnAtOnce) {
  const struct Case {
    const char* name;
    int exception;
    std::function<void(Board&)> raise;
  } cases[] = {
      {"NMI", kNmi, [](Board& b) { b.write32(reg::kScbIcsr, reg::kIcsrNmiPendSet); }},
      {"PendSV", kPendSv, [](Board& b) { b.write32(reg::kScbIcsr, reg::kIcsrPendSvSet); }},
      // A caller in RAM above the stack: SVC, then one more instruction that
      // only runs if the handler came back to it.
      {"SVC", kSvCall,
       [](Board& b) {
         const std::uint16_t code[] = {0xDF00 /* svc #0 */, 0x3001 /* adds r0, #1 */, 0x4770 /* bx lr */};
         b.write_bytes(kStackTop, code, sizeof code);
         ASSERT_EQ(b.symbol_address("__stack_top"), kStackTop);
         EXPECT_EQ(b.call("__stack_top", {41}, 10 * kMs), 42u) << "the caller continued after the SVC";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b(image_path());
    ASSERT_NO_FATAL_FAILURE(boot_with_led1_lit(b));
    const Seen before = seen(b);
    c.raise(b);
    ASSERT_NO_FATAL_FAILURE(run_after(b, 1 * kMs, "the raised exception"));

    const vbsim::ExceptionStats st = b.exception_stats(c.exception);
    EXPECT_EQ(st.count, before.entries.at(c.exception) + 1);
    EXPECT_LE(st.max_cycles, kImmediateReturnCycles);
    EXPECT_FALSE(b.faulted());
    EXPECT_EQ(b.current_exception(), 0) << "back in the foreground";

    // The foreground carries on: the next reports come, nothing else moved.
    b.clear_output_mark();
    EXPECT_TRUE(b.run_until_output("The current vol = 0000", 1100 * kMs)) << "no report after " << c.name;
    EXPECT_TRUE(b.run_until_output(" V \r\n", 100 * kMs));
    EXPECT_TRUE(b.led_lit(1));
    EXPECT_FALSE(b.led_lit(2));
    EXPECT_EQ(b.led_history(1).size(), before.led_changes[0]);
    EXPECT_EQ(b.led_history(2).size(), before.led_changes[1]);
    EXPECT_EQ(b.read_symbol<std::uint16_t>("vol"), 0u);
    EXPECT_EQ(b.exception_stats(c.exception).count, before.entries.at(c.exception) + 1);
  }
}

// The configurable faults, enabled here (the image never enables them, so
// on the board they escalate to the hard fault), each end in their own
// handler for good; the debug monitor returns. The simulator has no debug
// monitor to pend, so its handler is entered through the SVC slot.
TEST(Exceptions, FaultHandlersStayDebugMonitorReturns) {
  constexpr std::uint32_t kSvcVector = kFlashBase + 4 * kSvCall;
  const struct Case {
    const char* name;
    int exception;
    const char* handler;
    std::uint32_t enable;  // SHCSR bit
    // Runs the faulting code in the foreground; the call never comes back.
    std::function<void(Board&)> provoke;
  } cases[] = {
      {"MemManage: exception return from thread mode", kMemManage, "MemManage_Handler", 1u << 16,
       [](Board& b) {
         // movs r0, #6; mvns r0, r0 (0xFFFFFFF9); bx r0
         const std::uint16_t code[] = {0x2006, 0x43C0, 0x4700};
         b.write_bytes(kStackTop, code, sizeof code);
         EXPECT_THROW(b.call("__stack_top", {}, 10 * kMs), std::runtime_error);
       }},
      {"BusFault: load from no memory", kBusFault, "BusFault_Handler", 1u << 17,
       [](Board& b) { EXPECT_THROW(b.call("USART_ReceiveData", {kNoMemory}, 10 * kMs), std::runtime_error); }},
      {"UsageFault: undefined instruction", kUsageFault, "UsageFault_Handler", 1u << 18,
       [](Board& b) {
         const std::uint16_t code[] = {0xDE00 /* udf #0 */, 0x4770 /* bx lr */};
         b.write_bytes(kStackTop, code, sizeof code);
         EXPECT_THROW(b.call("__stack_top", {}, 10 * kMs), std::runtime_error);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b(image_path());
    ASSERT_NO_FATAL_FAILURE(boot_with_led1_lit(b));
    b.write32(vbreg::SCB_SHCSR, c.enable);
    c.provoke(b);
    ASSERT_NO_FATAL_FAILURE(run_after(b, 1 * kMs, "the provoked fault"));
    const CodeRange handler = code_of(c.handler);
    // A handler that returned would fault again at once: more entries.
    ASSERT_EQ(b.exception_stats(c.exception).count, 1u) << "the handler was left";
    ASSERT_EQ(b.current_exception(), c.exception);
    EXPECT_TRUE(handler.holds(b.pc())) << std::hex << b.pc();
    EXPECT_EQ(b.exception_stats(kHardFault).count, 0u);

    // Priority 0 like the console: nothing preempts it and nothing moves.
    const Seen before = seen(b);
    ASSERT_NO_FATAL_FAILURE(poke_for_three_seconds(b));
    expect_seen(before, seen(b));
    EXPECT_EQ(b.current_exception(), c.exception);
    EXPECT_TRUE(handler.holds(b.pc())) << std::hex << b.pc();
    EXPECT_FALSE(b.locked_up());
  }

  SCOPED_TRACE("DebugMon");
  Board b(image_path());
  ASSERT_NO_FATAL_FAILURE(boot_with_led1_lit(b));
  const Seen before = seen(b);
  b.write32(kSvcVector, *b.symbol_address("DebugMon_Handler") | 1u);
  const std::uint16_t code[] = {0xDF00 /* svc #0 */, 0x3001 /* adds r0, #1 */, 0x4770 /* bx lr */};
  b.write_bytes(kStackTop, code, sizeof code);
  EXPECT_EQ(b.call("__stack_top", {41}, 10 * kMs), 42u) << "the caller continued after the handler";
  EXPECT_EQ(b.exception_stats(kSvCall).count, before.entries.at(kSvCall) + 1);
  EXPECT_LE(b.exception_stats(kSvCall).max_cycles, kImmediateReturnCycles);
  EXPECT_FALSE(b.faulted());
  b.clear_output_mark();
  EXPECT_TRUE(b.run_until_output("The current vol = 0000", 1100 * kMs)) << "the foreground carries on";
  EXPECT_EQ(b.led_history(1).size(), before.led_changes[0]);
  EXPECT_EQ(b.led_history(2).size(), before.led_changes[1]);
}

}  // namespace
}  // namespace su

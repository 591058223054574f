// Board-level behaviour: time follows the clock the RCC model publishes,
// handler statistics, power-on reset, and the key and register helpers.
#include <gtest/gtest.h>

#include <functional>

#include "core_fixture.hpp"

namespace coretest {
namespace {

TEST(Board, TimeFollowsTheProcessorClock) {
  auto b = booted("core_systick");
  EntryLog ticks(*b, 15);
  b->call("st_start", {7999, 7});
  b->run_for(3 * kMs + 100 * kUs);
  ASSERT_EQ(ticks.times.size(), 3u);
  // Each taken once the instruction under way completes (a few cycles).
  EXPECT_NEAR(static_cast<double>(ticks.times[2] - ticks.times[1]), static_cast<double>(1 * kMs), 4.0 * kCycle)
      << "8000 cycles at 8 MHz";
  // The RCC model switches to 72 MHz: the same 8000 cycles take a ninth.
  vbsim::Clocks fast;
  fast.sysclk = fast.hclk = fast.pclk2 = 72'000'000;
  fast.pclk1 = 36'000'000;
  b->set_clocks(fast);
  b->run_for(1 * kMs);
  ASSERT_GE(ticks.times.size(), 10u);
  const Picos period = ticks.times.back() - ticks.times[ticks.times.size() - 2];
  EXPECT_NEAR(static_cast<double>(period), 1e12 * 8000 / 72e6, 4.0 * 1e12 / 72e6);
}

TEST(Board, HandlerCyclesExcludePreemptionAndCountEntryAndReturn) {
  auto run = [](std::uint8_t second_priority) {
    auto b = booted("core_order");
    b->call("order_setup", {6});
    b->call("order_priority", {0, 0x80});
    b->call("order_priority", {1, second_priority});
    b->write32(element(*b, "g_chain", 0), 0b10);
    b->call("order_pend_together", {0b1});
    return std::pair{b->exception_stats(16), b->exception_stats(17)};
  };
  const auto [nested0, nested1] = run(0x00);    // 1 preempts 0
  const auto [chained0, chained1] = run(0xA0);  // 1 waits and tail-chains
  EXPECT_EQ(nested0.count, 1u);
  EXPECT_EQ(nested1.count, 1u);
  // Same handler code both times. Interrupt 0: nested, it has its own
  // return (10 more) and none of the preempting handler's time;
  // tail-chained, it hands over without a return. Interrupt 1: entered
  // for 12 cycles when it preempts, 6 when tail-chained; returns for 10.
  EXPECT_EQ(nested0.total_cycles, chained0.total_cycles + 10);
  EXPECT_EQ(nested1.total_cycles, chained1.total_cycles + 12 - 6);
  EXPECT_EQ(nested0.max_cycles, nested0.total_cycles);
  EXPECT_GE(chained0.total_cycles, 12u + 10);
}

// Runs end at every event; wherever that falls, the program must go on
// exactly as if nothing had stopped it. Events every few cycles from the
// host cut the foreground loop at every possible instruction.
TEST(Board, StoppingAnywhereChangesNothing) {
  auto state = [](Board& b) {
    std::vector<std::uint32_t> v;
    for (const char* r : {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r12", "sp", "lr", "pc", "xpsr"})
      v.push_back(b.core_reg(r));
    v.push_back(b.read_symbol<std::uint32_t>("g_count"));
    v.push_back(static_cast<std::uint32_t>(b.instructions()));
    return v;
  };
  Board plain(image("core_call"));
  plain.run_for(2 * kMs);
  const auto expected = state(plain);
  for (const Picos every : {1 * kCycle, 3 * kCycle, 7 * kCycle, 37 * kCycle + 1}) {
    SCOPED_TRACE(every / kCycle);
    Board b(image("core_call"));
    std::function<void()> tick = [&] { b.schedule_at(b.now() + every, tick); };
    b.schedule_at(every, tick);
    b.run_for(2 * kMs);
    EXPECT_EQ(state(b), expected);
  }
}

TEST(Board, PowerOnResetStartsOver) {
  auto b = booted("core_call", vbsim::BoardOptions{.ram_fill = vbsim::RamFill::kZero});
  b->run_for(5 * kMs);
  const std::uint32_t count = b->read_symbol<std::uint32_t>("g_count");
  const std::uint64_t insns = b->instructions();
  b->reset();
  EXPECT_EQ(b->now(), 0u);
  EXPECT_EQ(b->instructions(), 0u);
  EXPECT_EQ(b->read_symbol<std::uint32_t>("g_count"), 0u);
  b->run_for(6 * kMs);
  EXPECT_EQ(b->read_symbol<std::uint32_t>("g_count"), count) << "same image, same time, same state";
  EXPECT_EQ(b->instructions(), insns);
}

TEST(Board, KeysDrivePinsAtTheCurrentTime) {
  auto b = booted("core_call");
  const Picos t0 = b->now();
  b->key_click(1, 2 * kMs);
  const auto& pa0 = b->pin_history("PA0");
  ASSERT_EQ(pa0.size(), 2u);
  EXPECT_EQ(pa0[0].t, t0);
  EXPECT_EQ(pa0[0].v, 1.0) << "pressed reads high";
  EXPECT_EQ(pa0[1].t, t0 + 2 * kMs);
  EXPECT_EQ(pa0[1].v, 0.0);

  // Five edges from released end pressed: one more releases the key.
  const Picos t1 = b->now();
  b->key_bounce(2, 5, 10 * kUs);
  const auto& pc13 = b->pin_history("PC13");
  ASSERT_EQ(pc13.size(), 6u);
  for (std::size_t i = 0; i < pc13.size(); ++i) {
    EXPECT_EQ(pc13[i].t, t1 + i * 10 * kUs);
    EXPECT_EQ(pc13[i].v, i % 2 == 0 ? 1.0 : 0.0);
  }
  EXPECT_EQ(b->now(), t1 + 50 * kUs);
  EXPECT_FALSE(b->devices().pin_level('C', 13));
  EXPECT_THROW(b->key_down(3), std::invalid_argument);
}

TEST(Board, ConsoleOutputAndTheOutputMark) {
  Board b(image("core_console"));
  // The condition is looked at after every byte the terminal receives.
  std::vector<std::size_t> seen;
  ASSERT_TRUE(b.run_until(
      [&] {
        const std::size_t n = b.output_bytes().size();
        if (seen.empty() || seen.back() != n) seen.push_back(n);
        return n >= 16;
      },
      10 * kMs));
  ASSERT_EQ(seen.size(), 17u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i);
  EXPECT_EQ(b.output(), "line 0\r\nline 1\r\n");

  // Searches start at the mark and move it past the match.
  b.set_output_mark(0);
  EXPECT_TRUE(b.run_until_output("line 1", 1 * kMs));
  EXPECT_EQ(b.output_mark(), 14u);
  EXPECT_EQ(b.output_since_mark(), "\r\n");
  const Picos t = b.now();
  EXPECT_FALSE(b.run_until_output("line 1", 2 * kMs)) << "already consumed";
  EXPECT_EQ(b.now(), t + 2 * kMs);
  EXPECT_TRUE(b.run_until_output("line 3\r\n", 10 * kMs));
  EXPECT_EQ(b.output_since_mark(), "");
  EXPECT_EQ(b.output_bytes().size(), b.output_mark()) << "stopped right at the byte that completed the match";

  // Bytes sent to the board come back as echoes between lines.
  b.clear_output_mark();
  b.send("Q");
  EXPECT_TRUE(b.run_until_output("Q", 5 * kMs));
  EXPECT_EQ(b.unmodelled_access_count(), 0u);
  EXPECT_EQ(b.lost_tx_chars(), 0u);
}

TEST(Board, RegistersBySystemBlockName) {
  auto b = booted("core_systick");
  b->call("st_start", {1234, 5});
  EXPECT_EQ(b->reg("SysTick", 0x4), 1234u);
  EXPECT_EQ(b->reg("SysTick", 0x0) & 7u, 5u);
  EXPECT_EQ(b->reg("SCB", 0x00), 0x411FC231u) << "CPUID";
  EXPECT_EQ(b->reg("SCB", 0x0C) >> 16, 0xFA05u);
  EXPECT_EQ(b->peek(vbreg::SYSTICK_LOAD), 1234u);
  EXPECT_THROW((void)b->reg("NOPE", 0), std::out_of_range);
  EXPECT_THROW((void)b->peek(0x60000000), std::out_of_range);
  EXPECT_EQ(b->unmodelled_access_count(), 0u);
}

// Firmware that keeps touching an address nothing models must not make the
// board's memory grow: each access site is one entry with a count and the
// first and last time, and the total still counts every access.
TEST(Board, RepeatedUnmodelledAccessesAreCountedNotKept) {
  constexpr std::uint32_t kLckr = 0x40010818;  // GPIOA LCKR: inside a model, not modelled
  constexpr int kCalls = 2000;
  auto b = booted("core_call");
  const Picos start = b->now();
  for (int i = 0; i < kCalls; ++i) (void)b->call("call_bitband", {kLckr, 3, 1});
  // Each call: the alias write reads and writes the word, the alias read reads it.
  EXPECT_EQ(b->unmodelled_access_count(), 3u * kCalls);
  const auto& u = b->unmodelled_accesses();
  ASSERT_EQ(u.size(), 3u);
  for (const auto& a : u) {
    EXPECT_EQ(a.addr, kLckr);
    EXPECT_FALSE(a.faulted);
    EXPECT_EQ(a.count, static_cast<std::uint64_t>(kCalls));
    EXPECT_GE(a.t, start);
    EXPECT_GT(a.last, a.t);
  }
  EXPECT_EQ(u[0].pc, u[1].pc) << "the alias write's read and write come from one instruction";
  EXPECT_TRUE(!u[0].write && u[1].write && !u[2].write);
  EXPECT_NE(u[2].pc, u[0].pc);
  EXPECT_FALSE(b->faulted());
}

// Warnings and other repeatable records are aggregated the same way, by
// kind, name and PC.
TEST(Board, RepeatedRecordsAreSummarised) {
  constexpr std::uint32_t kUsartSr = 0x40013800;  // USART1 with its clock off
  auto b = booted("core_call");
  for (int i = 0; i < 50; ++i) (void)b->call("call_bitband", {kUsartSr, 0, 1});
  const auto& s = b->record_summaries();
  std::uint64_t unclocked = 0;
  std::size_t entries = 0;
  for (const auto& r : s) {
    if (r.kind != "unclocked") continue;
    ++entries;
    unclocked += r.count;
    EXPECT_EQ(r.name, "USART1");
    EXPECT_NE(r.pc, 0u);
    EXPECT_LE(r.first, r.last);
  }
  EXPECT_EQ(unclocked, 150u);
  EXPECT_EQ(entries, 2u) << "one per accessing instruction";
  EXPECT_EQ(b->unmodelled_access_count(), 0u);
}

}  // namespace
}  // namespace coretest

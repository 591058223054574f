// Exception ordering on the executing core: which handler runs first, which
// one nests inside which, tail-chaining and PRIMASK, as the Cortex-M3 defines
// them. The image's eight handlers log entry (0x100 | n) and exit (0x200 | n).
#include <gtest/gtest.h>

#include <map>

#include "core_fixture.hpp"

namespace coretest {
namespace {

constexpr std::uint32_t E(int n) { return 0x100u | static_cast<std::uint32_t>(n); }
constexpr std::uint32_t X(int n) { return 0x200u | static_cast<std::uint32_t>(n); }
constexpr std::uint32_t kAircr = vbreg::SCB_AIRCR;

std::vector<std::uint32_t> log_of(const Board& b) {
  std::vector<std::uint32_t> out;
  const std::uint32_t n = b.read_symbol<std::uint32_t>("g_log_n");
  for (std::uint32_t i = 0; i < n && i < 64; ++i) out.push_back(b.read32(element(b, "g_log", i)));
  return out;
}

struct Scenario {
  const char* what;
  std::uint32_t prigroup;
  std::map<int, std::uint8_t> priority;
  std::map<int, std::uint32_t> chain;  // handler n pends this mask
  std::uint32_t pend;                  // pended together from the foreground
  std::vector<std::uint32_t> log;
};

std::unique_ptr<Board> run_scenario(const Scenario& s) {
  auto b = booted("core_order");
  b->call("order_setup", {s.prigroup});
  for (const auto& [irq, byte] : s.priority) b->call("order_priority", {static_cast<std::uint32_t>(irq), byte});
  for (const auto& [irq, mask] : s.chain) b->write32(element(*b, "g_chain", static_cast<std::uint32_t>(irq)), mask);
  b->call("order_pend_together", {s.pend});
  return b;
}

TEST(Exceptions, OrderAndNesting) {
  const Scenario cases[] = {
      {"one group bit: same group runs by byte, then by number",
       6,
       {{0, 0x20}, {1, 0x10}, {2, 0x10}},
       {},
       0b111,
       {E(1), X(1), E(2), X(2), E(0), X(0)}},
      {"equal bytes: lower number first", 6, {{2, 0x40}, {3, 0x40}}, {}, 0b1100, {E(2), X(2), E(3), X(3)}},
      {"higher group preempts", 6, {{0, 0x80}, {1, 0x00}}, {{0, 0b10}}, 0b1, {E(0), E(1), X(1), X(0)}},
      {"better sub-priority only waits", 6, {{0, 0x30}, {1, 0x10}}, {{0, 0b10}}, 0b1, {E(0), X(0), E(1), X(1)}},
      {"same bytes under four group bits: preempts",
       3,
       {{0, 0x30}, {1, 0x10}},
       {{0, 0b10}},
       0b1,
       {E(0), E(1), X(1), X(0)}},
      {"lower priority pended by a handler runs after it",
       6,
       {{0, 0x00}, {1, 0x80}},
       {{0, 0b10}},
       0b1,
       {E(0), X(0), E(1), X(1)}},
      {"no group bits: nothing preempts", 7, {{0, 0xF0}, {1, 0x00}}, {{0, 0b10}}, 0b1, {E(0), X(0), E(1), X(1)}},
      {"three deep",
       4,
       {{0, 0xE0}, {1, 0x80}, {2, 0x20}},
       {{0, 0b10}, {1, 0b100}},
       0b1,
       {E(0), E(1), E(2), X(2), X(1), X(0)}},
      // The firmware's scheme: three device interrupts in group 0 with
      // sub-priorities 0, 1, 2 and a tick at 0xF0 (group 1).
      {"device interrupts together, then the tick",
       6,
       {{0, 0x00}, {1, 0x10}, {2, 0x20}, {3, 0xF0}},
       {},
       0b1111,
       {E(0), X(0), E(1), X(1), E(2), X(2), E(3), X(3)}},
      {"a device interrupt preempts the tick", 6, {{0, 0x20}, {3, 0xF0}}, {{3, 0b1}}, 0b1000, {E(3), E(0), X(0), X(3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = run_scenario(c);
    EXPECT_EQ(log_of(*b), c.log);
    EXPECT_EQ(b->current_exception(), 0);
  }
}

TEST(Exceptions, PriorityGroupingNeedsTheKey) {
  auto b = booted("core_order");
  b->call("order_setup", {6});
  b->call("order_group_without_key", {3});
  EXPECT_EQ((b->peek(kAircr) >> 8) & 7u, 6u);
  EXPECT_EQ(b->peek(kAircr) >> 16, 0xFA05u);
  b->call("order_priority", {0, 0x30});
  b->call("order_priority", {1, 0x10});
  b->write32(element(*b, "g_chain", 0), 0b10);
  b->call("order_pend_together", {0b1});
  EXPECT_EQ(log_of(*b), (std::vector<std::uint32_t>{E(0), X(0), E(1), X(1)})) << "still one group bit: no nesting";
}

// Two pending handlers of one group run back to back: no foreground
// instruction between them, and the switch costs 6 cycles instead of a
// return and an entry (22). The handlers stamp the SysTick down-counter
// (processor clock) at their end and start.
TEST(Exceptions, TailChaining) {
  auto b = booted("core_order");
  b->call("order_setup", {6});
  b->call("order_priority", {1, 0x10});
  b->call("order_priority", {2, 0x10});
  b->call("order_pend_together", {0b110});
  ASSERT_EQ(log_of(*b), (std::vector<std::uint32_t>{E(1), X(1), E(2), X(2)}));
  const auto fg = [&](int k) { return b->read32(element(*b, "g_fg_at_entry", static_cast<std::uint32_t>(k))); };
  const auto gap = [&] {
    return b->read32(element(*b, "g_stamp_end", 1)) - b->read32(element(*b, "g_stamp_start", 2));
  };
  EXPECT_EQ(fg(1), fg(2));
  const std::uint32_t chained = gap();
  EXPECT_GE(chained, 12u);
  EXPECT_LT(chained, 24u);
  EXPECT_EQ(b->exception_stats(16 + 1).count, 1u);
  EXPECT_EQ(b->exception_stats(16 + 2).count, 1u);

  // The same pair with the foreground in between.
  b->write32(*b->symbol_address("g_log_n"), 0);
  b->call("order_pend_apart", {1, 2});
  ASSERT_EQ(log_of(*b), (std::vector<std::uint32_t>{E(1), X(1), E(2), X(2)}));
  EXPECT_EQ(fg(2), fg(1) + 1);
  const std::uint32_t apart = gap();
  EXPECT_GE(apart, chained + 12 + 1) << "a return, an entry and at least one foreground instruction";
}

TEST(Exceptions, PrimaskHoldsPendingInterruptsUntilCleared) {
  auto b = booted("core_order");
  b->call("order_setup", {6});
  const std::uint32_t r = b->call("order_pend_masked", {0b1, 50});
  EXPECT_EQ(r & 0xFFu, 0u) << "nothing ran while PRIMASK was set";
  EXPECT_EQ(r >> 8, 2u) << "the handler ran as soon as PRIMASK cleared";
  EXPECT_EQ(log_of(*b), (std::vector<std::uint32_t>{E(0), X(0)}));
}

}  // namespace
}  // namespace coretest

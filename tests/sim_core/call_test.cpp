// Calling firmware functions from the host: arguments and result,
// interrupts served during the call, the foreground untouched afterwards,
// and the ways a call can fail.
#include <gtest/gtest.h>

#include <array>

#include "core_fixture.hpp"

namespace coretest {
namespace {

TEST(Call, ArgumentsResultAndForegroundRestored) {
  auto b = booted("core_call");
  const auto before = core_regs(*b);
  const std::uint32_t xpsr = b->core_reg("xpsr");
  const std::uint32_t count = b->read_symbol<std::uint32_t>("g_count");
  ASSERT_GT(count, 0u);
  EXPECT_EQ(b->call("call_mix", {1, 2, 3, 4}), 1234u);
  EXPECT_EQ(b->call("call_mix", {9, 0, 0, 7}), 9007u);
  EXPECT_EQ(core_regs(*b), before);
  EXPECT_EQ(b->core_reg("xpsr"), xpsr);
  EXPECT_EQ(b->read_symbol<std::uint32_t>("g_count"), count) << "the foreground did not run during the call";
  b->run_for(1 * kMs);
  EXPECT_GT(b->read_symbol<std::uint32_t>("g_count"), count) << "and carries on afterwards";
  EXPECT_FALSE(b->faulted());
}

TEST(Call, InterruptsAreServedDuringTheCall) {
  auto b = booted("core_call");
  const Picos t0 = b->now();
  EXPECT_EQ(b->call("call_delay", {5}), 5u);
  EXPECT_GE(b->now() - t0, 5000 * kCycle);
  EXPECT_EQ(b->exception_stats(15).count, 5u);
}

TEST(Call, MadeWhileAHandlerRunsWaitsForThread) {
  auto b = booted("core_call");
  b->call("call_delay", {0});          // leaves SysTick configured but stopped
  b->write32(vbreg::SYSTICK_CTRL, 7);  // start it from the host
  ASSERT_TRUE(b->run_until([&] { return b->current_exception() == 15; }, 10 * kMs));
  EXPECT_EQ(b->call("call_mix", {0, 0, 4, 2}), 42u);
  EXPECT_EQ(b->current_exception(), 0);
}

TEST(Call, Failures) {
  auto b = booted("core_call");
  EXPECT_THROW(b->call("no_such_function"), std::out_of_range);
  EXPECT_THROW(b->call("call_mix", {1, 2, 3, 4, 5}), std::invalid_argument);
  try {
    b->call("call_forever", {}, 2 * kMs);
    ADD_FAILURE() << "returned";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("did not return"), std::string::npos) << e.what();
  }
  auto c = booted("core_call");
  try {
    c->call("call_fault", {}, 2 * kMs);
    ADD_FAILURE() << "returned";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("faulted"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(c->faulted());
}

TEST(Call, StackHighWaterFollowsTheDeepestFrame) {
  auto b = booted("core_call");
  const std::uint32_t idle = b->stack_high_water_bytes();
  EXPECT_LT(idle, 64u);
  const std::uint32_t sp = b->sp();
  b->call("call_deep", {20});
  const std::uint32_t deep = b->stack_high_water_bytes();
  // Each level holds at least its 8-word pad and a return address.
  EXPECT_GE(deep, (0x20010000u - sp) + 20 * 36);
  EXPECT_LT(deep, (0x20010000u - sp) + 20 * 80);
}

}  // namespace
}  // namespace coretest

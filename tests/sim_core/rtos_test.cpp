// The RTOS-like image: switching between a privileged and an
// unprivileged thread on the process stack and an idle thread in WFI. Every
// switch and handler checks its mode on the running core (g_errors).
#include <gtest/gtest.h>

#include "core_fixture.hpp"

namespace coretest {
namespace {

// 60 s is the goal; each switch costs too much wall time for the suite yet
// (see the issue notes), so the suite runs a slice of it.
constexpr Picos kRunFor = 100 * kMs;

TEST(Rtos, SwitchesEveryTickWithEveryCheckPassing) {
  auto b = booted("core_rtos");
  b->run_for(kRunFor);
  auto v = [&](std::string_view n) { return b->read_symbol<std::uint32_t>(n); };
  EXPECT_FALSE(b->faulted());
  EXPECT_EQ(v("g_errors"), 0u) << "first error code 0x" << std::hex << v("g_first_error");
  const std::uint32_t ticks = v("g_ticks");
  EXPECT_GE(ticks, 99u);
  EXPECT_GE(v("g_switches"), ticks) << "a switch at least every tick";
  EXPECT_GE(v("g_a_runs"), ticks / 3);
  EXPECT_GE(v("g_b_runs"), ticks - 2);
  EXPECT_GE(v("g_idle_wakes"), ticks - 2);
  EXPECT_GE(v("g_svc"), ticks);
  EXPECT_GE(v("g_b_pokes"), 5u);
  EXPECT_EQ(v("g_b_faults"), v("g_b_pokes")) << "every unprivileged poke caught";
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_GE(b->read32(element(*b, "g_run_order", i)), ticks / 3) << i;
}

}  // namespace
}  // namespace coretest

// The RTOS-like image: switching between a privileged and an
// unprivileged thread on the process stack and an idle thread in WFI. Every
// switch and handler checks its mode on the running core (g_errors).
#include <gtest/gtest.h>

#include <set>

#include "core_fixture.hpp"

namespace coretest {
namespace {

// A minute of switching: some 60 000 ticks, each with a switch or more.
constexpr Picos kRunFor = 60 * kS;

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

namespace coretest {
namespace {

// Snapshots taken all through the switching (either thread on the process
// stack, privileged or not, idle asleep, in a handler) and restored on a
// board that lived another life run on exactly as the straight run does.
TEST(Rtos, RestoredAtAnyMomentRunsOnTheSame) {
  auto a = booted("core_rtos");
  auto b = booted("core_rtos");
  b->run_for(7 * kMs);
  static constexpr std::string_view kRegs[] = {"r0",      "r4",      "r7",        "sp",      "lr",  "pc", "xpsr",
                                               "primask", "basepri", "faultmask", "control", "msp", "psp"};
  std::set<std::uint32_t> modes;  // CONTROL values and handler numbers met at the snapshots
  for (int i = 0; i < 60; ++i) {
    a->run_for(97 * kUs + static_cast<Picos>(i) * 13 * kCycle);
    modes.insert(a->core_reg("control") | (static_cast<std::uint32_t>(a->current_exception()) << 8));
    b->restore(a->snapshot());
    a->run_for(450 * kUs);
    b->run_for(450 * kUs);
    for (auto r : kRegs) ASSERT_EQ(a->core_reg(r), b->core_reg(r)) << r << " after snapshot " << i;
    ASSERT_EQ(a->cycles(), b->cycles()) << i;
    for (auto n : {"g_switches", "g_errors", "g_b_faults", "g_idle_wakes"})
      ASSERT_EQ(a->read_symbol<std::uint32_t>(n), b->read_symbol<std::uint32_t>(n)) << n << " " << i;
  }
  EXPECT_EQ(a->read_symbol<std::uint32_t>("g_errors"), 0u);
  EXPECT_GE(modes.size(), 3u) << "snapshots in several modes";
}

}  // namespace
}  // namespace coretest

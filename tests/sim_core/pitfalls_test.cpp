// Regression tests for state the exception engine must carry exactly:
// exception return gives back every register and the flags, the 8-byte
// stack alignment on entry, and the IT state of a block interrupted by a
// supervisor call or a fault (kept in the frame, and none leaking into the
// handler).
#include <gtest/gtest.h>

#include <array>

#include "core_fixture.hpp"

namespace coretest {
namespace {

constexpr std::uint32_t kIspr = vbreg::NVIC_ISPR, kCcr = vbreg::SCB_CCR;
constexpr std::uint32_t kFlags = 0xF8000000u;  // N Z C V Q

TEST(Pitfalls, ExceptionReturnRestoresEveryRegisterAndTheFlags) {
  auto b = booted("core_regs");
  const auto before = core_regs(*b);
  const std::uint32_t flags = b->core_reg("xpsr") & kFlags;
  ASSERT_EQ(before[9], 0xA9A9A9A9u) << "the foreground has set its patterns";
  ASSERT_EQ(flags, 0xA8000000u);
  ASSERT_EQ(before[13] & 7u, 4u) << "SP one word off 8-byte alignment";

  // STKALIGN: the frame moves down to an 8-byte boundary and bit 9 of the
  // stacked xPSR says so.
  b->write32(kCcr, 1u << 9);
  b->write32(kIspr, 1u << 0);
  b->run_for(1 * kMs);
  ASSERT_EQ(b->read_symbol<std::uint32_t>("g_irq_count"), 1u);
  EXPECT_EQ(core_regs(*b), before);
  EXPECT_EQ(b->core_reg("xpsr") & kFlags, flags);
  EXPECT_EQ(b->read_symbol<std::uint32_t>("g_frame"), before[13] - 4 - 32);
  const std::uint32_t stacked = b->read_symbol<std::uint32_t>("g_frame_xpsr");
  EXPECT_EQ(stacked & (1u << 9), 1u << 9);
  EXPECT_EQ(stacked & kFlags, flags);

  // Without STKALIGN the frame sits right below SP.
  b->write32(kCcr, 0);
  b->write32(kIspr, 1u << 1);
  b->run_for(1 * kMs);
  ASSERT_EQ(b->read_symbol<std::uint32_t>("g_irq_count"), 2u);
  EXPECT_EQ(core_regs(*b), before);
  EXPECT_EQ(b->core_reg("xpsr") & kFlags, flags);
  EXPECT_EQ(b->read_symbol<std::uint32_t>("g_frame"), before[13] - 32);
  EXPECT_EQ(b->read_symbol<std::uint32_t>("g_frame_xpsr") & (1u << 9), 0u);
}

TEST(Pitfalls, SupervisorCallInsideAnItBlock) {
  auto b = booted("core_itblock");
  // Taken: the handler starts outside the block, and the two "ne"
  // instructions after the call stay skipped.
  EXPECT_EQ(b->call("svc_in_it", {1}), 0x11u);
  EXPECT_EQ(b->read_symbol<std::uint32_t>("g_svc_count"), 1u);
  EXPECT_EQ(b->read_symbol<std::uint32_t>("g_svc_first"), 1u) << "IT state leaked into the handler";
  // Not taken: the call is skipped and the "ne" instructions run.
  EXPECT_EQ(b->call("svc_in_it", {0}), 0x1Eu);
  EXPECT_EQ(b->read_symbol<std::uint32_t>("g_svc_count"), 1u);
  EXPECT_FALSE(b->faulted());
}

TEST(Pitfalls, FaultInsideAnItBlock) {
  auto b = booted("core_fault");
  b->write_symbol<std::uint32_t>("g_skip", 1);  // the handler steps over the load and returns
  auto run_it = [&](std::uint32_t cond) {
    b->write_symbol<std::uint32_t>("g_run_cond", cond);
    b->write_symbol<std::uint32_t>("g_run_addr", 0x30000000);
    b->write_symbol<std::uint32_t>("g_run", 1);
    b->run_for(1 * kMs);
    EXPECT_EQ(b->read_symbol<std::uint32_t>("g_run"), 0u);
    return b->read_symbol<std::uint32_t>("g_result");
  };
  EXPECT_EQ(run_it(1), 0x1u) << "the ne instructions after the load must stay skipped";
  EXPECT_EQ(b->read_symbol<std::uint32_t>("g_hf_count"), 1u);
  // ittee eq leaves ITSTATE 0x0E at the load (second instruction): in the
  // stacked xPSR as IT[1:0] = 2 (bits 26:25) and IT[7:2] = 3 (bits 15:10).
  const std::uint32_t x = b->read_symbol<std::uint32_t>("g_hf_xpsr");
  EXPECT_EQ((x >> 25) & 3u, 2u);
  EXPECT_EQ((x >> 10) & 0x3Fu, 3u);
  EXPECT_FALSE(b->faulted());
  EXPECT_EQ(run_it(0), 0xCu);
  EXPECT_EQ(b->read_symbol<std::uint32_t>("g_hf_count"), 1u);
}

}  // namespace
}  // namespace coretest

// Faults: every bad access or instruction ends in HardFault (the configurable
// faults are disabled out of reset), with the fault status and the stacked
// return address the reference manual gives; a fault inside HardFault locks
// the processor up.
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "vbsim/debug.hpp"

namespace coretest {
namespace {

constexpr std::uint32_t kPreciseErr = 1u << 9, kImpreciseErr = 1u << 10, kBfarValid = 1u << 15, kIbusErr = 1u << 8,
                        kUndefInstr = 1u << 16;
constexpr std::uint32_t kForced = 1u << 30;

std::pair<std::uint32_t, std::uint32_t> code_range(const Board& b, std::string_view fn) {
  const std::uint32_t a = *b.symbol_address(fn) & ~1u;
  return {a, a + 64};
}

TEST(Faults, EndInHardFault) {
  const struct Case {
    const char* fn;
    std::uint32_t cfsr;
    std::optional<std::uint32_t> bfar;
    std::optional<std::uint32_t> pc;  // else inside the function
    std::optional<std::uint32_t> unmodelled;
  } cases[] = {
      {"fault_read", kPreciseErr | kBfarValid, 0x30000000, {}, 0x30000000},
      // Stores leave through the write buffer: the error comes back
      // imprecise, BFAR not valid, the frame past the store.
      {"fault_write", kImpreciseErr, {}, {}, 0x30000000},
      {"fault_flash_write", kImpreciseErr, {}, {}, 0x08000100},
      {"fault_peripheral_gap", kPreciseErr | kBfarValid, 0x40001800, {}, 0x40001800},
      {"fault_fetch", kIbusErr, {}, 0x30000000, 0x30000000},
      {"fault_undefined", kUndefInstr, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fn);
    auto b = booted("core_fault");
    try {
      b->call(c.fn, {}, 10 * kMs);
      ADD_FAILURE() << "returned";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("faulted"), std::string::npos) << e.what();
    }
    b->run_for(1 * kMs);  // call() gives up at the fault; let the handler record it
    EXPECT_TRUE(b->faulted());
    EXPECT_FALSE(b->locked_up());
    EXPECT_EQ(b->current_exception(), 3);
    EXPECT_EQ(b->read_symbol<std::uint32_t>("g_hf_count"), 1u);
    EXPECT_EQ(b->read_symbol<std::uint32_t>("g_hf_cfsr"), c.cfsr);
    EXPECT_EQ(b->read_symbol<std::uint32_t>("g_hf_hfsr"), kForced) << "escalated from a disabled fault";
    EXPECT_EQ(b->read_symbol<std::uint32_t>("g_hf_lr"), 0xFFFFFFF9u) << "taken from thread mode";
    if (c.bfar) EXPECT_EQ(b->read_symbol<std::uint32_t>("g_hf_bfar"), *c.bfar);
    const std::uint32_t pc = b->read_symbol<std::uint32_t>("g_hf_pc");
    if (c.pc) {
      EXPECT_EQ(pc, *c.pc);
    } else {
      const auto [lo, hi] = code_range(*b, c.fn);
      EXPECT_TRUE(pc >= lo && pc < hi) << std::hex << pc;
    }
    if (c.unmodelled) {
      ASSERT_EQ(b->unmodelled_access_count(), 1u);
      const auto& u = b->unmodelled_accesses()[0];
      EXPECT_EQ(u.addr, *c.unmodelled);
      EXPECT_TRUE(u.faulted);
      if (!c.pc && c.cfsr != kImpreciseErr) EXPECT_EQ(u.pc, pc) << "recorded at the faulting instruction";
      if (c.cfsr == kImpreciseErr) EXPECT_LT(u.pc, pc) << "stacked past the store";
    } else {
      EXPECT_EQ(b->unmodelled_access_count(), 0u);
    }
    // Stuck in the handler: time passes, nothing else runs.
    const std::uint64_t n = b->read_symbol<std::uint32_t>("g_hf_count");
    b->run_for(5 * kMs);
    EXPECT_EQ(b->read_symbol<std::uint32_t>("g_hf_count"), n);
    EXPECT_EQ(b->current_exception(), 3);
  }
}

TEST(Faults, BranchToTheCallReturnAddressOutsideACallFaults) {
  // The address call() plants as the return is nothing special to code
  // that branches there on its own: a fetch fault, and time goes on.
  auto b = booted("core_fault");
  vbsim::DebugPort port(*b);
  port.write_register(vbsim::DebugPort::kPc, 0xF0000000u);
  port.resume();
  const Picos t0 = b->now();
  b->run_for(1 * kMs);
  EXPECT_EQ(b->now(), t0 + 1 * kMs);
  EXPECT_TRUE(b->faulted());
  EXPECT_EQ(b->read_symbol<std::uint32_t>("g_hf_cfsr"), kIbusErr);
  EXPECT_EQ(b->read_symbol<std::uint32_t>("g_hf_pc"), 0xF0000000u);
}

TEST(Faults, EnabledUsageFaultIsNotEscalated) {
  auto b = booted("core_fault");
  b->call("usage_fault_enable");
  EXPECT_THROW(b->call("fault_undefined", {}, 10 * kMs), std::runtime_error);
  b->run_for(1 * kMs);
  EXPECT_EQ(b->current_exception(), 6);
  EXPECT_TRUE(b->faulted());
  EXPECT_EQ(b->read_symbol<std::uint32_t>("g_uf_count"), 1u);
  EXPECT_EQ(b->read_symbol<std::uint32_t>("g_uf_cfsr"), kUndefInstr);
  EXPECT_EQ(b->read_symbol<std::uint32_t>("g_hf_count"), 0u);
}

TEST(Faults, InterruptWithoutAHandlerStopsInTheDefaultHandler) {
  auto b = booted("core_order");
  b->call("order_setup", {6});
  b->write32(vbreg::NVIC_ISER, 1u << 8);  // EXTI2: the image has no handler for it
  b->write32(vbreg::NVIC_ISPR, 1u << 8);
  b->run_for(2 * kMs);
  EXPECT_TRUE(b->faulted());
  EXPECT_FALSE(b->locked_up());
  EXPECT_EQ(b->current_exception(), 16 + 8);
  const std::uint32_t stuck = b->read_symbol<std::uint32_t>("g_fg");
  b->run_for(2 * kMs);
  EXPECT_EQ(b->read_symbol<std::uint32_t>("g_fg"), stuck) << "the foreground never runs again";
}

TEST(Faults, FaultInsideHardFaultLocksUp) {
  auto b = booted("core_fault");
  b->write_symbol<std::uint32_t>("g_double", 1);
  EXPECT_THROW(b->call("fault_read", {}, 10 * kMs), std::runtime_error);
  b->run_for(1 * kMs);
  EXPECT_TRUE(b->locked_up());
  EXPECT_TRUE(b->faulted());
  EXPECT_EQ(b->read_symbol<std::uint32_t>("g_hf_count"), 1u);
  const std::uint64_t insns = b->instructions();
  const Picos t = b->now();
  b->run_for(3 * kMs);
  EXPECT_EQ(b->now(), t + 3 * kMs);
  EXPECT_EQ(b->instructions(), insns) << "a locked-up processor executes nothing";
  EXPECT_THROW(b->call("fault_read"), std::runtime_error);
}

}  // namespace
}  // namespace coretest

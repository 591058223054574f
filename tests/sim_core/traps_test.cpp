// Traps that come before an instruction has run: unaligned accesses (the
// multiple, dual and exclusive ones always, the others with
// CCR.UNALIGN_TRP) and divides by zero with CCR.DIV_0_TRP. Each is a
// precise UsageFault: the frame holds the instruction's address and it has
// changed no register and no memory. Then the fault status registers as a
// handler reads them. Probes live in core_modes.
#include <gtest/gtest.h>

#include "core_fixture.hpp"

namespace coretest {
namespace {

constexpr std::uint32_t kCcr = 0xE000ED14, kShcsr = 0xE000ED24;
constexpr std::uint32_t kUnalignTrp = 1u << 3, kDiv0Trp = 1u << 4, kUsgFaultEna = 1u << 18;
constexpr std::uint32_t kUnaligned = 1u << 24, kDivByZero = 1u << 25, kForced = 1u << 30;
constexpr std::uint32_t kBusFaultEna = 1u << 17, kPreciseErr = 1u << 9, kImpreciseErr = 1u << 10, kBfarValid = 1u << 15;
constexpr std::uint32_t kCfsr = 0xE000ED28, kBfar = 0xE000ED38;

std::uint32_t sym(const Board& b, std::string_view name) { return b.read_symbol<std::uint32_t>(name); }
std::uint32_t addr_of(const Board& b, std::string_view name) { return *b.symbol_address(name) & ~1u; }

struct Outcome {
  std::uint32_t faults, cfsr, hfsr, ipsr, pc;
  std::array<std::uint32_t, 4> regs;  // r0, r2, r3, r4 after
  std::array<std::uint32_t, 16> buf;
};

// Runs probe fn on g_buf + offset (or, past the buffer's 64 bytes, on that
// address) from the image's main loop.
Outcome run_probe(Board& b, const std::string& fn, std::uint32_t offset, std::uint32_t ccr, std::uint32_t shcsr = 0) {
  const std::uint32_t buf = addr_of(b, "g_buf");
  const std::uint32_t arg = offset < 64 ? buf + offset : offset;
  for (std::uint32_t i = 0; i < 16; ++i) b.write32(buf + 4 * i, 0xA0A0A000u + i);
  b.write32(kCcr, ccr);
  b.write32(kShcsr, shcsr);
  const std::uint32_t done = sym(b, "g_done");
  b.write32(addr_of(b, "g_fn"), *b.symbol_address(fn) | 1u);
  b.write32(addr_of(b, "g_arg"), arg);
  b.write32(addr_of(b, "g_request"), 5);
  b.run_for(5 * kMs);
  EXPECT_EQ(sym(b, "g_done"), done + 1) << fn << " finished";
  Outcome o{sym(b, "g_f_count"), sym(b, "g_f_cfsr"), sym(b, "g_f_hfsr"), sym(b, "g_f_ipsr"), sym(b, "g_f_pc"), {}, {}};
  for (std::uint32_t i = 0; i < 4; ++i) o.regs[i] = b.read32(element(b, "g_regs", i));
  for (std::uint32_t i = 0; i < 16; ++i) o.buf[i] = b.read32(buf + 4 * i);
  return o;
}

std::array<std::uint32_t, 16> untouched() {
  std::array<std::uint32_t, 16> a{};
  for (std::uint32_t i = 0; i < 16; ++i) a[i] = 0xA0A0A000u + i;
  return a;
}

TEST(Traps, FaultPreciselyBeforeTheInstruction) {
  // Each probe faults: the handler (HardFault, as UsageFault is disabled)
  // sees the instruction's address and steps over it; the markers in r2-r4,
  // the base register and the buffer are as before it.
  const struct Case {
    const char* fn;
    std::uint32_t offset;
    std::uint32_t ccr;
    std::uint32_t cfsr;
    std::uint32_t r0_delta = 0;  // r0 as the instructions before the trapping one left it
  } cases[] = {
      {"t_ldrd", 2, 0, kUnaligned},
      {"t_ldrd_post", 2, 0, kUnaligned},
      {"t_strd", 1, 0, kUnaligned},
      {"t_ldm", 2, 0, kUnaligned},
      {"t_stm", 34, 0, kUnaligned},
      {"t_ldrex", 2, 0, kUnaligned},
      {"t_ldr", 2, kUnalignTrp, kUnaligned},
      {"t_ldrh", 0, kUnalignTrp, kUnaligned},
      {"t_str", 2, kUnalignTrp, kUnaligned},
      {"t_ldrt", 0, kUnalignTrp, kUnaligned},
      // the base goes unaligned inside the block: checked where it is used
      {"t_ldrd_late", 0, 0, kUnaligned, 2},
      // inside an IT block whose condition holds
      {"t_ldrd_it", 2, 0, kUnaligned},
      {"t_sdiv", 0, kDiv0Trp, kDivByZero},
      {"t_udiv", 0, kDiv0Trp, kDivByZero},
      {"t_udiv_late", 0, kDiv0Trp, kDivByZero},
  };
  auto b = booted("core_modes");
  std::uint32_t faults = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fn);
    const Outcome o = run_probe(*b, c.fn, c.offset, c.ccr);
    const std::uint32_t base = addr_of(*b, "g_buf") + c.offset;
    EXPECT_EQ(o.faults, ++faults);
    EXPECT_EQ(o.cfsr, c.cfsr);
    EXPECT_EQ(o.hfsr, kForced) << "escalated: UsageFault is disabled";
    EXPECT_EQ(o.ipsr, 3u);
    EXPECT_EQ(o.pc, addr_of(*b, std::string(c.fn) + "_insn"));
    EXPECT_EQ(o.regs, (std::array<std::uint32_t, 4>{base + c.r0_delta, 0x22, 0x33, 0x44}));
    EXPECT_EQ(o.buf, untouched());
  }
}

TEST(Traps, NoFaultWhereTheCoreCompletesTheInstruction) {
  // Aligned, or a trap not enabled: the instruction does its work.
  const struct Case {
    const char* fn;
    std::uint32_t offset;
    std::uint32_t ccr;
    std::array<std::uint32_t, 3> r2_r4;  // r2, r3, r4 after
  } cases[] = {
      {"t_ldrd", 4, kUnalignTrp | kDiv0Trp, {0xA0A0A001, 0xA0A0A002, 0x44}},
      {"t_ldr", 2, 0, {0xA001A0A0, 0x33, 0x44}},  // unaligned load allowed
      {"t_ldrh", 0, 0, {0xA0A0, 0x33, 0x44}},
      {"t_ldrd_it_not", 2, 0, {0x22, 0x33, 0x44}},  // condition fails: nothing runs, nothing traps
      {"t_sdiv", 0, kUnalignTrp, {0, 0x33, 0x44}},  // divide by zero gives 0 without the trap
      {"t_udiv", 0, 0, {0, 0x33, 0x44}},
  };
  auto b = booted("core_modes");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fn);
    const Outcome o = run_probe(*b, c.fn, c.offset, c.ccr);
    EXPECT_EQ(o.faults, 0u);
    EXPECT_EQ((std::array<std::uint32_t, 3>{o.regs[1], o.regs[2], o.regs[3]}), c.r2_r4);
  }
}

TEST(Traps, EnabledUsageFaultTakesThem) {
  const struct Case {
    const char* fn;
    std::uint32_t ccr;
    std::uint32_t cfsr;
  } cases[] = {{"t_ldm", 0, kUnaligned}, {"t_udiv", kDiv0Trp, kDivByZero}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fn);
    auto b = booted("core_modes");
    const Outcome o = run_probe(*b, c.fn, 2, c.ccr, kUsgFaultEna);
    EXPECT_EQ(o.faults, 1u);
    EXPECT_EQ(o.ipsr, 6u) << "UsageFault, not escalated";
    EXPECT_EQ(o.cfsr, c.cfsr);
    EXPECT_EQ(o.hfsr, 0u);
  }
}

TEST(Traps, ARestoredBoardTrapsAtTheSameCycle) {
  // Snapshots taken cycle by cycle through a probe whose trap is checked by
  // a run limited to end at the instruction, restored on a second board:
  // both fault at the same cycle and end alike.
  auto a = booted("core_modes");
  auto b = booted("core_modes");
  const std::uint32_t buf = addr_of(*a, "g_buf");
  a->write32(addr_of(*a, "g_fn"), *a->symbol_address("t_ldrd_late") | 1u);
  a->write32(addr_of(*a, "g_arg"), buf);
  a->write32(addr_of(*a, "g_request"), 5);
  for (int i = 0; i < 80; ++i) {
    a->run_for(kCycle);
    b->restore(a->snapshot());
    auto a2 = booted("core_modes");
    a2->restore(a->snapshot());
    a2->run_for(200 * kUs);
    b->run_for(200 * kUs);
    ASSERT_EQ(sym(*a2, "g_f_count"), 1u) << i;
    ASSERT_EQ(sym(*b, "g_f_count"), 1u) << i;
    ASSERT_EQ(a2->cycles(), b->cycles()) << i;
    ASSERT_EQ(a2->core_reg("pc"), b->core_reg("pc")) << i;
    ASSERT_EQ(sym(*b, "g_f_pc"), addr_of(*b, "t_ldrd_late_insn")) << i;
    ASSERT_EQ(b->read32(element(*b, "g_regs", 0)), buf + 2) << i;
  }
}

TEST(FaultStatus, AsTheHandlerReadsThem) {
  // CFSR, HFSR and BFAR in the handler, and which handler it is: BFAR is
  // valid only for a precise data access; a fault that cannot be taken
  // (disabled, or held off by PRIMASK) escalates to HardFault with FORCED.
  constexpr std::uint32_t kNothing = 0x30000000;
  const struct Case {
    const char* fn;
    std::uint32_t shcsr;
    std::uint32_t ipsr, cfsr, hfsr;
  } cases[] = {
      {"t_ldr", kBusFaultEna, 5, kPreciseErr | kBfarValid, 0},
      {"t_ldr", 0, 3, kPreciseErr | kBfarValid, kForced},
      {"t_ldr_masked", kBusFaultEna, 3, kPreciseErr | kBfarValid, kForced},
      {"t_str0", kBusFaultEna, 5, kImpreciseErr, 0},
      {"t_str0", 0, 3, kImpreciseErr, kForced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fn) + (c.shcsr != 0 ? ", BusFault enabled" : ""));
    auto b = booted("core_modes");
    b->write32(kBfar, 0x12345678);
    const Outcome o = run_probe(*b, c.fn, kNothing, 0, c.shcsr);
    EXPECT_EQ(o.faults, 1u);
    EXPECT_EQ(o.ipsr, c.ipsr);
    EXPECT_EQ(o.cfsr, c.cfsr);
    EXPECT_EQ(o.hfsr, c.hfsr);
    const bool valid = (c.cfsr & kBfarValid) != 0;
    EXPECT_EQ(sym(*b, "g_f_bfar"), valid ? kNothing : 0x12345678u) << "BFAR written only with a valid address";
    // The handler cleared the bits it read (write one to clear): the
    // address stays.
    EXPECT_EQ(b->read32(kCfsr), 0u);
    EXPECT_EQ(b->read32(kBfar), valid ? kNothing : 0x12345678u);
  }
}

TEST(FaultStatus, AnUnreadableVectorIsAHardFaultWithVecttbl) {
  // A vector table at the end of flash: interrupt 16's vector lies past it,
  // HardFault's is written there.
  auto b = booted("core_modes");
  constexpr std::uint32_t kTable = 0x0807FF80;
  const std::uint32_t hard_fault = *b->symbol_address("HardFault_Handler") | 1u;
  b->write_bytes(kTable + 4 * 3, &hard_fault, 4);
  b->write32(vbreg::SCB_VTOR, kTable);
  b->write32(vbreg::NVIC_ISER, 1u << 16);
  b->write32(vbreg::NVIC_ISPR, 1u << 16);
  b->run_for(1 * kMs);
  EXPECT_EQ(sym(*b, "g_f_count"), 1u);
  EXPECT_EQ(sym(*b, "g_f_ipsr"), 3u);
  EXPECT_EQ(sym(*b, "g_f_hfsr"), 2u) << "VECTTBL, not FORCED";
  EXPECT_EQ(sym(*b, "g_f_cfsr"), 0u);
  EXPECT_FALSE(b->faulted()) << "the handler returned";
  EXPECT_EQ(run_probe(*b, "t_ldrd", 4, 0).faults, 1u) << "the image goes on";
}

}  // namespace
}  // namespace coretest

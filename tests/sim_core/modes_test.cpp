// The core's modes as the Cortex-M3 defines them, each on the running core:
// the two stacks, privilege, the special registers, FAULTMASK, sleep, the
// debug counters and the exception timing. Probes live in core_modes.
#include <gtest/gtest.h>

#include "core_fixture.hpp"

namespace coretest {
namespace {

constexpr std::uint32_t kPreciseErr = 1u << 9, kImpreciseErr = 1u << 10, kBfarValid = 1u << 15;
constexpr std::uint32_t kForced = 1u << 30;
constexpr std::uint32_t kVtor = 0xE000ED08, kScr = 0xE000ED10, kCcr = 0xE000ED14, kCpuid = 0xE000ED00;

std::uint32_t sym(const Board& b, std::string_view name) { return b.read_symbol<std::uint32_t>(name); }
std::uint32_t addr_of(const Board& b, std::string_view name) { return *b.symbol_address(name) & ~1u; }

// Runs probe n from the image's main loop; returns its result.
std::uint32_t request(Board& b, std::uint32_t n, std::uint32_t arg = 0) {
  const std::uint32_t done = sym(b, "g_done");
  b.write32(addr_of(b, "g_arg"), arg);
  b.write32(addr_of(b, "g_request"), n);
  b.run_for(20 * kMs);
  EXPECT_EQ(sym(b, "g_done"), done + 1) << "probe " << n << " finished";
  return sym(b, "g_result");
}

TEST(Modes, ProcessStack) {
  // An interrupt taken from a thread on PSP: the frame goes on PSP, the
  // handler runs on MSP with EXC_RETURN 0xFFFFFFFD, and returns to PSP.
  auto b = booted("core_modes");
  const std::uint32_t msp = b->sp();
  b->call("psp_irq");
  const std::uint32_t ptop = addr_of(*b, "g_pstack") + 256;
  EXPECT_EQ(sym(*b, "g_h_count"), 1u);
  EXPECT_EQ(sym(*b, "g_h_lr"), 0xFFFFFFFDu);
  EXPECT_EQ(sym(*b, "g_h_ipsr"), 16u) << "IPSR reads the active exception";
  EXPECT_EQ(sym(*b, "g_h_sp"), sym(*b, "g_h_msp")) << "handler on the main stack";
  EXPECT_LT(sym(*b, "g_h_msp"), msp);
  EXPECT_EQ(sym(*b, "g_h_psp"), ptop - 32) << "frame stacked on the process stack";
  EXPECT_EQ(sym(*b, "g_h_control") & 2u, 0u) << "SPSEL reads 0 in handler mode";
  EXPECT_EQ(sym(*b, "g_t_sp"), ptop) << "thread back on its process stack";
  EXPECT_EQ(sym(*b, "g_t_control"), 2u);
  EXPECT_EQ(b->sp(), msp) << "and the caller's main stack untouched";
}

TEST(Modes, Privilege) {
  // In the unprivileged thread: mask writes are ignored and the SCS write
  // is a precise BusFault (HardFault, forced, while BusFault is disabled).
  // In the SVC it raises, the handler is privileged whatever the thread
  // was: CPSID works and its MSR CONTROL lands.
  const struct Case {
    std::uint32_t svc_control;
    std::uint32_t control_after;
  } cases[] = {{0, 0}, {1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.svc_control);
    auto b = booted("core_modes");
    b->write32(addr_of(*b, "g_svc_control"), c.svc_control);
    const std::uint32_t vtor = b->read32(kVtor);
    EXPECT_EQ(request(*b, 1), c.control_after);
    EXPECT_EQ(sym(*b, "g_t_primask"), 0u);
    EXPECT_EQ(sym(*b, "g_t_basepri"), 0u);
    EXPECT_EQ(b->read32(kVtor), vtor) << "unprivileged write to VTOR lost";
    EXPECT_EQ(sym(*b, "g_f_count"), 1u);
    EXPECT_EQ(sym(*b, "g_f_cfsr"), kPreciseErr | kBfarValid);
    EXPECT_EQ(sym(*b, "g_f_hfsr"), kForced);
    EXPECT_EQ(sym(*b, "g_f_bfar"), kVtor);
    EXPECT_EQ(sym(*b, "g_f_pc"), addr_of(*b, "store_insn"));
    EXPECT_EQ(sym(*b, "g_h_ipsr"), 11u);
    EXPECT_EQ(sym(*b, "g_h_primask"), 1u) << "CPSID in the SVC handler";
  }
}

TEST(Modes, FaultMask) {
  auto b = booted("core_modes");
  b->call("faultmask");
  EXPECT_EQ(sym(*b, "g_t_primask"), 0u) << "FAULTMASK held off a priority-0 interrupt";
  EXPECT_EQ(sym(*b, "g_h_count"), 2u) << "taken once FAULTMASK cleared, and the SVC";
  EXPECT_EQ(sym(*b, "g_t_faultmask"), 0u) << "cleared by the return from the SVC";
}

TEST(Modes, BusFaultsPreciseOrNot) {
  const struct Case {
    std::uint32_t probe;
    std::uint32_t cfsr;
    const char* stacked;  // symbol of the stacked return address
  } cases[] = {
      {2, kPreciseErr | kBfarValid, "load_insn"},
      {3, kImpreciseErr, "after_store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stacked);
    auto b = booted("core_modes");
    request(*b, c.probe, 0x30000000);
    EXPECT_EQ(sym(*b, "g_f_count"), 1u);
    EXPECT_EQ(sym(*b, "g_f_cfsr"), c.cfsr);
    if ((c.cfsr & kBfarValid) != 0) EXPECT_EQ(sym(*b, "g_f_bfar"), 0x30000000u);
    EXPECT_EQ(sym(*b, "g_f_pc"), addr_of(*b, c.stacked));
  }
}

TEST(Modes, RegistersRead) {
  // Values firmware reads on the running core.
  auto b = booted("core_modes");
  const struct Case {
    std::uint32_t addr;
    std::uint32_t value;
  } cases[] = {
      {kCpuid, 0x411FC231},  // Cortex-M3 r1p1
      {kCcr, 0},             // STKALIGN clear on r1p1
      {kScr, 0},
      {0xE0042000, 0x10030414},  // DBGMCU_IDCODE: device 0x414, revision 0x1003
      {0xE0001000, 0x40000000},  // DWT_CTRL: four comparators, counter off
  };
  for (const auto& c : cases) EXPECT_EQ(b->call("peek", {c.addr}), c.value) << std::hex << c.addr;
  b->call("poke", {kScr, 0x16});
  EXPECT_EQ(b->call("peek", {kScr}), 0x16u) << "SCR keeps SLEEPONEXIT, SLEEPDEEP, SEVONPEND";
}

TEST(Modes, Sleep) {
  auto b = booted("core_modes");
  // WFE: SEV makes the first return at once; the second sleeps until the
  // tick with no instruction run; the tick's return sets the event again.
  // (Returning before the tick would give 0 ticks.)
  EXPECT_EQ(request(*b, 4, 49999), 1u);
  EXPECT_EQ(sym(*b, "g_f_count"), 0u) << "WFE is no undefined instruction";
  // SEVONPEND: a masked tick wakes WFE without being taken.
  EXPECT_EQ(b->call("sevonpend_probe", {9999}), 1u);
  // SLEEPONEXIT: the thread does not run between ticks until it is cleared.
  EXPECT_EQ(b->call("sleep_on_exit", {5}), 5u);
}

TEST(Modes, ExceptionTiming) {
  // DWT cycle stamps around a pended interrupt that tail-chains into a
  // second; a baseline of the same stamp-to-stamp distance with nothing
  // taken gives what the instructions themselves cost.
  auto b = booted("core_modes");
  b->call("timing_setup");
  const std::uint32_t base = b->call("timing_baseline");
  const std::uint32_t back = b->call("timing");
  const std::uint32_t c0 = sym(*b, "g_c0"), c1 = sym(*b, "g_c1"), c2 = sym(*b, "g_c2"), c3 = sym(*b, "g_c3");
  // Stamp to stamp, in the manual's cycles: the stamping LDR 2; a load or
  // store right after a load 1 unless its address is what that load wrote.
  EXPECT_EQ(base, 2u + 1 + 3) << "baseline: ldr stamp, str, isb (1 + P)";
  const struct Row {
    const char* what;
    std::uint32_t measured;
    std::uint32_t cycles;
  } rows[] = {
      // The interrupt pended by the store is taken at the next instruction
      // boundary, before the ISB (which then runs after the return).
      {"pend to first handler instruction", c1 - c0, 2 + 1 + 12 + 2},      // ldr stamp, str | entry | ldr=
      {"tail-chain, handler to handler", c3 - c2, 2 + 1 + 2 + 1 + 6 + 2},  // ldr stamp, ldr=, str, bx | ldr=
      {"return to the thread", back - c3, 2 + 1 + 2 + 1 + 10 + 3},         // ldr stamp, ldr=, str, bx | isb
  };
  for (const auto& r : rows) EXPECT_EQ(r.measured, r.cycles) << r.what;
}

}  // namespace
}  // namespace coretest

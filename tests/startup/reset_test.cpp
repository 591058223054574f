// From reset to main on the executing image: the clock tree SystemInit
// leaves (with and without a working crystal, and over whatever a boot
// loader left set up), the bounded crystal wait, the data area and the
// zero-filled stack, after a power-on reset and after a system reset over
// RAM full of garbage.
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <vector>

#include "startup_fixture.hpp"

namespace su {
namespace {

constexpr std::uint32_t HSION = 1u << 0, HSEON = 1u << 16, HSERDY = 1u << 17, HSEBYP = 1u << 18, CSSON = 1u << 19,
                        PLLON = 1u << 24, PLLRDY = 1u << 25;
constexpr std::uint32_t kHseStartupPolls = 0x0500;

struct ClockCase {
  const char* name = nullptr;
  bool crystal = false;
  std::uint32_t cr_set = 0;    // CR bits that must read 1
  std::uint32_t cr_clear = 0;  // CR bits that must read 0
  std::uint32_t cfgr = 0;      // whole CFGR
  std::uint32_t acr = 0;       // whole FLASH ACR
  vbsim::Clocks clocks;        // what the RCC model publishes
};

// CFGR with the crystal: SW = SWS = PLL, HPRE /1, PPRE1 /2, PPRE2 /1, ADCPRE
// still /2 (bring-up's job), PLLSRC = HSE, PLLXTPRE = 0, PLLMUL = x9.
constexpr std::uint32_t kCfgrPll72 = 0x2u | (0x2u << 2) | (0x4u << 8) | (1u << 16) | (0x7u << 18);

const ClockCase kClockCases[] = {
    {"crystal",
     true,
     HSION | HSEON | HSERDY | PLLON | PLLRDY,
     HSEBYP | CSSON,
     kCfgrPll72,
     0x32,  // two wait states, prefetch on (and active)
     {72'000'000, 72'000'000, 36'000'000, 72'000'000, 36'000'000}},
    {"no crystal",
     false,
     HSION | HSEON,
     HSERDY | PLLON | PLLRDY | HSEBYP | CSSON,
     0x0,
     0x30,  // as at reset: no wait states, prefetch on
     {8'000'000, 8'000'000, 8'000'000, 8'000'000, 4'000'000}},
};

// A word no initialised RAM holds, different at every address.
constexpr std::uint32_t garbage(std::uint32_t addr) { return 0xA5C3F00Fu ^ (addr * 0x9E3779B1u); }

void fill_garbage(Board& b) {
  for (std::uint32_t a = kRamBase; a < kStackTop; a += 4) b.write32(a, garbage(a));
  ASSERT_EQ(b.read32(kStackTop - 4), garbage(kStackTop - 4));
  ASSERT_NE(b.read_symbol<std::uint16_t>("vol"), 0u);
}

// Everything main may rely on when it starts.
void expect_main_entry_state(Board& b, const StartUp& su, const ClockCase& c) {
  ASSERT_TRUE(su.reached_main) << "main not reached after " << su.instructions << " instructions, pc 0x" << std::hex
                               << b.pc();

  // Clock tree.
  const std::uint32_t cr = b.peek(reg::kRccCr);
  EXPECT_EQ(cr & c.cr_set, c.cr_set) << "RCC_CR 0x" << std::hex << cr;
  EXPECT_EQ(cr & c.cr_clear, 0u) << "RCC_CR 0x" << std::hex << cr;
  EXPECT_EQ(b.peek(reg::kRccCfgr), c.cfgr) << std::hex << "RCC_CFGR";
  EXPECT_EQ(b.peek(reg::kRccCir), 0u) << "clock interrupts off, flags clear";
  EXPECT_EQ(b.peek(reg::kFlashAcr), c.acr) << std::hex << "FLASH_ACR";
  EXPECT_EQ(b.peek(reg::kScbVtor), kFlashBase) << std::hex << "VTOR";
  const vbsim::Clocks& k = b.clocks();
  EXPECT_EQ(k.sysclk, c.clocks.sysclk);
  EXPECT_EQ(k.hclk, c.clocks.hclk);
  EXPECT_EQ(k.pclk1, c.clocks.pclk1);
  EXPECT_EQ(k.pclk2, c.clocks.pclk2);
  EXPECT_EQ(k.adcclk, c.clocks.adcclk);

  // The start-up ran alone, on the one stack, from its top.
  EXPECT_EQ(b.current_exception(), 0);
  EXPECT_EQ(b.sp(), kStackTop);
  EXPECT_EQ(b.peek(reg::kNvicIser), 0u);
  EXPECT_EQ(b.peek(reg::kNvicIser + 4), 0u);
  EXPECT_EQ(b.peek(reg::kSysTickCtrl) & 1u, 0u) << "SysTick stopped";

  // Data area: the initial values, every byte of the 40 as stored in flash.
  std::array<std::uint8_t, kDataSize> ram{};
  std::array<std::uint8_t, kDataSize> rom{};
  b.read_bytes(kRamBase, ram.data(), ram.size());
  b.read_bytes(*b.symbol_address("__data_load"), rom.data(), rom.size());
  EXPECT_EQ(ram, rom) << "data area differs from its initial image";
  const std::array<std::uint8_t, 16> apb_ahb{0, 0, 0, 0, 1, 2, 3, 4, 1, 2, 3, 4, 6, 7, 8, 9};
  const std::array<std::uint8_t, 4> adc_presc{2, 4, 6, 8};
  EXPECT_EQ((b.read_symbol<std::array<std::uint8_t, 16>>("APBAHBPrescTable")), apb_ahb);
  EXPECT_EQ((b.read_symbol<std::array<std::uint8_t, 4>>("ADCPrescTable")), adc_presc);
  EXPECT_EQ(b.read_symbol<std::uint16_t>("vol"), 0u);
  EXPECT_EQ(b.read_symbol<std::uint32_t>("isr"), 0u);
  EXPECT_EQ(b.read_symbol<std::uint16_t>("ADC_ConvertedValue"), 0u);
  EXPECT_EQ(b.read_symbol<std::uint32_t>("ADC_ConvertedValueLocal"), 0u) << "bits of 0.0f";

  // Stack: main has pushed nothing yet, so every word reads 0.
  for (std::uint32_t a = kStackBottom; a < kStackTop; a += 4)
    ASSERT_EQ(b.read32(a), 0u) << "stack word at 0x" << std::hex << a;

  // The crystal wait: 1280 polls at most.
  std::uint64_t polls = 0;
  for (const auto& [pc, n] : su.system_init_visits) polls = std::max(polls, n);
  if (c.crystal) {
    EXPECT_GT(polls, 0u);
    EXPECT_LT(polls, kHseStartupPolls) << "the crystal was not seen within the bound";
  } else {
    EXPECT_EQ(polls, kHseStartupPolls);
    // All of it at 8 MHz: the poll loop plus a little set-up, copy and fill.
    std::uint64_t loop_cycles = 0;
    for (const auto& [pc, n] : su.system_init_visits)
      if (n + 1 >= polls) loop_cycles += n;
    const std::uint64_t took_cycles = su.took * 8 / vbsim::kPicosPerMicro;
    EXPECT_GE(took_cycles, loop_cycles);
    // The visits count instructions: each pass of the poll loop costs 3
    // cycles more than its instructions (its load 2, its taken branch 1 + P).
    EXPECT_LT(took_cycles - loop_cycles, 2000u + 3 * polls) << "start-up outside the poll loop";
    std::cout << "[ start-up ] without crystal: " << su.took / kUs << " us to main, " << polls << " polls, "
              << loop_cycles << " of " << took_cycles << " cycles polling\n";
  }
  if (c.crystal) {
    std::cout << "[ start-up ] with crystal: " << su.took / kUs << " us to main, " << polls << " polls\n";
  }
}

// Power-on reset, then a system reset requested while the image runs, over
// a data area and stack full of garbage: main starts the same both times.
TEST(StartUp, EveryResetReachesMainWithClockDataAndStackSet) {
  for (const ClockCase& c : kClockCases) {
    SCOPED_TRACE(c.name);
    vbsim::BoardOptions opts;
    opts.crystal_present = c.crystal;
    Board b(image_path(), opts);
    ASSERT_EQ(b.peek(reg::kScbVtor), 0u) << "VTOR before the first instruction";
    const std::uint32_t acr_at_reset = b.peek(reg::kFlashAcr);
    {
      SCOPED_TRACE("power-on reset");
      const StartUp su = step_to_main(b);
      expect_main_entry_state(b, su, c);
      if (!c.crystal) {
        EXPECT_EQ(b.peek(reg::kFlashAcr), acr_at_reset) << "ACR as at reset";
      }
      EXPECT_EQ(b.unmodelled_access_count(), 0u);
    }
    {
      SCOPED_TRACE("system reset over garbage");
      ASSERT_NO_FATAL_FAILURE(boot(b, 2 * kS));
      ASSERT_NO_FATAL_FAILURE(fill_garbage(b));
      b.write32(reg::kScbAircr, reg::kAircrSysResetReq);
      const StartUp su = step_to_main(b);
      expect_main_entry_state(b, su, c);
      // And the system comes up again from there.
      ASSERT_NO_FATAL_FAILURE(boot(b, 2 * kS));
    }
  }
}

// What a boot loader may leave behind when it jumps to the image: the test
// writes it into the clock tree while the processor waits in a stand-in
// loader in spare RAM, which then loads the stack pointer and the reset
// vector from the table, as a loader does.
struct Dirt {
  const char* name;
  std::function<void(Board&)> apply;
};

constexpr std::uint32_t SW_PLL = 0x2u, HPRE_DIV2 = 0x8u << 4, HPRE_DIV512 = 0xFu << 4, PPRE1_DIV4 = 0x5u << 8,
                        PPRE1_DIV16 = 0x7u << 8, PPRE2_DIV2 = 0x4u << 11, PPRE2_DIV16 = 0x7u << 11,
                        ADCPRE_DIV6 = 0x2u << 14, ADCPRE_DIV8 = 0x3u << 14, PLLSRC_HSE = 1u << 16, PLLXTPRE = 1u << 17,
                        PLLMUL12 = 0xAu << 18, PLLMUL16 = 0xEu << 18, USBPRE = 1u << 22, MCO_SYSCLK = 0x4u << 24;
constexpr std::uint32_t kCirAllEnables = 0x1Fu << 8;  // LSI, LSE, HSI, HSE, PLL ready
constexpr std::uint32_t kCirHseRdyF = 1u << 3;

// Long enough for any oscillator or PLL of the model to settle.
void settle(Board& b) { b.run_for(2 * kMs); }

void set_cr(Board& b, std::uint32_t bits) { b.write32(reg::kRccCr, b.peek(reg::kRccCr) | bits); }

const Dirt kDirt[] = {
    {"every prescaler divided, clock output on",
     [](Board& b) {
       b.write32(reg::kRccCfgr, HPRE_DIV512 | PPRE1_DIV16 | PPRE2_DIV16 | ADCPRE_DIV8 | USBPRE | MCO_SYSCLK);
       settle(b);
     }},
    {"external clock bypass selected",
     [](Board& b) {
       set_cr(b, HSEBYP);
       settle(b);
     }},
    {"clock interrupts enabled, a ready flag raised",
     [](Board& b) {
       b.write32(reg::kRccCir, kCirAllEnables);
       set_cr(b, HSEON);
       settle(b);
       ASSERT_NE(b.peek(reg::kRccCir) & kCirHseRdyF, 0u);
     }},
    // PRFTBE can only change on the reset clock tree, where a loader that
    // wants it off turns it off first.
    {"prefetch buffer off, two wait states",
     [](Board& b) {
       b.write32(reg::kFlashAcr, 0x02);
       settle(b);
       ASSERT_EQ(b.peek(reg::kFlashAcr), 0x02u) << std::hex << "prefetch off and no longer active";
     }},
    {"48 MHz from the crystal's PLL, buses divided",
     [](Board& b) {
       b.write32(reg::kFlashAcr, 0x31);  // one wait state
       set_cr(b, HSEON);
       settle(b);
       b.write32(reg::kRccCfgr, PLLSRC_HSE | PLLXTPRE | PLLMUL12 | PPRE1_DIV4 | PPRE2_DIV2 | ADCPRE_DIV6);
       set_cr(b, PLLON);
       settle(b);
       b.write32(reg::kRccCfgr, b.peek(reg::kRccCfgr) | SW_PLL);
       b.write32(reg::kRccCir, kCirAllEnables);
       settle(b);
       ASSERT_EQ(b.peek(reg::kRccCfgr) & 0xCu, SW_PLL << 2) << "the loader runs from the PLL";
     }},
    {"64 MHz from the internal oscillator's PLL, AHB halved, bypass selected",
     [](Board& b) {
       b.write32(reg::kFlashAcr, 0x32);
       set_cr(b, HSEBYP);
       b.write32(reg::kRccCfgr, PLLMUL16 | HPRE_DIV2 | PPRE1_DIV4);
       set_cr(b, PLLON);
       settle(b);
       b.write32(reg::kRccCfgr, b.peek(reg::kRccCfgr) | SW_PLL);
       settle(b);
       ASSERT_EQ(b.clocks().hclk, 32'000'000u);
     }},
};

TEST(StartUp, JumpFromABootLoaderResetsTheClockTreeItLeft) {
  // Polls the word r0 points at until it is non-zero, then SP = [r1],
  // PC = [r1 + 4].
  const std::uint16_t loader[] = {
      0x6802,  // ldr r2, [r0]
      0x2A00,  // cmp r2, #0
      0xD0FC,  // beq back to the ldr
      0x680A,  // ldr r2, [r1]
      0x4695,  // mov sp, r2
      0x684A,  // ldr r2, [r1, #4]
      0x4710,  // bx r2
  };
  const std::uint32_t go = kStackTop + 0x40;
  for (const Dirt& d : kDirt) {
    SCOPED_TRACE(d.name);
    Board b(image_path());
    b.write_bytes(kStackTop, loader, sizeof loader);
    b.write32(go, 0);
    // The call never returns: the processor stays in the loader's loop.
    EXPECT_THROW(b.call("__stack_top", {go, kFlashBase}, 10 * kUs), std::runtime_error);
    ASSERT_NO_FATAL_FAILURE(d.apply(b));
    b.write32(go, 1);
    const StartUp su = step_to_main(b);
    expect_main_entry_state(b, su, kClockCases[0]);
    EXPECT_EQ(b.unmodelled_access_count(), 0u);
    // And the image comes up on that clock tree.
    ASSERT_NO_FATAL_FAILURE(boot(b, 2 * kS));
  }
}

}  // namespace
}  // namespace su

// RCC, FLASH, clock gating, GPIO, AFIO and EXTI models against the fake board.
#include <gtest/gtest.h>

#include "regs.hpp"

namespace vbtest {
namespace {

using vbsim::DeviceOptions;

TEST(Rcc, CrystalStartsAfterItsStartupTimeAndPllLocksAfterItsLockTime) {
  FakeBoard b;
  b.run_until(us(10));
  b.set_bits(RCC_CR, HSEON);
  b.run_until(us(10) + us(500) - 1);
  EXPECT_FALSE(b.rd(RCC_CR) & HSERDY);
  b.run_until(us(10) + us(500));
  EXPECT_TRUE(b.rd(RCC_CR) & HSERDY);

  b.wr(FLASH_ACR, 0x12);
  b.wr(RCC_CFGR, PPRE1_DIV2 | PLLSRC_HSE | PLLMUL9);
  b.set_bits(RCC_CR, PLLON);
  const Picos on = b.now();
  b.wr(RCC_CFGR, b.rd(RCC_CFGR) | SW_PLL);  // asked before lock: switches when ready
  b.run_until(on + us(200) - 1);
  EXPECT_FALSE(b.rd(RCC_CR) & PLLRDY);
  EXPECT_EQ(b.rd(RCC_CFGR) & SWS_MASK, 0u);
  EXPECT_EQ(b.clocks().sysclk, 8'000'000u);
  b.run_until(on + us(200));
  EXPECT_TRUE(b.rd(RCC_CR) & PLLRDY);
  EXPECT_EQ(b.rd(RCC_CFGR) & SWS_MASK, SWS_PLL);
  EXPECT_EQ(b.clocks().sysclk, 72'000'000u);
  EXPECT_EQ(b.clocks().hclk, 72'000'000u);
  EXPECT_EQ(b.clocks().pclk1, 36'000'000u);
  EXPECT_EQ(b.clocks().pclk2, 72'000'000u);
  b.wr(RCC_CFGR, b.rd(RCC_CFGR) | ADCPRE_DIV8);
  EXPECT_EQ(b.clocks().adcclk, 9'000'000u);
  EXPECT_TRUE(b.records("warning").empty());
}

TEST(Rcc, WithoutCrystalHseNeverReadyAndEverythingStaysOnHsi) {
  FakeBoard b(DeviceOptions{.crystal_present = false});
  EXPECT_FALSE(boot_72mhz(b));
  // Even a start-up that ignores HSERDY cannot get the PLL or the switch.
  b.wr(RCC_CFGR, PPRE1_DIV2 | PLLSRC_HSE | PLLMUL9);
  b.set_bits(RCC_CR, PLLON);
  b.wr(RCC_CFGR, b.rd(RCC_CFGR) | SW_PLL);
  b.run_for(ms(100));
  EXPECT_FALSE(b.rd(RCC_CR) & (HSERDY | PLLRDY));
  EXPECT_EQ(b.rd(RCC_CFGR) & SWS_MASK, 0u);
  // The fallback the firmware relies on: 8 MHz everywhere but PCLK1, which
  // only divides its own bus; the ADC at PCLK2 / 8 = 1 MHz.
  b.wr(RCC_CFGR, ADCPRE_DIV8);
  EXPECT_EQ(b.clocks().sysclk, 8'000'000u);
  EXPECT_EQ(b.clocks().hclk, 8'000'000u);
  EXPECT_EQ(b.clocks().pclk1, 8'000'000u);
  EXPECT_EQ(b.clocks().pclk2, 8'000'000u);
  EXPECT_EQ(b.clocks().adcclk, 1'000'000u);
}

TEST(Rcc, PrescalersDivideTheBuses) {
  struct Case {
    std::uint32_t cfgr;  // on top of PLL x9 from HSE
    std::uint32_t hclk, pclk1, pclk2, adcclk;
  };
  const Case cases[] = {
      {0, 72'000'000, 72'000'000, 72'000'000, 36'000'000},
      {0x8u << 4, 36'000'000, 36'000'000, 36'000'000, 18'000'000},  // HPRE /2
      {0xFu << 4, 140'625, 140'625, 140'625, 70'312},               // HPRE /512
      {(4u << 8) | (5u << 11) | (1u << 14), 72'000'000, 36'000'000, 18'000'000, 4'500'000},
      {(7u << 8) | (6u << 11) | (2u << 14), 72'000'000, 4'500'000, 9'000'000, 1'500'000},
  };
  for (const auto& c : cases) {
    FakeBoard b;
    ASSERT_TRUE(boot_72mhz(b));
    b.wr(RCC_CFGR, (b.rd(RCC_CFGR) & ~0xFFF0u) | c.cfgr);
    SCOPED_TRACE(c.cfgr);
    EXPECT_EQ(b.clocks().sysclk, 72'000'000u);
    EXPECT_EQ(b.clocks().hclk, c.hclk);
    EXPECT_EQ(b.clocks().pclk1, c.pclk1);
    EXPECT_EQ(b.clocks().pclk2, c.pclk2);
    EXPECT_EQ(b.clocks().adcclk, c.adcclk);
  }
}

TEST(Rcc, SourcesInUseCannotBeStoppedAndPllSettingsAreLockedWhileItRuns) {
  FakeBoard b;
  b.wr(RCC_CR, 0);  // HSI feeds SYSCLK
  EXPECT_EQ(b.rd(RCC_CR) & (HSION | HSIRDY), HSION | HSIRDY);
  ASSERT_TRUE(boot_72mhz(b));
  b.wr(RCC_CR, 0);  // PLL and HSE feed SYSCLK now; HSI may go
  EXPECT_EQ(b.rd(RCC_CR) & (HSEON | PLLON | HSION), HSEON | PLLON);
  b.wr(RCC_CFGR, (b.rd(RCC_CFGR) & ~(0xFu << 18)) | (4u << 18));  // try x6
  EXPECT_EQ(b.clocks().sysclk, 72'000'000u);
}

TEST(Flash, LatencyBelowWhatSysclkNeedsIsReported) {
  FakeBoard b;
  EXPECT_EQ(b.rd(FLASH_ACR), 0x30u);  // prefetch enabled and active from reset
  b.set_bits(RCC_CR, HSEON);
  b.run_for(ms(1));
  b.wr(RCC_CFGR, PPRE1_DIV2 | PLLSRC_HSE | PLLMUL9);
  b.set_bits(RCC_CR, PLLON);
  b.run_for(ms(1));
  b.wr(RCC_CFGR, b.rd(RCC_CFGR) | SW_PLL);  // 72 MHz with zero wait states
  ASSERT_EQ(b.records("warning").size(), 1u);
  EXPECT_EQ(b.records("warning")[0].name, "FLASH latency too low for SYSCLK");
  b.wr(FLASH_ACR, 0x02);  // prefetch off, two wait states
  EXPECT_EQ(b.rd(FLASH_ACR), 0x02u);
}

TEST(Gating, UnclockedPeripheralsIgnoreWritesReadZeroAndAreRecorded) {
  struct Case {
    std::uint32_t reg, value;  // a plain read/write register of the peripheral
    std::uint32_t enable_reg, bit;
    const char* name;
  };
  const Case cases[] = {
      {GPIOC + ODR, 0x4, RCC_APB2ENR, 1u << 4, "GPIOC"},  {GPIOA + ODR, 0x4, RCC_APB2ENR, 1u << 2, "GPIOA"},
      {AFIO_EXTICR4, 0x20, RCC_APB2ENR, 1u << 0, "AFIO"}, {US_BRR, 0x271, RCC_APB2ENR, 1u << 14, "USART1"},
      {ADC_SQR3, 11, RCC_APB2ENR, 1u << 9, "ADC1"},       {DMA_CPAR1, 0x4001244C, RCC_AHBENR, 1u << 0, "DMA1"},
      {DAC_CR, 1, RCC_APB1ENR, 1u << 29, "DAC"},
  };
  for (const auto& c : cases) {
    FakeBoard b;
    SCOPED_TRACE(c.name);
    b.wr(c.reg, c.value);
    EXPECT_EQ(b.rd(c.reg), 0u);
    const auto rec = b.records("unclocked");
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[0].name, c.name);
    b.set_bits(c.enable_reg, c.bit);
    b.wr(c.reg, c.value);
    EXPECT_EQ(b.rd(c.reg), c.value);
    EXPECT_EQ(b.records("unclocked").size(), 2u);
  }
  // RCC, FLASH and EXTI have no enable bit.
  FakeBoard b;
  b.wr(EXTI_IMR, 1);
  b.wr(FLASH_ACR, 0x32);
  EXPECT_EQ(b.rd(EXTI_IMR), 1u);
  EXPECT_EQ(b.rd(FLASH_ACR), 0x32u);
  EXPECT_TRUE(b.records("unclocked").empty());
}

TEST(Claims, ReservedAndUnmodelledOffsetsAreNotClaimedModelledOnesAre) {
  FakeBoard b;
  const std::uint32_t unclaimed[] = {RCC + 0x28,   RCC + 0x2C,    FLASH_ACR + 0x18, GPIOA + 0x18,
                                     GPIOC + 0x1C, AFIO + 0x20,   AFIO + 0x24,      AFIO + 0x18,
                                     EXTI + 0x18,  USART1 + 0x1C, ADC1 + 0x50,      DMA1 + 0x18,
                                     DMA1 + 0x2C,  DMA1 + 0x90,   DAC + 0x34,       FLASH_ACR + 0x24};
  for (std::uint32_t a : unclaimed) (void)b.rd(a);
  EXPECT_EQ(b.unmodelled().size(), std::size(unclaimed));
  const std::uint32_t claimed[] = {RCC_CR,      RCC_APB1ENR, FLASH_ACR,     GPIOC + BRR, AFIO_EXTICR1, AFIO_EXTICR4,
                                   EXTI_PR,     US_SR,       US_CR1 + 0x0C, ADC_SR,      ADC_DR,       DMA_ISR,
                                   DMA_CMAR1,   DAC_CR,      DAC_DOR1,      DAC + 0x30,  ADC1 + 0x14,  ADC1 + 0x3C,
                                   DMA1 + 0x1C, DMA1 + 0x30, DMA1 + 0x8C};
  FakeBoard c;
  c.set_bits(RCC_APB2ENR, 0xFFFD);
  c.set_bits(RCC_APB1ENR, 1u << 29);
  for (std::uint32_t a : claimed) (void)c.rd(a);
  EXPECT_TRUE(c.unmodelled().empty());
}

TEST(Reset, RegistersStartAtTheirManualValues) {
  FakeBoard b;
  b.set_bits(RCC_APB2ENR, 0xFFFD);
  b.set_bits(RCC_APB1ENR, 1u << 29);
  struct Case {
    std::uint32_t addr, value;
  };
  const Case cases[] = {{RCC_CR, 0x83},
                        {RCC_CFGR, 0},
                        {RCC_AHBENR, 0x14},
                        {FLASH_ACR, 0x30},
                        {GPIOA + CRL, 0x44444444},
                        {GPIOC + CRH, 0x44444444},
                        {GPIOC + ODR, 0},
                        {US_SR, 0xC0},
                        {ADC_SR, 0},
                        {ADC_CR2, 0},
                        {DMA_CNDTR1, 0},
                        {DAC_DOR1, 0}};
  for (const auto& c : cases) EXPECT_EQ(b.rd(c.addr), c.value) << std::hex << c.addr;
}

TEST(Reset, PowerOnResetRestoresBoardAndOutsideWorldWithoutRecordingIt) {
  FakeBoard b(DeviceOptions{.adc_volts = 1.5});
  ASSERT_TRUE(boot_72mhz(b));
  b.set_bits(RCC_APB2ENR, 1u << 4);
  b.wr(GPIOC + CRL, 0x44443344);
  b.wr(GPIOC + BSRR, 0xC);  // LEDs driven high
  b.dev().drive_pin('A', 0, true);
  b.dev().set_adc_volts(2.5);
  usart_up(b);
  b.wr(US_DR, 'z');
  const std::uint8_t in[] = {'a', 'b'};
  b.dev().terminal_send(in);
  b.run_for(us(300));
  ASSERT_FALSE(b.dev().terminal_received().empty());
  const auto pin_records = b.records("pin").size();
  b.dev().reset();
  EXPECT_EQ(b.records("pin").size(), pin_records);
  EXPECT_EQ(b.clocks().sysclk, 8'000'000u);
  EXPECT_EQ(b.rd(RCC_CR), 0x83u);
  EXPECT_EQ(b.rd(RCC_APB2ENR), 0u);
  EXPECT_FALSE(b.dev().pin_level('C', 2));
  EXPECT_FALSE(b.dev().pin_level('A', 0));  // key released
  EXPECT_TRUE(b.dev().pin_level('A', 10));  // terminal idles RX high
  EXPECT_EQ(b.dev().adc_volts(), 1.5);
  EXPECT_TRUE(b.dev().terminal_received().empty());
  EXPECT_TRUE(b.dev().terminal_sent().empty());
  b.run_for(ms(1));
  EXPECT_TRUE(b.dev().terminal_sent().empty());  // nothing left on the wire either
}

TEST(Reset, SystemResetKeepsTheOutsideWorldAndRecordsWhatTheResetChanges) {
  FakeBoard b;
  ASSERT_TRUE(boot_72mhz(b));
  b.set_bits(RCC_APB2ENR, 1u << 4);
  b.wr(GPIOC + CRL, 0x44443344);
  b.wr(GPIOC + BSRR, 0x4);  // LED1 pin high
  b.dev().drive_pin('A', 0, true);
  b.dev().set_adc_volts(2.5);
  const Picos t0 = usart_up(b);
  b.wr(US_DR, 'z');
  b.run_until(t0 + us(200));  // 'z' is out
  const std::uint8_t in[] = {'a', 'b', 'c'};
  b.dev().terminal_send(in);
  b.run_for(us(100));  // 'a' is in
  b.dev().system_reset();
  EXPECT_EQ(b.clocks().sysclk, 8'000'000u);
  EXPECT_EQ(b.rd(RCC_APB2ENR), 0u);
  const auto pins = b.records("pin");
  ASSERT_FALSE(pins.empty());
  EXPECT_EQ(pins.back().name, "PC2");  // the output let go of the pin
  EXPECT_EQ(pins.back().value, 0);
  EXPECT_TRUE(b.dev().pin_level('A', 0));  // key still held
  EXPECT_EQ(b.dev().adc_volts(), 2.5);
  ASSERT_EQ(b.dev().terminal_received().size(), 1u);
  b.run_for(ms(1));
  EXPECT_EQ(b.dev().terminal_sent().size(), 3u);  // the rest of the bytes still arrived
  EXPECT_EQ(b.dev().rx_dropped(), 2u);            // into a receiver that was off
}

TEST(Gpio, PadAndInputFollowModeOutputRegisterAndOutsideDrive) {
  enum Ext { kNone, kHigh, kLow };
  struct Case {
    std::uint32_t nibble;  // CNF:MODE of PC5
    bool odr;
    Ext ext;
    bool pad, idr;
  };
  const Case cases[] = {
      {0x4, false, kNone, false, false},                                  // floating, nothing connected: reads low
      {0x4, false, kHigh, true, true},   {0x8, true, kNone, true, true},  // pull-up (ODR 1)
      {0x8, false, kNone, false, false},                                  // pull-down (ODR 0)
      {0x8, true, kLow, false, false},                                    // a driver beats the pull
      {0x0, false, kHigh, true, false},                                   // analog: input reads 0
      {0x3, true, kNone, true, true},                                     // push-pull output
      {0x3, false, kHigh, false, false},                                  // the output driver wins
      {0x7, true, kNone, false, false},                                   // open drain released, nothing pulling up
      {0x7, true, kHigh, true, true},    {0x7, false, kHigh, false, false},
      {0xB, false, kNone, false, false},  // alternate function: no peripheral drives PC5, its inactive level is low
  };
  for (const auto& c : cases) {
    FakeBoard b;
    SCOPED_TRACE(testing::Message() << "nibble " << c.nibble << " odr " << c.odr << " ext " << c.ext);
    b.set_bits(RCC_APB2ENR, 1u << 4);
    if (c.ext != kNone) b.dev().drive_pin('C', 5, c.ext == kHigh);
    b.wr(GPIOC + ODR, c.odr ? (1u << 5) : 0);
    b.wr(GPIOC + CRL, (0x44444444u & ~(0xFu << 20)) | (c.nibble << 20));
    EXPECT_EQ(b.dev().pin_level('C', 5), c.pad);
    EXPECT_EQ((b.rd(GPIOC + IDR) >> 5) & 1u, c.idr ? 1u : 0u);
  }
}

TEST(Gpio, SetResetRegistersAndPinRecords) {
  FakeBoard b;
  b.set_bits(RCC_APB2ENR, 1u << 4);
  b.wr(GPIOC + CRL, 0x44443344);  // PC2, PC3 push-pull
  b.wr(GPIOC + BSRR, 0x000C);
  EXPECT_EQ(b.rd(GPIOC + ODR), 0x000Cu);
  b.wr(GPIOC + BRR, 0x0004);
  EXPECT_EQ(b.rd(GPIOC + ODR), 0x0008u);
  b.wr(GPIOC + BSRR, 0x00080004);  // PC2 set, PC3 reset
  EXPECT_EQ(b.rd(GPIOC + ODR), 0x0004u);
  b.wr(GPIOC + BSRR, 0x00040000 | 0x0004);  // set and reset of one pin: set wins
  EXPECT_EQ(b.rd(GPIOC + ODR), 0x0004u);
  b.wr(GPIOC + ODR, b.rd(GPIOC + ODR) ^ 0x4);  // toggle
  b.wr(GPIOC + BSRR, 0x10, 1);                 // byte store to BSRR sets PC4 only
  EXPECT_EQ(b.rd(GPIOC + ODR), 0x0010u);
  std::vector<std::pair<std::string, double>> seen;
  for (const auto& r : b.records("pin")) seen.emplace_back(r.name, r.value);
  const std::vector<std::pair<std::string, double>> want = {{"PC2", 1}, {"PC3", 1}, {"PC2", 0},
                                                            {"PC2", 1}, {"PC3", 0}, {"PC2", 0}};
  EXPECT_EQ(seen, want);  // PC4 is a floating input: its ODR bit drives nothing
}

// What a pin in alternate-function output mode shows, by the blocks whose
// outputs reach it (RM0008's pinout and AFIO remaps): the blocks the
// simulator keeps only registers for hold their outputs at their inactive
// levels while clocked (CAN TX recessive, SDIO's clock low and its lines
// high, FSMC's strobes high and its address lines low); a serial port's TX
// idles at the mark over a timer channel that is not running; USB, once its
// transceiver is powered, takes DM and DP whatever the port says; a pin no
// block's output reaches under the present remap reads low, with a warning
// naming it.
TEST(Gpio, AlternateFunctionOutputsShowTheirBlocksInactiveLevels) {
  constexpr std::uint32_t GPIOB = 0x40010C00, GPIOD = 0x40011400, GPIOE = 0x40011800, MAPR = 0x40010004;
  constexpr std::uint32_t kAfPushPull = 0xB, kOutHigh = 0x3;
  struct Write {
    std::uint32_t addr, value;
  };
  struct Case {
    const char* what;
    std::vector<Write> setup;
    std::uint32_t port;
    int pin;
    std::uint32_t nibble;
    bool high;
    bool warns;
  };
  const std::uint32_t apb2 = 0x7D;  // AFIO and GPIOA..GPIOE
  const Case cases[] = {
      {"CAN clocked: TX on PA12 recessive", {{RCC_APB1ENR, 1u << 25}}, GPIOA, 12, kAfPushPull, true, false},
      {"CAN not clocked: PA12 is USART1's RTS, inactive low", {}, GPIOA, 12, kAfPushPull, false, false},
      {"CAN remapped to PB9", {{RCC_APB1ENR, 1u << 25}, {MAPR, 2u << 13}}, GPIOB, 9, kAfPushPull, true, false},
      {"CAN remapped to PD1", {{RCC_APB1ENR, 1u << 25}, {MAPR, 3u << 13}}, GPIOD, 1, kAfPushPull, true, false},
      {"CAN remapped away from PA12",
       {{RCC_APB1ENR, 1u << 25}, {MAPR, 3u << 13}},
       GPIOA,
       12,
       kAfPushPull,
       false,
       false},
      {"SDIO clocked: D0 on PC8 high over TIM8 CH3 at rest",
       {{RCC_AHBENR, 0x14u | (1u << 10)}},
       GPIOC,
       8,
       kAfPushPull,
       true,
       false},
      {"SDIO not clocked: PC8 is TIM8 CH3 at rest", {}, GPIOC, 8, kAfPushPull, false, false},
      {"SDIO clocked: CMD on PD2 high", {{RCC_AHBENR, 0x14u | (1u << 10)}}, GPIOD, 2, kAfPushPull, true, false},
      {"SDIO not clocked: PD2 has no other output", {}, GPIOD, 2, kAfPushPull, false, true},
      {"FSMC clocked: NOE on PD4 high", {{RCC_AHBENR, 0x14u | (1u << 8)}}, GPIOD, 4, kAfPushPull, true, false},
      {"FSMC clocked: D0 on PD14 low", {{RCC_AHBENR, 0x14u | (1u << 8)}}, GPIOD, 14, kAfPushPull, false, false},
      {"FSMC clocked: NBL1 on PE1 high", {{RCC_AHBENR, 0x14u | (1u << 8)}}, GPIOE, 1, kAfPushPull, true, false},
      {"FSMC not clocked: PE1 has no other output", {}, GPIOE, 1, kAfPushPull, false, true},
      {"USART2 TX over TIM2 CH3 and TIM5 CH3 at rest: the mark", {}, GPIOA, 2, kAfPushPull, true, false},
      {"TIM1 CH1 not running", {}, GPIOA, 8, kAfPushPull, false, false},
      {"USB powered: DP taken low from a push-pull output driving high",
       {{RCC_APB1ENR, 1u << 23}, {0x40005C40, 0}, {GPIOA + ODR, 1u << 12}},
       GPIOA,
       12,
       kOutHigh,
       false,
       false},
      {"USB clocked but powered down (reset CNTR): the port drives DP",
       {{RCC_APB1ENR, 1u << 23}, {GPIOA + ODR, 1u << 12}},
       GPIOA,
       12,
       kOutHigh,
       true,
       false},
      {"PB2 (BOOT1) has no alternate-function output", {}, GPIOB, 2, kAfPushPull, false, true},
      {"TIM4 CH1 on PD12 only with TIM4_REMAP", {}, GPIOD, 12, kAfPushPull, false, true},
      {"TIM4 CH1 remapped to PD12", {{MAPR, 1u << 12}}, GPIOD, 12, kAfPushPull, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeBoard b;
    b.set_bits(RCC_APB2ENR, apb2);
    for (const Write& w : c.setup) b.wr(w.addr, w.value);
    const std::uint32_t cr = c.port + (c.pin < 8 ? CRL : CRH);
    const unsigned shift = static_cast<unsigned>(c.pin % 8) * 4;
    b.wr(cr, (b.rd(cr) & ~(0xFu << shift)) | (c.nibble << shift));
    const char letter = static_cast<char>('A' + (c.port - GPIOA) / 0x400);
    EXPECT_EQ(b.dev().pin_level(letter, c.pin), c.high);
    const std::string name = std::string("P") + letter + std::to_string(c.pin);
    int warned = 0;
    for (const auto& r : b.records("warning"))
      if (r.name.find(name + " is an alternate-function output but no block drives it") == 0) ++warned;
    EXPECT_EQ(warned, c.warns ? 1 : 0);
  }
}

// When the blocks at a pin change (a timer starts driving it, a remap moves
// a block away), the pin follows at once; a block that takes the pin
// gives it back when it powers down.
TEST(Gpio, AlternateFunctionOutputFollowsItsOwnersAsTheyChange) {
  constexpr std::uint32_t MAPR = 0x40010004, USB_CNTR = 0x40005C40, TIM4 = 0x40000800;
  FakeBoard b;
  b.set_bits(RCC_APB2ENR, 0x7D);
  b.set_bits(RCC_APB1ENR, (1u << 25) | (1u << 23) | (1u << 2));           // CAN, USB, TIM4
  b.wr(GPIOA + CRH, (b.rd(GPIOA + CRH) & ~(0xFu << 16)) | (0xBu << 16));  // PA12 AF push-pull
  EXPECT_TRUE(b.dev().pin_level('A', 12));                                // CAN TX recessive
  b.wr(USB_CNTR, 0);                                                      // transceiver on: takes DP
  EXPECT_FALSE(b.dev().pin_level('A', 12));
  b.wr(USB_CNTR, 2);  // PDWN: let go
  EXPECT_TRUE(b.dev().pin_level('A', 12));
  b.wr(MAPR, 2u << 13);  // CAN to PB8/PB9: PA12 keeps only USART1's RTS
  EXPECT_FALSE(b.dev().pin_level('A', 12));
  // PB9: CAN TX and TIM4 CH4. Forced active (OC4M 101) with CC4E, TIM4
  // drives it high; forced inactive (100), low over CAN's recessive level.
  constexpr std::uint32_t GPIOB = 0x40010C00;
  b.wr(GPIOB + CRH, (b.rd(GPIOB + CRH) & ~(0xFu << 4)) | (0xBu << 4));
  EXPECT_TRUE(b.dev().pin_level('B', 9));
  b.wr(TIM4 + 0x1C, 4u << 12);  // CCMR2: OC4M forced inactive
  b.wr(TIM4 + 0x20, 1u << 12);  // CCER: CC4E
  EXPECT_FALSE(b.dev().pin_level('B', 9));
  b.wr(TIM4 + 0x1C, 5u << 12);  // forced active
  EXPECT_TRUE(b.dev().pin_level('B', 9));
  for (const auto& r : b.records("warning")) EXPECT_EQ(r.name.find("no block drives it"), std::string::npos) << r.name;
}

TEST(Exti, FallingEdgeOnKeyPinSetsPendingOnlyOnceArmed) {
  FakeBoard b;
  b.set_bits(RCC_APB2ENR, (1u << 2) | (1u << 0));
  EXPECT_FALSE(b.dev().pin_level('A', 0));  // released key: pulled down
  // Edges before arming leave nothing behind.
  b.dev().drive_pin('A', 0, true);
  b.dev().drive_pin('A', 0, false);
  b.wr(EXTI_FTSR, 1);
  b.dev().drive_pin('A', 0, true);
  b.dev().drive_pin('A', 0, false);  // trigger selected but masked
  EXPECT_EQ(b.rd(EXTI_PR), 0u);
  b.wr(EXTI_IMR, 1);
  EXPECT_EQ(b.rd(EXTI_PR), 0u);
  EXPECT_FALSE(b.irq(6));
  b.dev().drive_pin('A', 0, true);  // press: rising edge, not selected
  EXPECT_EQ(b.rd(EXTI_PR), 0u);
  b.dev().drive_pin('A', 0, false);  // release: falling edge
  EXPECT_EQ(b.rd(EXTI_PR), 1u);
  EXPECT_TRUE(b.irq(6));
  b.wr(EXTI_PR, 0);  // writing 0 does nothing
  EXPECT_TRUE(b.irq(6));
  b.wr(EXTI_PR, 1);
  EXPECT_EQ(b.rd(EXTI_PR), 0u);
  EXPECT_FALSE(b.irq(6));
  // An input in analog mode has no Schmitt trigger: no edges.
  b.wr(GPIOA + CRL, 0x44444440);
  b.dev().drive_pin('A', 0, true);
  b.dev().drive_pin('A', 0, false);
  EXPECT_EQ(b.rd(EXTI_PR), 0u);
}

TEST(Exti, PortCPinReachesItsLineOnlyThroughTheAfioSelection) {
  FakeBoard b;
  b.set_bits(RCC_APB2ENR, (1u << 4) | (1u << 0));
  b.wr(EXTI_FTSR, 1u << 13);
  b.wr(EXTI_RTSR, 1u << 13);
  b.wr(EXTI_IMR, 1u << 13);
  b.dev().drive_pin('C', 13, true);  // line 13 still listens to PA13
  EXPECT_EQ(b.rd(EXTI_PR), 0u);
  b.wr(AFIO_EXTICR4, 0x0020);  // line 13 <- PC13, which is high: that is a rising edge
  EXPECT_EQ(b.rd(EXTI_PR), 1u << 13);
  b.wr(EXTI_PR, 1u << 13);
  b.dev().drive_pin('C', 13, false);
  EXPECT_EQ(b.rd(EXTI_PR), 1u << 13);
  EXPECT_TRUE(b.irq(40));
}

TEST(Exti, SoftwareTriggerAndLineToInterruptMapping) {
  const std::pair<int, int> lines[] = {{0, 6},  {1, 7},   {2, 8},   {3, 9},   {4, 10}, {5, 23},
                                       {9, 23}, {10, 40}, {13, 40}, {15, 40}, {16, 1}, {17, 41}};
  for (auto [line, irqn] : lines) {
    FakeBoard b;
    SCOPED_TRACE(line);
    const std::uint32_t bit = 1u << line;
    b.wr(EXTI_SWIER, bit);  // masked: no pending
    EXPECT_EQ(b.rd(EXTI_PR), 0u);
    b.wr(EXTI_SWIER, 0);
    b.wr(EXTI_IMR, bit);
    b.wr(EXTI_SWIER, 0);  // the bit is still 1 from before: no new trigger
    EXPECT_EQ(b.rd(EXTI_PR), 0u);
    b.wr(EXTI_PR, bit);  // clears SWIER too
    b.wr(EXTI_SWIER, bit);
    EXPECT_EQ(b.rd(EXTI_PR), bit);
    EXPECT_TRUE(b.irq(irqn));
    b.wr(EXTI_PR, bit);
    EXPECT_EQ(b.rd(EXTI_SWIER), 0u);
    EXPECT_FALSE(b.irq(irqn));
  }
  // Lines 10..15 share one interrupt: it stays up while any of them pends.
  FakeBoard b;
  b.wr(EXTI_IMR, (1u << 10) | (1u << 13));
  b.wr(EXTI_SWIER, (1u << 10) | (1u << 13));
  b.wr(EXTI_PR, 1u << 13);
  EXPECT_TRUE(b.irq(40));
  b.wr(EXTI_PR, 1u << 10);
  EXPECT_FALSE(b.irq(40));
}

}  // namespace
}  // namespace vbtest

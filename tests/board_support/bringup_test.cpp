// What each board-support bring-up leaves in the peripheral registers, read
// from the running image at the moment that bring-up has returned.
#include <cstdint>
#include <string>
#include <vector>

#include "board_fixture.hpp"

namespace bs {
namespace {

struct RegCheck {
  Stage stage;  // holds from the return of this bring-up on
  std::string what;
  std::uint32_t addr;
  std::uint32_t mask;
  std::uint32_t want;
};

constexpr std::uint32_t nib(int pin) { return 0xFu << (4 * (pin % 8)); }
constexpr std::uint32_t nib_val(int pin, std::uint32_t v) { return v << (4 * (pin % 8)); }

std::vector<RegCheck> expected_registers(std::uint32_t adc_value_addr) {
  using namespace reg;
  using S = Stage;
  return {
      // LEDs: PC2/PC3 push-pull 50 MHz, driven high (dark).
      {S::Led, "GPIOC clock", kRccApb2Enr, 1u << 4, 1u << 4},
      {S::Led, "PC2 push-pull 50 MHz", kGpioC + kCrl, nib(2), nib_val(2, 0x3)},
      {S::Led, "PC3 push-pull 50 MHz", kGpioC + kCrl, nib(3), nib_val(3, 0x3)},
      {S::Led, "PC2/PC3 high", kGpioC + kOdr, 0xC, 0xC},

      // Keys: floating inputs (and the two pins the shared mask catches),
      // lines 0 <- PA0 and 13 <- PC13, falling edge only, interrupts only.
      {S::Keys, "GPIOA, GPIOC, AFIO clocks", kRccApb2Enr, 0x15, 0x15},
      {S::Keys, "PA0 floating input", kGpioA + kCrl, nib(0), nib_val(0, 0x4)},
      {S::Keys, "PA13 floating input", kGpioA + kCrh, nib(13), nib_val(13, 0x4)},
      {S::Keys, "PC0 floating input", kGpioC + kCrl, nib(0), nib_val(0, 0x4)},
      {S::Keys, "PC13 floating input", kGpioC + kCrh, nib(13), nib_val(13, 0x4)},
      {S::Keys, "EXTICR1 line 0 <- port A", kAfioExticr1, 0xF, 0x0},
      {S::Keys, "EXTICR4 line 13 <- port C", kAfioExticr4, 0xF0, 0x20},
      {S::Keys, "EXTI IMR", kExtiImr, ~0u, 0x2001},
      {S::Keys, "EXTI EMR", kExtiEmr, ~0u, 0x0},
      {S::Keys, "EXTI RTSR", kExtiRtsr, ~0u, 0x0},
      {S::Keys, "EXTI FTSR", kExtiFtsr, ~0u, 0x2001},
      {S::Keys, "IRQ 6 priority 0x10", kNvicIpr + 4, 0xFFu << 16, 0x10u << 16},
      {S::Keys, "IRQ 40 priority 0x20", kNvicIpr + 40, 0xFF, 0x20},
      {S::Keys, "IRQ 6 enabled", kNvicIser, 1u << 6, 1u << 6},
      {S::Keys, "IRQ 40 enabled", kNvicIser + 4, 1u << 8, 1u << 8},
      {S::Keys, "PRIGROUP 6 (one preemption bit)", kScbAircr, 0x700, 0x600},

      // Analog input: PC1 analog, DMA1 ch1 circular half-words from ADC1->DR,
      // ADC clock PCLK2/8, channel 11 alone at 55.5 cycles, continuous,
      // software-started, right-aligned, calibration finished.
      {S::Adc, "ADC1 clock", kRccApb2Enr, 1u << 9, 1u << 9},
      {S::Adc, "DMA1 clock", kRccAhbEnr, 1u << 0, 1u << 0},
      {S::Adc, "PC1 analog", kGpioC + kCrl, nib(1), nib_val(1, 0x0)},
      {S::Adc, "DMA1 CCR1", kDma1Ccr1, ~0u, 0x2521},
      {S::Adc, "DMA1 CNDTR1", kDma1Cndtr1, ~0u, 1},
      {S::Adc, "DMA1 CPAR1", kDma1Cpar1, ~0u, 0x4001244C},
      {S::Adc, "DMA1 CMAR1 = &ADC_ConvertedValue", kDma1Cmar1, ~0u, adc_value_addr},
      {S::Adc, "ADCPRE PCLK2/8", kRccCfgr, 3u << 14, 3u << 14},
      {S::Adc, "SQ1 = channel 11", kAdcSqr3, 0x1F, 11},
      {S::Adc, "sequence length 1", kAdcSqr1, 0xFu << 20, 0},
      {S::Adc, "SMP11 = 55.5 cycles", kAdcSmpr1, 0x7u << 3, 5u << 3},
      {S::Adc, "CR1 independent, no scan", kAdcCr1, (0xFu << 16) | (1u << 8), 0},
      // ADON, CONT, DMA set; CAL, RSTCAL, ALIGN clear; EXTSEL 111 with EXTTRIG.
      {S::Adc, "CR2", kAdcCr2, 0x001E090F, 0x001E0103},

      // Analog output: PA4 analog, DAC channel 1 on alone, code 0.
      {S::Dac, "DAC clock", kRccApb1Enr, 1u << 29, 1u << 29},
      {S::Dac, "GPIOA clock", kRccApb2Enr, 1u << 2, 1u << 2},
      {S::Dac, "PA4 analog", kGpioA + kCrl, nib(4), nib_val(4, 0x0)},
      {S::Dac, "DAC_CR channel 1: EN1 only", kDacCr, 0xFFFF, 0x0001},
      {S::Dac, "DHR12R1", kDacDhr12r1, ~0u, 0},
      {S::Dac, "DOR1", kDacDor1, ~0u, 0},
  };
}

const char* stage_name(Stage s) { return kStageLabel[static_cast<int>(s)].data(); }

// At the return of each bring-up, every register set by it and by the ones
// before it holds its value; once the loop runs, they still do.
TEST_F(BoardTest, EachBringUpLeavesItsRegisters) {
  const auto adc_value = board_.symbol_address("ADC_ConvertedValue");
  ASSERT_TRUE(adc_value.has_value());
  const auto checks = expected_registers(*adc_value);
  // Every module clocks its peripherals before touching them, and nothing it
  // sets up makes a model complain.
  std::vector<std::string> complaints;
  board_.on_record([&](Picos, std::string_view kind, std::string_view name, double value) {
    if (kind == "unclocked" || kind == "warning") {
      complaints.push_back(std::string(kind) + " " + std::string(name) + " " + std::to_string(value));
    }
  });

  auto verify = [&](Stage reached, const char* when) {
    for (const auto& c : checks) {
      if (c.stage > reached) continue;
      EXPECT_EQ(peek(c.addr) & c.mask, c.want)
          << when << ": " << c.what << " (0x" << std::hex << c.addr << " = 0x" << peek(c.addr) << ")";
    }
    if (reached >= Stage::Adc) {
      EXPECT_EQ(board_.clocks().adcclk, 9'000'000u) << when << ": ADC clock";
    }
    if (reached >= Stage::Led) {
      EXPECT_FALSE(board_.led_lit(1)) << when;
      EXPECT_FALSE(board_.led_lit(2)) << when;
    }
  };

  for (Stage s : {Stage::Led, Stage::Keys, Stage::Adc, Stage::Dac}) {
    ASSERT_NO_FATAL_FAILURE(run_to_stage(s));
    verify(s, stage_name(s));
  }
  ASSERT_NO_FATAL_FAILURE(boot());
  verify(Stage::Dac, "after the first report");
  EXPECT_EQ(board_.dac_code(), 0);
  EXPECT_EQ(board_.unmodelled_access_count(), 0u);
  EXPECT_TRUE(complaints.empty()) << complaints.front();
  board_.on_record(nullptr);
}

// The converter is calibrated (reset-calibration, then calibration, with the
// converter powered) and only then started; nothing reaches memory before.
TEST(BringUpOrder, AdcCalibratedBeforeFirstConversion) {
  vbsim::Board board(image_path(), {.adc_volts = 1.0});
  const auto adc_value = board.symbol_address("ADC_ConvertedValue");
  ASSERT_TRUE(adc_value.has_value());

  // The key bring-up's line is on the wire up to its last byte: the analog
  // input bring-up begins as that byte leaves the transmit register.
  std::string almost = std::string(kStageLabel[2]) + std::string(kDone.substr(0, kDone.size() - 1));
  ASSERT_TRUE(board.run_until_output(almost, 100 * kMs));
  ASSERT_EQ(board.peek(reg::kAdcCr2), 0u) << "the ADC was set up before its turn";

  // Walk the bring-up a few processor cycles at a time (72 MHz: 13.9 ns),
  // much finer than the calls of the peripheral library.
  constexpr Picos kStep = 30'000;
  bool rstcal_seen = false;
  bool cal_seen = false;
  bool cal_done = false;
  bool started = false;
  bool adon_at_cal = true;
  for (Picos t = 0; t < 500 * kUs && !started; t += kStep) {
    board.run_for(kStep);
    const std::uint32_t cr2 = board.peek(reg::kAdcCr2);
    const std::uint32_t sr = board.peek(reg::kAdcSr);
    const bool calibrating = (cr2 & (reg::kAdcCr2Cal | reg::kAdcCr2RstCal)) != 0;
    started = (cr2 & reg::kAdcCr2Swstart) != 0 || (sr & (reg::kAdcSrStrt | reg::kAdcSrEoc)) != 0 ||
              board.read16(*adc_value) != 0;
    if (cr2 & reg::kAdcCr2RstCal) {
      EXPECT_FALSE(cal_seen) << "reset-calibration after calibration";
      rstcal_seen = true;
    }
    if (cr2 & reg::kAdcCr2Cal) {
      cal_seen = true;
      adon_at_cal = adon_at_cal && (cr2 & reg::kAdcCr2Adon) != 0;
    }
    if (cal_seen && !calibrating) cal_done = true;
    if (started) {
      EXPECT_FALSE(calibrating) << "conversion started during calibration, CR2 0x" << std::hex << cr2;
    }
  }
  EXPECT_TRUE(rstcal_seen);
  EXPECT_TRUE(cal_seen);
  EXPECT_TRUE(adon_at_cal) << "calibrated while powered down";
  EXPECT_TRUE(started) << "no conversion within 500 us";
  EXPECT_TRUE(cal_done) << "started before the calibration finished";
}

}  // namespace
}  // namespace bs

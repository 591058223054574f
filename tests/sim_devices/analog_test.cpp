// ADC1 (calibration, conversion timing), DMA1 channel 1 (circular transfers,
// flags, lazily planned batches) and the DAC.
#include <gtest/gtest.h>

#include "regs.hpp"

namespace vbtest {
namespace {

using vbsim::cycles_to_picos;
using vbsim::Devices;

constexpr std::uint32_t kBuf = FakeBoard::kRam + 0x100;
// 55.5 + 12.5 = 68 ADC cycles at 9 MHz: 7.556 us.
constexpr Picos kConv = cycles_to_picos(136, 18'000'000);
constexpr std::uint32_t kSmp55 = 5u << 3;  // channel 11 in SMPR1

// 72 MHz, ADC at PCLK2 / adcpre, clocks of GPIOC, ADC1 and DMA1 on.
void clocks_on(FakeBoard& b, std::uint32_t adcpre = 3) {
  ASSERT_TRUE(boot_72mhz(b));
  b.wr(RCC_CFGR, (b.rd(RCC_CFGR) & ~(3u << 14)) | (adcpre << 14));
  b.set_bits(RCC_APB2ENR, (1u << 9) | (1u << 4));
  b.set_bits(RCC_AHBENR, 1u << 0);
}

// Channel 11 first in the sequence, converter powered (ADON once).
void adc_on(FakeBoard& b, std::uint32_t adcpre = 3, std::uint32_t smpr1 = kSmp55) {
  if (b.rd(RCC_CFGR) == 0) clocks_on(b, adcpre);
  b.wr(GPIOC + CRL, b.rd(GPIOC + CRL) & ~(0xFu << 4));  // PC1 analog
  b.wr(ADC_SMPR1, smpr1);
  b.wr(ADC_SQR3, 11);
  b.wr(ADC_CR2, EXTSEL_SW);
  b.set_bits(ADC_CR2, ADON);
  b.run_for(us(2));  // past the power-up time
}

// DMA1 channel 1 from the ADC data register into RAM; then continuous
// conversions with calibration, started by software. Returns the start time.
Picos sampling_up(FakeBoard& b, std::uint32_t ccr_extra = 0, std::uint32_t count = 1) {
  clocks_on(b);
  b.wr(DMA_CPAR1, ADC_DR);
  b.wr(DMA_CMAR1, kBuf);
  b.wr(DMA_CNDTR1, count);
  b.wr(DMA_CCR1, 0x2520 | ccr_extra);  // high priority, 16/16 bit, circular
  b.set_bits(DMA_CCR1, 1);
  adc_on(b);
  b.set_bits(ADC_CR2, CONT);
  b.set_bits(ADC_CR2, ADC_DMA);
  b.set_bits(ADC_CR2, RSTCAL);
  while (b.rd(ADC_CR2) & RSTCAL) b.run_for(100'000);
  b.set_bits(ADC_CR2, CAL);
  while (b.rd(ADC_CR2) & CAL) b.run_for(100'000);
  b.set_bits(ADC_CR2, EXTTRIG | SWSTART);
  return b.now();
}

TEST(AdcCode, NearestStepHalvesUpClamped) {
  const std::pair<double, int> cases[] = {{-1.0, 0},
                                          {0.0, 0},
                                          {0.0004, 0},
                                          {0.0005, 1},
                                          {1.0, 1241},
                                          {1.65, 2048},
                                          {2.0, 2482},
                                          {3.2992, 4095},
                                          {3.3, 4095},
                                          {5.0, 4095},
                                          {1241 * 3.3 / 4096, 1241}};
  for (auto [v, code] : cases) EXPECT_EQ(Devices::adc_code_for(v), code) << v;
}

TEST(Adc, CalibrationBitsClearAfterTheirAdcClocks) {
  struct Case {
    std::uint32_t adcpre;
    Picos rstcal, cal;  // 4 and 83 ADC clocks
  };
  const Case cases[] = {{3, cycles_to_picos(4, 9'000'000), cycles_to_picos(83, 9'000'000)},
                        {2, cycles_to_picos(4, 12'000'000), cycles_to_picos(83, 12'000'000)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adcpre);
    FakeBoard b;
    adc_on(b, c.adcpre);
    const Picos t1 = b.now();
    b.set_bits(ADC_CR2, RSTCAL);
    b.run_until(t1 + c.rstcal - 1);
    EXPECT_TRUE(b.rd(ADC_CR2) & RSTCAL);
    b.run_until(t1 + c.rstcal);
    EXPECT_FALSE(b.rd(ADC_CR2) & RSTCAL);
    const Picos t2 = b.now();
    b.set_bits(ADC_CR2, CAL);
    b.run_until(t2 + c.cal - 1);
    EXPECT_TRUE(b.rd(ADC_CR2) & CAL);
    b.run_until(t2 + c.cal);
    EXPECT_FALSE(b.rd(ADC_CR2) & CAL);
  }
  EXPECT_EQ(cycles_to_picos(83, 9'000'000), 9'222'222u);
}

TEST(Adc, CalibrationWaitsForThePoweredConverter) {
  FakeBoard b;
  ASSERT_TRUE(boot_72mhz(b));
  b.wr(RCC_CFGR, b.rd(RCC_CFGR) | ADCPRE_DIV8);
  b.set_bits(RCC_APB2ENR, 1u << 9);
  b.wr(ADC_CR2, CAL);  // converter off
  b.run_for(ms(5));
  EXPECT_TRUE(b.rd(ADC_CR2) & CAL);
  const Picos on = b.now();
  b.set_bits(ADC_CR2, ADON);
  const Picos end = on + us(1) + cycles_to_picos(83, 9'000'000);  // after tSTAB
  b.run_until(end - 1);
  EXPECT_TRUE(b.rd(ADC_CR2) & CAL);
  b.run_until(end);
  EXPECT_FALSE(b.rd(ADC_CR2) & CAL);
}

TEST(Adc, ConversionStartsOnlyOnAdonRewriteOrSoftwareTrigger) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> writes;  // CR2 values after power-up (ADON | EXTSEL_SW)
    bool converts;
  };
  const std::uint32_t on = ADON | EXTSEL_SW;
  const std::vector<Case> cases = {
      {"nothing more", {}, false},
      {"ADON written again", {on}, true},
      {"ADON with another bit changing", {on | ADC_DMA}, false},
      {"SWSTART without EXTTRIG", {on | SWSTART}, false},
      {"EXTTRIG then SWSTART", {on | EXTTRIG, on | EXTTRIG | SWSTART}, true},
      {"SWSTART with another trigger selected", {ADON | EXTTRIG | SWSTART | (4u << 17)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeBoard b;
    b.dev().set_adc_volts(1.0);
    adc_on(b);
    b.set_bits(ADC1 + 4, 1u << 5);  // EOCIE
    for (std::uint32_t w : c.writes) b.wr(ADC_CR2, w);
    const Picos t = b.now();
    EXPECT_FALSE(b.rd(ADC_CR2) & SWSTART);  // cleared as the conversion starts (or never kept)
    b.run_until(t + kConv - 1);
    EXPECT_FALSE(b.rd(ADC_SR) & EOC);
    b.run_until(t + kConv);
    EXPECT_EQ(bool(b.rd(ADC_SR) & EOC), c.converts);
    EXPECT_EQ(b.irq(18), c.converts);
    if (!c.converts) continue;
    EXPECT_EQ(b.rd(ADC_DR), 1241u);  // reading the result clears EOC
    EXPECT_FALSE(b.rd(ADC_SR) & EOC);
    EXPECT_FALSE(b.irq(18));
    b.run_for(ms(1));  // single mode: no second result
    EXPECT_FALSE(b.rd(ADC_SR) & EOC);
  }
}

TEST(Adc, EndOfConversionInterruptComesBackAfterEachDataRead) {
  FakeBoard b;
  b.dev().set_adc_volts(2.0);
  adc_on(b);
  b.set_bits(ADC1 + 4, 1u << 5);  // EOCIE
  b.wr(ADC_CR2, b.rd(ADC_CR2) | CONT);
  b.wr(ADC_CR2, b.rd(ADC_CR2));  // ADON alone: start
  const Picos t = b.now();
  for (int k = 1; k <= 4; ++k) {
    b.run_until(t + k * kConv - 1);
    EXPECT_FALSE(b.irq(18)) << k;
    b.run_until(t + k * kConv);
    EXPECT_TRUE(b.irq(18)) << k;
    EXPECT_EQ(b.rd(ADC_DR), 2482u);  // what a handler does
    EXPECT_FALSE(b.irq(18));
  }
}

TEST(Adc, SampleTimeAndPrescalerSetTheConversionTime) {
  struct Case {
    std::uint32_t adcpre, smp;
    std::uint32_t half_cycles, adcclk;
  };
  const Case cases[] = {{3, 5, 136, 9'000'000},
                        {3, 0, 28, 9'000'000},
                        {3, 7, 504, 9'000'000},
                        {2, 5, 136, 12'000'000},
                        {0, 3, 82, 36'000'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.adcpre << "/" << c.smp);
    FakeBoard b;
    adc_on(b, c.adcpre, c.smp << 3);
    b.set_bits(ADC_CR2, 0);  // ADON rewritten alone: one conversion
    const Picos t = b.now(), p = cycles_to_picos(c.half_cycles, 2ull * c.adcclk);
    b.run_until(t + p - 1);
    EXPECT_FALSE(b.rd(ADC_SR) & EOC);
    b.run_until(t + p);
    EXPECT_TRUE(b.rd(ADC_SR) & EOC);
    EXPECT_EQ(b.records("warning").size(), c.adcclk > 14'000'000 ? 1u : 0u);
  }
}

// SQ1 is a five-bit field but the chip has channels 0..17 only: a sequence
// naming another converts nothing real. It is recorded, and the converter
// still finishes (shortest sample time, code 0) instead of reading a
// sample-time field that does not exist.
TEST(Adc, ChannelAboveSeventeenIsRecordedAndConvertsNothing) {
  for (const std::uint32_t ch : {17u, 18u, 21u, 31u}) {
    SCOPED_TRACE(ch);
    FakeBoard b;
    b.dev().set_adc_volts(2.0);
    adc_on(b, 3, 0x00FFFFFF);  // every SMPR1 field at 239.5 cycles
    b.wr(ADC_SQR3, ch);
    b.set_bits(ADC_CR2, 0);  // ADON rewritten alone: one conversion
    const bool exists = ch <= 17;
    const Picos t = b.now(), p = cycles_to_picos(exists ? 504 : 28, 18'000'000);
    b.run_until(t + p - 1);
    EXPECT_FALSE(b.rd(ADC_SR) & EOC);
    b.run_until(t + p);
    EXPECT_TRUE(b.rd(ADC_SR) & EOC);
    EXPECT_EQ(b.rd(ADC_DR), 0u) << "only PC1 holds a voltage";
    std::vector<FakeBoard::Record> invalid;
    for (const auto& w : b.records("warning"))
      if (w.name == "ADC1 channel above 17") invalid.push_back(w);
    ASSERT_EQ(invalid.size(), exists ? 0u : 1u);
    if (!exists) EXPECT_EQ(invalid[0].value, ch);
  }
}

TEST(AdcDma, ContinuousConversionsLandInMemoryAndFollowTheInput) {
  FakeBoard b;
  b.dev().set_adc_volts(1.0);
  const Picos ts = sampling_up(b);
  b.run_until(ts + kConv - 1);
  EXPECT_EQ(b.ram16(kBuf), 0u);
  b.run_until(ts + kConv);
  EXPECT_EQ(b.ram16(kBuf), 1241u);
  b.run_until(ts + 10 * kConv + kConv / 3);
  b.dev().set_adc_volts(2.0);  // mid-conversion: the result at its end sees it
  b.run_until(ts + 11 * kConv - 1);
  EXPECT_EQ(b.ram16(kBuf), 1241u);
  b.run_until(ts + 11 * kConv);
  EXPECT_EQ(b.ram16(kBuf), 2482u);
  // Registers read consistently at any moment.
  b.run_for(ms(3) + 12345);
  EXPECT_EQ(b.rd(DMA_CNDTR1), 1u);
  EXPECT_EQ(b.rd(DMA_ISR) & 0xFu, 0x7u);  // GIF, TCIF, HTIF
  EXPECT_EQ(b.rd(ADC_DR), 2482u);
  EXPECT_FALSE(b.rd(ADC_SR) & EOC);  // the DMA read took it
  EXPECT_FALSE(b.irq(11));           // no DMA interrupt enabled
}

TEST(AdcDma, SteadyInputCostsNoEvents) {
  FakeBoard b;
  b.dev().set_adc_volts(0.5);
  const Picos ts = sampling_up(b);
  b.run_until(ts + 2 * kConv);
  ASSERT_EQ(b.ram16(kBuf), Devices::adc_code_for(0.5));
  const auto events = b.events_run(), writes = b.ram_writes();
  b.run_for(vbsim::kPicosPerSecond);
  EXPECT_EQ(b.events_run(), events);
  EXPECT_EQ(b.pending_events(), 0u);
  EXPECT_EQ(b.ram_writes(), writes);
  // A change costs one conversion's event, then it is quiet again.
  b.dev().set_adc_volts(3.0);
  b.run_for(vbsim::kPicosPerSecond);
  EXPECT_EQ(b.events_run(), events + 1);
  EXPECT_EQ(b.ram16(kBuf), Devices::adc_code_for(3.0));
}

TEST(AdcDma, CircularBufferCountAndContentsMatchTheNumberOfConversions) {
  FakeBoard b;
  b.dev().set_adc_volts(1.0);
  const Picos ts = sampling_up(b, 1u << 7 /* MINC */, 5);
  // Check the count against the conversions done at odd moments, lazily computed.
  const Picos at[] = {kConv / 2, kConv, 3 * kConv + 7, ms(1) + 1234, ms(1) + 1234 + 2 * kConv, ms(250) + 99};
  for (Picos d : at) {
    b.run_until(ts + d);
    const std::uint64_t n = d / kConv;
    EXPECT_EQ(b.rd(DMA_CNDTR1), 5 - n % 5) << d;
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(b.ram16(kBuf + 2 * i), 1241u);
  // A new input is written slot by slot, in order, one per conversion.
  const std::uint64_t n0 = (b.now() - ts) / kConv;
  b.dev().set_adc_volts(2.0);
  for (std::uint64_t k = 1; k <= 5; ++k) {
    b.run_until(ts + (n0 + k) * kConv);
    for (std::uint64_t i = 0; i < 5; ++i) {
      const bool rewritten = ((i + 5 - n0 % 5) % 5) < k;
      EXPECT_EQ(b.ram16(kBuf + 2 * i), rewritten ? 2482u : 1241u) << "k " << k << " slot " << i;
    }
  }
  const auto events = b.events_run();
  b.run_for(ms(10));
  EXPECT_EQ(b.events_run(), events);
}

TEST(AdcDma, HalfAndFullTransferInterrupts) {
  FakeBoard b;
  const Picos ts = sampling_up(b, (1u << 7) | (1u << 1) | (1u << 2), 4);  // MINC, TCIE, HTIE
  b.run_until(ts + 2 * kConv - 1);
  EXPECT_FALSE(b.irq(11));
  b.run_until(ts + 2 * kConv);
  EXPECT_TRUE(b.irq(11));
  EXPECT_EQ(b.rd(DMA_ISR) & 0xFu, 0x5u);  // HTIF, GIF
  EXPECT_EQ(b.rd(DMA_CNDTR1), 2u);
  b.wr(DMA_IFCR, 1);  // CGIF1 clears them all
  EXPECT_FALSE(b.irq(11));
  b.run_until(ts + 4 * kConv - 1);
  EXPECT_FALSE(b.irq(11));
  b.run_until(ts + 4 * kConv);
  EXPECT_TRUE(b.irq(11));
  EXPECT_EQ(b.rd(DMA_ISR) & 0xFu, 0x3u);  // TCIF, GIF
  EXPECT_EQ(b.rd(DMA_CNDTR1), 4u);        // reloaded
  b.wr(DMA_IFCR, 1u << 1);
  EXPECT_FALSE(b.irq(11));
}

TEST(AdcDma, NonCircularChannelStopsAfterItsCount) {
  FakeBoard b;
  b.dev().set_adc_volts(1.0);
  b.poke_ram16(kBuf + 6, 0xBEEF);
  const Picos ts = sampling_up(b, 1u << 7, 3);
  b.wr(DMA_CCR1, 0);  // reprogram without CIRC
  b.wr(DMA_CNDTR1, 3);
  b.wr(DMA_CCR1, 0x2580 | 1);
  b.run_for(ms(2));
  EXPECT_EQ(b.rd(DMA_CNDTR1), 0u);
  EXPECT_EQ(b.rd(DMA_ISR) & 2u, 2u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.ram16(kBuf + 2 * i), 1241u);
  EXPECT_EQ(b.ram16(kBuf + 6), 0xBEEFu);
  EXPECT_TRUE(b.rd(ADC_SR) & EOC);  // nobody reads DR any more
  (void)ts;
}

TEST(AdcDma, TransferErrorDisablesTheChannel) {
  FakeBoard b;
  clocks_on(b);
  b.wr(DMA_CPAR1, ADC_DR);
  b.wr(DMA_CMAR1, 0x30000000);  // nothing there
  b.wr(DMA_CNDTR1, 1);
  b.wr(DMA_CCR1, 0x2520 | (1u << 3) | 1);  // TEIE
  adc_on(b);
  b.wr(ADC_CR2, b.rd(ADC_CR2) | CONT | ADC_DMA);
  b.wr(ADC_CR2, b.rd(ADC_CR2));  // start
  b.run_for(ms(1));
  EXPECT_EQ(b.rd(DMA_ISR) & 0x9u, 0x9u);  // TEIF, GIF
  EXPECT_FALSE(b.rd(DMA_CCR1) & 1u);
  EXPECT_TRUE(b.irq(11));
}

struct DacBench : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(boot_72mhz(b));
    b.set_bits(RCC_APB1ENR, 1u << 29);
    b.wr(DAC_CR, 3);  // EN1, output buffer off (its range is tested on the chip), no trigger
  }
  static constexpr Picos kApb1 = cycles_to_picos(1, 36'000'000);
  FakeBoard b;
};

TEST_F(DacBench, HoldingRegisterReachesOutputOneApb1ClockLater) {
  const Picos t = b.now();
  b.wr(DAC_DHR12R1, 0xF4D9);  // only bits 11..0 are kept
  EXPECT_EQ(b.rd(DAC_DHR12R1), 0x4D9u);
  b.run_until(t + kApb1 - 1);
  EXPECT_EQ(b.rd(DAC_DOR1), 0u);
  EXPECT_EQ(b.dev().dac_volts(), 0.0);
  b.run_until(t + kApb1);
  EXPECT_EQ(b.rd(DAC_DOR1), 1241u);
  EXPECT_EQ(b.dev().dac_code(), 1241u);
  EXPECT_DOUBLE_EQ(b.dev().dac_volts(), 1241 * 3.3 / 4096);
  ASSERT_EQ(b.records("dac").size(), 1u);
  EXPECT_EQ(b.records("dac")[0].value, 1241);
  EXPECT_EQ(b.records("dac")[0].t, t + kApb1);
  b.wr(DAC_DOR1, 7);  // read-only
  EXPECT_EQ(b.rd(DAC_DOR1), 1241u);
  b.wr(DAC_CR, 0);  // channel off: the pin is not driven
  EXPECT_EQ(b.dev().dac_volts(), 0.0);
  EXPECT_EQ(b.dev().dac_code(), 1241u);
}

TEST_F(DacBench, AlignmentsOfTheHoldingRegisters) {
  struct Case {
    std::uint32_t reg, value;
    unsigned size;
    std::uint32_t dor;
  };
  const Case cases[] = {
      {DAC_DHR12R1, 0xABC, 4, 0xABC},  {DAC_DHR12L1, 0xABC5, 4, 0xABC},
      {DAC_DHR8R1, 0x1AB, 4, 0xAB0},   {DAC_DHR12RD, 0x0DEF0ABC, 4, 0xABC},
      {DAC_DHR12R1, 0xFFFF, 2, 0xFFF}, {DAC_DHR12R1, 0x12, 1, 0xF12}};  // a byte store touches its own lane only
  for (const auto& c : cases) {
    b.wr(c.reg, c.value, c.size);
    b.run_for(kApb1);
    EXPECT_EQ(b.rd(DAC_DOR1), c.dor) << std::hex << c.reg << " " << c.value;
  }
}

TEST_F(DacBench, WithSoftwareTriggerTheOutputWaitsForTheTrigger) {
  b.wr(DAC_CR, 1 | (1u << 2) | (7u << 3));  // TEN1, TSEL1 = software
  b.wr(DAC_DHR12R1, 2482);
  b.run_for(ms(1));
  EXPECT_EQ(b.rd(DAC_DOR1), 0u);
  b.wr(DAC_SWTRIGR, 1);
  EXPECT_EQ(b.rd(DAC_SWTRIGR), 1u);
  b.run_for(kApb1);
  EXPECT_EQ(b.rd(DAC_DOR1), 2482u);
  EXPECT_EQ(b.rd(DAC_SWTRIGR), 0u);
}

}  // namespace
}  // namespace vbtest

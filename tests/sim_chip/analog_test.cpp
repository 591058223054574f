// ADC1 and the DAC on their pins, through the chip_poke image: every
// external channel reads its pin, the internal channels behind TSVREFE,
// scan sequences carried to memory by DMA, both DAC channels with and
// without their output buffer, and pins set up the wrong way.
#include <cmath>

#include "chip.hpp"
#include "vbsim/devices.hpp"

namespace {

using namespace chiptest;
using vbsim::BoardOptions;
using vbsim::Devices;

// Absolute addresses for the Op steps; CRL and BSRR are offsets added to a port base.
constexpr std::uint32_t GPIOA = 0x40010800, GPIOB = 0x40010C00, GPIOC = 0x40011000, CRL = 0x00, BSRR = 0x10;
constexpr std::uint32_t ADC = 0x40012400, ADC_SR = ADC, ADC_CR1 = ADC + 0x04, ADC_CR2 = ADC + 0x08,
                        ADC_SQR1 = ADC + 0x2C, ADC_SQR2 = ADC + 0x30, ADC_SQR3 = ADC + 0x34, ADC_DR = ADC + 0x4C;
// EOC belongs to ADC_SR and SCAN to ADC_CR1; ADON, CONT, DMA and TSVREFE are ADC_CR2 bits, so SCAN
// and DMA share a value in different registers.
constexpr std::uint32_t EOC = 1u << 1, SCAN = 1u << 8, ADON = 1u << 0, CONT = 1u << 1, DMA = 1u << 8,
                        TSVREFE = 1u << 23;
constexpr std::uint32_t DAC = 0x40007400, DAC_CR = DAC, DAC_SWTRIGR = DAC + 0x04, DAC_DHR12R1 = DAC + 0x08,
                        DAC_DHR12R2 = DAC + 0x14, DAC_DHR12RD = DAC + 0x20, DAC_DOR1 = DAC + 0x2C,
                        DAC_DOR2 = DAC + 0x30;
constexpr std::uint32_t DMA1 = 0x40020000, DMA_ISR = DMA1, DMA_CCR1 = DMA1 + 0x08, DMA_CNDTR1 = DMA1 + 0x0C,
                        DMA_CPAR1 = DMA1 + 0x10, DMA_CMAR1 = DMA1 + 0x14;
constexpr std::uint32_t kBuffer = 0x20008000;  // free RAM in chip_poke

// GPIOA..C, ADC1, DMA1 and DAC clocked; every ADC pin in analog mode.
std::vector<Op> analog_setup() {
  // Nibble 0 is analog and 0x4 a floating input: GPIOA CRL 0 makes PA0..PA7 analog, 0x44444400
  // keeps only PB0 and PB1 analog, and 0x44000000 keeps PC0..PC5 analog.
  return {{kWrite, RCC_APB2ENR, (1u << 2) | (1u << 3) | (1u << 4) | (1u << 9)},
          {kWrite, RCC_APB1ENR, 1u << 29},
          {kWrite, RCC_AHBENR, 0x15},
          {kWrite, GPIOA + CRL, 0},
          {kWrite, GPIOB + CRL, 0x44444400},
          {kWrite, GPIOC + CRL, 0x44000000},
          {kWrite, ADC_CR2, ADON},  // power-up, then tSTAB
          {kSpin, 0, 50}};
}

// One regular conversion of a channel; cr2 carries TSVREFE when wanted
// (then the internal channels' start-up time is waited out first).
std::vector<Op> convert(std::uint32_t ch, std::uint32_t cr2 = 0) {
  // When cr2 adds bits, the first CR2 write changes them; the second write, identical to what CR2
  // already holds, is the start. Reading DR in between takes any earlier result, so the EOC polled
  // next belongs to this conversion.
  return {{kWrite, ADC_SQR3, ch},
          {kWrite, ADC_CR2, ADON | cr2},
          {kSpin, 0, (cr2 & TSVREFE) ? 40u : 0u},  // tSTART: 10 us at most
          {kRead, ADC_DR, 0},
          {kWrite, ADC_CR2, ADON | cr2},  // ADON again, nothing else changed: start
          {kPoll, ADC_SR, EOC},
          {kRead, ADC_DR, 0}};
}

// The expected code comes from the simulator's Devices, so expectation and model convert voltage
// with the same rule.
std::uint32_t code(double v) { return Devices::adc_code_for(v); }

class AnalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing chip_poke image skips the tests instead of failing them.
    if (!std::filesystem::exists(image("chip_poke"))) GTEST_SKIP() << "test images not built";
  }
};

TEST_F(AnalogTest, EveryExternalChannelReadsItsOwnPin) {
  struct Case {
    int ch;
    const char* pin;
  };
  // Channel 0 (PA0) is checked separately below; channels 12 and 13 and the internal 16 and 17 are
  // left out here.
  const Case cases[] = {{1, "PA1"}, {2, "PA2"}, {3, "PA3"},  {4, "PA4"},  {5, "PA5"},  {6, "PA6"}, {7, "PA7"},
                        {8, "PB0"}, {9, "PB1"}, {10, "PC0"}, {11, "PC1"}, {14, "PC4"}, {15, "PC5"}};
  Chip chip;
  chip.run(analog_setup());
  // A different voltage on every pin: a channel wired to the wrong pin reads another's.
  for (const Case& c : cases) chip.board.set_analog(c.pin, 0.1 + 0.2 * c.ch);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pin);
    // Channel 1 expects code(0.3) and channel 15 code(3.1); every level stays below 3.3 V.
    EXPECT_EQ(chip.run(convert(static_cast<std::uint32_t>(c.ch))).back(), code(0.1 + 0.2 * c.ch));
  }
  // PA0 is KEY1 (pulled down, high while pressed).
  EXPECT_EQ(chip.run(convert(0)).back(), 0u);
  chip.board.key_down(1);
  // With KEY1 pressed PA0 is at full scale, code 4095.
  EXPECT_EQ(chip.run(convert(0)).back(), 4095u);
  chip.board.key_up(1);
  // The message, which dereferences begin(), is only built when the check fails, that is when the
  // map is not empty.
  EXPECT_TRUE(chip.warnings.empty()) << chip.warnings.begin()->first;
  EXPECT_FALSE(chip.board.faulted());
}

TEST_F(AnalogTest, InternalChannelsNeedTsvrefeAndFollowTheTemperature) {
  struct Case {
    double celsius;
    double sensor_volts;  // datasheet typical: V25 = 1.43 V, falling 4.3 mV per degree
  };
  // Worked values: 85 °C gives 1.43 − 60 × 0.0043 = 1.172 V, −20 °C gives 1.43 + 45 × 0.0043 =
  // 1.6235 V.
  for (const Case& c : {Case{25, 1.43}, Case{85, 1.43 - 60 * 0.0043}, Case{-20, 1.43 + 45 * 0.0043}}) {
    SCOPED_TRACE(c.celsius);
    Chip chip(BoardOptions{.temperature_c = c.celsius});
    chip.run(analog_setup());
    EXPECT_EQ(chip.run(convert(16, TSVREFE)).back(), code(c.sensor_volts));
    // VREFINT reads 1.20 V whatever the temperature.
    EXPECT_EQ(chip.run(convert(17, TSVREFE)).back(), code(1.20));
    EXPECT_TRUE(chip.warnings.empty());
  }
  // Switched off, both read nothing, and the program is told once.
  Chip chip;
  chip.run(analog_setup());
  // Channel 17 and then 16 are read without TSVREFE; the shared warning is counted once for both.
  EXPECT_EQ(chip.run(convert(17)).back(), 0u);
  EXPECT_EQ(chip.run(convert(16)).back(), 0u);
  EXPECT_EQ(chip.warnings["ADC1 channel 16/17 read with TSVREFE clear (reads 0 V)"], 1);
  // The temperature may change during a run.
  chip.board.set_temperature(50);
  // 50 °C gives 1.43 − 25 × 0.0043 = 1.3225 V on the same chip, without a new board.
  EXPECT_EQ(chip.run(convert(16, TSVREFE)).back(), code(1.43 - 25 * 0.0043));
}

// The sensor and VREFINT need tSTART (10 us at most) after TSVREFE: a
// conversion that ends sooner reads 0 V, and the program is told once.
TEST_F(AnalogTest, InternalChannelsReadNothingUntilTheyHaveStartedUp) {
  struct Case {
    const char* what;
    std::uint32_t spin;  // loops between TSVREFE and the conversion's start
    bool settled;
  };
  const Case cases[] = {{"converted at once", 0, false}, {"after tSTART", 40, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Chip chip;
    chip.run(analog_setup());
    // At once: no spin step at all between the two writes (each step of
    // the program takes tens of cycles).
    std::vector<Op> ops = {{kWrite, ADC_SQR3, 17}, {kWrite, ADC_CR2, ADON | TSVREFE}};
    if (c.spin != 0) ops.push_back({kSpin, 0, c.spin});
    // Index of the first DR read in the run's output, one entry per step: with no spin, ops holds
    // 2 steps, so the start is 2, the poll 3 and the read 4; with a spin it is 5.
    const std::size_t first = ops.size() + 2;
    ops.insert(ops.end(), {{kWrite, ADC_CR2, ADON | TSVREFE},
                           {kPoll, ADC_SR, EOC},
                           {kRead, ADC_DR, 0},
                           {kSpin, 0, 40},
                           {kWrite, ADC_CR2, ADON | TSVREFE},  // again, long after
                           {kPoll, ADC_SR, EOC},
                           {kRead, ADC_DR, 0}});
    const auto out = chip.run(ops);
    // A conversion started too soon after TSVREFE reads 0; the second one, 40 loops later, always
    // reads VREFINT.
    EXPECT_EQ(out[first], c.settled ? code(1.20) : 0u);
    EXPECT_EQ(out.back(), code(1.20));
    EXPECT_EQ(chip.warnings["ADC1 channel 16/17 converted within tSTART of TSVREFE (reads 0 V)"], c.settled ? 0 : 1);
  }
}

TEST_F(AnalogTest, VddaFromVrefintIsTheBoardsSupply) {
  // The common way to measure the supply: VDDA = 1.20 V * 4095 / VREFINT code.
  Chip chip;
  chip.run(analog_setup());
  // A code near 1.20 / 3.3 of 4095, about 1489, gives back close to 3.3 V.
  const double vrefint = chip.run(convert(17, TSVREFE)).back();
  // Guards the division that follows.
  ASSERT_GT(vrefint, 0);
  EXPECT_NEAR(1.20 * 4095 / vrefint, 3.3, 0.01);
}

TEST_F(AnalogTest, ChannelsAboveSeventeenAreRecordedAsInvalid) {
  Chip chip;
  chip.run(analog_setup());
  // The converter still finishes: shortest sample time, code 0.
  const auto out =
      chip.run({{kWrite, ADC_SQR3, 18}, {kWrite, ADC_CR2, ADON}, {kPoll, ADC_SR, EOC}, {kRead, ADC_DR, 0}});
  // out[2] is the EOC poll, nonzero once the conversion finished; out[3] is the DR read.
  EXPECT_GT(out[2], 0u);
  EXPECT_EQ(out[3], 0u);
  EXPECT_EQ(chip.warnings["ADC1 channel above 17"], 1);
}

TEST_F(AnalogTest, ScanSequenceReachesMemoryThroughDmaRankByRank) {
  Chip chip;
  chip.board.set_analog("PA1", 0.5);
  chip.board.set_analog("PC0", 2.5);
  chip.board.set_analog("PB1", 1.0);
  auto ops = analog_setup();
  // Ranks: PA1, VREFINT, PC0, temperature, PB1, PA1 again (L = 5).
  const std::uint32_t sqr3 = 1 | (17 << 5) | (10 << 10) | (16 << 15) | (9 << 20) | (1 << 25);
  const std::vector<Op> setup = {{kWrite, ADC_CR1, SCAN},
                                 {kWrite, ADC_SQR1, 5u << 20},
                                 {kWrite, ADC_SQR3, sqr3},
                                 {kWrite, DMA_CPAR1, ADC_DR},
                                 {kWrite, DMA_CMAR1, kBuffer},
                                 {kWrite, DMA_CNDTR1, 6},
                                 // half-words, memory increment, normal mode
                                 {kWrite, DMA_CCR1, (1u << 7) | (1u << 8) | (1u << 10) | 1u},
                                 {kWrite, ADC_CR2, ADON | DMA | TSVREFE},
                                 {kSpin, 0, 40},                           // tSTART
                                 {kWrite, ADC_CR2, ADON | DMA | TSVREFE},  // start the group
                                 {kPoll, DMA_ISR, 1u << 1},                // TCIF1
                                 {kRead, ADC_SR, 0},
                                 {kRead, DMA_CNDTR1, 0}};
  ops.insert(ops.end(), setup.begin(), setup.end());
  const auto out = chip.run(ops);
  // out.size() − 3 is the TCIF1 poll; the last entry is CNDTR1, 0 once all six half-words were
  // moved.
  ASSERT_GT(out[out.size() - 3], 0u) << "the transfers never completed";
  EXPECT_EQ(out.back(), 0u);
  std::array<std::uint16_t, 6> got{};
  chip.board.read_bytes(kBuffer, got.data(), sizeof got);
  // Slots follow the ranks; code(1.43) is the sensor at the default board temperature, as in the
  // 25 °C case.
  const std::array<std::uint16_t, 6> want = {
      static_cast<std::uint16_t>(code(0.5)), static_cast<std::uint16_t>(code(1.2)),
      static_cast<std::uint16_t>(code(2.5)), static_cast<std::uint16_t>(code(1.43)),
      static_cast<std::uint16_t>(code(1.0)), static_cast<std::uint16_t>(code(0.5))};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(chip.warnings.empty());
}

TEST_F(AnalogTest, ContinuousScanIntoACircularBufferFollowsEveryInput) {
  Chip chip;
  chip.board.set_analog("PA2", 0.3);
  chip.board.set_analog("PA3", 3.0);
  auto ops = analog_setup();
  const std::vector<Op> setup = {{kWrite, ADC_CR1, SCAN},
                                 {kWrite, ADC_SQR1, 2u << 20},
                                 {kWrite, ADC_SQR3, 2 | (3 << 5) | (17 << 10)},
                                 {kWrite, DMA_CPAR1, ADC_DR},
                                 {kWrite, DMA_CMAR1, kBuffer},
                                 {kWrite, DMA_CNDTR1, 3},
                                 {kWrite, DMA_CCR1, (1u << 5) | (1u << 7) | (1u << 8) | (1u << 10) | 1u},
                                 {kWrite, ADC_CR2, ADON | CONT | DMA | TSVREFE},
                                 {kSpin, 0, 40},  // tSTART
                                 {kWrite, ADC_CR2, ADON | CONT | DMA | TSVREFE}};
  ops.insert(ops.end(), setup.begin(), setup.end());
  chip.run(ops);
  const auto buffer = [&] {
    std::array<std::uint16_t, 3> b{};
    chip.board.read_bytes(kBuffer, b.data(), sizeof b);
    return b;
  };
  // CONT restarts the scan, so later conversions keep overwriting the same three slots.
  chip.board.run_for(us(100));
  EXPECT_EQ(buffer(),
            (std::array<std::uint16_t, 3>{static_cast<std::uint16_t>(code(0.3)), static_cast<std::uint16_t>(code(3.0)),
                                          static_cast<std::uint16_t>(code(1.2))}));
  chip.board.set_analog("PA3", 1.5);
  chip.board.run_for(us(100));
  EXPECT_EQ(buffer()[1], code(1.5));
  EXPECT_EQ(buffer()[0], code(0.3)) << "each rank keeps its own slot";
}

TEST_F(AnalogTest, AChannelOnAPinThatIsNotAnalogReadsThePadAndWarnsOncePerPin) {
  Chip chip;
  auto ops = analog_setup();
  // PC0, PC1, PC4 and PC5 stay analog; PC6 and PC7 become floating inputs.
  ops.push_back({kWrite, GPIOC + CRL, 0x44003300});  // PC2, PC3 push-pull outputs
  // PC2 driven high and PC3 left low, so channel 12 reads 4095 and channel 13 reads 0.
  ops.push_back({kWrite, GPIOC + BSRR, 1u << 2});
  chip.run(ops);
  EXPECT_EQ(chip.run(convert(12)).back(), 4095u);
  EXPECT_EQ(chip.run(convert(13)).back(), 0u);
  // A second read of channel 12 still leaves one warning for PC2.
  EXPECT_EQ(chip.run(convert(12)).back(), 4095u);
  EXPECT_EQ(chip.warnings["ADC1 channel 12 reads PC2, which is not in analog mode"], 1);
  EXPECT_EQ(chip.warnings["ADC1 channel 13 reads PC3, which is not in analog mode"], 1);
}

TEST_F(AnalogTest, AnalogLevelsOnlyOnFreeAdcPins) {
  Chip chip;
  // Non-ADC pins, the key pins PA0 and PC13, PC2 and malformed names all throw.
  for (const char* bad : {"PB5", "PD0", "PA0", "PC2", "PC13", "P", "PA", "PA16", "QA1", "PA1x"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(chip.board.set_analog(bad, 1.0), std::invalid_argument);
  }
  // The port letter is accepted in lower case and reads back under 'C'.
  EXPECT_NO_THROW(chip.board.set_analog("pc5", 1.0));
  EXPECT_DOUBLE_EQ(chip.board.devices().analog('C', 5), 1.0);
}

TEST_F(AnalogTest, DacChannelsWithAndWithoutTheirOutputBuffer) {
  struct Case {
    int ch;
    bool buffer_off;
    std::uint32_t code;
    double volts;
  };
  // Unbuffered volts are code × 3.3 / 4096; the buffered cases stay within 0.2..3.1 V, with 2048
  // giving 1.65 V and 1241 about 1.0 V on the same scale.
  const Case cases[] = {
      {1, false, 0, 0.2},
      {1, false, 4095, 3.1},
      {1, false, 2048, 1.65},
      {1, true, 0, 0.0},
      {1, true, 4095, 4095 * 3.3 / 4096},
      {2, false, 0, 0.2},
      {2, false, 4095, 3.1},
      {2, false, 1241, 1241 * 3.3 / 4096},
      {2, true, 0, 0.0},
      {2, true, 4095, 4095 * 3.3 / 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "DAC" << c.ch << (c.buffer_off ? " unbuffered " : " buffered ") << c.code);
    Chip chip;
    // Channel 2's bits sit 16 higher in DAC_CR; bit 0 enables the channel and bit 1 turns its
    // buffer off.
    const std::uint32_t shift = c.ch == 1 ? 0 : 16;
    chip.run({{kWrite, RCC_APB2ENR, 1u << 2},
              {kWrite, RCC_APB1ENR, 1u << 29},
              {kWrite, GPIOA + CRL, 0x44004444},  // PA4, PA5 analog
              {kWrite, DAC_CR, (1u | (c.buffer_off ? 2u : 0u)) << shift},
              {kWrite, c.ch == 1 ? DAC_DHR12R1 : DAC_DHR12R2, c.code},
              {kSpin, 0, 10}});
    EXPECT_EQ(chip.read(c.ch == 1 ? DAC_DOR1 : DAC_DOR2), c.code);
    EXPECT_NEAR(chip.board.devices().dac_output_volts(c.ch), c.volts, 1e-9);
    // 3 − ch names the other channel: 1 gives 2 and 2 gives 1.
    EXPECT_EQ(chip.board.devices().dac_output_volts(3 - c.ch), 0.0) << "the other channel is off";
  }
}

TEST_F(AnalogTest, SoftwareTriggerMovesBothChannelsAtOnce) {
  Chip chip;
  // The same setting is copied 16 bits up for channel 2; DHR12RD carries channel 1's code in its
  // low half and channel 2's in its high half.
  constexpr std::uint32_t kSoftTrigger = 1u | (1u << 2) | (7u << 3);  // EN, TEN, TSEL = software
  const auto out = chip.run({{kWrite, RCC_APB2ENR, 1u << 2},
                             {kWrite, RCC_APB1ENR, 1u << 29},
                             {kWrite, GPIOA + CRL, 0x44004444},
                             {kWrite, DAC_CR, kSoftTrigger | (kSoftTrigger << 16)},
                             {kWrite, DAC_DHR12RD, 1000u | (3000u << 16)},
                             {kSpin, 0, 20},
                             {kRead, DAC_DOR1, 0},
                             {kRead, DAC_DOR2, 0},
                             {kWrite, DAC_SWTRIGR, 3},
                             {kSpin, 0, 20},
                             {kRead, DAC_DOR1, 0},
                             {kRead, DAC_DOR2, 0},
                             {kRead, DAC_SWTRIGR, 0}});
  // Steps 6 and 7 read DOR1 and DOR2 before the trigger, 10 and 11 after SWTRIGR = 3 triggered
  // both channels, and 12 reads SWTRIGR back.
  EXPECT_EQ(out[6], 0u) << "waits for its trigger";
  EXPECT_EQ(out[7], 0u);
  EXPECT_EQ(out[10], 1000u);
  EXPECT_EQ(out[11], 3000u);
  EXPECT_EQ(out[12], 0u) << "the trigger bits clear once taken";
}

TEST_F(AnalogTest, DacReachesItsPinOnlyWhenThePinIsAnalogOrAnInput) {
  struct Case {
    const char* what;
    std::uint32_t pa5;  // CNF:MODE
    bool drives;
  };
  const Case cases[] = {{"analog", 0x0, true},
                        {"floating input", 0x4, true},
                        {"push-pull output", 0x3, false},
                        {"alternate-function output", 0xB, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Chip chip;
    chip.run({{kWrite, RCC_APB2ENR, 1u << 2},
              {kWrite, RCC_APB1ENR, 1u << 29},
              {kWrite, GPIOA + CRL, (0x44444444u & ~(0xFu << 20)) | (c.pa5 << 20)},
              {kWrite, DAC_CR, 3u << 16},  // channel 2 on, buffer off
              {kWrite, DAC_DHR12R2, 2048},
              {kSpin, 0, 10},
              {kWrite, DAC_DHR12R2, 1024},  // a second change: still one warning
              {kSpin, 0, 10}});
    // The last code, 1024, gives 1024 × 3.3 / 4096 = 0.825 V when the pin is driven.
    EXPECT_NEAR(chip.board.devices().dac_output_volts(2), c.drives ? 1024 * 3.3 / 4096 : 0.0, 1e-9);
    EXPECT_EQ(chip.warnings["DAC2 cannot drive PA5: it is a digital output"], c.drives ? 0 : 1);
  }
}

TEST_F(AnalogTest, AdcReadsWhatTheDacPutsOnTheSharedPin) {
  Chip chip;
  auto ops = analog_setup();
  // 3u sets EN1 and buffer-off for channel 1.
  ops.push_back({kWrite, DAC_CR, 3u});  // channel 1, unbuffered, on PA4 (ADC channel 4)
  ops.push_back({kWrite, DAC_DHR12R1, 3000});
  ops.push_back({kSpin, 0, 10});
  chip.run(ops);
  // Unbuffered output and ADC share the 3.3 V scale, so the code written comes back as the code
  // read.
  EXPECT_EQ(chip.run(convert(4)).back(), 3000u);
  chip.write(DAC_DHR12R1, 100);
  // The spin gives the DAC time to move to the new value before the next conversion.
  chip.run({{kSpin, 0, 10}});
  EXPECT_EQ(chip.run(convert(4)).back(), 100u);
}

}  // namespace

// Analog output (whole-volt DAC codes) and analog input (ADC1 channel 11
// copied by DMA into ADC_ConvertedValue) on the running image.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "board_fixture.hpp"
#include "vbsim/devices.hpp"
#include "vbsim/elf.hpp"

namespace bs {
namespace {

// The setter scales whole volts only, and keeps the low 16 and then the low
// 12 bits of the scaled value.
TEST_F(BoardTest, SetVolWritesWholeVoltCodes) {
  struct Case {
    std::uint32_t ma;
    std::uint16_t code;
  };
  const Case cases[] = {
      {0, 0},       {999, 0},    {1000, 1241}, {1999, 1241}, {2000, 2482},  {2999, 2482}, {3000, 3723}, {3300, 3723},
      {3999, 3723}, {4000, 868}, {33000, 0},   {53000, 248}, {65535, 2854}, {1500, 1241}, {100, 0},
  };
  ASSERT_NO_FATAL_FAILURE(boot());  // the loop has applied vol 0 and now waits a second
  ASSERT_EQ(board_.dac_code(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ma);
    board_.call("DAC_OUT1_Set_Vol", {c.ma});
    board_.run_for(1 * kUs);  // DHR -> DOR one APB1 clock after the write
    EXPECT_EQ(peek(reg::kDacDhr12r1), c.code);
    EXPECT_EQ(peek(reg::kDacDor1), c.code);
    EXPECT_EQ(board_.dac_code(), c.code);
    // The output buffer is on: the pin stays within 0.2 V of either rail.
    EXPECT_NEAR(board_.dac_volts(), std::clamp(c.code * 3.3 / 4096, 0.2, 3.1), 1e-9);
  }
  EXPECT_EQ(peek(reg::kDacCr) & 0xFFFF, 0x0001u) << "the setter touched the channel set-up";
  EXPECT_FALSE(board_.faulted());
}

// The image may start with the DAC already on and holding a code, as a
// loader that used it leaves it: the bring-up still puts the output at code
// 0 until the loop's first setter call.
TEST_F(BoardTest, DacBringUpStartsAtCodeZeroWhateverItHeld) {
  constexpr std::uint32_t kDacEn = 1u << 29;  // RCC_APB1ENR
  constexpr std::uint16_t kLeftByLoader = 2482;
  board_.write32(reg::kRccApb1Enr, peek(reg::kRccApb1Enr) | kDacEn);
  board_.write32(reg::kDacCr, 0x0001);  // channel 1 on, buffered, no trigger
  board_.write32(reg::kDacDhr12r1, kLeftByLoader);
  board_.run_for(1 * kUs);
  ASSERT_EQ(board_.dac_code(), kLeftByLoader) << "the stand-in loader did not leave its code out";
  ASSERT_NO_FATAL_FAILURE(run_to_stage(Stage::Dac));
  EXPECT_EQ(peek(reg::kDacCr) & 0xFFFF, 0x0001u);
  EXPECT_EQ(peek(reg::kDacDhr12r1), 0u);
  EXPECT_EQ(peek(reg::kDacDor1), 0u);
  EXPECT_EQ(board_.dac_code(), 0);
}

// With a steady input on PC1 the variable settles on the converter's code
// for it: 0 V -> 0, half the reference -> 2048, the reference -> 4095, and
// nothing above 12 bits whatever the input.
TEST_F(BoardTest, SampleFollowsInputVoltage) {
  struct Case {
    double volts;
    int nominal;  // -1: only the simulator's transfer applies
  };
  const Case cases[] = {{0.0, 0}, {1.65, 2048}, {3.3, 4095}, {0.8, -1}, {2.5, -1}, {3.6, 4095}, {0.0, 0}};
  const auto addr = board_.symbol_address("ADC_ConvertedValue");
  ASSERT_TRUE(addr.has_value());
  ASSERT_NO_FATAL_FAILURE(boot());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volts);
    board_.set_adc_volts(c.volts);
    board_.run_for(20 * kUs);  // over two conversion times (7.6 us each)
    const std::uint16_t v = board_.read16(*addr);
    EXPECT_EQ(v & 0xF000, 0) << v;
    EXPECT_EQ(v, vbsim::Devices::adc_code_for(c.volts));
    if (c.nominal >= 0) {
      EXPECT_NEAR(v, c.nominal, 1);
    }
    EXPECT_EQ(peek(reg::kAdcDr) & 0xFFFF, v);
  }
}

// Address ranges, in the image, of the analog input module's functions
// (names taken from its own object file).
std::vector<std::pair<std::uint32_t, std::uint32_t>> module_code(const std::string& object,
                                                                 const vbsim::ElfFile& image) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  const auto module = vbsim::ElfFile::load(object);
  for (const auto& s : module.symbols()) {
    if (s.type != 2 /* STT_FUNC */ || !s.defined) continue;
    for (const auto& t : image.symbols()) {
      if (t.name == s.name && t.type == 2 && t.defined) {
        const std::uint32_t lo = t.value & ~1u;
        out.emplace_back(lo, lo + t.size);
      }
    }
  }
  return out;
}

// Sampling goes on with no processor work: while the foreground sits in its
// one-second delay, the variable follows the input, no code of the module
// runs and no exception other than SysTick is taken.
TEST_F(BoardTest, SampleChangesWithoutModuleCode) {
  const auto addr = board_.symbol_address("ADC_ConvertedValue");
  ASSERT_TRUE(addr.has_value());
  const auto image = vbsim::ElfFile::load(image_path());
  const auto ranges = module_code(object_path("sensepump"), image);
  ASSERT_FALSE(ranges.empty());
  ASSERT_NO_FATAL_FAILURE(boot());

  std::map<int, std::uint64_t> before;
  for (int e = 1; e < 16 + 60; ++e) before[e] = entries(e);
  const auto ticks0 = entries(kSysTickException);
  const Picos t0 = board_.now();

  for (double volts : {0.5, 2.9, 1.2, 3.3, 0.0, 2.0}) {
    SCOPED_TRACE(volts);
    board_.set_adc_volts(volts);
    // Look at the processor many times during 3 ms of the delay.
    for (int i = 0; i < 30; ++i) {
      board_.run_for(100 * kUs);
      const std::uint32_t pc = board_.pc() & ~1u;
      for (const auto& [lo, hi] : ranges) {
        ASSERT_FALSE(pc >= lo && pc < hi) << "pc 0x" << std::hex << pc << " in the sampling module";
      }
    }
    EXPECT_EQ(board_.read16(*addr), vbsim::Devices::adc_code_for(volts));
  }
  ASSERT_LT(board_.now() - t0, 900 * kMs) << "the next loop pass may have begun";
  EXPECT_GT(entries(kSysTickException), ticks0 + 10) << "the foreground was not in its delay";
  for (const auto& [e, n] : before) {
    if (e == kSysTickException) continue;
    EXPECT_EQ(entries(e), n) << "exception " << e << " ran";
  }
}

}  // namespace
}  // namespace bs

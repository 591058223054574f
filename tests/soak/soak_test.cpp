// The soak on the firmware image: a short seeded run must keep every
// invariant, and breaking the board behind the checker's back must be caught.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "soak.hpp"
#include "vbsim/board.hpp"
#include "vbtest.hpp"

namespace vbsoak {
namespace {

using vbsim::kPicosPerSecond;

const std::string kElf = vbtest::image_path();
constexpr std::uint64_t kSeed = 20261217;

TEST(Soak, ShortSeedKeepsEveryInvariant) {
  SoakOptions o;
  o.elf = kElf;
  o.seed = kSeed;
  o.duration = 25 * kPicosPerSecond;
  const SoakResult r = run_soak(o);
  ASSERT_TRUE(r.ok) << describe(r) << "replay: vb-soak --seed " << r.seed << " --minutes 0.5";
  // The run exercised what it claims to check.
  EXPECT_GE(r.reports, 20u) << describe(r);
  EXPECT_GT(r.echoes, 0u);
  EXPECT_GT(r.key_events, 0u);
  EXPECT_GT(r.settled_checks, 0u);
  EXPECT_GT(r.undisturbed_periods, 0u);
  EXPECT_GT(r.dac_exact_checks, 0u);
  EXPECT_GT(r.scenario.same_instant_edges, 0u);
  EXPECT_GT(r.handlers.at(kUsart1).count, 0u);
  EXPECT_GT(r.handlers.at(kExti0).count, 0u);
  EXPECT_GT(r.handlers.at(kExti15_10).count, 0u);
}

// Firmware that forgot to clear its data would only show under some fill.
TEST(Soak, KeepsEveryInvariantWhateverRamHoldsAtPowerOn) {
  for (const auto& [fill, seed] : {std::pair{vbsim::RamFill::kZero, 0ull}, std::pair{vbsim::RamFill::kRandom, 7ull},
                                   std::pair{vbsim::RamFill::kRandom, 8ull}}) {
    SCOPED_TRACE(seed);
    SoakOptions o;
    o.elf = kElf;
    o.seed = kSeed + seed;
    o.duration = 6 * kPicosPerSecond;
    o.ram_fill = fill;
    o.ram_seed = seed;
    const SoakResult r = run_soak(o);
    EXPECT_TRUE(r.ok) << describe(r);
    EXPECT_GE(r.reports, 4u) << describe(r);
  }
}

// Each way of breaking the board must end the run with the matching report.
TEST(Soak, NoticesABoardBrokenBehindItsBack) {
  struct Case {
    const char* name;
    void (*meddle)(vbsim::Board&);
    const char* expect;  // in the failure text
  };
  const Case cases[] = {
      {"set-point off the 100 mV grid", [](vbsim::Board& b) { b.write_symbol<std::uint16_t>("vol", 150); },
       "vol = 150"},
      {"set-point moved without a key",
       [](vbsim::Board& b) {
         const auto v = b.read_symbol<std::uint16_t>("vol");
         b.write_symbol<std::uint16_t>("vol", static_cast<std::uint16_t>((v + 1000) % 3400));
       },
       "vol went from"},
      {"a stray byte on the console", [](vbsim::Board& b) { b.write8(vbreg::USART1_DR, 0x07); }, ""},
      {"a DAC code of its own", [](vbsim::Board& b) { b.write32(vbreg::DAC_DHR12R1, 4095); }, "DAC code 4095"},
      {"a valid DAC code between passes",
       [](vbsim::Board& b) { b.write32(vbreg::DAC_DHR12R1, b.dac_code() == 1241 ? 2482 : 1241); },
       "between report passes"},
      {"a delay that runs long", [](vbsim::Board& b) { b.write_symbol<std::uint32_t>("isr", 2500); }, "report"},
  };
  for (const auto& c : cases) {
    SoakOptions o;
    o.elf = kElf;
    o.seed = kSeed + 1;
    o.duration = 6 * kPicosPerSecond;
    o.meddle = c.meddle;
    o.meddle_at = 3 * kPicosPerSecond;
    const SoakResult r = run_soak(o);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_NE(r.failure.find(c.expect), std::string::npos) << c.name << ": " << r.failure;
  }
}

}  // namespace
}  // namespace vbsoak

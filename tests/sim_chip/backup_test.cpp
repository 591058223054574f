// The backup registers through the chip_poke image: write protection by
// PWR_CR.DBP, what a system reset keeps, the tamper detector with either
// active level (every data register cleared, TEF, TIF and the TAMPER
// interrupt), and the tamper pin's outputs: RTCCLK / 64, and a pulse of
// one RTCCLK period at each second or at the alarm. KEY2 sits on PC13, the
// tamper pin, so pressing it drives the pin high.
#include <functional>

#include "chip.hpp"

namespace {

using namespace chiptest;

constexpr std::uint32_t BKP = 0x40006C00, BKP_RTCCR = BKP + 0x2C, BKP_CR = BKP + 0x30, BKP_CSR = BKP + 0x34;
constexpr std::uint32_t TPE = 1u << 0, TPAL = 1u << 1;
constexpr std::uint32_t CTE = 1u << 0, CTI = 1u << 1, TPIE = 1u << 2, TEF = 1u << 8, TIF = 1u << 9;
constexpr std::uint32_t CCO = 1u << 7, ASOE = 1u << 8, ASOS = 1u << 9;
constexpr std::uint32_t PWREN = 1u << 28, BKPEN = 1u << 27, DBP = 1u << 8;
constexpr std::uint32_t NVIC_ISPR0 = 0xE000E200, NVIC_ICPR0 = 0xE000E280, kTamperIrq = 1u << 2;
constexpr std::uint32_t RTC = 0x40002800, RTC_CRH = RTC, RTC_CRL = RTC + 0x04, RTC_PRLH = RTC + 0x08,
                        RTC_PRLL = RTC + 0x0C, RTC_CNTH = RTC + 0x18, RTC_CNTL = RTC + 0x1C, RTC_ALRH = RTC + 0x20,
                        RTC_ALRL = RTC + 0x24;
constexpr std::uint32_t CNF = 1u << 4, RTOFF = 1u << 5, RTCEN = 1u << 15, LSION = 1u << 0, LSIRDY = 1u << 1;
constexpr int kKey2 = 2;  // on PC13

// Data registers at both ends of both runs (DR1, DR10, DR11, DR42).
constexpr std::array<std::uint32_t, 4> kData = {BKP + 0x04, BKP + 0x28, BKP + 0x40, BKP + 0xBC};

void open_backup_domain(Chip& chip) { chip.run({{kWrite, RCC_APB1ENR, PWREN | BKPEN}, {kWrite, PWR_CR, DBP}}); }
void fill_data(Chip& chip) {
  std::vector<Op> ops;
  for (std::uint32_t i = 0; i < kData.size(); ++i) ops.push_back({kWrite, kData[i], 0xA500u + i});
  chip.run(ops);
}
std::vector<std::uint32_t> read_data(Chip& chip) {
  std::vector<Op> ops;
  for (std::uint32_t a : kData) ops.push_back({kRead, a, 0});
  return chip.run(ops);
}

TEST_F(ChipTest, BackupRegistersTakeWritesOnlyWithDbpAndKeepThemOverASystemReset) {
  struct Case {
    const char* what;
    std::uint32_t addr, written, kept;  // kept: what reads back with DBP set
  };
  const Case cases[] = {
      {"DR1", BKP + 0x04, 0xFFFFFFFF, 0xFFFF},
      {"DR10", BKP + 0x28, 0x12345678, 0x5678},
      {"DR11", BKP + 0x40, 0xFFFFFFFF, 0xFFFF},
      {"DR42", BKP + 0xBC, 0xCAFE, 0xCAFE},
      {"RTCCR", BKP_RTCCR, 0x0000FF7F, 0x37F},        // CAL, ASOE, ASOS (CCO left off)
      {"CR", BKP_CR, 0xFFFC | TPAL, TPAL},            // TPE left off: no tamper event here
      {"CSR", BKP_CSR, 0xFFFF & ~(CTE | CTI), TPIE},  // TEF and TIF are the hardware's
      {"RTC_CRH", RTC_CRH, 0xFFFF, 0x7},              // the RTC is behind the same protection
  };
  Chip chip;
  chip.run({{kWrite, RCC_APB1ENR, PWREN | BKPEN}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = chip.run({{kWrite, c.addr, c.written}, {kRead, c.addr, 0}});
    EXPECT_EQ(out[1], 0u) << "written without DBP";
  }
  EXPECT_EQ(chip.warnings.size(), 2u);  // one for BKP, one for the RTC
  chip.write(PWR_CR, DBP);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = chip.run({{kWrite, c.addr, c.written}, {kRead, c.addr, 0}});
    EXPECT_EQ(out[1], c.kept);
  }
  // A system reset clears DBP and CSR's interrupt enable; the rest of the
  // backup domain stays as it was.
  ASSERT_TRUE(chip.system_reset());
  chip.write(RCC_APB1ENR, PWREN | BKPEN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint32_t expect = c.addr == BKP_CSR || c.addr == RTC_CRH ? 0u : c.kept;
    EXPECT_EQ(chip.read(c.addr), expect) << "after a system reset";
  }
  EXPECT_EQ(chip.read(PWR_CR) & DBP, 0u);
  chip.write(BKP + 0x04, 0x1111);
  EXPECT_EQ(chip.read(BKP + 0x04), 0xFFFFu);  // protected again
  // A backup domain reset (BDRST) takes every register back to 0.
  constexpr std::uint32_t BDRST = 1u << 16;
  chip.run({{kWrite, PWR_CR, DBP}, {kWrite, RCC_BDCR, BDRST}, {kWrite, RCC_BDCR, 0}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(chip.read(c.addr), 0u) << "after BDRST";
  }
}

TEST_F(ChipTest, TamperEventClearsEveryDataRegisterSetsItsFlagsAndRaisesTheTamperInterrupt) {
  struct Case {
    const char* what;
    std::uint32_t cr;         // TPAL (with TPE)
    bool pin_before;          // PC13 when TPE is set (KEY2 held: high)
    std::uint32_t tpie;       // interrupt enabled
    bool event_when_enabled;  // the pin is at its active level already
  };
  const Case cases[] = {
      {"active high, rising edge", TPE, false, TPIE, false},
      {"active low, falling edge", TPE | TPAL, true, TPIE, false},
      {"active high, already high when enabled", TPE, true, TPIE, true},
      {"active low, already low when enabled", TPE | TPAL, false, TPIE, true},
      {"active high, no interrupt", TPE, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Chip chip;
    if (c.pin_before) chip.board.key_down(kKey2);
    open_backup_domain(chip);
    fill_data(chip);
    chip.run({{kWrite, BKP_CSR, c.tpie}, {kWrite, BKP_CR, c.cr}});
    if (!c.event_when_enabled) {
      EXPECT_EQ(chip.read(BKP_CSR) & (TEF | TIF), 0u) << "no event before the pin moves";
      EXPECT_EQ(read_data(chip), (std::vector<std::uint32_t>{0xA500, 0xA501, 0xA502, 0xA503}));
      if (c.pin_before) chip.board.key_up(kKey2);
      else chip.board.key_down(kKey2);
    }
    const auto out = chip.run({{kRead, BKP_CSR, 0}, {kRead, NVIC_ISPR0, 0}});
    EXPECT_EQ(out[0], c.tpie | TEF | (c.tpie != 0 ? TIF : 0u));
    EXPECT_EQ(out[1] & kTamperIrq, c.tpie != 0 ? kTamperIrq : 0u);
    EXPECT_EQ(read_data(chip), std::vector<std::uint32_t>(kData.size(), 0u));
    // Held in reset while TEF is set; CTE frees them, CTI clears TIF.
    fill_data(chip);
    EXPECT_EQ(read_data(chip), std::vector<std::uint32_t>(kData.size(), 0u)) << "written while TEF is set";
    chip.run({{kWrite, BKP_CSR, c.tpie | CTE | CTI}, {kWrite, NVIC_ICPR0, kTamperIrq}});
    const auto after = chip.run({{kRead, BKP_CSR, 0}, {kRead, NVIC_ISPR0, 0}});
    EXPECT_EQ(after[0], c.tpie);
    EXPECT_EQ(after[1] & kTamperIrq, 0u) << "the interrupt line went down with TIF";
    fill_data(chip);
    EXPECT_EQ(read_data(chip), (std::vector<std::uint32_t>{0xA500, 0xA501, 0xA502, 0xA503}));
  }
}

TEST_F(ChipTest, TamperPinIsIgnoredWhileTpeIsClear) {
  Chip chip;
  open_backup_domain(chip);
  fill_data(chip);
  chip.run({{kWrite, BKP_CSR, TPIE}, {kWrite, BKP_CR, TPAL}});  // active low, not enabled
  chip.board.key_down(kKey2);
  chip.board.run_for(ms(1));
  chip.board.key_up(kKey2);
  EXPECT_EQ(chip.read(BKP_CSR), TPIE);
  EXPECT_EQ(read_data(chip), (std::vector<std::uint32_t>{0xA500, 0xA501, 0xA502, 0xA503}));
}

// The RTC on the LSI (40 kHz) with the given prescaler, counter and alarm.
void start_rtc_on_lsi(Chip& chip, std::uint32_t prl, std::uint32_t cnt, std::uint32_t alr) {
  open_backup_domain(chip);
  chip.write(RCC_CSR, LSION);
  ASSERT_TRUE(chip.board.run_until([&] { return (chip.board.reg("RCC", 0x24) & LSIRDY) != 0; }, ms(1)));
  chip.run({{kWrite, RCC_BDCR, (2u << 8) | RTCEN},
            {kPoll, RTC_CRL, RTOFF},
            {kWrite, RTC_CRL, CNF},
            {kWrite, RTC_PRLH, prl >> 16},
            {kWrite, RTC_PRLL, prl & 0xFFFF},
            {kWrite, RTC_CNTH, cnt >> 16},
            {kWrite, RTC_CNTL, cnt & 0xFFFF},
            {kWrite, RTC_ALRH, alr >> 16},
            {kWrite, RTC_ALRL, alr & 0xFFFF},
            {kWrite, RTC_CRL, 0},
            {kPoll, RTC_CRL, RTOFF}});
}

struct Edge {
  Picos at;
  bool high;
  std::uint32_t rtc_cnt;  // the RTC's counter as the edge happens
};
// PC13's level changes from now on, as the board reports them.
std::vector<Edge>& watch_tamper_pin(Chip& chip, std::vector<Edge>& edges) {
  chip.board.on_record([&edges, &chip](Picos t, std::string_view kind, std::string_view name, double v) {
    if (kind == "pin" && name == "PC13")
      edges.push_back({t, v != 0, (chip.board.reg("RTC", 0x18) << 16) | chip.board.reg("RTC", 0x1C)});
  });
  return edges;
}

constexpr double kLsiHz = 40000;

TEST_F(ChipTest, AlarmOrSecondOutputPutsOneRtcclkPeriodPulseOnTheTamperPin) {
  struct Case {
    const char* what;
    std::uint32_t rtccr;
    std::size_t pulses;  // in 4.5 s from counter 0 with the alarm at 3
  };
  const Case cases[] = {{"second pulses", ASOE | ASOS, 4}, {"alarm pulse", ASOE, 1}};
  constexpr std::uint32_t kPrl = 39999;  // a count a second
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Chip chip;
    start_rtc_on_lsi(chip, kPrl, 0, 3);
    // The counts come at whole periods of PRL + 1 RTCCLK cycles from the
    // divider's last reload (the counter written in configuration mode).
    const auto cnt = [&] { return (chip.board.reg("RTC", 0x18) << 16) | chip.board.reg("RTC", 0x1C); };
    const auto div = [&] { return (chip.board.reg("RTC", 0x10) << 16) | chip.board.reg("RTC", 0x14); };
    const Picos t0 = chip.board.now();
    const double to_next = (div() + 1) / kLsiHz;  // seconds to the next count
    ASSERT_EQ(cnt(), 0u);
    std::vector<Edge> edges;
    watch_tamper_pin(chip, edges);
    chip.write(BKP_RTCCR, c.rtccr);  // PC13 stays a floating input in GPIOC: the output is forced
    chip.board.run_for(ms(4500));
    // Low while idle (as the floating input already read), then each
    // pulse a rising and a falling edge.
    ASSERT_EQ(edges.size(), 2 * c.pulses);
    for (std::size_t k = 0; k < c.pulses; ++k) {
      const Edge& up = edges[2 * k];
      const Edge& down = edges[1 + 2 * k];
      ASSERT_TRUE(up.high);
      ASSERT_FALSE(down.high);
      const std::uint32_t count = c.pulses == 1 ? 3 : static_cast<std::uint32_t>(k + 1);
      EXPECT_EQ(up.rtc_cnt, count) << "pulse " << k;
      // DIV read at t0 places the counts to within an RTCCLK cycle.
      const double expect_s = to_next + (count - 1) * (kPrl + 1) / kLsiHz;
      EXPECT_NEAR(static_cast<double>(up.at - t0) / 1e12, expect_s, 1 / kLsiHz + 1e-6) << "pulse " << k;
      if (k > 0) EXPECT_NEAR(static_cast<double>(up.at - edges[2 * k - 2].at) / 1e12, (kPrl + 1) / kLsiHz, 1e-8) << k;
      EXPECT_NEAR(static_cast<double>(down.at - up.at) / 1e12, 1 / kLsiHz, 1e-8) << "one RTCCLK period";
    }
    // Clearing ASOE lets the pin go back to its GPIO configuration.
    chip.write(BKP_RTCCR, 0);
    chip.board.run_for(ms(1500));
    EXPECT_EQ(edges.size(), 2 * c.pulses);
  }
}

TEST_F(ChipTest, CalibrationClockOutputIsRtcclkOver64OnTheTamperPinUnlessTpeIsSet) {
  Chip chip;
  start_rtc_on_lsi(chip, 39999, 0, 0xFFFFFFFF);
  std::vector<Edge> edges;
  watch_tamper_pin(chip, edges);
  chip.write(BKP_RTCCR, CCO);
  chip.board.run_for(ms(100));
  // 40 kHz / 64 = 625 Hz: 62 or 63 whole periods in 100 ms, edges every 32 cycles.
  ASSERT_GE(edges.size(), 120u);
  std::size_t rising = 0;
  for (std::size_t i = 1; i < edges.size(); ++i) {
    EXPECT_NE(edges[i].high, edges[i - 1].high);
    EXPECT_NEAR(static_cast<double>(edges[i].at - edges[i - 1].at) / 1e12, 32 / kLsiHz, 1e-8) << i;
    rising += edges[i].high ? 1 : 0;
  }
  EXPECT_NEAR(static_cast<double>(rising), 62.5, 1.0);
  // With TPE set the pin is the tamper input: no clock on it.
  chip.write(BKP_CR, TPE);
  const std::size_t n = edges.size();
  chip.board.run_for(ms(50));
  EXPECT_LE(edges.size(), n + 1);  // at most the release of a pin driven high
  EXPECT_EQ(chip.board.reg("GPIOC", 0x08) & (1u << 13), 0u);
}

TEST_F(ChipTest, CalibrationValueHoldsBackCalOfEvery2To20RtcclkPulses) {
  struct Case {
    std::uint32_t cal;
  };
  for (const Case& c : {Case{0}, Case{64}, Case{127}}) {
    SCOPED_TRACE(c.cal);
    Chip chip;
    constexpr std::uint32_t kPrl = 399;  // a count every 10 ms: CNT shows the cycles closely
    start_rtc_on_lsi(chip, kPrl, 0, 0xFFFFFFFF);
    chip.write(BKP_RTCCR, c.cal);
    const auto cycles = [&] {
      const std::uint64_t cnt = (chip.board.reg("RTC", 0x18) << 16) | chip.board.reg("RTC", 0x1C);
      const std::uint32_t div = (chip.board.reg("RTC", 0x10) << 16) | chip.board.reg("RTC", 0x14);
      return cnt * (kPrl + 1) + (kPrl - div);
    };
    const std::uint64_t c0 = cycles();
    const Picos t0 = chip.board.now();
    chip.board.run_for(ms(20000));
    const double seconds = static_cast<double>(chip.board.now() - t0) / 1e12;
    const double expect = seconds * kLsiHz * (1.0 - c.cal / 1048576.0);
    EXPECT_NEAR(static_cast<double>(cycles() - c0), expect, 2.0);
  }
}

}  // namespace

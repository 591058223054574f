// Stop and Standby on the chip_poke image: the image sets SLEEPDEEP and
// PWR_CR up and executes WFI or WFE; the tests wake it from outside (KEY1
// on PA0 is both EXTI line 0 and WKUP) and read back what the chip shows.
#include <string>
#include <vector>

#include "chip.hpp"
#include "vbsim/debug.hpp"

namespace {

using namespace chiptest;

constexpr std::uint32_t kWfi = 5, kWfe = 6;
constexpr std::uint32_t SCB_SCR = 0xE000ED10, SLEEPDEEP = 1u << 2;
constexpr std::uint32_t PWR_CSR = PWR_CR + 4;
constexpr std::uint32_t LPDS = 1u << 0, PDDS = 1u << 1, CWUF = 1u << 2, CSBF = 1u << 3;
constexpr std::uint32_t WUF = 1u << 0, SBF = 1u << 1, EWUP = 1u << 8;
constexpr std::uint32_t EXTI = 0x40010400, EXTI_IMR = EXTI, EXTI_EMR = EXTI + 4, EXTI_RTSR = EXTI + 8;
constexpr std::uint32_t NVIC_ISER0 = 0xE000E100, kExti0Irq = 6;
constexpr std::uint32_t SYST_CSR = 0xE000E010, SYST_RVR = SYST_CSR + 4, SYST_CVR = SYST_CSR + 8;
constexpr std::uint32_t RCC_CR = RCC, RCC_CFGR = RCC + 4, FLASH_ACR = 0x40022000;
constexpr std::uint32_t HSEON = 1u << 16, HSERDY = 1u << 17, PLLON = 1u << 24, PLLRDY = 1u << 25;
constexpr std::uint32_t kResetFlags = 0xFC000000, PINRSTF = 1u << 26, PORRSTF = 1u << 27;
// A RAM word neither the image's data nor its stack reaches.
constexpr std::uint32_t kSpareRam = 0x20008000, kMarker = 0x12345678;

struct Rec {
  Picos t;
  std::string kind, name;
  double value;
};

// The chip_poke fixture with every record kept, and op lists that may end
// in a sleep the host ends from outside.
struct LowPowerChip : Chip {
  LowPowerChip() {
    board.on_record([this](Picos t, std::string_view kind, std::string_view name, double v) {
      recs.push_back({t, std::string(kind), std::string(name), v});
    });
  }
  // Starts the ops and returns without waiting for them to finish.
  void start(const std::vector<Op>& ops) {
    board.write_bytes(*board.symbol_address("g_ops"), ops.data(), ops.size() * sizeof(Op));
    board.write_symbol<std::uint32_t>("g_count", static_cast<std::uint32_t>(ops.size()));
    board.write_symbol<std::uint32_t>("g_go", 1);
  }
  bool done(Picos timeout) {
    return board.run_until([&] { return board.read_symbol<std::uint32_t>("g_go") == 0; }, timeout);
  }
  std::uint32_t out(std::size_t i) { return board.read32(*board.symbol_address("g_out") + 4 * i); }
  [[nodiscard]] const Rec* find(std::string_view kind, std::string_view name = {}) const {
    for (const Rec& r : recs)
      if (r.kind == kind && (name.empty() || r.name == name)) return &r;
    return nullptr;
  }
  // HSE and the PLL at 72 MHz, the way a firmware brings them up.
  void run_at_72mhz() {
    run({{kWrite, FLASH_ACR, 0x12},
         {kWrite, RCC_CR, 0x83 | HSEON},
         {kPoll, RCC_CR, HSERDY},
         {kWrite, RCC_CFGR, (7u << 18) | (1u << 16) | (4u << 8)},
         {kWrite, RCC_CR, 0x83 | HSEON | PLLON},
         {kPoll, RCC_CR, PLLRDY},
         {kWrite, RCC_CFGR, (7u << 18) | (1u << 16) | (4u << 8) | 2u},
         {kPoll, RCC_CFGR, 8}});
    EXPECT_EQ(board.clocks().sysclk, 72'000'000u);
  }
  std::vector<Rec> recs;
};

double micros(Picos t) { return static_cast<double>(t) / 1e6; }

class LowPowerTest : public ChipTest {};

// Stop from 72 MHz, woken by KEY1 through EXTI line 0: as an interrupt
// (WFI) and as an event (WFE), with the regulator on and in low-power mode.
TEST_F(LowPowerTest, StopWakesOnAnExtiLineWithHsiAsTheClockAndEverythingKept) {
  struct Case {
    const char* what;
    std::uint32_t sleep, mask_reg, lpds;
    double wake_us;  // datasheet tWUSTOP
  };
  const Case cases[] = {
      {"WFI, EXTI interrupt, regulator on", kWfi, EXTI_IMR, 0, 3.6},
      {"WFE, EXTI event, low-power regulator", kWfe, EXTI_EMR, LPDS, 5.4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LowPowerChip chip;
    chip.run_at_72mhz();
    chip.board.write32(kSpareRam, kMarker);
    chip.start({{kWrite, RCC_APB2ENR, 0x5},
                {kWrite, RCC_APB1ENR, 1u << 28},
                {kWrite, EXTI_RTSR, 1},
                {kWrite, c.mask_reg, 1},
                {kWrite, NVIC_ISER0, 1u << kExti0Irq},
                {kWrite, SYST_RVR, 0xFFFFFF},
                {kWrite, SYST_CVR, 0},
                {kWrite, SYST_CSR, 1},  // HCLK / 8, no interrupt
                {kWrite, PWR_CR, c.lpds},
                {kWrite, SCB_SCR, SLEEPDEEP},
                {kRead, SYST_CVR, 0},
                {c.sleep, 0, 0},
                {kRead, SYST_CVR, 0},
                {kRead, RCC_CR, 0},
                {kRead, RCC_CFGR, 0},
                {kWrite, SCB_SCR, 0}});
    EXPECT_FALSE(chip.done(ms(10))) << "the chip did not stop";
    const Rec* stop = chip.find("stop");
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->value, c.lpds);
    EXPECT_EQ(chip.board.clocks().sysclk, 8'000'000u);  // HSE and PLL are off
    const std::uint64_t asleep = chip.board.instructions();
    chip.board.run_for(ms(20));
    EXPECT_EQ(chip.board.instructions(), asleep);

    const Picos pressed = chip.board.now();
    chip.board.key_down(1);
    ASSERT_TRUE(chip.done(ms(1)));
    const Rec* wake = chip.find("wake", "stop");
    ASSERT_NE(wake, nullptr);
    EXPECT_NEAR(micros(wake->t - pressed), c.wake_us, 0.2);

    const std::uint32_t before = chip.out(10), after = chip.out(12);
    // SysTick held while the clock was off (30 ms would be 270000 ticks).
    EXPECT_LT((before - after) & 0xFFFFFFu, 200u) << before << " -> " << after;
    EXPECT_EQ(chip.out(13) & (HSEON | HSERDY | PLLON | PLLRDY), 0u);
    EXPECT_EQ(chip.out(14) & 0xFu, 0u) << "SW and SWS: HSI";
    EXPECT_EQ(chip.board.read32(kSpareRam), kMarker);
    EXPECT_EQ(chip.board.read_symbol<std::uint32_t>("g_exti0"), c.sleep == kWfi ? 1u : 0u);
  }
}

// The peripherals' clocks stop too: a frame USART1 has under way when the
// chip stops goes out the time of the stop later than it would have.
TEST_F(LowPowerTest, AFrameUnderWayFinishesAfterTheStop) {
  constexpr std::uint32_t GPIOA_CRH = 0x40010804, US_DR = 0x40013804, US_BRR = 0x40013808, US_CR1 = 0x4001380C;
  const auto sent_at = [](bool stop, Picos& stopped_for) {
    LowPowerChip chip;
    chip.start({{kWrite, RCC_APB2ENR, (1u << 14) | (1u << 2) | 1u},
                {kWrite, GPIOA_CRH, 0x444444B4},
                {kWrite, US_BRR, 0x45},
                {kWrite, US_CR1, (1u << 13) | (1u << 3)},
                {kWrite, EXTI_RTSR, 1},
                {kWrite, EXTI_IMR, 1},
                {kWrite, NVIC_ISER0, 1u << kExti0Irq},
                {kWrite, SCB_SCR, stop ? SLEEPDEEP : 0},
                {kWrite, US_DR, 'S'},
                {stop ? kWfi : kSpin, 0, 0},
                {kWrite, SCB_SCR, 0}});
    chip.board.run_for(ms(1));
    chip.board.key_down(1);
    chip.board.run_for(ms(1));
    const Rec* tx = chip.find("uart_tx");
    EXPECT_NE(tx, nullptr);
    if (stop) {
      const Rec* s = chip.find("stop");
      const Rec* w = chip.find("wake");
      EXPECT_TRUE(s != nullptr && w != nullptr);
      if (s != nullptr && w != nullptr) stopped_for = w->t - s->t;
    }
    return tx != nullptr ? tx->t : 0;
  };
  Picos stopped_for = 0;
  const Picos plain = sent_at(false, stopped_for);
  const Picos stopped = sent_at(true, stopped_for);
  EXPECT_GT(stopped_for, ms(0.9));
  EXPECT_EQ(stopped, plain + stopped_for);
}

// SysTick stops with the processor clock: with its interrupt on it
// neither fires nor ends Stop.
TEST_F(LowPowerTest, StopIsNotEndedBySysTick) {
  LowPowerChip chip;
  chip.start({{kWrite, SYST_RVR, 999},
              {kWrite, SYST_CVR, 0},
              {kWrite, SYST_CSR, 0x7},  // HCLK, interrupt: a tick every 125 us
              {kWrite, PWR_CR, 0},
              {kWrite, SCB_SCR, SLEEPDEEP},
              {kWfi, 0, 0},
              {kWrite, SCB_SCR, 0}});
  chip.board.run_for(ms(10));
  ASSERT_NE(chip.find("stop"), nullptr);
  EXPECT_EQ(chip.find("wake"), nullptr);
  EXPECT_EQ(chip.find("exc", "15"), nullptr);
}

// Standby: RAM lost, a wake-up only from WKUP (PA0 with EWUP), which is a
// power reset: the image starts again from its reset vector and PWR_CSR
// tells it where it came from.
TEST_F(LowPowerTest, StandbyWakesOnlyOnWkupAsAPowerResetWithTheStandbyFlag) {
  struct Case {
    const char* what;
    std::uint32_t csr;     // PWR_CSR before
    bool clear_wuf;        // CWUF before entering
    bool wakes;            // on KEY1
    Picos wake_after_key;  // 0: at once on entry (WUF left set)
  };
  const Case cases[] = {
      {"EWUP set, WKUP rises", EWUP, true, true, us(50)},
      {"EWUP clear: no wake-up source", 0, true, false, 0},
      {"WUF left set: wakes at once", EWUP, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LowPowerChip chip;
    ASSERT_TRUE(chip.system_reset());  // SFTRSTF set: the wake-up's power reset clears it
    chip.run({{kWrite, RCC_APB1ENR, 1u << 28}, {kWrite, PWR_CSR, c.csr}});
    if (!c.clear_wuf) {
      chip.board.key_down(1);  // an edge on WKUP sets WUF
      chip.board.key_up(1);
    }
    EXPECT_EQ(chip.read(RCC_CSR) & kResetFlags, PORRSTF | PINRSTF | (1u << 28));
    chip.board.write32(kSpareRam, kMarker);
    chip.board.write_symbol<std::uint32_t>("g_ready", 0);
    chip.start({{kWrite, PWR_CR, PDDS | (c.clear_wuf ? CWUF : 0)}, {kWrite, SCB_SCR, SLEEPDEEP}, {kWfi, 0, 0}});
    chip.board.run_for(ms(1));
    ASSERT_NE(chip.find("standby"), nullptr);
    if (c.wake_after_key == 0 && c.wakes) {
      EXPECT_NE(chip.find("wake", "standby"), nullptr);
    } else {
      EXPECT_EQ(chip.board.read32(kSpareRam), 0xA5A5A5A5u) << "RAM is lost in Standby";
      const std::uint64_t asleep = chip.board.instructions();
      const Picos t0 = chip.board.now();
      chip.board.run_for(ms(100));
      EXPECT_EQ(chip.board.instructions(), asleep);
      EXPECT_EQ(chip.board.now(), t0 + ms(100));
      const Picos pressed = chip.board.now();
      chip.board.key_down(1);
      const bool woke = chip.ready();
      EXPECT_EQ(woke, c.wakes);
      if (!c.wakes) {
        EXPECT_EQ(chip.find("wake"), nullptr);
        continue;
      }
      const Rec* wake = chip.find("wake", "standby");
      ASSERT_NE(wake, nullptr);
      EXPECT_EQ(wake->t - pressed, c.wake_after_key);
    }
    ASSERT_TRUE(chip.ready());
    EXPECT_EQ(chip.board.read32(kSpareRam), 0xA5A5A5A5u);
    chip.write(RCC_APB1ENR, 1u << 28);  // the reset gated PWR again
    EXPECT_EQ(chip.read(PWR_CSR), EWUP | SBF | WUF);
    EXPECT_EQ(chip.read(PWR_CR), 0u);
    EXPECT_EQ(chip.read(RCC_CSR) & kResetFlags, PORRSTF | PINRSTF);
    // CSBF and CWUF clear the flags; EWUP stays.
    chip.write(PWR_CR, CSBF);
    EXPECT_EQ(chip.read(PWR_CSR), EWUP | WUF);
    chip.write(PWR_CR, CWUF);
    EXPECT_EQ(chip.read(PWR_CSR), EWUP);
  }
}

// NRST (here the debugger's reset) ends Standby too, without WUF.
TEST_F(LowPowerTest, NrstEndsStandbyWithTheStandbyFlagOnly) {
  LowPowerChip chip;
  chip.run({{kWrite, RCC_APB1ENR, 1u << 28}});
  chip.board.write_symbol<std::uint32_t>("g_ready", 0);
  chip.start({{kWrite, PWR_CR, PDDS | CWUF}, {kWrite, SCB_SCR, SLEEPDEEP}, {kWfi, 0, 0}});
  chip.board.run_for(ms(5));
  ASSERT_NE(chip.find("standby"), nullptr);
  {
    vbsim::DebugPort port(chip.board);
    port.reset();
  }  // detached: the board runs on
  ASSERT_TRUE(chip.ready());
  const Rec* wake = chip.find("wake", "standby");
  ASSERT_NE(wake, nullptr);
  EXPECT_EQ(wake->value, 0);
  chip.write(RCC_APB1ENR, 1u << 28);
  EXPECT_EQ(chip.read(PWR_CSR), SBF);
  EXPECT_EQ(chip.read(RCC_CSR) & kResetFlags, PORRSTF | PINRSTF);
}

// A snapshot taken in Stop, restored, runs on to the same wake-up.
TEST_F(LowPowerTest, ASnapshotInStopRunsOnIdentically) {
  LowPowerChip chip;
  chip.run_at_72mhz();
  chip.start({{kWrite, RCC_APB2ENR, 0x5},
              {kWrite, EXTI_RTSR, 1},
              {kWrite, EXTI_IMR, 1},
              {kWrite, NVIC_ISER0, 1u << kExti0Irq},
              {kWrite, SYST_RVR, 0xFFFFFF},
              {kWrite, SYST_CSR, 1},
              {kWrite, SCB_SCR, SLEEPDEEP},
              {kWfi, 0, 0},
              {kRead, SYST_CVR, 0},
              {kWrite, SCB_SCR, 0}});
  chip.board.run_for(ms(5));
  ASSERT_NE(chip.find("stop"), nullptr);
  const vbsim::Snapshot snap = chip.board.snapshot();
  const auto go_on = [&] {
    chip.recs.clear();
    chip.board.run_for(ms(3));
    chip.board.key_down(1);
    EXPECT_TRUE(chip.done(ms(1)));
    chip.board.run_for(ms(1));
    std::vector<std::string> seen;
    for (const Rec& r : chip.recs)
      seen.push_back(std::to_string(r.t) + " " + r.kind + " " + r.name + " " + std::to_string(r.value));
    return std::pair{seen, chip.out(8)};
  };
  const auto first = go_on();
  chip.board.key_up(1);
  chip.board.restore(snap);
  const auto second = go_on();
  EXPECT_EQ(first, second);
  EXPECT_FALSE(first.first.empty());
}

// The RTC alarm ends Standby as WKUP does: the RTC runs on the LSI through
// it; the power reset that follows leaves SBF set, and WUF marks the
// wake-up event.
TEST_F(LowPowerTest, RtcAlarmWakesFromStandby) {
  constexpr std::uint32_t RTC_CRL = 0x40002804, RTOFF = 1u << 5, CNF = 1u << 4;
  LowPowerChip chip;
  chip.run({{kWrite, RCC_APB1ENR, (1u << 28) | (1u << 27)}, {kWrite, PWR_CR, 1u << 8}, {kWrite, RCC_CSR, 1}});
  ASSERT_TRUE(chip.board.run_until([&] { return (chip.board.reg("RCC", 0x24) & 2u) != 0; }, ms(1)));
  chip.run({{kWrite, RCC + 0x20, (2u << 8) | (1u << 15)},  // RTC on the LSI
            {kPoll, RTC_CRL, RTOFF},
            {kWrite, RTC_CRL, CNF},
            {kWrite, 0x4000280C, 39999},  // PRLL: one count a second
            {kWrite, 0x40002818, 0},      // CNTH
            {kWrite, 0x4000281C, 0},      // CNTL
            {kWrite, 0x40002820, 0},      // ALRH
            {kWrite, 0x40002824, 2},      // ALRL
            {kWrite, RTC_CRL, 0},
            {kPoll, RTC_CRL, RTOFF}});
  // When the count started: the LSI cycles CNT and DIV show so far.
  const std::uint64_t cycles = chip.board.reg("RTC", 0x1C) * 40000ull + 39999 - chip.board.reg("RTC", 0x14);
  const Picos t0 = chip.board.now() - vbsim::cycles_to_picos(cycles, 40000);
  chip.board.write_symbol<std::uint32_t>("g_ready", 0);
  chip.start({{kWrite, PWR_CR, PDDS | CWUF | (1u << 8)}, {kWrite, SCB_SCR, SLEEPDEEP}, {kWfi, 0, 0}});
  chip.board.run_for(ms(100));
  ASSERT_NE(chip.find("standby"), nullptr);
  EXPECT_EQ(chip.find("wake"), nullptr);
  ASSERT_TRUE(chip.board.run_until([&] { return chip.board.read_symbol<std::uint32_t>("g_ready") == 1; }, ms(3000)));
  const Rec* wake = chip.find("wake", "standby");
  ASSERT_NE(wake, nullptr);
  EXPECT_NEAR(static_cast<double>(wake->t - t0) / 1e6, 2e6 + 50, 30);  // the alarm, then tWUSTDBY
  chip.write(RCC_APB1ENR, 1u << 28);
  EXPECT_NE(chip.read(PWR_CSR) & SBF, 0u);
  EXPECT_NE(chip.read(PWR_CSR) & WUF, 0u);  // a wake-up event from the RTC alarm
}

// The tamper detector lives in the backup domain: a tamper event in
// Standby clears the data registers without waking the chip (its interrupt
// wakes nothing); the reset that ends Standby clears BKP_CSR's flags.
TEST_F(LowPowerTest, TamperInStandbyClearsTheBackupDataWithoutWakingTheChip) {
  constexpr std::uint32_t BKP_DR1 = 0x40006C04, BKP_CR = 0x40006C30, BKP_CSR = 0x40006C34;
  constexpr std::uint32_t TPE = 1u << 0, TPIE = 1u << 2, DBP = 1u << 8, BKPEN = 1u << 27;
  LowPowerChip chip;
  chip.run({{kWrite, RCC_APB1ENR, (1u << 28) | BKPEN},
            {kWrite, PWR_CR, DBP},
            {kWrite, BKP_DR1, 0x1234},
            {kWrite, BKP_CSR, TPIE},
            {kWrite, BKP_CR, TPE},  // active high: KEY2 pressed is a tamper event
            {kWrite, PWR_CSR, EWUP}});
  chip.board.write_symbol<std::uint32_t>("g_ready", 0);
  chip.start({{kWrite, PWR_CR, PDDS | CWUF | DBP}, {kWrite, SCB_SCR, SLEEPDEEP}, {kWfi, 0, 0}});
  chip.board.run_for(ms(1));
  ASSERT_NE(chip.find("standby"), nullptr);
  chip.board.key_down(2);
  chip.board.run_for(ms(10));
  EXPECT_EQ(chip.find("wake"), nullptr);
  EXPECT_EQ(chip.board.reg("BKP", 0x04), 0u);
  EXPECT_EQ(chip.board.reg("BKP", 0x34), TPIE | (1u << 8) | (1u << 9));  // TEF, TIF
  chip.board.key_down(1);                                                // WKUP
  ASSERT_TRUE(chip.ready());
  chip.write(RCC_APB1ENR, (1u << 28) | BKPEN);
  EXPECT_EQ(chip.read(BKP_CSR), 0u);
  EXPECT_EQ(chip.read(BKP_CR), TPE);  // kept: the backup domain
  EXPECT_EQ(chip.read(BKP_DR1), 0u);
}

}  // namespace

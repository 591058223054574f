// The timers on the real core, driven by the dev_tim image at 72 MHz (each
// timer counts at 72 MHz): update periods against (PSC+1)(ARR+1)/f with the
// preload rules, PWM on a pin in both modes and polarities, centre-aligned
// counting, TIM1's outputs held until MOE, and one-pulse mode; the two
// watchdogs' timeouts, their resets with the reset flags, and the window
// watchdog's early wake-up and window.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "chip.hpp"

namespace {

using namespace chiptest;

constexpr std::uint32_t TIM1 = 0x40012C00, TIM2 = 0x40000000, TIM3 = 0x40000400, TIM4 = 0x40000800, TIM5 = 0x40000C00,
                        TIM6 = 0x40001000, TIM8 = 0x40013400;
constexpr std::uint32_t CR1 = 0x00, DIER = 0x0C, SR = 0x10, EGR = 0x14, CCMR1 = 0x18, CCER = 0x20, PSC = 0x28,
                        ARR = 0x2C, RCR = 0x30, CCR1 = 0x34, CCR2 = 0x38, BDTR = 0x44;
constexpr std::uint32_t CEN = 1u << 0, OPM = 1u << 3, DIR = 1u << 4, CMS_1 = 1u << 5, ARPE = 1u << 7;
constexpr std::uint32_t UIE = 1u << 0, UG = 1u << 0, MOE = 1u << 15;
constexpr std::uint32_t GPIOA = 0x40010800, GPIOB = 0x40010C00, GPIOD = 0x40011400;
constexpr std::uint32_t PWM1 = 6u << 4, PWM2 = 7u << 4, OC1PE = 1u << 3;

using Writes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

struct TimBench {
  TimBench() : board(image("dev_tim")) {
    board.on_record([this](Picos t, std::string_view kind, std::string_view name, double) {
      if (kind == "unclocked" || kind == "warning") complaints.push_back(std::string(kind) + " " + std::string(name));
      if (kind == "reset") resets.emplace_back(t, std::string(name));
    });
    EXPECT_TRUE(board.run_until([&] { return board.read_symbol<std::uint32_t>("g_ready") == 1; }, ms(20)));
  }
  ~TimBench() {
    EXPECT_TRUE(complaints.empty()) << complaints.front();
    EXPECT_EQ(board.unmodelled_access_count(), 0u);
    EXPECT_FALSE(board.faulted());
  }
  TimBench(const TimBench&) = delete;
  TimBench& operator=(const TimBench&) = delete;
  void apply(const Writes& writes) {
    std::vector<std::uint32_t> words;
    for (const auto& [a, v] : writes) words.insert(words.end(), {a, v});
    board.write_bytes(*board.symbol_address("g_ops"), words.data(), words.size() * 4);
    board.write_symbol<std::uint32_t>("g_count", static_cast<std::uint32_t>(writes.size()));
    board.write_symbol<std::uint32_t>("g_go", 1);
    EXPECT_TRUE(board.run_until([&] { return board.read_symbol<std::uint32_t>("g_go") == 0; }, ms(1)));
  }
  // Times of the pin's changes from since on, and its level after each.
  std::vector<vbsim::Sample> edges(const char* pin, Picos since = 0) const {
    std::vector<vbsim::Sample> out;
    for (const vbsim::Sample& s : board.pin_history(pin))
      if (s.t >= since) out.push_back(s);
    return out;
  }
  // Applies writes after a mark on PD2 (high) and returns the mark's time:
  // the host's own view of time moves in steps, the pin's history does not.
  Picos marked(const Writes& writes) {
    Writes w = {{0x40011410, 1u << 2}};
    for (const auto& x : writes) w.push_back(x);
    const std::size_t before = board.pin_history("PD2").size();
    apply(w);
    const auto& h = board.pin_history("PD2");
    EXPECT_EQ(h.size(), before + 1);
    return h.back().t;
  }
  // The image started again (after a reset): its g_ready is set anew.
  bool restarted(Picos timeout) {
    board.write_symbol<std::uint32_t>("g_ready", 0);
    return board.run_until([&] { return board.read_symbol<std::uint32_t>("g_ready") == 1; }, timeout);
  }
  Board board;
  std::vector<std::string> complaints;
  std::vector<std::pair<Picos, std::string>> resets;
};

double micros(Picos d) { return static_cast<double>(d) / 1e6; }

class TimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(image("dev_tim"))) GTEST_SKIP() << "test images not built";
  }
};

TEST_F(TimTest, UpdatePeriodIsPscPlusOneTimesArrPlusOneWithThePreloadRules) {
  struct Case {
    const char* what;
    std::uint32_t tim;
    std::uint32_t cr1;  // besides CEN
    std::uint32_t psc, arr, rcr;
    std::uint32_t late_reg, late_value;  // written by the handler after the third update
    std::vector<double> intervals_us;    // between successive updates, from the first
  };
  const Case cases[] = {
      // A new PSC waits for the next update: one more interval at the old rate.
      {"TIM2 up, PSC changed", TIM2, 0, 71, 999, 0, PSC, 35, {1000, 1000, 1000, 500, 500}},
      {"TIM6 basic, PSC changed", TIM6, 0, 71, 999, 0, PSC, 35, {1000, 1000, 1000, 500, 500}},
      {"TIM3 down", TIM3, DIR, 71, 999, 0, PSC, 143, {1000, 1000, 1000, 2000, 2000}},
      // ARR with ARPE waits for the update; without, the running period changes.
      {"TIM8 ARR buffered", TIM8, ARPE, 71, 999, 0, ARR, 499, {1000, 1000, 1000, 500, 500}},
      {"TIM5 ARR at once", TIM5, 0, 71, 999, 0, ARR, 499, {1000, 1000, 500, 500, 500}},
      // Centre-aligned: an update at each end, ARR ticks apart.
      {"TIM4 centre-aligned", TIM4, CMS_1, 71, 1000, 0, PSC, 71, {1000, 1000, 1000, 1000}},
      // The repetition counter lets every (RCR+1)th update through.
      {"TIM1 RCR 2", TIM1, 0, 71, 999, 2, PSC, 71, {3000, 3000, 3000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TimBench b;
    b.board.write_symbol<std::uint32_t>("g_late_at", 3);
    b.board.write_symbol<std::uint32_t>("g_late_addr", c.tim + c.late_reg);
    b.board.write_symbol<std::uint32_t>("g_late_value", c.late_value);
    if (c.rcr != 0) b.apply({{c.tim + RCR, c.rcr}});
    // UG loads the buffered settings; its UIF is cleared before the
    // interrupt is on.
    b.apply({{c.tim + PSC, c.psc},
             {c.tim + ARR, c.arr},
             {c.tim + EGR, UG},
             {c.tim + SR, 0},
             {c.tim + DIER, UIE},
             {c.tim + CR1, c.cr1 | CEN}});
    const std::size_t want = c.intervals_us.size() + 1;
    ASSERT_TRUE(b.board.run_until([&] { return b.board.read_symbol<std::uint32_t>("g_updates") >= want; }, ms(30)));
    const auto e = b.edges("PD2");
    ASSERT_GE(e.size(), want);
    for (std::size_t i = 0; i + 1 < want; ++i)
      EXPECT_NEAR(micros(e[i + 1].t - e[i].t), c.intervals_us[i], 0.5) << "interval " << i;
  }
}

TEST_F(TimTest, PwmFrequencyAndDutyOnThePinInBothModesAndPolarities) {
  struct Case {
    const char* what;
    std::uint32_t tim, cr1, port;
    int pin;
    const char* pin_name;
    std::uint32_t ccmr, ccer, arr, ccr;
    double period_us, high_us;
  };
  constexpr std::uint32_t CC1E = 1, CC1P = 2;
  const Case cases[] = {
      {"PWM1", TIM3, 0, GPIOA, 6, "PA6", PWM1 | OC1PE, CC1E, 999, 250, 1000, 250},
      {"PWM1 active low", TIM3, 0, GPIOA, 6, "PA6", PWM1 | OC1PE, CC1E | CC1P, 999, 250, 1000, 750},
      {"PWM2", TIM3, 0, GPIOA, 6, "PA6", PWM2 | OC1PE, CC1E, 999, 250, 1000, 750},
      {"PWM2 active low", TIM3, 0, GPIOA, 6, "PA6", PWM2 | OC1PE, CC1E | CC1P, 999, 250, 1000, 250},
      {"PWM1 counting down", TIM2, DIR, GPIOA, 0, "PA0", PWM1, CC1E, 499, 100, 500, 101},
      // Centre-aligned: twice ARR per period, the duty CCR/ARR.
      {"PWM1 centre-aligned", TIM4, CMS_1, GPIOB, 6, "PB6", PWM1, CC1E, 1000, 250, 2000, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TimBench b;
    const std::uint32_t cr = c.port + (c.pin < 8 ? 0x00 : 0x04), shift = 4 * (c.pin % 8);
    b.apply({{cr, (b.board.reg(c.port == GPIOA ? "GPIOA" : "GPIOB", c.pin < 8 ? 0 : 4) & ~(0xFu << shift)) |
                      (0xBu << shift)},  // alternate-function push-pull
             {c.tim + PSC, 71},
             {c.tim + ARR, c.arr},
             {c.tim + CCR1, c.ccr},
             {c.tim + CCMR1, c.ccmr},
             {c.tim + CCER, c.ccer},
             {c.tim + EGR, UG},
             {c.tim + CR1, c.cr1 | CEN}});
    const Picos start = b.board.now();
    b.board.run_for(ms(10));
    const auto e = b.edges(c.pin_name, start + ms(2));  // settled
    ASSERT_GE(e.size(), 6u);
    for (std::size_t i = 0; i + 2 < e.size(); ++i) {
      EXPECT_NEAR(micros(e[i + 2].t - e[i].t), c.period_us, 0.01);
      if (e[i].v > 0.5) EXPECT_NEAR(micros(e[i + 1].t - e[i].t), c.high_us, 0.01);
    }
  }
}

TEST_F(TimTest, AdvancedTimerOutputsStayInactiveUntilMoeThenRunComplementary) {
  TimBench b;
  b.apply({{GPIOA + 0x04, 0x4444444B},  // PA8 (TIM1 CH1) alternate-function push-pull
           {GPIOB + 0x04, 0x44B44444},  // PB13 (TIM1 CH1N)
           {TIM1 + PSC, 71},
           {TIM1 + ARR, 999},
           {TIM1 + CCR1, 300},
           {TIM1 + CCMR1, PWM1 | OC1PE},
           {TIM1 + CCER, 0x5},  // CC1E, CC1NE
           {TIM1 + EGR, UG},
           {TIM1 + CR1, CEN}});
  b.board.run_for(ms(3));
  EXPECT_TRUE(b.edges("PA8").empty());
  EXPECT_TRUE(b.edges("PB13").empty());
  EXPECT_EQ(b.board.reg("GPIOA", 0x08) & (1u << 8), 0u);
  const Picos on = b.board.now();
  b.apply({{TIM1 + BDTR, MOE}});
  b.board.run_for(ms(5));
  const auto main = b.edges("PA8", on + ms(1)), comp = b.edges("PB13", on + ms(1));
  ASSERT_GE(main.size(), 6u);
  ASSERT_EQ(main.size(), comp.size());
  for (std::size_t i = 0; i < main.size(); ++i) {
    EXPECT_EQ(main[i].t, comp[i].t);  // no dead time set
    EXPECT_NE(main[i].v > 0.5, comp[i].v > 0.5);
    if (main[i].v > 0.5 && i + 1 < main.size()) EXPECT_NEAR(micros(main[i + 1].t - main[i].t), 300, 0.01);
  }
}

TEST_F(TimTest, OnePulseComesAfterItsDelayAndClearsCen) {
  TimBench b;
  // PB6: TIM4 CH1. PWM2 in one-pulse mode: inactive up to CCR1, active up
  // to the update, then the counter stops.
  b.apply({{GPIOB + 0x00, 0x4B444444},
           {TIM4 + PSC, 71},
           {TIM4 + ARR, 499},
           {TIM4 + CCR1, 100},
           {TIM4 + CCMR1, PWM2},
           {TIM4 + CCER, 1},
           {TIM4 + EGR, UG},
           {GPIOD + 0x10, 1u << 3},  // PD3 marks the start, just before CEN
           {TIM4 + CR1, OPM | CEN}});
  b.board.run_for(ms(3));
  const auto mark = b.edges("PD3"), pulse = b.edges("PB6");
  ASSERT_EQ(mark.size(), 1u);
  ASSERT_EQ(pulse.size(), 2u);
  EXPECT_NEAR(micros(pulse[0].t - mark[0].t), 100, 0.5);
  EXPECT_NEAR(micros(pulse[1].t - pulse[0].t), 400, 0.01);
  EXPECT_EQ(b.board.reg("TIM4", CR1) & CEN, 0u);
  EXPECT_EQ(b.board.reg("TIM4", SR) & 1u, 1u);  // the update that ended it
  EXPECT_EQ(b.board.reg("TIM4", 0x24), 0u);
}

constexpr std::uint32_t IWDG_KR = 0x40003000, IWDG_PR = 0x40003004, IWDG_RLR = 0x40003008;
constexpr std::uint32_t WWDG_CR = 0x40002C00, WWDG_CFR = 0x40002C04;
constexpr std::uint32_t IWDGRSTF = 1u << 29, WWDGRSTF = 1u << 30, SFTRSTF = 1u << 28;

TEST_F(TimTest, IndependentWatchdogResetsAfterItsTimeoutAndTheImageStartsAgain) {
  struct Case {
    const char* what;
    Writes writes;
    double timeout_ms;  // (count + 1) * divider / 40 kHz
  };
  const Case cases[] = {
      // Started, it counts down from 0xFFF whatever RLR holds.
      {"start", {{IWDG_KR, 0xCCCC}}, 4096 * 4 / 40.0},
      {"start and reload", {{IWDG_KR, 0x5555}, {IWDG_PR, 0}, {IWDG_RLR, 99}, {IWDG_KR, 0xCCCC}, {IWDG_KR, 0xAAAA}}, 10},
      {"divider 32", {{IWDG_KR, 0x5555}, {IWDG_PR, 3}, {IWDG_RLR, 49}, {IWDG_KR, 0xCCCC}, {IWDG_KR, 0xAAAA}}, 40},
      // Without the 0x5555 key PR and RLR keep their reset values.
      {"locked", {{IWDG_PR, 3}, {IWDG_RLR, 49}, {IWDG_KR, 0xCCCC}, {IWDG_KR, 0xAAAA}}, 4096 * 4 / 40.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TimBench b;
    EXPECT_EQ(b.board.read_symbol<std::uint32_t>("g_boot_csr") & IWDGRSTF, 0u);
    const Picos start = b.marked(c.writes);
    ASSERT_TRUE(b.board.run_until([&] { return !b.resets.empty(); }, ms(c.timeout_ms + 5)));
    EXPECT_EQ(b.resets[0].second, "IWDG");
    EXPECT_NEAR(static_cast<double>(b.resets[0].first - start) / 1e9, c.timeout_ms, 0.01);
    ASSERT_TRUE(b.restarted(ms(5)));
    const std::uint32_t csr = b.board.read_symbol<std::uint32_t>("g_boot_csr");
    EXPECT_EQ(csr & (IWDGRSTF | SFTRSTF | WWDGRSTF), IWDGRSTF);
    // A system reset stops it: no second reset follows.
    b.board.run_for(ms(c.timeout_ms + 5));
    EXPECT_EQ(b.resets.size(), 1u);
  }
}

TEST_F(TimTest, IndependentWatchdogRefreshedInTimeNeverResets) {
  TimBench b;
  b.apply({{IWDG_KR, 0x5555}, {IWDG_PR, 0}, {IWDG_RLR, 99}, {IWDG_KR, 0xCCCC}, {IWDG_KR, 0xAAAA}});
  Picos last = 0;
  for (int i = 0; i < 20; ++i) {
    b.board.run_for(ms(8));
    b.apply({{0x40011410, 1u << 18}});  // PD2 low, so that the next mark is an edge
    last = b.marked({{IWDG_KR, 0xAAAA}});
  }
  EXPECT_TRUE(b.resets.empty());
  ASSERT_TRUE(b.board.run_until([&] { return !b.resets.empty(); }, ms(15)));
  EXPECT_NEAR(static_cast<double>(b.resets[0].first - last) / 1e9, 10, 0.01);
}

TEST_F(TimTest, WindowWatchdogEarlyWakeupRefreshesAndTheWindowAndTimeoutReset) {
  // PCLK1 36 MHz, WDGTB 3: a count is 4096 * 8 / 36 MHz; from 0x7F the
  // early wake-up comes at 0x40 (63 counts), the reset at 0x3F (64).
  const double count_ms = 4096.0 * 8 / 36e3;
  constexpr std::uint32_t WDGA = 1u << 7, EWI = 1u << 9, WDGTB3 = 3u << 7;
  {
    SCOPED_TRACE("early wake-up refreshes");
    TimBench b;
    b.board.write_symbol<std::uint32_t>("g_wwdg_refresh", WDGA | 0x7F);
    const Picos start = b.marked({{WWDG_CFR, EWI | WDGTB3 | 0x7F}, {WWDG_CR, WDGA | 0x7F}});
    b.board.run_for(ms(300));
    EXPECT_TRUE(b.resets.empty());
    const auto e = b.edges("PD3");
    ASSERT_GE(e.size(), 4u);
    EXPECT_NEAR(static_cast<double>(e[0].t - start) / 1e9, 63 * count_ms, 0.01);
    for (std::size_t i = 0; i + 1 < e.size(); ++i)
      EXPECT_NEAR(static_cast<double>(e[i + 1].t - e[i].t) / 1e9, 63 * count_ms, 0.01);
  }
  {
    SCOPED_TRACE("no refresh");
    TimBench b;
    const Picos start = b.marked({{WWDG_CFR, EWI | WDGTB3 | 0x7F}, {WWDG_CR, WDGA | 0x7F}});
    ASSERT_TRUE(b.board.run_until([&] { return !b.resets.empty(); }, ms(70)));
    EXPECT_EQ(b.resets[0].second, "WWDG");
    EXPECT_NEAR(static_cast<double>(b.resets[0].first - start) / 1e9, 64 * count_ms, 0.01);
    const auto early = b.edges("PD3");  // the early wake-up came first
    ASSERT_GE(early.size(), 1u);
    EXPECT_NEAR(static_cast<double>(early[0].t - start) / 1e9, 63 * count_ms, 0.01);
    ASSERT_TRUE(b.restarted(ms(5)));
    EXPECT_EQ(b.board.read_symbol<std::uint32_t>("g_boot_csr") & (IWDGRSTF | SFTRSTF | WWDGRSTF), WWDGRSTF);
  }
  {
    SCOPED_TRACE("refresh above the window");
    TimBench b;
    b.apply({{WWDG_CFR, WDGTB3 | 0x50}, {WWDG_CR, WDGA | 0x7F}, {WWDG_CR, WDGA | 0x7F}});
    ASSERT_EQ(b.resets.size(), 1u);
    ASSERT_TRUE(b.restarted(ms(5)));
    EXPECT_EQ(b.board.read_symbol<std::uint32_t>("g_boot_csr") & WWDGRSTF, WWDGRSTF);
  }
  {
    SCOPED_TRACE("refresh inside the window");
    TimBench b;
    b.apply({{WWDG_CFR, WDGTB3 | 0x50}, {WWDG_CR, WDGA | 0x7F}});
    b.board.run_for(ms(47.5 * count_ms));  // down to the window, 0x50, after 47 counts
    b.apply({{WWDG_CR, WDGA | 0x7F}});
    b.board.run_for(ms(40));
    EXPECT_TRUE(b.resets.empty());
  }
}

// ADC1 converts at each TRGO of TIM3 (EXTSEL 100) when MMS selects the
// update: the DMA's count of transfers is the count of updates.
TEST_F(TimTest, Tim3TrgoOnUpdateStartsAdcConversionsAtTheTimersRate) {
  constexpr std::uint32_t RCC_CFGR = 0x40021004, ADC1 = 0x40012400, DMA1 = 0x40020000;
  constexpr std::uint32_t ADC_CR2 = ADC1 + 0x08, ADC_SQR3 = ADC1 + 0x34, CR2 = 0x04;
  constexpr std::uint32_t ADON = 1, DMA_EN = 1u << 8, EXTTRIG = 1u << 20, EXTSEL_TIM3_TRGO = 4u << 17;
  constexpr std::uint32_t kBuffer = 0x20004000;
  struct Case {
    std::uint32_t mms;
    std::uint32_t conversions;  // in 10.5 ms of a 1 kHz timer
  };
  for (const Case& c : {Case{2u << 4, 10}, Case{0, 0}}) {
    SCOPED_TRACE(c.mms);
    TimBench b;
    b.apply({{RCC_CFGR, 0x001D8402},  // as at start, with the ADC clock at 72 / 6 MHz
             {RCC_APB2ENR, 0x7Du | (1u << 9) | (1u << 11) | (1u << 13)},
             {RCC_AHBENR, 0x15},        // DMA1
             {0x40011000, 0x44444404},  // GPIOC_CRL: PC1 analog
             {ADC_SQR3, 11},
             {ADC_CR2, ADON},
             // The timer's settings loaded by UG before the ADC listens.
             {TIM3 + PSC, 71},
             {TIM3 + ARR, 999},
             {TIM3 + EGR, UG}});
    b.board.run_for(us(10));
    b.apply({{ADC_CR2, ADON | DMA_EN | EXTTRIG | EXTSEL_TIM3_TRGO},
             {DMA1 + 0x0C, 1000},         // CNDTR1
             {DMA1 + 0x10, ADC1 + 0x4C},  // CPAR1: DR
             {DMA1 + 0x14, kBuffer},      // CMAR1
             {DMA1 + 0x08, 0x581},        // CCR1: 16-bit, memory increment, enabled
             {TIM3 + CR2, c.mms},
             {GPIOD + 0x10, 1u << 2},  // PD2 marks the start
             {TIM3 + CR1, CEN}});
    const Picos start = b.edges("PD2").back().t;
    ASSERT_LT(b.board.now(), start + us(10500));
    b.board.run_for(start + us(10500) - b.board.now());
    EXPECT_EQ(1000 - b.board.reg("DMA1", 0x0C), c.conversions);
  }
}

}  // namespace

// ---- inputs: capture, PWM input, encoder, slave modes, triggers
namespace {
constexpr std::uint32_t SMCR = 0x08, CNT = 0x24, CCMR2 = 0x1C, CR2 = 0x04;
constexpr std::uint32_t CC1IF = 1u << 1, CC1OF = 1u << 9, TIF = 1u << 6;
constexpr std::uint32_t GPIOA_CRL = GPIOA + 0x00;
// CCxS for a capture from the channel's own input (01) or the other of its pair (10).
constexpr std::uint32_t kIcDirect = 1, kIcCross = 2;
constexpr std::uint32_t kToggle = 3u << 4;
}  // namespace

// KEY1 (PA0, pulled down, high while pressed) is TIM5's CH1: a press and
// its release captured at their times, through the filter's delay
// (ICxF: N samples at its sampling clock) and the edge polarity.
TEST_F(TimTest, InputCaptureTakesTheCountAtTheKeysEdgeAfterTheFilter) {
  struct Case {
    const char* what;
    std::uint32_t filter;  // IC1F
    std::uint32_t ckd;     // CR1.CKD: fDTS = fCK_INT / 1, 2, 4
    bool falling;          // CC1P
    double hold_us;
    bool captured;
    std::uint32_t delay_ticks;  // of the 72 MHz timer clock, after the edge
  };
  const Case cases[] = {
      {"no filter, rising", 0, 0, false, 50, true, 0},
      {"no filter, falling", 0, 0, true, 50, true, 0},
      {"fCK_INT, N=8", 3, 0, false, 50, true, 8},
      {"fDTS/32, N=8", 15, 0, false, 50, true, 256},
      {"fDTS/32, N=8, CKD /4", 15, 2, false, 50, true, 1024},
      {"fDTS/16, N=5", 10, 0, false, 50, true, 80},
      // A pulse shorter than the filter's time never passes.
      {"glitch under fDTS/32, N=8", 15, 0, false, 3, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TimBench b;
    b.apply({{TIM5 + ARR, 0xFFFF},
             {TIM5 + CCMR1, kIcDirect | (c.filter << 4)},
             {TIM5 + CCER, 1u | (c.falling ? 2u : 0u)},
             {TIM5 + CR1, (c.ckd << 8) | CEN}});
    b.board.run_for(us(20));
    const Picos t0 = b.board.now();
    const std::uint32_t cnt0 = b.board.reg("TIM5", CNT);
    const Picos press = t0 + us(100);
    const Picos release = press + us(c.hold_us);
    b.board.schedule_at(press, [&] { b.board.key_down(1); });
    b.board.schedule_at(release, [&] { b.board.key_up(1); });
    b.board.run_for(us(300));
    const std::uint32_t sr = b.board.reg("TIM5", SR);
    EXPECT_EQ((sr & CC1IF) != 0, c.captured);
    if (!c.captured) continue;
    const Picos edge = c.falling ? release : press;
    const auto want = static_cast<std::uint32_t>(cnt0 + ((edge - t0) * 72 / 1'000'000) + c.delay_ticks) & 0xFFFF;
    EXPECT_EQ(b.board.reg("TIM5", CCR1), want);
    EXPECT_EQ(sr & CC1OF, 0u);
  }
}

// ICxPSC takes every 1st, 2nd, 4th or 8th edge; a capture over one not
// read sets CCxOF.
TEST_F(TimTest, CapturePrescalerAndOvercapture) {
  struct Case {
    std::uint32_t psc;  // IC1PSC
    int presses;
    int captured_press;  // the press whose time CCR1 holds (1-based), 0: none
    bool overcapture;
  };
  const Case cases[] = {{0, 1, 1, false}, {0, 2, 2, true},  {1, 3, 2, false}, {2, 3, 0, false},
                        {2, 4, 4, false}, {3, 8, 8, false}, {2, 8, 8, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "IC1PSC " << c.psc << ", " << c.presses << " presses");
    TimBench b;
    b.apply({{TIM5 + ARR, 0xFFFF}, {TIM5 + CCMR1, kIcDirect | (c.psc << 2)}, {TIM5 + CCER, 1}, {TIM5 + CR1, CEN}});
    b.board.run_for(us(5));
    const Picos t0 = b.board.now();
    const std::uint32_t cnt0 = b.board.reg("TIM5", CNT);
    for (int k = 1; k <= c.presses; ++k) {
      b.board.schedule_at(t0 + us(100.5 * k), [&] { b.board.key_down(1); });
      b.board.schedule_at(t0 + us((100.5 * k) + 20), [&] { b.board.key_up(1); });
    }
    b.board.run_for(us(100.5 * (c.presses + 1)));
    const std::uint32_t sr = b.board.reg("TIM5", SR);
    EXPECT_EQ((sr & CC1IF) != 0, c.captured_press != 0);
    EXPECT_EQ((sr & CC1OF) != 0, c.overcapture);
    // 72 MHz ticks: 7236 per 100.5 us.
    if (c.captured_press != 0)
      EXPECT_EQ(b.board.reg("TIM5", CCR1), (cnt0 + (7236u * static_cast<std::uint32_t>(c.captured_press))) & 0xFFFF);
  }
}

// PWM input: TIM2's PWM on PA0 measured by TIM5 on the same pin, IC1 on
// the rising edge with the counter reset there (TI1FP1, reset slave
// mode), IC2 on the falling edge: CCR1 the period, CCR2 the high time.
TEST_F(TimTest, PwmInputMeasuresPeriodAndDutyOfAnotherTimersOutput) {
  struct Case {
    std::uint32_t arr, ccr;
  };
  for (const Case& c : {Case{999, 250}, Case{499, 400}, Case{1999, 1}}) {
    SCOPED_TRACE(c.arr);
    TimBench b;
    b.apply({{TIM5 + PSC, 71},
             {TIM5 + ARR, 0xFFFF},
             {TIM5 + CCMR1, kIcDirect | (kIcCross << 8)},
             {TIM5 + CCER, 0x01 | 0x10 | 0x20},  // CC1E, CC2E, CC2P
             {TIM5 + SMCR, (5u << 4) | 4u},      // TS TI1FP1, SMS reset
             {TIM5 + EGR, UG},
             {TIM5 + CR1, CEN},
             {TIM2 + PSC, 71},
             {TIM2 + ARR, c.arr},
             {TIM2 + CCR1, c.ccr},
             {TIM2 + CCMR1, PWM1 | OC1PE},
             {TIM2 + CCER, 1},
             {TIM2 + EGR, UG},
             {GPIOA_CRL, (b.board.reg("GPIOA", 0) & ~0xFu) | 0xBu},
             {TIM2 + CR1, CEN}});
    b.board.run_for(us(5.0 * (c.arr + 1)));
    EXPECT_EQ(b.board.reg("TIM5", CCR1), c.arr + 1);
    EXPECT_EQ(b.board.reg("TIM5", CCR2), c.ccr);
    EXPECT_NE(b.board.reg("TIM5", SR) & TIF, 0u);  // the trigger's flag
  }
}

// Encoder interface: TIM2 toggles PA0 and PA1 a quarter period apart (a
// quadrature pair, one edge of each per millisecond); TIM5 counts them from
// the same pins. Mode 1 counts TI2's edges, mode 2 TI1's, mode 3 both; the
// direction follows which input leads.
TEST_F(TimTest, EncoderCountsQuadratureEdgesBothWays) {
  struct Case {
    const char* what;
    std::uint32_t sms;
    std::uint32_t ccr1, ccr2;  // TIM2's toggle points: CH1 first is PA0 leading
    int counts;                // in 10 ms
  };
  const Case cases[] = {
      {"mode 3, PA0 leads", 3, 250, 750, 20},  {"mode 3, PA1 leads", 3, 750, 250, -20},
      {"mode 1, PA0 leads", 1, 250, 750, 10},  {"mode 2, PA0 leads", 2, 250, 750, 10},
      {"mode 2, PA1 leads", 2, 750, 250, -10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TimBench b;
    b.apply({{TIM2 + PSC, 71},
             {TIM2 + ARR, 999},
             {TIM2 + CCR1, c.ccr1},
             {TIM2 + CCR2, c.ccr2},
             {TIM2 + CCMR1, kToggle | (kToggle << 8)},
             {TIM2 + CCER, 0x11},
             {TIM2 + EGR, UG},
             {GPIOA_CRL, (b.board.reg("GPIOA", 0) & ~0xFFu) | 0xBBu},
             {TIM5 + ARR, 0xFFFF},
             {TIM5 + CCMR1, kIcDirect | (kIcDirect << 8)},
             {TIM5 + SMCR, c.sms},
             {TIM5 + CNT, 1000},
             {TIM5 + CR1, CEN}});
    const Picos start = b.marked({{TIM2 + CR1, CEN}});
    b.board.run_for(start + us(10100) - b.board.now());
    EXPECT_EQ(static_cast<int>(b.board.reg("TIM5", CNT)), 1000 + c.counts);
    EXPECT_EQ((b.board.reg("TIM5", CR1) & DIR) != 0, c.counts < 0);
  }
}

// Master and slave through the internal trigger inputs, as the manual's
// ITRx tables wire them: a slave in external clock mode 1 counts its
// master's update pulses (TRGO, MMS update).
TEST_F(TimTest, SlaveCountsItsMastersUpdatesOnTheItrTheManualGives) {
  struct Case {
    std::uint32_t master;
    const char* slave_name;
    std::uint32_t slave, ts;
  };
  const Case cases[] = {
      {TIM2, "TIM3", TIM3, 1}, {TIM1, "TIM2", TIM2, 0}, {TIM8, "TIM2", TIM2, 1},
      {TIM5, "TIM3", TIM3, 2}, {TIM8, "TIM4", TIM4, 3}, {TIM4, "TIM5", TIM5, 2},
      {TIM5, "TIM1", TIM1, 0}, {TIM4, "TIM8", TIM8, 2}, {TIM3, "TIM1", TIM1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.slave_name << " ITR" << c.ts);
    TimBench b;
    b.apply({{c.slave + ARR, 0xFFFF},
             {c.slave + SMCR, (c.ts << 4) | 7u},
             {c.slave + CR1, CEN},
             {c.master + PSC, 71},
             {c.master + ARR, 99},
             {c.master + CR2, 2u << 4},
             {c.master + EGR, UG}});
    const Picos start = b.marked({{c.master + CR1, CEN}});
    b.board.run_for(start + us(1050) - b.board.now());
    // The UG above was a pulse too: 1 + 10 updates.
    EXPECT_EQ(b.board.reg(c.slave_name, CNT), 11u);
  }
}

// The other slave modes on TIM2's TRGO (TIM3's ITR1): gated counts while
// OC1REF is high, trigger starts the counter at the first update, reset
// starts it again at each update.
TEST_F(TimTest, GatedTriggerAndResetSlaveModes) {
  struct Case {
    const char* what;
    std::uint32_t sms, mms, slave_cr1;
    double at_us;         // after the master's start
    std::uint32_t count;  // the slave's count then (1 us ticks)
  };
  const Case cases[] = {
      {"gated by OC1REF, 300 of 1000 us", 5, 4, CEN, 5500, 5 * 300 + 300},
      {"trigger at the first update", 6, 2, 0, 1400, 400},
      {"reset at each update", 4, 2, CEN, 3700, 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TimBench b;
    b.apply({{TIM3 + PSC, 71},
             {TIM3 + ARR, 0xFFFF},
             {TIM3 + EGR, UG},
             {TIM3 + CR1, c.slave_cr1},
             {TIM2 + PSC, 71},
             {TIM2 + ARR, 999},
             {TIM2 + CCR1, 300},
             {TIM2 + CCMR1, PWM1},
             {TIM2 + EGR, UG},
             {TIM2 + SR, 0},
             {TIM2 + CR2, c.mms << 4},
             {TIM3 + SR, 0}});
    // The slave listens from the master's start on: OC1REF is already high
    // (CNT 0 < CCR1) and UG with MMS reset was a TRGO pulse of its own.
    // (Enabled before, the slave counted freely: its count starts again.)
    const Picos start = b.marked({{TIM3 + SMCR, (1u << 4) | c.sms}, {TIM3 + CNT, 0}, {TIM2 + CR1, CEN}});
    b.board.run_for(start + us(c.at_us) - b.board.now());
    EXPECT_NEAR(static_cast<double>(b.board.reg("TIM3", CNT)), c.count, 1.0);
    EXPECT_NE(b.board.reg("TIM3", SR) & TIF, 0u);
  }
}

// The DAC's hardware triggers: DHR goes to DOR three APB1 clocks after the
// selected timer's TRGO (TSEL 0 TIM6, 1 TIM8, 2 TIM7, 3 TIM5, 4 TIM2, 5 TIM4).
TEST_F(TimTest, DacTakesItsHoldingRegisterAtTheSelectedTimersTrgo) {
  constexpr std::uint32_t DAC = 0x40007400, DAC_CR = DAC, DHR12R1 = DAC + 0x08;
  struct Case {
    std::uint32_t tsel, tim;
  };
  for (const Case& c :
       {Case{0, TIM6}, Case{1, TIM8}, Case{2, 0x40001400}, Case{3, TIM5}, Case{4, TIM2}, Case{5, TIM4}}) {
    SCOPED_TRACE(c.tsel);
    TimBench b;
    std::vector<Picos> dac_at;
    b.board.on_record([&](Picos t, std::string_view kind, std::string_view, double v) {
      if (kind == "dac" && v == 0x800) dac_at.push_back(t);
    });
    b.apply({{RCC_APB1ENR, 0x3Fu | (1u << 11) | (1u << 29)},
             {c.tim + PSC, 71},
             {c.tim + ARR, 499},
             {c.tim + EGR, UG},  // a TRGO of its own (MMS reset) before the DAC listens
             {c.tim + CR2, 2u << 4},
             {DAC_CR, 1u | 4u | (c.tsel << 3)},  // EN1, TEN1, TSEL1
             {DHR12R1, 0x800}});
    b.board.run_for(us(600));
    EXPECT_EQ(b.board.reg("DAC", 0x2C), 0u);  // no trigger yet: DOR waits
    const Picos start = b.marked({{c.tim + CR1, CEN}});
    b.board.run_for(us(600));
    EXPECT_EQ(b.board.reg("DAC", 0x2C), 0x800u);
    ASSERT_EQ(dac_at.size(), 1u);
    // The update 500 us after the start, then 3 PCLK1 (36 MHz) cycles.
    EXPECT_NEAR(micros(dac_at[0] - start), 500, 0.5);
  }
}

// Timer DMA requests reach the DMA1 channel the manual's request table
// gives, one transfer per event, and no other channel.
TEST_F(TimTest, TimerDmaRequestsGoToTheirDma1Channel) {
  constexpr std::uint32_t DMA1 = 0x40020000, RCC_AHBENR_DMA1 = 1u;
  constexpr std::uint32_t UDE = 1u << 8;
  struct Case {
    const char* what;
    std::uint32_t tim, dier;
    int channel;
  };
  constexpr auto CCDE = [](int ch) { return 1u << (9 + ch); };
  const Case cases[] = {
      {"TIM1 UP", TIM1, UDE, 5},      {"TIM1 CC1", TIM1, CCDE(0), 2}, {"TIM1 CC3", TIM1, CCDE(2), 6},
      {"TIM1 CC4", TIM1, CCDE(3), 4}, {"TIM2 UP", TIM2, UDE, 2},      {"TIM2 CC1", TIM2, CCDE(0), 5},
      {"TIM2 CC3", TIM2, CCDE(2), 1}, {"TIM2 CC4", TIM2, CCDE(3), 7}, {"TIM3 UP", TIM3, UDE, 3},
      {"TIM3 CC1", TIM3, CCDE(0), 6}, {"TIM3 CC3", TIM3, CCDE(2), 2}, {"TIM3 CC4", TIM3, CCDE(3), 3},
      {"TIM4 UP", TIM4, UDE, 7},      {"TIM4 CC1", TIM4, CCDE(0), 1}, {"TIM4 CC2", TIM4, CCDE(1), 4},
      {"TIM4 CC3", TIM4, CCDE(2), 5}, {"TIM1 CC2", TIM1, CCDE(1), 3}, {"TIM2 CC2", TIM2, CCDE(1), 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TimBench b;
    Writes w = {{RCC_AHBENR, RCC_AHBENR_DMA1}};
    for (std::uint32_t n = 0; n < 7; ++n) {
      const std::uint32_t base = DMA1 + 0x08 + (20 * n);
      w.insert(w.end(), {{base + 4, 100}, {base + 8, 0x20004000}, {base + 12, 0x20004100}, {base, 0xA01}});
    }
    // Frozen compare channels at 50: a match each period, nothing on the pins.
    w.insert(w.end(), {{c.tim + PSC, 71},
                       {c.tim + ARR, 99},
                       {c.tim + CCR1, 50},
                       {c.tim + CCR2, 50},
                       {c.tim + 0x3C, 50},
                       {c.tim + 0x40, 50},
                       {c.tim + EGR, UG},
                       {c.tim + DIER, c.dier}});
    b.apply(w);
    const Picos start = b.marked({{c.tim + CR1, CEN}});
    b.board.run_for(start + us(1020) - b.board.now());
    for (int n = 1; n <= 7; ++n)
      EXPECT_EQ(b.board.reg("DMA1", 0x0C + (20 * static_cast<std::uint32_t>(n - 1))), n == c.channel ? 90u : 100u)
          << "channel " << n;
  }
}

// Dead time (BDTR.DTG in steps of tDTS = CKD / 72 MHz) on TIM1's
// complementary pair PA8/PB13: each output goes active a dead time after
// OC1REF changed, so neither is ever high with the other.
TEST_F(TimTest, DeadTimeDelaysEachComplementaryOutputsRisingEdge) {
  struct Case {
    std::uint32_t dtg, ckd;
    double dead_us;
  };
  const Case cases[] = {{72, 0, 1},         // DTG x tDTS
                        {0x80 | 8, 0, 2},   // (64 + 8) x 2
                        {0xC0 | 4, 0, 4},   // (32 + 4) x 8
                        {0xE0 | 4, 0, 8},   // (32 + 4) x 16
                        {72, 1u << 8, 2}};  // tDTS = 2 / 72 MHz
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "DTG " << c.dtg << " CKD " << (c.ckd >> 8));
    TimBench b;
    b.apply({{GPIOA + 0x04, 0x4444444B},
             {GPIOB + 0x04, 0x44B44444},
             {TIM1 + PSC, 71},
             {TIM1 + ARR, 999},
             {TIM1 + CCR1, 300},
             {TIM1 + CCMR1, PWM1 | OC1PE},
             {TIM1 + CCER, 0x5},
             {TIM1 + BDTR, MOE | c.dtg},
             {TIM1 + EGR, UG},
             {TIM1 + CR1, CEN | c.ckd}});
    const Picos on = b.board.now();
    b.board.run_for(ms(5));
    const auto main = b.edges("PA8", on + ms(1)), comp = b.edges("PB13", on + ms(1));
    ASSERT_GE(main.size(), 6u);
    for (std::size_t i = 0; i + 1 < main.size(); ++i) {
      if (main[i].v < 0.5) continue;
      EXPECT_NEAR(micros(main[i + 1].t - main[i].t), 300 - c.dead_us, 0.01);
      // The complement fell as OC1REF rose, a dead time before.
      bool found = false;
      for (const vbsim::Sample& s : b.edges("PB13"))
        if (s.v < 0.5 && s.t < main[i].t && main[i].t - s.t < us(20)) {
          EXPECT_NEAR(micros(main[i].t - s.t), c.dead_us, 0.01);
          found = true;
        }
      EXPECT_TRUE(found);
    }
    for (std::size_t i = 0; i + 1 < comp.size(); ++i)
      if (comp[i].v > 0.5) EXPECT_NEAR(micros(comp[i + 1].t - comp[i].t), 700 - c.dead_us, 0.01);
  }
}

// The break input: TIM3's one pulse on PA6 (250 to 300 us) is TIM8's BKIN.
// Active, it clears MOE at once (TIM8's PWM on PC6 stops) and sets BIF;
// with AOE, MOE comes back at the first update after the break ended.
TEST_F(TimTest, BreakInputClearsMoeAndAoeSetsItAgainAtTheNextUpdate) {
  constexpr std::uint32_t BKE = 1u << 12, BKP = 1u << 13, AOE = 1u << 14, BIF = 1u << 7;
  constexpr std::uint32_t GPIOC = 0x40011000;
  struct Case {
    const char* what;
    std::uint32_t bdtr;
    bool stops;
    bool resumes_at_update;  // at 300 us
  };
  const Case cases[] = {{"break, active high", BKE | BKP, true, false},
                        {"break with AOE", BKE | BKP | AOE, true, true},
                        {"break not enabled", BKP, false, false},
                        {"active low: the pulse ends a break", BKE, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TimBench b;
    b.apply({{GPIOA + 0x00, 0x4B444444},  // PA6: TIM3 CH1
             {GPIOC + 0x00, 0x4B444444},  // PC6: TIM8 CH1
             {TIM3 + PSC, 71},
             {TIM3 + ARR, 299},
             {TIM3 + CCR1, 250},
             {TIM3 + CCMR1, PWM2},
             {TIM3 + CCER, 1},
             {TIM3 + EGR, UG},
             {TIM8 + PSC, 71},
             {TIM8 + ARR, 99},
             {TIM8 + CCR1, 70},  // an edge at 270 us, inside the pulse
             {TIM8 + CCMR1, PWM1},
             {TIM8 + CCER, 1},
             {TIM8 + EGR, UG},
             {TIM8 + SR, 0}});
    // Active low with BKIN low: the break holds from the start.
    if ((c.bdtr & BKP) == 0) {
      b.apply({{TIM8 + BDTR, c.bdtr | MOE}});
      EXPECT_EQ(b.board.reg("TIM8", BDTR) & MOE, 0u);  // refused while the break lasts
      EXPECT_NE(b.board.reg("TIM8", SR) & BIF, 0u);
      continue;
    }
    const Picos start = b.marked({{TIM8 + BDTR, c.bdtr | MOE}, {TIM8 + CR1, CEN}, {TIM3 + CR1, OPM | CEN}});
    b.board.run_for(start + us(1000) - b.board.now());
    const auto pulse = b.edges("PA6", start);
    ASSERT_EQ(pulse.size(), 2u);
    const auto out = b.edges("PC6", start);
    bool during = false, after = false;
    for (const vbsim::Sample& s : out) {
      during = during || (s.t > pulse[0].t + us(1) && s.t < pulse[1].t);
      after = after || s.t > pulse[1].t + us(1);
    }
    EXPECT_EQ(during, !c.stops);
    EXPECT_EQ(after, !c.stops || c.resumes_at_update);
    EXPECT_EQ((b.board.reg("TIM8", SR) & BIF) != 0, c.stops);
    EXPECT_EQ((b.board.reg("TIM8", BDTR) & MOE) != 0, !c.stops || c.resumes_at_update);
  }
}

// ---- the external trigger, DMA bursts, commutation
namespace {
constexpr std::uint32_t DCR = 0x48, DMAR = 0x4C;
constexpr std::uint32_t ETP = 1u << 15, ECE = 1u << 14, MSM = 1u << 7;
constexpr std::uint32_t ETPS(std::uint32_t n) { return n << 12; }
constexpr std::uint32_t ETF(std::uint32_t n) { return n << 8; }
constexpr std::uint32_t kTsEtrf = 7u << 4, kSmsExternal1 = 7, kSmsTrigger = 6;
// Total time a pin spent high between successive edges after since.
std::vector<double> high_spans_us(const std::vector<vbsim::Sample>& e) {
  std::vector<double> out;
  for (std::size_t i = 0; i + 1 < e.size(); ++i)
    if (e[i].v > 0.5) out.push_back(micros(e[i + 1].t - e[i].t));
  return out;
}
}  // namespace

// ETR: PA0 is TIM2's and TIM8's external trigger pin, and TIM5's CH1. TIM5
// toggles it every 100 us (a rising edge at 50 us, then every 200 us), or
// gives a 1 us pulse every 100 us (PWM 2, from 99 to 100 us). ETRF (ETR through ETP, the prescaler ETPS
// and the filter ETF) clocks the counter in external clock mode 2 (ECE), or
// in external clock mode 1 as TRGI (TS = ETRF), once per edge either way.
TEST_F(TimTest, ExternalTriggerInputClocksTheCounterThroughPolarityPrescalerAndFilter) {
  struct Case {
    const char* what;
    std::uint32_t tim;
    std::uint32_t smcr;
    bool pulses;  // 1 us pulses every 100 us, else a toggle every 100 us
    int counts;   // in 10.12 ms
    int slack;    // the prescaler's phase at the start is not given
  };
  const Case cases[] = {
      {"TIM2 mode 2, rising edges", TIM2, ECE, false, 51, 0},
      {"TIM2 mode 2, falling edges (ETP)", TIM2, ECE | ETP, false, 50, 0},
      {"TIM8 mode 2", TIM8, ECE, false, 51, 0},
      {"TIM2 mode 2, ETR / 4", TIM2, ECE | ETPS(2), false, 13, 1},
      {"TIM2 mode 1 on ETRF", TIM2, kTsEtrf | kSmsExternal1, false, 51, 0},
      {"TIM2 mode 1 on ETRF with ECE: each edge once", TIM2, ECE | kTsEtrf | kSmsExternal1, false, 51, 0},
      {"TIM2 short pulses, no filter", TIM2, ECE, true, 101, 0},
      {"TIM2 short pulses, 8 samples at fCK_INT (0.11 us)", TIM2, ECE | ETF(3), true, 101, 0},
      {"TIM2 short pulses, 8 samples at fDTS / 32 (3.6 us)", TIM2, ECE | ETF(15), true, 0, 0},
      {"TIM2 ETR not used", TIM2, 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TimBench b;
    const std::uint32_t ccmr = c.pulses ? PWM2 : kToggle;
    b.apply({{c.tim + ARR, 0xFFFF},
             {c.tim + SMCR, c.smcr},
             {c.tim + CR1, c.smcr == 0 ? 0 : CEN},
             {TIM5 + PSC, 71},
             {TIM5 + ARR, 99},
             {TIM5 + CCR1, c.pulses ? 99u : 50u},
             {TIM5 + CCMR1, ccmr},
             {TIM5 + CCER, 1},
             {TIM5 + EGR, UG},
             {GPIOA_CRL, (b.board.reg("GPIOA", 0) & ~0xFu) | 0xBu}});
    const char* name = c.tim == TIM2 ? "TIM2" : "TIM8";
    const std::uint32_t cnt0 = b.board.reg(name, CNT);
    const Picos start = b.marked({{TIM5 + CR1, CEN}});
    b.board.run_for(start + us(10120) - b.board.now());
    const int counted = static_cast<int>((b.board.reg(name, CNT) - cnt0) & 0xFFFF);
    EXPECT_NEAR(counted, c.counts, c.slack);
  }
}

// MSM: the master (TIM2, started by ETR in trigger mode) and its slave
// (TIM3 on ITR1, trigger mode, TRGO = enable) start counting together.
TEST_F(TimTest, MasterSlaveModeStartsMasterAndSlaveOnTheSameEdge) {
  TimBench b;
  b.apply({{TIM2 + ARR, 0xFFFF},
           {TIM2 + CR2, 1u << 4},  // MMS enable
           {TIM2 + SMCR, MSM | kTsEtrf | kSmsTrigger},
           {TIM3 + ARR, 0xFFFF},
           {TIM3 + SMCR, (1u << 4) | kSmsTrigger},  // TS ITR1: TIM2
           {TIM5 + PSC, 71},
           {TIM5 + ARR, 99},
           {TIM5 + CCR1, 50},
           {TIM5 + CCMR1, kToggle},
           {TIM5 + CCER, 1},
           {TIM5 + EGR, UG},
           {GPIOA_CRL, (b.board.reg("GPIOA", 0) & ~0xFu) | 0xBu},
           {TIM5 + CR1, CEN}});
  b.board.run_for(us(100));
  ASSERT_NE(b.board.reg("TIM2", CR1) & CEN, 0u);
  ASSERT_NE(b.board.reg("TIM3", CR1) & CEN, 0u);
  EXPECT_EQ(b.board.reg("TIM2", CNT), b.board.reg("TIM3", CNT));
}

// DMA burst: DCR.DBA names the first register, DBL + 1 the transfers per
// request; each access to DMAR reaches the next register. TIM2's update
// requests on DMA1 channel 2 write CCR1..CCR3 from a table in RAM.
TEST_F(TimTest, DmaBurstThroughDmarWritesSuccessiveRegistersAtEachUpdate) {
  constexpr std::uint32_t DMA1 = 0x40020000, UDE = 1u << 8, kTable = 0x20004000;
  constexpr std::uint32_t kCcr1Word = CCR1 / 4, kCndtr2 = 0x20;
  struct Case {
    const char* what;
    std::uint32_t dbl;
    std::uint32_t transfers;                 // CNDTR
    std::uint32_t ccr1, ccr2, ccr3;          // after every request was served
    std::uint32_t cndtr_after_first_update;  // one burst taken
  };
  const Case cases[] = {
      {"DBL 2: three registers per update", 2, 9, 120, 220, 320, 6},
      {"DBL 0: CCR1 alone", 0, 3, 300, 0, 0, 2},
  };
  const std::uint32_t table[] = {100, 200, 300, 110, 210, 310, 120, 220, 320};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TimBench b;
    b.board.write_bytes(kTable, table, sizeof table);
    b.apply({{RCC_AHBENR, 0x15},                   // DMA1
             {DMA1 + 0x08 + 20 + 4, c.transfers},  // CNDTR2
             {DMA1 + 0x08 + 20 + 8, TIM2 + DMAR},  // CPAR2
             {DMA1 + 0x08 + 20 + 12, kTable},      // CMAR2
             {DMA1 + 0x08 + 20, 0xA91},            // CCR2: 32-bit, memory increment, from memory, enabled
             {TIM2 + PSC, 71},
             {TIM2 + ARR, 999},
             {TIM2 + DCR, (c.dbl << 8) | kCcr1Word},
             {TIM2 + EGR, UG},
             {TIM2 + DIER, UDE}});
    EXPECT_EQ(b.board.reg("DMA1", kCndtr2), c.transfers);  // the UG before UDE asked for nothing
    const Picos start = b.marked({{TIM2 + CR1, CEN}});
    b.board.run_for(start + us(1500) - b.board.now());
    EXPECT_EQ(b.board.reg("DMA1", kCndtr2), c.cndtr_after_first_update);
    b.board.run_for(ms(5));
    EXPECT_EQ(b.board.reg("DMA1", kCndtr2), 0u);
    EXPECT_EQ(b.board.reg("TIM2", CCR1), c.ccr1);
    EXPECT_EQ(b.board.reg("TIM2", CCR2), c.ccr2);
    EXPECT_EQ(b.board.reg("TIM2", 0x3C), c.ccr3);
    // The burst ended: DMAR reaches DBA's register again.
    EXPECT_EQ(b.board.reg("TIM2", DMAR), c.ccr1);
  }
}

// DMA burst reads: each request of TIM2's update on DMA1 channel 2 reads
// DBL + 1 registers through DMAR into memory, from the register DBA names
// on (TIM2 has no RCR: that word reads 0), with their values at that
// request: CCR1 changes between the first burst and the second.
TEST_F(TimTest, DmaBurstThroughDmarReadsSuccessiveRegistersIntoMemoryAtEachUpdate) {
  constexpr std::uint32_t DMA1 = 0x40020000, UDE = 1u << 8, kBuffer = 0x20004000, kCndtr2 = 0x20;
  constexpr std::uint32_t kSentinel = 0xDEADBEEF, kWords = 12;
  struct Case {
    const char* what;
    std::uint32_t dba;  // in words from CR1
    std::uint32_t dbl;
    std::vector<std::uint32_t> memory;  // after both bursts
  };
  const Case cases[] = {
      {"DBA PSC, DBL 4: PSC, ARR, (RCR), CCR1, CCR2", PSC / 4, 4, {71, 999, 0, 11, 22, 71, 999, 0, 55, 22}},
      {"DBA CCR1, DBL 3: CCR1..CCR4", CCR1 / 4, 3, {11, 22, 33, 44, 55, 22, 33, 44}},
      {"DBA CCR2, DBL 0: CCR2 alone", CCR2 / 4, 0, {22, 22}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TimBench b;
    std::array<std::uint32_t, kWords> ram{};
    ram.fill(kSentinel);
    b.board.write_bytes(kBuffer, ram.data(), sizeof ram);
    const auto transfers = static_cast<std::uint32_t>(c.memory.size());
    b.apply({{RCC_AHBENR, 0x15},                 // DMA1
             {DMA1 + 0x08 + 20 + 4, transfers},  // CNDTR2
             {DMA1 + 0x08 + 20 + 8, TIM2 + DMAR},
             {DMA1 + 0x08 + 20 + 12, kBuffer},
             {DMA1 + 0x08 + 20, 0xA81},  // CCR2: 32-bit, memory increment, from the peripheral, enabled
             {TIM2 + PSC, 71},
             {TIM2 + ARR, 999},
             {TIM2 + CCR1, 11},
             {TIM2 + CCR2, 22},
             {TIM2 + 0x3C, 33},
             {TIM2 + 0x40, 44},
             {TIM2 + DCR, (c.dbl << 8) | c.dba},
             {TIM2 + EGR, UG},  // PSC in force from the start; no request yet
             {TIM2 + DIER, UDE}});
    const Picos start = b.marked({{TIM2 + CR1, CEN}});
    b.board.run_for(start + us(1500) - b.board.now());
    EXPECT_EQ(b.board.reg("DMA1", kCndtr2), transfers - (c.dbl + 1));  // one burst taken
    b.apply({{TIM2 + CCR1, 55}});
    b.board.run_for(ms(5));
    EXPECT_EQ(b.board.reg("DMA1", kCndtr2), 0u);
    std::array<std::uint32_t, kWords> got{};
    b.board.read_bytes(kBuffer, got.data(), sizeof got);
    for (std::size_t i = 0; i < kWords; ++i)
      EXPECT_EQ(got[i], i < c.memory.size() ? c.memory[i] : kSentinel) << "word " << i;
  }
}

// TIM1's CH1 pair (PA8, PB13) by the manual's output control table with
// MOE set: CC1NE alone drives OC1N as OC1REF through CC1NP (no
// complement); CC1E alone drives OC1 as OC1REF through CC1P. PWM 1 at
// CCR1 300 of 1000 us: OC1REF is high for 300 us.
TEST_F(TimTest, EachOutputOfAComplementaryPairAloneFollowsOcRefThroughItsPolarity) {
  struct Case {
    const char* what;
    std::uint32_t ccer;
    const char* pin;
    double high_us;
  };
  const Case cases[] = {{"CC1NE alone", 0x4, "PB13", 300},
                        {"CC1NE alone, CC1NP", 0xC, "PB13", 700},
                        {"CC1E alone", 0x1, "PA8", 300},
                        {"CC1E alone, CC1P", 0x3, "PA8", 700}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TimBench b;
    b.apply({{GPIOA + 0x04, 0x4444444B},
             {GPIOB + 0x04, 0x44B44444},
             {TIM1 + PSC, 71},
             {TIM1 + ARR, 999},
             {TIM1 + CCR1, 300},
             {TIM1 + CCMR1, PWM1 | OC1PE},
             {TIM1 + CCER, c.ccer},
             {TIM1 + BDTR, MOE | 72},  // a dead time, which a lone output does not wait for
             {TIM1 + EGR, UG},
             {TIM1 + CR1, CEN}});
    const Picos on = b.board.now();
    b.board.run_for(ms(5));
    const auto spans = high_spans_us(b.edges(c.pin, on + ms(1)));
    ASSERT_GE(spans.size(), 3u);
    for (const double s : spans) EXPECT_NEAR(s, c.high_us, 0.01);
  }
}

// CCPC: CCxE, CCxNE and OCxM written while it is set take effect at the
// next commutation event: EGR.COMG, or with CCUS a rising edge of TRGI
// (here TIM2's update TRGO on ITR1, at 1 ms). COMIF marks it.
TEST_F(TimTest, PreloadedOutputControlTakesEffectAtTheCommutationEvent) {
  constexpr std::uint32_t CCPC = 1u << 0, CCUS = 1u << 2, COMG = 1u << 5, COMIF = 1u << 5;
  struct Case {
    const char* what;
    std::uint32_t cr2;
    bool comg_at_2ms;
    double first_edge_ms;  // PA8's first edge after the start
  };
  const Case cases[] = {{"no preload: high since UG, falls at CCR1", 0, false, 0.03},
                        {"CCPC, COMG at 2 ms", CCPC, true, 2},
                        {"CCPC and CCUS, TRGI at 1 ms", CCPC | CCUS, false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TimBench b;
    b.apply({{GPIOA + 0x04, 0x4444444B},
             {TIM2 + PSC, 71},
             {TIM2 + ARR, 999},
             {TIM2 + CR2, 2u << 4},  // TRGO on update
             {TIM2 + EGR, UG},
             {TIM2 + SR, 0},
             {TIM1 + PSC, 71},
             {TIM1 + ARR, 99},
             {TIM1 + CCR1, 30},
             {TIM1 + CR2, c.cr2},
             {TIM1 + SMCR, 1u << 4},  // TS ITR1: TIM2 (no slave mode)
             {TIM1 + CCMR1, PWM1},
             {TIM1 + CCER, 1},
             {TIM1 + BDTR, MOE},
             {TIM1 + EGR, UG},
             {TIM1 + SR, 0}});
    const Picos start = b.marked({{TIM1 + CR1, CEN}, {TIM2 + CR1, CEN}});
    if (c.comg_at_2ms) {
      b.board.run_for(start + ms(2) - b.board.now());
      b.apply({{TIM1 + EGR, COMG}});
    }
    b.board.run_for(start + ms(3) - b.board.now());
    const auto e = b.edges("PA8", start);
    ASSERT_FALSE(e.empty());
    EXPECT_NEAR(micros(e.front().t - start) / 1000, c.first_edge_ms, 0.02);
    EXPECT_EQ((b.board.reg("TIM1", SR) & COMIF) != 0, c.cr2 != 0);
  }
}

// ADC1's EXTSEL 110 is EXTI line 11's event (the edge EXTI_RTSR/FTSR
// selects on the pin AFIO_EXTICR3 names), or TIM8's TRGO with
// AFIO_MAPR.ADC1_ETRGREG_REMAP. TIM1's CH4 (PWM 2) rises on PA11 every
// 1 ms from 500 us; the DMA's count of transfers is the count of conversions.
TEST_F(TimTest, ExtiLine11StartsAdcConversionsUnlessRemappedToTim8) {
  constexpr std::uint32_t RCC_CFGR = 0x40021004, ADC1 = 0x40012400, DMA1 = 0x40020000;
  constexpr std::uint32_t ADC_CR2 = ADC1 + 0x08, ADC_SQR3 = ADC1 + 0x34, AFIO_MAPR = 0x40010004;
  constexpr std::uint32_t EXTI_RTSR = 0x40010408, EXTI_FTSR = 0x4001040C;
  constexpr std::uint32_t ADON = 1, DMA_EN = 1u << 8, EXTTRIG = 1u << 20, EXTSEL_EXTI11 = 6u << 17;
  constexpr std::uint32_t kBuffer = 0x20004000, CCR4 = 0x40;
  struct Case {
    const char* what;
    std::uint32_t rtsr, ftsr, mapr;
    std::uint32_t conversions;  // in 10.2 ms
  };
  const Case cases[] = {{"rising edges", 1u << 11, 0, 0, 10},
                        {"falling edges (at each update from 1 ms)", 0, 1u << 11, 0, 10},
                        {"no edge selected", 0, 0, 0, 0},
                        {"remapped to TIM8 TRGO", 1u << 11, 0, 1u << 18, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TimBench b;
    b.apply({{RCC_CFGR, 0x001D8402},  // as at start, with the ADC clock at 72 / 6 MHz
             {RCC_APB2ENR, 0x7Du | (1u << 9) | (1u << 11) | (1u << 13)},
             {RCC_AHBENR, 0x15},        // DMA1
             {0x40011000, 0x44444404},  // GPIOC_CRL: PC1 analog
             {ADC_SQR3, 11},
             {ADC_CR2, ADON}});
    b.board.run_for(us(10));
    b.apply({{ADC_CR2, ADON | DMA_EN | EXTTRIG | EXTSEL_EXTI11},
             {DMA1 + 0x0C, 1000},         // CNDTR1
             {DMA1 + 0x10, ADC1 + 0x4C},  // CPAR1: DR
             {DMA1 + 0x14, kBuffer},      // CMAR1
             {DMA1 + 0x08, 0x581},        // CCR1: 16-bit, memory increment, enabled
             {AFIO_MAPR, c.mapr},
             {EXTI_RTSR, c.rtsr},
             {EXTI_FTSR, c.ftsr},
             {TIM1 + PSC, 71},
             {TIM1 + ARR, 999},
             {TIM1 + CCR4, 500},
             {TIM1 + CCMR2, PWM2 << 8},
             {TIM1 + CCER, 1u << 12},
             {TIM1 + BDTR, MOE},
             {TIM1 + EGR, UG},
             {GPIOA + 0x04, 0x4444B444}});  // PA11: TIM1 CH4
    const Picos start = b.marked({{TIM1 + CR1, CEN}});
    b.board.run_for(start + us(10200) - b.board.now());
    EXPECT_EQ(1000 - b.board.reg("DMA1", 0x0C), c.conversions);
  }
}

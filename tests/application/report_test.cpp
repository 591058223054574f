// The foreground program on the running image: the bring-up text, the
// status report's bytes, its pace, and how key presses reach it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app_harness.hpp"

namespace apptest {
namespace {

const std::string kReportAtReset =
    "The current vol = 0000 \r\n"
    "The current AD value = 0x0000 \r\n"
    "The current AD value = 0.000000 V \r\n";

TEST(Report, BootLinesThenTheFirstReportWithoutPause) {
  for (const bool crystal : {true, false}) {
    SCOPED_TRACE(crystal ? "crystal present" : "crystal absent");
    auto b = make_board({.crystal_present = crystal});
    const Report r = next_report(*b, 0, 300 * kMs);
    EXPECT_EQ(output_from(*b).substr(0, kBootBytes), boot_text());
    // Nothing between line 5 and the report.
    EXPECT_EQ(r.begin, kBootBytes);
    EXPECT_EQ(r.text, kReportAtReset);
    // The delay closes a pass, it does not open one: the report's first
    // byte follows the last boot byte back to back on the wire.
    const Picos gap = r.first_end - b->output_bytes()[kBootBytes - 1].time;
    EXPECT_GE(gap, kCharTime - kUs);
    EXPECT_LT(gap, 3 * kCharTime);
    EXPECT_FALSE(b->devices().baud_mismatch());
    EXPECT_EQ(b->lost_tx_chars(), 0u);
    EXPECT_EQ(b->unmodelled_access_count(), 0u);
  }
}

struct WorkedExample {
  std::uint16_t vol;
  std::uint16_t sample;
  std::uint16_t dac_code;
  const char* text;
};

TEST(Report, WorkedExamplesByteForByte) {
  const WorkedExample cases[] = {
      {0, 0, 0,
       "The current vol = 0000 \r\nThe current AD value = 0x0000 \r\n"
       "The current AD value = 0.000000 V \r\n"},
      {1200, 1489, 1241,
       "The current vol = 1200 \r\nThe current AD value = 0x05D1 \r\n"
       "The current AD value = 1.199634 V \r\n"},
      {2000, 2048, 2482,
       "The current vol = 2000 \r\nThe current AD value = 0x0800 \r\n"
       "The current AD value = 1.650000 V \r\n"},
      {3300, 4095, 3723,
       "The current vol = 3300 \r\nThe current AD value = 0x0FFF \r\n"
       "The current AD value = 3.299194 V \r\n"},
      // Narrowed to single precision before printing: ...355, not ...354.
      {100, 451, 0,
       "The current vol = 0100 \r\nThe current AD value = 0x01C3 \r\n"
       "The current AD value = 0.363355 V \r\n"},
  };
  auto b = boot();
  Report r = next_report(*b, 0);
  for (const WorkedExample& c : cases) {
    SCOPED_TRACE("vol " + std::to_string(c.vol) + ", sample " + std::to_string(c.sample));
    // During the delay: a steady input and a new set-point for the next pass.
    b->write_symbol<std::uint16_t>("vol", c.vol);
    b->set_adc_volts(volts_for_code(c.sample));
    r = next_report(*b, r.end);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(b->dac_code(), c.dac_code);
    EXPECT_EQ(b->read_symbol<std::uint16_t>("ADC_ConvertedValue"), c.sample);
  }
}

TEST(Report, KeyPressesReachOutputAndReportAtTheNextPass) {
  auto b = boot();
  b->set_adc_volts(volts_for_code(1489));
  Report r = next_report(*b, 0);
  const std::size_t dac_changes = b->dac_history().size();
  // Six KEY1 events during the delay: 0 -> 1200 mV.
  for (int i = 0; i < 6; ++i) {
    b->key_click(1, 20 * kMs);
    b->run_for(20 * kMs);
  }
  const Picos last_release = b->now() - 20 * kMs;
  EXPECT_EQ(b->read_symbol<std::uint16_t>("vol"), 1200);
  // Still inside the delay: neither the output nor the console has moved.
  EXPECT_EQ(b->output_bytes().size(), r.end);
  EXPECT_EQ(b->dac_code(), 0);
  EXPECT_EQ(b->dac_history().size(), dac_changes);

  r = next_report(*b, r.end);
  EXPECT_EQ(r.text,
            "The current vol = 1200 \r\nThe current AD value = 0x05D1 \r\n"
            "The current AD value = 1.199634 V \r\n");
  EXPECT_EQ(b->dac_code(), 1241);
  // The DAC moved once, at the start of that pass, just before the report.
  ASSERT_EQ(b->dac_history().size(), dac_changes + 1);
  const auto& step = b->dac_history().back();
  EXPECT_EQ(step.v, 1241);
  EXPECT_GT(step.t, last_release);
  EXPECT_LT(step.t, r.first_end);
  EXPECT_LT(r.first_end - step.t, 3 * kCharTime);

  // KEY2 three times: 1200 -> 600 mV, whole volts 0 -> code 0 next pass.
  for (int i = 0; i < 3; ++i) {
    b->key_click(2, 20 * kMs);
    b->run_for(20 * kMs);
  }
  EXPECT_EQ(b->dac_code(), 1241);
  r = next_report(*b, r.end);
  EXPECT_EQ(r.text.substr(0, 25), "The current vol = 0600 \r\n");
  EXPECT_EQ(b->dac_code(), 0);
}

struct PaceCase {
  bool crystal;
  int passes;
  double min_s, max_s;
};

TEST(Report, PeriodInVirtualTime) {
  const PaceCase cases[] = {
      // 1000 ticks of 1 ms plus 93 characters of text, +-0.5 %.
      {true, 5, 1.008 * 0.995, 1.008 * 1.005},
      // On the 8 MHz fallback each tick lasts 9 ms; the text keeps its pace
      // (the divisor follows the clock), so a pass is a little over 9 s.
      {false, 3, 9.0, 9.1},
  };
  for (const PaceCase& c : cases) {
    SCOPED_TRACE(c.crystal ? "crystal present" : "crystal absent");
    auto b = boot({.crystal_present = c.crystal});
    std::vector<Report> reports{next_report(*b, 0, 12 * kSecond)};
    for (int i = 1; i < c.passes; ++i) reports.push_back(next_report(*b, reports.back().end, 12 * kSecond));
    for (std::size_t i = 1; i < reports.size(); ++i) {
      const double period = static_cast<double>(reports[i].first_end - reports[i - 1].first_end) / 1e12;
      EXPECT_GE(period, c.min_s) << "pass " << i;
      EXPECT_LE(period, c.max_s) << "pass " << i;
      EXPECT_EQ(reports[i].text, kReportAtReset);
    }
    std::printf("[ period   ] crystal %s: %.6f s\n", c.crystal ? "present" : "absent",
                static_cast<double>(reports.back().first_end - reports.front().first_end) / 1e12 /
                    static_cast<double>(reports.size() - 1));
  }
}

TEST(Report, TickRunsOnlyInsideTheDelay) {
  auto b = boot();
  struct Seen {
    std::uint64_t ticks = 0;
    bool timer_on = false;
  };
  // The tick count and the timer's ENABLE bit as each output byte landed.
  std::vector<Seen> seen(b->output_bytes().size());
  run_watching_output(*b, 3500 * kMs, [&](std::size_t i) {
    seen.resize(i + 1);
    seen[i] = {b->exception_stats(kExcSysTick).count, (b->peek(kSysTickCtrl) & 1u) != 0};
  });
  const std::string out = output_from(*b);
  std::vector<std::size_t> starts;
  for (std::size_t p = out.find("The current vol = "); p != std::string::npos;
       p = out.find("The current vol = ", p + 1))
    starts.push_back(p);
  ASSERT_GE(starts.size(), 4u);
  // No tick before the first report: the bring-up never starts the timer.
  EXPECT_EQ(seen[starts[0]].ticks, 0u);
  for (std::size_t k = 0; k < starts.size(); ++k) {
    SCOPED_TRACE("report " + std::to_string(k));
    const std::size_t begin = starts[k];
    ASSERT_EQ(out.substr(begin, kReportAtReset.size()), kReportAtReset);
    // Every byte but the last: that one is still on the wire when the next
    // delay starts the timer.
    for (std::size_t i = begin; i + 1 < begin + kReportAtReset.size(); ++i) {
      EXPECT_FALSE(seen[i].timer_on) << "byte " << i - begin;
      EXPECT_EQ(seen[i].ticks, seen[begin].ticks) << "byte " << i - begin;
    }
    if (k > 0) {
      EXPECT_EQ(seen[begin].ticks - seen[starts[k - 1]].ticks, 1000u);
    }
  }
}

}  // namespace
}  // namespace apptest

// The fast paths must be invisible: an image run with every speed-up off
// and with all of them on shows the same console bytes at the same times,
// the same pin and DAC histories, every exception entered and left at the
// same moment, and ends on the same cycle.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "timeline.hpp"
#include "vbsim/board.hpp"
#include "vbtest.hpp"

namespace {

using vbsim::Board;
using vbsim::BoardOptions;
using vbtest::kMs;
using vbtest::kS;
using vbtest::Picos;
using vbtest::Rec;

struct Seen {
  std::vector<Rec> recs;  // every record: pins, DAC, UART bytes, exceptions, faults
  std::vector<std::pair<Picos, std::uint8_t>> console;
  std::vector<std::pair<Picos, double>> dac, led1, led2;
  std::uint64_t cycles = 0, instructions = 0, skipped = 0;
  std::uint32_t pc = 0;
};

BoardOptions all_off() {
  BoardOptions o;
  o.fast_forward = false;
  return o;
}

Seen watch(const std::string& elf, BoardOptions opts, const std::function<void(Board&)>& drive) {
  Seen s;
  Board b(elf, std::move(opts));
  const vbtest::Recorder rec(b, s.recs);
  drive(b);
  for (const auto& byte : b.output_bytes()) s.console.emplace_back(byte.time, byte.value);
  for (const auto& x : b.dac_history()) s.dac.emplace_back(x.t, x.v);
  for (const auto& x : b.led_history(1)) s.led1.emplace_back(x.t, x.v);
  for (const auto& x : b.led_history(2)) s.led2.emplace_back(x.t, x.v);
  s.cycles = b.cycles();
  s.instructions = b.instructions();
  s.skipped = b.skipped_instructions();
  s.pc = b.pc();
  return s;
}

void expect_same(const Seen& off, const Seen& on) {
  EXPECT_EQ(off.cycles, on.cycles);
  EXPECT_EQ(off.instructions, on.instructions);
  EXPECT_EQ(off.pc, on.pc);
  EXPECT_EQ(off.console, on.console);
  EXPECT_EQ(off.dac, on.dac);
  EXPECT_EQ(off.led1, on.led1);
  EXPECT_EQ(off.led2, on.led2);
  ASSERT_EQ(off.recs.size(), on.recs.size());
  for (std::size_t i = 0; i < off.recs.size(); ++i) {
    const Rec& a = off.recs[i];
    const Rec& b = on.recs[i];
    ASSERT_TRUE(a == b) << "record " << i << ": off " << a << ", on " << b;
  }
  EXPECT_EQ(off.skipped, 0u) << "with the speed-ups off nothing is skipped";
}

// 30 s of the firmware with the inputs a user gives it: clicks and a bounce
// on both keys, analog input moves, and a flood on the console while the
// reports go out.
void voltbench_session(Board& b) {
  b.run_for(1500 * kMs);
  for (int i = 0; i < 6; ++i) {  // up to 1.2 V: the output steps to 1 V
    b.key_click(1, (20 + 7 * i) * kMs);
    b.run_for((90 + 13 * i) * kMs);
  }
  b.run_for(700 * kMs);
  b.set_adc_volts(1.25);
  b.run_for(1300 * kMs);
  b.key_bounce(2, 7, 150 * vbtest::kUs);
  b.run_for(2 * kS);
  std::string flood;
  for (int i = 0; i < 600; ++i) flood += static_cast<char>(i % 3 == 0 ? 'A' : i % 3 == 1 ? 'B' : 'x');
  b.send(flood);
  b.run_for(40 * kMs);  // keys pressed while the flood is still arriving
  b.key_click(2);
  b.set_adc_volts(3.3);
  b.run_for(3 * kS);
  b.key_bounce(1, 5, 300 * vbtest::kUs);
  b.send("A\rB\r");
  const Picos left = 30 * kS - b.now();
  b.run_for(left);
}

TEST(SameBoard, FirmwareWithKeysAndAFlood) {
  const std::string elf = vbtest::image_path();
  const Seen off = watch(elf, all_off(), voltbench_session);
  const Seen on = watch(elf, BoardOptions{}, voltbench_session);
  ASSERT_GT(off.console.size(), 1500u) << "reports and the echoed flood went out";
  ASSERT_GE(off.dac.size(), 2u) << "the output stepped up from 0 V";
  expect_same(off, on);
  EXPECT_GT(on.skipped, on.instructions / 2) << "the idle time really was skipped";
}

// A stop condition on what a handler changes holds from the handler's
// return on: run_until stops there, at the same instruction and cycle,
// however the run got there (a handler's return in the middle of a run
// included).
TEST(SameBoard, StopConditionMetAtTheSamePoint) {
  const auto stop_when_isr = [](const BoardOptions& opts) {
    Board b(vbtest::image_path(), opts);
    b.run_for(1500 * kMs);
    std::vector<std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>> stops;
    for (const std::uint32_t left : {700u, 699u, 3u, 1u}) {
      EXPECT_TRUE(b.run_until([&] { return b.read_symbol<std::uint32_t>("isr") == left; }, 2 * kS));
      stops.emplace_back(b.cycles(), b.pc(), b.read_symbol<std::uint32_t>("isr"));
    }
    return stops;
  };
  EXPECT_EQ(stop_when_isr(all_off()), stop_when_isr(BoardOptions{}));
}

TEST(SameBoard, CoreMarkForTwoSeconds) {
  const std::string elf = VB_COREMARK;
  if (!std::filesystem::exists(elf))
    GTEST_SKIP() << "no CoreMark image at " << elf << " (shared benchmark data, absent on this machine)";
  const auto two_seconds = [](Board& b) { b.run_for(2 * kS); };
  const Seen off = watch(elf, all_off(), two_seconds);
  const Seen on = watch(elf, BoardOptions{}, two_seconds);
  ASSERT_GT(off.console.size(), 20u) << "CoreMark printed its header";
  expect_same(off, on);
}

}  // namespace

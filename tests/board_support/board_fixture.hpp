// Shared set-up for the board-support tests: one board per test, booted from
// reset by the real image, plus register addresses and small readers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "vbsim/board.hpp"
#include "vbtest.hpp"

namespace bs {

using vbtest::image_path;
using vbtest::kDone;
using vbtest::kMs;
using vbtest::kS;
using vbtest::kUs;
using vbtest::object_path;
using vbtest::Picos;

// The bring-ups in the order main runs them, each with the label of the line
// printed once it has returned.
enum class Stage { Usart = 0, Led, Keys, Adc, Dac };
inline constexpr auto& kStageLabel = vbtest::kBootLabels;

inline constexpr int kKey1 = 1;  // PA0, steps vol up, toggles LED1
inline constexpr int kKey2 = 2;  // PC13, steps vol down, toggles LED2

// Register map (addresses from the reference manual).
namespace reg {
using namespace vbtest::reg;
inline constexpr std::uint32_t kRccAhbEnr = kRcc + 0x14;
inline constexpr std::uint32_t kRccApb2Enr = kRcc + 0x18;
inline constexpr std::uint32_t kRccApb1Enr = kRcc + 0x1C;

inline constexpr std::uint32_t kGpioA = 0x40010800;
inline constexpr std::uint32_t kGpioC = 0x40011000;
inline constexpr std::uint32_t kCrl = 0x00, kCrh = 0x04, kIdr = 0x08, kOdr = 0x0C;

inline constexpr std::uint32_t kAfioExticr1 = 0x40010008;
inline constexpr std::uint32_t kAfioExticr4 = 0x40010014;

inline constexpr std::uint32_t kExti = 0x40010400;
inline constexpr std::uint32_t kExtiImr = kExti + 0x00, kExtiEmr = kExti + 0x04,
                               kExtiRtsr = kExti + 0x08, kExtiFtsr = kExti + 0x0C,
                               kExtiPr = kExti + 0x14;

inline constexpr std::uint32_t kAdc1 = 0x40012400;
inline constexpr std::uint32_t kAdcSr = kAdc1 + 0x00, kAdcCr1 = kAdc1 + 0x04, kAdcCr2 = kAdc1 + 0x08,
                               kAdcSmpr1 = kAdc1 + 0x0C, kAdcSqr1 = kAdc1 + 0x2C,
                               kAdcSqr3 = kAdc1 + 0x34, kAdcDr = kAdc1 + 0x4C;
inline constexpr std::uint32_t kAdcCr2Adon = 1u << 0, kAdcCr2Cal = 1u << 2, kAdcCr2RstCal = 1u << 3,
                               kAdcCr2Swstart = 1u << 22;
inline constexpr std::uint32_t kAdcSrEoc = 1u << 1, kAdcSrStrt = 1u << 4;

inline constexpr std::uint32_t kDma1Ccr1 = 0x40020008, kDma1Cndtr1 = 0x4002000C,
                               kDma1Cpar1 = 0x40020010, kDma1Cmar1 = 0x40020014;

inline constexpr std::uint32_t kDac = 0x40007400;
inline constexpr std::uint32_t kDacCr = kDac + 0x00, kDacDhr12r1 = kDac + 0x08, kDacDor1 = kDac + 0x2C;
}  // namespace reg

inline constexpr int kSysTickException = vbtest::kExcSysTick;
using vbtest::irq_exception;
using vbtest::kIrqExti0;
using vbtest::kIrqExti15_10;
using vbtest::kIrqUsart1;

class BoardTest : public ::testing::Test {
 protected:
  explicit BoardTest(vbsim::BoardOptions opts = {}) : board_(image_path(), opts) {}

  // Runs from reset until the bring-up of `s` has returned: its line has
  // begun on the wire, and the rest of that line still keeps the next
  // bring-up from starting.
  void run_to_stage(Stage s) {
    const auto label = kStageLabel[static_cast<int>(s)];
    ASSERT_TRUE(board_.run_until_output(label, 100 * kMs)) << "no line " << label;
  }

  // Whole bring-up done and the first report out: the foreground now sits in
  // its one-second delay, so nothing but handlers runs for about a second.
  void boot() {
    board_.set_output_mark(0);
    ASSERT_TRUE(board_.run_until_output(std::string(kStageLabel[4]) + std::string(kDone), 100 * kMs));
    ASSERT_TRUE(board_.run_until_output(" V \r\n", 100 * kMs)) << "no first report";
    ASSERT_FALSE(board_.faulted());
  }

  std::uint32_t peek(std::uint32_t addr) { return board_.peek(addr); }
  // Field of `width` bits at `shift` of a register.
  std::uint32_t field(std::uint32_t addr, unsigned shift, unsigned width) {
    return (peek(addr) >> shift) & ((width >= 32) ? ~0u : ((1u << width) - 1u));
  }
  // Mode/configuration nibble of a GPIO pin.
  std::uint32_t pin_nibble(std::uint32_t port, int pin) {
    return field(port + (pin < 8 ? reg::kCrl : reg::kCrh), 4 * (pin % 8), 4);
  }
  // Priority byte of device interrupt irqn.
  std::uint32_t irq_priority(int irqn) {
    return field(reg::kNvicIpr + 4 * (irqn / 4), 8 * (irqn % 4), 8);
  }
  bool irq_enabled(int irqn) { return field(reg::kNvicIser + 4 * (irqn / 32), irqn % 32, 1) != 0; }
  bool irq_pending(int irqn) { return field(reg::kNvicIspr + 4 * (irqn / 32), irqn % 32, 1) != 0; }

  std::uint16_t vol() { return board_.read_symbol<std::uint16_t>("vol"); }
  std::uint64_t entries(int exception) { return board_.exception_stats(exception).count; }
  std::size_t led_changes(int led) { return board_.led_history(led).size(); }

  // One key event: press, hold, release (the falling edge the line is armed
  // for), then long enough for the handler to have run.
  void key_event(int key) {
    board_.key_click(key, 2 * kMs);
    board_.run_for(100 * kUs);
  }

  vbsim::Board board_;
};

}  // namespace bs

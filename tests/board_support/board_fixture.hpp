// Shared set-up for the board-support tests: one board per test, booted from
// reset by the real image, plus register addresses and small readers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "bounded_wait.hpp"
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

// Registers by the names these tests use (from the shared map).
namespace reg {
using namespace vbtest::reg;
inline constexpr std::uint32_t kRccAhbEnr = vbreg::RCC_AHBENR;
inline constexpr std::uint32_t kRccApb2Enr = vbreg::RCC_APB2ENR;
inline constexpr std::uint32_t kRccApb1Enr = vbreg::RCC_APB1ENR;

inline constexpr std::uint32_t kGpioA = vbreg::GPIOA;
inline constexpr std::uint32_t kGpioC = vbreg::GPIOC;
inline constexpr std::uint32_t kCrl = vbreg::GPIO_CRL, kCrh = vbreg::GPIO_CRH, kIdr = vbreg::GPIO_IDR,
                               kOdr = vbreg::GPIO_ODR;

inline constexpr std::uint32_t kAfioExticr1 = vbreg::AFIO_EXTICR1;
inline constexpr std::uint32_t kAfioExticr4 = vbreg::AFIO_EXTICR4;

inline constexpr std::uint32_t kExtiImr = vbreg::EXTI_IMR, kExtiEmr = vbreg::EXTI_EMR, kExtiRtsr = vbreg::EXTI_RTSR,
                               kExtiFtsr = vbreg::EXTI_FTSR, kExtiPr = vbreg::EXTI_PR;

inline constexpr std::uint32_t kAdcSr = vbreg::ADC1_SR, kAdcCr1 = vbreg::ADC1_CR1, kAdcCr2 = vbreg::ADC1_CR2,
                               kAdcSmpr1 = vbreg::ADC1_SMPR1, kAdcSqr1 = vbreg::ADC1_SQR1, kAdcSqr3 = vbreg::ADC1_SQR3,
                               kAdcDr = vbreg::ADC1_DR;
inline constexpr std::uint32_t kAdcCr2Adon = ADC_CR2_ADON, kAdcCr2Cal = ADC_CR2_CAL, kAdcCr2RstCal = ADC_CR2_RSTCAL,
                               kAdcCr2Swstart = ADC_CR2_SWSTART;
inline constexpr std::uint32_t kAdcSrEoc = ADC_SR_EOC, kAdcSrStrt = ADC_SR_STRT;

inline constexpr std::uint32_t kDma1Ccr1 = vbreg::DMA1_CCR1, kDma1Cndtr1 = vbreg::DMA1_CNDTR1,
                               kDma1Cpar1 = vbreg::DMA1_CPAR1, kDma1Cmar1 = vbreg::DMA1_CMAR1;

inline constexpr std::uint32_t kDacCr = vbreg::DAC_CR, kDacDhr12r1 = vbreg::DAC_DHR12R1, kDacDor1 = vbreg::DAC_DOR1;
}  // namespace reg

inline constexpr int kSysTickException = vbtest::kExcSysTick;
using vbtest::irq_exception;
using vbtest::kIrqExti0;
using vbtest::kIrqExti15_10;
using vbtest::kIrqUsart1;

class BoardTest : public ::testing::Test {
 protected:
  explicit BoardTest(vbsim::BoardOptions opts = {}) : board_(image_path(), std::move(opts)) {}

  // Runs from reset until the bring-up of `s` has returned: its line has
  // begun on the wire, and the rest of that line still keeps the next
  // bring-up from starting.
  void run_to_stage(Stage s) {
    const auto label = kStageLabel[static_cast<int>(s)];
    const auto w = vbtest::run_until_output_bounded(board_, label, 100 * kMs);
    ASSERT_TRUE(w) << "no line " << label << "; " << w.why;
  }

  // Whole bring-up done and the first report out: the foreground now sits in
  // its one-second delay, so nothing but handlers runs for about a second.
  void boot() {
    board_.set_output_mark(0);
    const auto up =
        vbtest::run_until_output_bounded(board_, std::string(kStageLabel[4]) + std::string(kDone), 100 * kMs);
    ASSERT_TRUE(up) << "bring-up did not finish; " << up.why;
    const auto report = vbtest::run_until_output_bounded(board_, " V \r\n", 100 * kMs);
    ASSERT_TRUE(report) << "no first report; " << report.why;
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
  std::uint32_t irq_priority(int irqn) { return field(reg::kNvicIpr + 4 * (irqn / 4), 8 * (irqn % 4), 8); }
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

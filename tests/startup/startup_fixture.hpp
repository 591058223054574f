// Shared helpers for the start-up and exception tests: the image, its code
// ranges, stepping a fresh reset up to main, booting to the first report, and
// a snapshot of everything the outside world can see of the board.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "bounded_wait.hpp"
#include "vbsim/board.hpp"
#include "vbsim/elf.hpp"
#include "vbtest.hpp"

namespace su {

using vbsim::Board;
using vbtest::image_path;
using vbtest::kDone;
using vbtest::kMs;
using vbtest::kS;
using vbtest::kUs;
using vbtest::Picos;

// Registers by the names these tests use (from the shared map).
namespace reg {
using namespace vbtest::reg;
inline constexpr std::uint32_t kRccCir = vbreg::RCC_CIR;
inline constexpr std::uint32_t kFlashAcr = vbreg::FLASH_ACR;
inline constexpr std::uint32_t kScbIcsr = vbreg::SCB_ICSR;
inline constexpr std::uint32_t kScbVtor = vbreg::SCB_VTOR;

inline constexpr std::uint32_t kIcsrNmiPendSet = SCB_ICSR_NMIPENDSET;
inline constexpr std::uint32_t kIcsrPendSvSet = SCB_ICSR_PENDSVSET;
inline constexpr std::uint32_t kIcsrPendStSet = SCB_ICSR_PENDSTSET;
// Key, then SYSRESETREQ: the reset a program (or a debugger) asks for.
inline constexpr std::uint32_t kAircrSysResetReq = SCB_AIRCR_VECTKEY | SCB_AIRCR_SYSRESETREQ;
}  // namespace reg

inline constexpr std::uint32_t kFlashBase = vbreg::FLASH_BASE_ADDR;
inline constexpr std::uint32_t kRamBase = vbreg::SRAM_BASE_ADDR;
inline constexpr std::uint32_t kDataSize = 40;
inline constexpr std::uint32_t kStackBottom = 0x20000028;
inline constexpr std::uint32_t kStackTop = 0x20000428;  // initial SP

// Exception numbers.
inline constexpr int kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5, kUsageFault = 6, kSvCall = 11,
                     kPendSv = 14, kSysTick = vbtest::kExcSysTick;
using vbtest::irq_exception;
using vbtest::kIrqExti0;
using vbtest::kIrqExti15_10;
using vbtest::kIrqUsart1;

// The image under test, read once.
const vbsim::ElfFile& image();

// [lo, hi) of a function of the image.
struct CodeRange {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  [[nodiscard]] bool holds(std::uint32_t pc) const { return pc >= lo && pc < hi; }
};
CodeRange code_of(std::string_view function);

// What stepping from a reset to main saw.
struct StartUp {
  bool reached_main = false;
  Picos took = 0;                  // virtual time from the reset to main's first instruction
  std::uint64_t instructions = 0;  // executed on the way
  // How often each instruction of SystemInit ran.
  std::map<std::uint32_t, std::uint64_t> system_init_visits;
};

// Runs the board one instruction at a time from where it stands (a reset
// just made or requested) until the processor is about to execute main's
// first instruction: run_until() only looks between events, and main's
// prologue would already have pushed by then.
StartUp step_to_main(Board& b);

// Whole bring-up done and the first report out: the foreground then sits in
// its one-second delay.
void boot(Board& b, Picos timeout = 200 * kMs);

// Enables and pends device interrupt irqn from outside, as a peripheral
// raising its line would.
void raise_irq(Board& b, int irqn);
void set_irq_priority(Board& b, int irqn, std::uint8_t priority);

// Everything the outside world and the statistics show of the board.
struct Seen {
  std::size_t output_bytes = 0;
  std::size_t led_changes[2] = {0, 0};
  bool led_lit[2] = {false, false};
  std::size_t dac_changes = 0;
  std::uint16_t dac_code = 0;
  std::uint16_t vol = 0;
  std::map<int, std::uint64_t> entries;  // per exception number
};
Seen seen(const Board& b);

}  // namespace su

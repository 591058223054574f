// Shared helpers for the start-up and exception tests: the image, its code
// ranges, stepping a fresh reset up to main, booting to the first report, and
// a snapshot of everything the outside world can see of the board.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "vbsim/board.hpp"
#include "vbsim/elf.hpp"

namespace su {

using vbsim::Board;
using vbsim::Picos;
inline constexpr Picos kUs = vbsim::kPicosPerMicro;
inline constexpr Picos kMs = vbsim::kPicosPerMilli;
inline constexpr Picos kS = vbsim::kPicosPerSecond;

// Register addresses (reference manual).
namespace reg {
inline constexpr std::uint32_t kRccCr = 0x40021000;
inline constexpr std::uint32_t kRccCfgr = 0x40021004;
inline constexpr std::uint32_t kRccCir = 0x40021008;
inline constexpr std::uint32_t kFlashAcr = 0x40022000;
inline constexpr std::uint32_t kSysTickCtrl = 0xE000E010;
inline constexpr std::uint32_t kNvicIser = 0xE000E100;
inline constexpr std::uint32_t kNvicIspr = 0xE000E200;
inline constexpr std::uint32_t kNvicIpr = 0xE000E400;
inline constexpr std::uint32_t kScbIcsr = 0xE000ED04;
inline constexpr std::uint32_t kScbVtor = 0xE000ED08;
inline constexpr std::uint32_t kScbAircr = 0xE000ED0C;

inline constexpr std::uint32_t kIcsrNmiPendSet = 1u << 31;
inline constexpr std::uint32_t kIcsrPendSvSet = 1u << 28;
inline constexpr std::uint32_t kIcsrPendStSet = 1u << 26;
// Key, then SYSRESETREQ: the reset a program (or a debugger) asks for.
inline constexpr std::uint32_t kAircrSysResetReq = 0x05FA0004;
}  // namespace reg

inline constexpr std::uint32_t kFlashBase = 0x08000000;
inline constexpr std::uint32_t kRamBase = 0x20000000;
inline constexpr std::uint32_t kDataSize = 40;
inline constexpr std::uint32_t kStackBottom = 0x20000028;
inline constexpr std::uint32_t kStackTop = 0x20000428;  // initial SP

// Exception numbers.
inline constexpr int kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5, kUsageFault = 6, kSvCall = 11,
                     kPendSv = 14, kSysTick = 15;
inline constexpr int irq_exception(int irqn) { return 16 + irqn; }
inline constexpr int kIrqExti0 = 6, kIrqUsart1 = 37, kIrqExti15_10 = 40;

// "Configuration complete" in GB2312 plus CR LF: the tail of every bring-up line.
inline constexpr std::string_view kDone = "\xC5\xE4\xD6\xC3\xCD\xEA\xB3\xC9\r\n";

// The image under test; VB_FIRMWARE_DIR in the environment points the tests
// at another build of it.
std::string image_path();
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
  Picos took = 0;                   // virtual time from the reset to main's first instruction
  std::uint64_t instructions = 0;   // executed on the way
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

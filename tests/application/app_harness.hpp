// Shared helpers for running the firmware image on the simulated board:
// boot to the end of the bring-up, find status reports in the console
// stream, convert virtual time to processor cycles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vbsim/board.hpp"
#include "vbtest.hpp"

namespace apptest {

using vbsim::Board;
using vbtest::kCharTime;
using vbtest::kMs;
using vbtest::kUs;
using vbtest::Picos;
inline constexpr Picos kSecond = vbtest::kS;

// SysTick addresses the tests peek at.
using vbtest::reg::kSysTickCtrl;
using vbtest::reg::kSysTickLoad;
using vbtest::reg::kSysTickVal;
inline constexpr std::uint32_t kShpr3 = vbreg::SCB_SHPR + 8;  // top byte: SysTick priority
using vbtest::kExcSysTick;
inline constexpr int kExcEXTI0 = vbtest::irq_exception(vbtest::kIrqExti0);
inline constexpr int kExcUSART1 = vbtest::irq_exception(vbtest::kIrqUsart1);
inline constexpr int kExcEXTI15_10 = vbtest::irq_exception(vbtest::kIrqExti15_10);

// The image under test (VB_FIRMWARE_DIR in the environment picks another build).
inline std::string firmware_elf() { return vbtest::image_path(); }

// The five configuration-complete lines as they go on the wire (124 bytes).
const std::string& boot_text();
inline constexpr std::size_t kBootBytes = 124;

// A board fresh from reset, not yet run.
std::unique_ptr<Board> make_board(vbsim::BoardOptions opts = {});
// From reset until the last configuration-complete byte has left the wire.
// The foreground is then about to print its first report; SysTick has not
// run yet. Throws if that does not happen in time.
std::unique_ptr<Board> boot(vbsim::BoardOptions opts = {});
// The same on an existing board after a power-on reset (much cheaper than a
// new board, for tables of cases).
void reboot(Board& b);

// Console output (board -> terminal) from index `from` on.
std::string output_from(const Board& b, std::size_t from = 0);

// Runs until `text` appears in the output at or after index `from`; returns
// the index just past it, or npos on timeout.
std::size_t run_until_text(Board& b, std::string_view text, std::size_t from, Picos timeout);

// Runs for `d`, calling `on_byte(index)` for each new output byte soon after
// it completes on the wire (before the next instruction-level event).
void run_watching_output(Board& b, Picos d, const std::function<void(std::size_t)>& on_byte);

// A three-line status report as found in the output.
struct Report {
  std::size_t begin = 0;  // index of its first byte
  std::size_t end = 0;    // index just past its last byte
  std::string text;       // output[begin, end)
  Picos first_end = 0;    // when its first byte finished on the wire
  Picos last_end = 0;     // when its last byte finished on the wire
};
// Runs until a complete report that starts at or after `from` is in the
// output and returns it. Throws on timeout.
Report next_report(Board& b, std::size_t from, Picos timeout = 2 * kSecond);

// A PC1 voltage that the simulated converter turns into exactly `code`.
double volts_for_code(std::uint16_t code);

// Processor cycles of a stretch of virtual time at 72 MHz.
double cycles_at_72mhz(Picos d);

}  // namespace apptest

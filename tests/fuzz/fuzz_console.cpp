// Console input: what a terminal or a pty client types, through the
// keyboard's escape handling into USART1 of a board running
// core_console.elf (which echoes), at any pace. The input is chunks of
// [gap][length][bytes]: the board runs gap * 20 us, then takes the bytes.
// What must hold: the board takes any bytes at any rate and keeps time.
#include "console_input.hpp"
#include "fuzz.hpp"
#include "vbsim/board.hpp"

using namespace vbsim;
using namespace vbsim::cli;

namespace {
constexpr Picos kGapUnit = 20'000'000;  // 20 us
constexpr Picos kTail = 2'000'000'000;  // 2 ms: the last bytes on the wire
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Board board(vbfuzz::image("core_console.elf"));
  board.reset();
  ConsoleInput keys;
  std::size_t i = 0;
  while (i + 2 <= size) {
    const Picos start = board.now();
    board.run_for(data[i] * kGapUnit);
    FUZZ_CHECK(board.now() >= start + data[i] * kGapUnit, "time stood still");
    const std::size_t n = std::min<std::size_t>(data[i + 1], size - i - 2);
    std::string typed;
    for (std::size_t k = 0; k < n; ++k) {
      if (const auto cmd = keys.feed(data[i + 2 + k]); cmd && cmd->kind == ConsoleCommand::Kind::Send) {
        typed += static_cast<char>(cmd->byte);
      }
    }
    board.send(typed);
    i += 2 + n;
  }
  board.run_for(kTail);
  return 0;
}

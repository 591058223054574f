/*
 * Runs the image through the warm-up, notes the virtual time, both instruction counters, the wall
 * clock and the processor clock, runs the measured span, and returns each difference. The executed
 * count is the growth of instructions() less the growth of the skipped count.
 */
#include "vbsim_speed.hpp"

#include <chrono>
#include <ctime>

#include "vbsim/board.hpp"

namespace vbsim::bench {

Span measure(const std::string& elf, double seconds, double warmup) {
  Board b(elf);
  b.run_for(static_cast<Picos>(warmup * kPicosPerSecond));
  const double v0 = b.seconds();
  const std::uint64_t i0 = b.instructions(), s0 = b.skipped_instructions();
  const auto w0 = std::chrono::steady_clock::now();
  const std::clock_t c0 = std::clock();
  b.run_for(static_cast<Picos>(seconds * kPicosPerSecond));
  Span m;
  m.cpu_s = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
  m.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  m.virtual_s = b.seconds() - v0;
  m.skipped = b.skipped_instructions() - s0;
  m.executed = b.instructions() - i0 - m.skipped;
  return m;
}

}  // namespace vbsim::bench

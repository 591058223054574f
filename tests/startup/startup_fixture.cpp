/*
 * Loads the firmware image once, turns its function symbols into address ranges, and drives a
 * Board from a reset to main one instruction at a time, counting how often each SystemInit
 * instruction runs. step_to_main depends on code_of, which reads the cached image. boot waits for
 * bring-up and the first report, raise_irq and set_irq_priority write the NVIC from outside, and
 * seen snapshots outputs, LEDs, DAC, vol and per-exception entry counts.
 */
#include "startup_fixture.hpp"

#include <stdexcept>

namespace su {

const vbsim::ElfFile& image() {
  static const vbsim::ElfFile elf = vbsim::ElfFile::load(image_path());
  return elf;
}

CodeRange code_of(std::string_view function) {
  const auto s = image().symbol(function);
  if (!s || s->size == 0) throw std::runtime_error("no function " + std::string(function) + " in the image");
  // Thumb function symbols carry bit 0 set; masking gives the first halfword, e.g. value
  // 0x08000135 size 0x20 gives [0x08000134, 0x08000154).
  const std::uint32_t lo = s->value & ~1u;
  return {lo, lo + s->size};
}

StartUp step_to_main(Board& b) {
  // Far more than any start-up needs (about 8000 at the slowest).
  constexpr int kMaxSteps = 200'000;
  const std::uint32_t main_pc = code_of("main").lo;
  const CodeRange system_init = code_of("SystemInit");
  StartUp r;
  const Picos t0 = b.now();
  const std::uint64_t n0 = b.instructions();
  bool first = true;
  for (int i = 0; i < kMaxSteps; ++i) {
    // The first step lets a requested reset happen; the foreground may stand
    // anywhere until then.
    if (!first && b.pc() == main_pc) {
      r.reached_main = true;
      break;
    }
    // Keyed by PC, so the poll loop's instructions end up with the largest counts, which the tests
    // read as the number of polls.
    if (!first && system_init.holds(b.pc())) ++r.system_init_visits[b.pc()];
    first = false;
    b.run_for(1);  // the next instruction boundary: one instruction
  }
  // If the step budget runs out, reached_main stays false but time and instruction count are still
  // filled for the failure message.
  r.took = b.now() - t0;
  r.instructions = b.instructions() - n0;
  return r;
}

void boot(Board& b, Picos timeout) {
  b.clear_output_mark();
  const auto up =
      vbtest::run_until_output_bounded(b, std::string(vbtest::kBootLabels[4]) + std::string(kDone), timeout);
  ASSERT_TRUE(up) << "bring-up did not finish; " << up.why;
  // Second wait: the first report line ends with " V \r\n".
  const auto report = vbtest::run_until_output_bounded(b, " V \r\n", timeout);
  ASSERT_TRUE(report) << "no first report; " << report.why;
  ASSERT_FALSE(b.faulted());
}

void raise_irq(Board& b, int irqn) {
  // ISER and ISPR are write-one-to-set, so other lines stay as they are; irqn 37 writes bit 5 of
  // the second word.
  const std::uint32_t bit = 1u << (irqn % 32);
  b.write32(reg::kNvicIser + 4 * static_cast<std::uint32_t>(irqn / 32), bit);
  b.write32(reg::kNvicIspr + 4 * static_cast<std::uint32_t>(irqn / 32), bit);
}

void set_irq_priority(Board& b, int irqn, std::uint8_t priority) {
  // IPR holds one byte per interrupt, so irqn is the byte offset.
  b.write8(reg::kNvicIpr + static_cast<std::uint32_t>(irqn), priority);
}

Seen seen(const Board& b) {
  Seen s;
  s.output_bytes = b.output_bytes().size();
  for (int led = 1; led <= 2; ++led) {
    s.led_changes[led - 1] = b.led_history(led).size();
    s.led_lit[led - 1] = b.led_lit(led);
  }
  s.dac_changes = b.dac_history().size();
  s.dac_code = b.dac_code();
  s.vol = b.read_symbol<std::uint16_t>("vol");
  // Exception numbers 1 to 75: the system exceptions and 60 device interrupts; 0 is not an
  // exception.
  for (int e = 1; e < 16 + 60; ++e) s.entries[e] = b.exception_stats(e).count;
  return s;
}

}  // namespace su

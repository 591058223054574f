// External interrupt/event controller, lines 0..18.
//
// Assumption (the manual's F1 block diagram): an edge, or a software
// trigger, sets the pending bit only where the interrupt mask bit is set, so
// edges seen before a line is armed leave nothing pending. The event mask
// (EMR) produces events for the core's WFE only, which the board does not use.
#include <iterator>

#include "models.hpp"

namespace vbsim::dev {

namespace {
constexpr std::uint32_t IMR = 0x00, EMR = 0x04, RTSR = 0x08, FTSR = 0x0C, SWIER = 0x10, PR = 0x14;
constexpr int kIrqs[] = {6, 7, 8, 9, 10, 23, 40, 1, 41, 42};
}  // namespace

Exti::Exti(Context& ctx) : Model(ctx, "EXTI", kBase, {IMR, EMR, RTSR, FTSR, SWIER, PR}) {}

int Exti::irq_of_line(int line) {
  if (line <= 4) return 6 + line;
  if (line <= 9) return 23;
  if (line <= 15) return 40;
  if (line == 16) return 1;   // PVD
  if (line == 17) return 41;  // RTC alarm
  return 42;                  // USB wake-up
}

void Exti::reset() {
  imr_ = emr_ = rtsr_ = ftsr_ = swier_ = pr_ = 0;
  forget_irqs();
  update_irq();
}

void Exti::line_input(int line, bool level) {
  const std::uint32_t bit = 1u << line;
  const bool old = inputs_ & bit;
  if (old == level) return;
  inputs_ = level ? (inputs_ | bit) : (inputs_ & ~bit);
  raise(bit & (level ? rtsr_ : ftsr_));
}

void Exti::raise(std::uint32_t bits) {
  const std::uint32_t add = bits & imr_ & ~pr_;
  if (!add) return;
  pr_ |= add;
  update_irq();
}

void Exti::update_irq() {
  const std::uint32_t active = pr_ & imr_;
  bool level[std::size(kIrqs)] = {};
  for (int line = 0; line < 19; ++line) {
    if (!((active >> line) & 1u)) continue;
    const int n = irq_of_line(line);
    for (std::size_t i = 0; i < std::size(kIrqs); ++i)
      if (kIrqs[i] == n) level[i] = true;
  }
  for (std::size_t i = 0; i < std::size(kIrqs); ++i) irq(kIrqs[i], level[i]);
}

std::uint32_t Exti::peek_reg(std::uint32_t reg) const {
  switch (reg) {
    case IMR: return imr_;
    case EMR: return emr_;
    case RTSR: return rtsr_;
    case FTSR: return ftsr_;
    case SWIER: return swier_;
    case PR: return pr_;
    default: return 0;
  }
}

void Exti::write_reg(std::uint32_t reg, std::uint32_t value, std::uint32_t mask) {
  switch (reg) {
    case IMR: imr_ = merge(imr_, value, mask, kLines); break;
    case EMR: emr_ = merge(emr_, value, mask, kLines); break;
    case RTSR: rtsr_ = merge(rtsr_, value, mask, kLines); break;
    case FTSR: ftsr_ = merge(ftsr_, value, mask, kLines); break;
    case SWIER: {
      // Writing 1 where the bit is 0 triggers the line; the bit stays set
      // until the pending bit is cleared.
      const std::uint32_t rise = value & mask & kLines & ~swier_;
      swier_ |= rise;
      raise(rise);
      break;
    }
    case PR: {
      const std::uint32_t clr = value & mask & kLines;
      pr_ &= ~clr;
      swier_ &= ~clr;
      break;
    }
    default: break;
  }
  update_irq();
}

}  // namespace vbsim::dev

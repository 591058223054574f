// External interrupt/event controller, lines 0..18.
//
// Assumption (the manual's F1 block diagram): an edge, or a software
// trigger, sets the pending bit only where the interrupt mask bit is set, so
// edges seen before a line is armed leave nothing pending. The event mask
// (EMR) turns the same edges into events for the core's WFE (a wake-up from
// Stop too), which pend nothing.
#include <iterator>

#include "models.hpp"

namespace vbsim::dev {

namespace {
constexpr std::uint32_t kLines = Exti::kLines;
constexpr std::array kRegs = {
    Reg{.name = "IMR", .offset = 0x00, .rw = kLines},
    Reg{.name = "EMR", .offset = 0x04, .rw = kLines},
    Reg{.name = "RTSR", .offset = 0x08, .rw = kLines},
    Reg{.name = "FTSR", .offset = 0x0C, .rw = kLines},
    Reg{.name = "SWIER", .offset = 0x10},              // sets on a 0 -> 1 write, see write_reg
    Reg{.name = "PR", .offset = 0x14, .w1c = kLines},  // also clears SWIER, see write_reg
};
constexpr RegisterTable kTable = make_table(kRegs);
constexpr std::uint32_t IMR = kTable.at("IMR"), EMR = kTable.at("EMR"), RTSR = kTable.at("RTSR"),
                        FTSR = kTable.at("FTSR"), SWIER = kTable.at("SWIER"), PR = kTable.at("PR");
constexpr int kIrqs[] = {6, 7, 8, 9, 10, 23, 40, 1, 41, 42};
}  // namespace

Exti::Exti(Context& ctx) : Model(ctx, "EXTI", kBase, kTable) {}

int Exti::irq_of_line(int line) {
  if (line <= 4) return 6 + line;
  if (line <= 9) return 23;
  if (line <= 15) return 40;
  if (line == 16) return 1;   // PVD
  if (line == 17) return 41;  // RTC alarm
  return 42;                  // USB wake-up
}

void Exti::reset() {
  Model::reset();
  forget_irqs();
  update_irq();
}

void Exti::line_input(int line, bool level) {
  const std::uint32_t b = 1u << line;
  const bool old = inputs_ & b;
  if (old == level) return;
  inputs_ = level ? (inputs_ | b) : (inputs_ & ~b);
  raise(b & r(level ? RTSR : FTSR));
}

// An edge or software trigger: an event where EMR allows it, a pending
// interrupt where IMR does.
void Exti::raise(std::uint32_t bits) {
  if (bits & r(EMR)) ctx_.signal_event();
  const std::uint32_t add = bits & r(IMR) & ~r(PR);
  if (!add) return;
  r(PR) |= add;
  update_irq();
}

void Exti::update_irq() {
  const std::uint32_t active = r(PR) & r(IMR);
  bool level[std::size(kIrqs)] = {};
  for (int line = 0; line < 19; ++line) {
    if (!((active >> line) & 1u)) continue;
    const int n = irq_of_line(line);
    for (std::size_t i = 0; i < std::size(kIrqs); ++i)
      if (kIrqs[i] == n) level[i] = true;
  }
  for (std::size_t i = 0; i < std::size(kIrqs); ++i) irq(kIrqs[i], level[i]);
}

void Exti::write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  if (offset == SWIER) {
    // Writing 1 where the bit is 0 triggers the line; the bit stays set
    // until the pending bit is cleared.
    const std::uint32_t rise = value & mask & kLines & ~r(SWIER);
    r(SWIER) |= rise;
    raise(rise);
  } else {
    store(offset, value, mask);
    if (offset == PR) r(SWIER) &= ~(value & mask & kLines);
  }
  update_irq();
}

}  // namespace vbsim::dev

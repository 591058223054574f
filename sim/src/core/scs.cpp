// Routing of the system control space: which block an offset belongs to,
// byte lanes, and the change notifications the core stops a run for.
#include "core/scs.hpp"

namespace vbsim::core {

namespace {

// Interrupt controller type and auxiliary control (0xE000E004/8).
constexpr std::array kScnScbRegs = {
    dev::Reg{.name = "ICTR", .offset = 0x004, .reset = 1},  // up to 64 interrupt lines
    dev::Reg{.name = "ACTLR", .offset = 0x008},
};
constexpr dev::RegisterTable kScnScb = dev::make_table(kScnScbRegs);

enum class Block { None, ScnScb, SysTick, Nvic, Scb };

struct Routed {
  Block block;
  std::uint32_t offset;  // within the block
};

Routed route(std::uint32_t offset) {
  const std::uint32_t w = offset & ~3u;
  if (w < SysTick::kBase) return {kScnScb.find(w) >= 0 ? Block::ScnScb : Block::None, w};
  if (w < SysTick::kBase + 0x10) return {Block::SysTick, w - SysTick::kBase};
  if (w >= Nvic::kBase && w < Nvic::kBase + 0x400 && Nvic::claims(w - Nvic::kBase))
    return {Block::Nvic, w - Nvic::kBase};
  if (w >= Scb::kBase && w < Scb::kBase + 0x400 && Scb::claims(w - Scb::kBase)) return {Block::Scb, w - Scb::kBase};
  return {Block::None, w};
}

std::uint32_t lanes_of(std::uint32_t offset, unsigned size) {
  const std::uint32_t m = size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1u);
  return m << (8 * (offset & 3u));
}

}  // namespace

void Scs::reset() {
  exc_.reset();  // request lines stay as the devices drive them
  scb_.reset();
  systick_.reset();
}

void Scs::set_irq_level(int irqn, bool high) {
  if (exc_.set_irq_level(irqn, high)) changed();
}

void Scs::set_pending(int exc, bool on) {
  if (exc_.set_pending(exc, on)) changed();
}

bool Scs::claims(std::uint32_t offset) const { return route(offset).block != Block::None; }

std::uint32_t Scs::read_word(std::uint32_t w, std::uint64_t cycle, bool side_effects, bool& stable) {
  const Routed r = route(w);
  switch (r.block) {
    case Block::ScnScb: return kScnScb.regs[static_cast<std::size_t>(kScnScb.find(r.offset))].reset;
    case Block::SysTick:
      if (side_effects && r.offset == 0) catch_up(cycle);
      return systick_.read(r.offset, cycle, side_effects, stable);
    case Block::Nvic: return Nvic::read(r.offset, exc_);
    case Block::Scb: return scb_.read(r.offset, exc_);
    case Block::None: return 0;
  }
  return 0;
}

Scs::ReadResult Scs::read(std::uint32_t offset, unsigned size, std::uint64_t cycle) {
  ReadResult r;
  const std::uint32_t w = offset & ~3u;
  const std::uint32_t lanes = lanes_of(offset, size);
  // COUNTFLAG clears only when its byte is read.
  const bool touches_flag = w == SysTick::kBase && (lanes & SysTick::kCountFlag) != 0;
  std::uint32_t v;
  if (w == SysTick::kBase && !touches_flag) {
    catch_up(cycle);
    bool dummy = true;
    v = read_word(w, cycle, false, dummy);
  } else {
    v = read_word(w, cycle, true, r.stable);
  }
  r.value = (v & lanes) >> (8 * (offset & 3u));
  return r;
}

std::uint32_t Scs::peek(std::uint32_t offset, std::uint64_t cycle) const {
  // Reading without side effects: work on a copy brought up to date.
  Scs copy = *this;
  copy.on_change = nullptr;
  copy.on_reset_request = nullptr;
  copy.catch_up(cycle);
  bool stable = true;
  return copy.read_word(offset & ~3u, cycle, false, stable);
}

void Scs::write(std::uint32_t offset, unsigned size, std::uint32_t value, std::uint64_t cycle) {
  const std::uint32_t shift = 8 * (offset & 3u);
  const std::uint32_t lanes = lanes_of(offset, size);
  write_word(offset & ~3u, (value << shift) & lanes, lanes, cycle);
}

void Scs::write_word(std::uint32_t w, std::uint32_t v, std::uint32_t lanes, std::uint64_t cycle) {
  const Routed r = route(w);
  switch (r.block) {
    case Block::SysTick:
      catch_up(cycle);
      if (r.offset == 0 && (lanes & 0xFFu) == 0) return;  // CTRL's upper bytes hold nothing writable
      systick_.write(r.offset, v, lanes, cycle);
      if (r.offset != 0xC) changed();  // CALIB is read-only
      return;
    case Block::Nvic:
      if (Nvic::write(r.offset, v, lanes, exc_)) changed();
      return;
    case Block::Scb: {
      const Scb::WriteEffect fx = scb_.write(r.offset, v, lanes, exc_);
      if (fx.changed) changed();
      if (fx.reset_request && on_reset_request) on_reset_request();
      return;
    }
    case Block::ScnScb:
    case Block::None: return;
  }
}

}  // namespace vbsim::core

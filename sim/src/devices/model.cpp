// Shared plumbing of the peripheral models: events, gating, byte lanes and
// the register tables.
#include <algorithm>

#include "models.hpp"

namespace vbsim::dev {

// Each timer registers itself with its owner so that clock_held() can find and move every armed
// timer.
Timer::Timer(Context& ctx, Model& owner, std::uint16_t action) : ctx_(ctx), owner_(owner), action_(action) {
  owner.timers_.push_back(this);
}

// Cancelling first keeps at most one pending event per timer; the stored id is what cancel() and a
// snapshot use to find it.
void Timer::arm(Picos t) {
  cancel();
  s_.armed = true;
  s_.at = t;
  s_.id = ctx_.schedule_at(t, EventTarget{owner_.event_index(), action_});
}

void Timer::cancel() {
  if (s_.armed) ctx_.cancel(s_.id);
  s_.armed = false;
}

// An event that arrives while this timer is disarmed returns false, so the owner can ignore it.
bool Timer::fire() {
  if (!s_.armed) return false;
  s_.armed = false;
  return true;
}

Model::Model(Context& ctx, std::string name, std::uint32_t base, const RegisterTable& table, Gate gate)
    : ctx_(ctx), name_(std::move(name)), base_(base), regs_(table), gate_(gate) {
  // -1 marks a line's level as unknown, so the first irq() call for it is forwarded whatever its
  // level.
  irq_level_.fill(-1);
}

namespace {
// A size of 4 or more gives the full mask, which avoids a 32-bit shift; size 2 gives 0xFFFF.
constexpr std::uint32_t lane_mask(unsigned size) { return size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1u); }
}  // namespace

void Model::reset() { regs_.reset(); }

void Model::clock_held(Picos since, Picos d) {
  (void)since;
  // Re-arming drops the waiting event, or one already due and held back.
  for (Timer* t : timers_)
    if (t->armed()) t->arm(t->at() + d);
}

std::uint32_t Model::peek_reg(std::uint32_t offset) const { return regs_.readable(offset); }

std::uint32_t Model::read(std::uint32_t offset, unsigned size) {
  if (!clocked_) {
    ctx_.record("unclocked", name_, offset);
    return 0;
  }
  if (!claims(offset)) return 0;
  // Example: a 1-byte read at offset 0x06 reads the word at 0x04, shifts it right by 16 and keeps
  // bits 0..7.
  const unsigned shift = (offset & 3u) * 8;
  return (read_reg(offset & ~3u) >> shift) & lane_mask(size);
}

void Model::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  if (!clocked_) {
    ctx_.record("unclocked", name_, offset);
    return;
  }
  if (!claims(offset)) return;
  const unsigned shift = (offset & 3u) * 8;
  const std::uint32_t mask = lane_mask(size) << shift;
  const std::uint32_t reg = offset & ~3u;
  const std::uint32_t old = listener_ != nullptr ? peek_reg(reg) : 0;
  // A byte write of 0x01 at offset 2 becomes value 0x00010000 with mask 0x00FF0000, so the other
  // lanes see zeros.
  write_reg(reg, (value << shift) & mask, mask);
  if (listener_ != nullptr) listener_->written(*this, reg, old, peek_reg(reg));
}

std::uint32_t Model::peek(std::uint32_t offset) const { return claims(offset) ? peek_reg(offset & ~3u) : 0; }

bool Model::read_repeats(std::uint32_t offset) const {
  // An unclocked read is recorded each time, so it never repeats quietly.
  return clocked() && claims(offset) && stable_reg(offset & ~3u);
}

void Model::irq(int irqn, bool level) {
  auto& last = irq_level_.at(static_cast<std::size_t>(irqn));
  // irqn outside 0..63 throws from at().
  if (last == static_cast<int8_t>(level)) return;
  last = static_cast<int8_t>(level);
  ctx_.set_irq_level(irqn, level);
}

}  // namespace vbsim::dev

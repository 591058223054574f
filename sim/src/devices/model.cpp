// Shared plumbing of the peripheral models: events, gating, byte lanes.
#include <algorithm>

#include "models.hpp"

namespace vbsim::dev {

void Timer::arm(Picos t, std::function<void()> fn) {
  cancel();
  armed_ = true;
  at_ = t;
  id_ = ctx_.schedule_at(t, [this, g = gen_, fn = std::move(fn)] {
    if (g != gen_ || !armed_) return;
    armed_ = false;
    fn();
  });
}

void Timer::cancel() {
  if (armed_) ctx_.cancel(id_);
  armed_ = false;
  ++gen_;
}

Model::Model(Context& ctx, std::string name, std::uint32_t base, std::initializer_list<std::uint32_t> claimed)
    : ctx_(ctx), name_(std::move(name)), base_(base), claimed_(claimed) {
  irq_level_.fill(-1);
}

namespace {
constexpr std::uint32_t lane_mask(unsigned size) {
  return size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1u);
}
}  // namespace

std::uint32_t Model::read(std::uint32_t offset, unsigned size) {
  if (!clocked()) {
    ctx_.record("unclocked", name_, offset);
    return 0;
  }
  const unsigned shift = (offset & 3u) * 8;
  return (read_reg(offset & ~3u) >> shift) & lane_mask(size);
}

void Model::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  if (!clocked()) {
    ctx_.record("unclocked", name_, offset);
    return;
  }
  const unsigned shift = (offset & 3u) * 8;
  const std::uint32_t mask = lane_mask(size) << shift;
  write_reg(offset & ~3u, (value << shift) & mask, mask);
}

std::uint32_t Model::peek(std::uint32_t offset) const { return peek_reg(offset & ~3u); }

bool Model::claims(std::uint32_t offset) const {
  return std::find(claimed_.begin(), claimed_.end(), offset & ~3u) != claimed_.end();
}

bool Model::read_repeats(std::uint32_t offset) const {
  // An unclocked read is recorded each time, so it never repeats quietly.
  return clocked() && claims(offset) && stable_reg(offset & ~3u);
}

void Model::irq(int irqn, bool level) {
  auto& last = irq_level_.at(static_cast<std::size_t>(irqn));
  if (last == static_cast<int8_t>(level)) return;
  last = static_cast<int8_t>(level);
  ctx_.set_irq_level(irqn, level);
}

}  // namespace vbsim::dev

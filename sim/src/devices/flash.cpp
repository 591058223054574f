// Flash interface: only the access-control register (wait states, half
// cycle, prefetch). Programming and option bytes are not modelled, so their
// registers are left unclaimed.
#include "models.hpp"

namespace vbsim::dev {

Flash::Flash(Context& ctx, std::function<void()> changed)
    : Model(ctx, "FLASH", kBase, {0x00}), changed_(std::move(changed)) {}

void Flash::reset() { acr_ = 0x30; }  // prefetch on and active

std::uint32_t Flash::peek_reg(std::uint32_t reg) const { return reg == 0 ? acr_ : 0; }

void Flash::write_reg(std::uint32_t reg, std::uint32_t value, std::uint32_t mask) {
  if (reg != 0) return;
  acr_ = merge(acr_, value, mask, 0x1Fu);
  // PRFTBS follows PRFTBE (the switch takes effect at once here).
  acr_ = (acr_ & ~0x20u) | ((acr_ & 0x10u) << 1);
  if (changed_) changed_();
}

}  // namespace vbsim::dev

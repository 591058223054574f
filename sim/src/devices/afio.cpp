// Alternate-function I/O: only the EXTI line selection (EXTICR1..4). The
// event-out and remap registers are not modelled and stay unclaimed.
#include "models.hpp"

namespace vbsim::dev {

Afio::Afio(Context& ctx, std::function<void(int line)> mapping_changed)
    : Model(ctx, "AFIO", kBase, {0x08, 0x0C, 0x10, 0x14}), mapping_changed_(std::move(mapping_changed)) {}

void Afio::reset() {
  const auto old = exticr_;
  exticr_.fill(0);
  for (int line = 0; line < 16; ++line)
    if (((old[line / 4] >> ((line % 4) * 4)) & 0xFu) != 0 && mapping_changed_) mapping_changed_(line);
}

std::uint32_t Afio::peek_reg(std::uint32_t reg) const {
  if (reg >= 0x08 && reg <= 0x14) return exticr_[(reg - 0x08) / 4];
  return 0;
}

void Afio::write_reg(std::uint32_t reg, std::uint32_t value, std::uint32_t mask) {
  if (reg < 0x08 || reg > 0x14) return;
  const std::size_t i = (reg - 0x08) / 4;
  const std::uint32_t old = exticr_[i];
  exticr_[i] = merge(old, value, mask, 0xFFFFu);
  for (int k = 0; k < 4; ++k)
    if (((old ^ exticr_[i]) >> (k * 4)) & 0xFu)
      if (mapping_changed_) mapping_changed_(static_cast<int>(i) * 4 + k);
}

}  // namespace vbsim::dev

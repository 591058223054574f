// DAC, both channels' digital side: holding registers in their three
// alignments, DHR -> DOR one APB1 clock after the write (no trigger) or after
// a software trigger. Wave generation, DMA and hardware triggers are not
// modelled (asking for them is recorded as a warning). Channel 1 drives PA4.
#include "models.hpp"

namespace vbsim::dev {

namespace {
constexpr std::uint32_t CR = 0x00, SWTRIGR = 0x04, DHR12R1 = 0x08, DHR12L1 = 0x0C, DHR8R1 = 0x10,
                        DHR12R2 = 0x14, DHR12L2 = 0x18, DHR8R2 = 0x1C, DHR12RD = 0x20, DHR12LD = 0x24,
                        DHR8RD = 0x28, DOR1 = 0x2C, DOR2 = 0x30;
constexpr const char* kNames[2] = {"DAC1", "DAC2"};
}  // namespace

Dac::Dac(Context& ctx)
    : Model(ctx, "DAC", kBase,
            {CR, SWTRIGR, DHR12R1, DHR12L1, DHR8R1, DHR12R2, DHR12L2, DHR8R2, DHR12RD, DHR12LD, DHR8RD, DOR1, DOR2}),
      timer1_(ctx),
      timer2_(ctx) {}

void Dac::reset() {
  timer1_.cancel();
  timer2_.cancel();
  cr_ = swtrig_ = 0;
  dhr_.fill(0);
  for (int ch = 0; ch < 2; ++ch) {
    if (dor_[ch] != 0) ctx_.record("dac", kNames[ch], 0);
    dor_[ch] = 0;
  }
}

void Dac::power_on() {
  dor_.fill(0);  // silently: the histories start again
  reset();
}

void Dac::transfer(int ch) {
  swtrig_ &= ~(1u << ch);
  if (dor_[ch] == dhr_[ch]) return;
  dor_[ch] = dhr_[ch];
  ctx_.record("dac", kNames[ch], dor_[ch]);
}

void Dac::load_dhr(int ch, std::uint32_t value12) {
  dhr_[ch] = value12 & 0xFFFu;
  if ((cr_ >> (16 * ch)) & 4u) return;  // TEN: waits for its trigger
  timer(ch).arm(ctx_.now() + cycles_to_picos(1, ctx_.clocks().pclk1), [this, ch] { transfer(ch); });
}

std::uint32_t Dac::peek_reg(std::uint32_t reg) const {
  switch (reg) {
    case CR: return cr_;
    case SWTRIGR: return swtrig_;
    case DHR12R1: return dhr_[0];
    case DHR12L1: return dhr_[0] << 4;
    case DHR8R1: return dhr_[0] >> 4;
    case DHR12R2: return dhr_[1];
    case DHR12L2: return dhr_[1] << 4;
    case DHR8R2: return dhr_[1] >> 4;
    case DHR12RD: return dhr_[0] | (dhr_[1] << 16);
    case DHR12LD: return (dhr_[0] << 4) | (dhr_[1] << 20);
    case DHR8RD: return (dhr_[0] >> 4) | ((dhr_[1] >> 4) << 8);
    case DOR1: return dor_[0];
    case DOR2: return dor_[1];
    default: return 0;
  }
}

void Dac::write_reg(std::uint32_t reg, std::uint32_t value, std::uint32_t mask) {
  const std::uint32_t v = value & mask;
  switch (reg) {
    case CR: {
      const std::uint32_t old = cr_;
      cr_ = merge(cr_, value, mask, 0x1FFF1FFFu);
      for (int ch = 0; ch < 2; ++ch) {
        const std::uint32_t c = cr_ >> (16 * ch);
        if ((c ^ (old >> (16 * ch))) & 1u) ctx_.record("dac_enable", kNames[ch], c & 1u);
        if (c & 0x10C0u) ctx_.record("warning", "DAC wave generation / DMA not modelled", c & 0x1FFFu);
        if ((c & 4u) && ((c >> 3) & 7u) != 7u) ctx_.record("warning", "DAC hardware trigger not modelled", c & 0x1FFFu);
      }
      break;
    }
    case SWTRIGR:
      for (int ch = 0; ch < 2; ++ch) {
        const std::uint32_t c = cr_ >> (16 * ch);
        // Software trigger: DOR takes DHR one APB1 clock later; the bit clears then.
        if (((v >> ch) & 1u) && (c & 4u) && ((c >> 3) & 7u) == 7u) {
          swtrig_ |= 1u << ch;
          timer(ch).arm(ctx_.now() + cycles_to_picos(1, ctx_.clocks().pclk1), [this, ch] { transfer(ch); });
        }
      }
      break;
    case DHR12R1: load_dhr(0, merge(dhr_[0], value, mask, 0xFFFu)); break;
    case DHR12L1: load_dhr(0, merge(dhr_[0] << 4, value, mask, 0xFFF0u) >> 4); break;
    case DHR8R1: load_dhr(0, merge(dhr_[0] >> 4, value, mask, 0xFFu) << 4); break;
    case DHR12R2: load_dhr(1, merge(dhr_[1], value, mask, 0xFFFu)); break;
    case DHR12L2: load_dhr(1, merge(dhr_[1] << 4, value, mask, 0xFFF0u) >> 4); break;
    case DHR8R2: load_dhr(1, merge(dhr_[1] >> 4, value, mask, 0xFFu) << 4); break;
    case DHR12RD:
      if (mask & 0xFFFu) load_dhr(0, merge(dhr_[0], value, mask, 0xFFFu));
      if (mask & 0x0FFF0000u) load_dhr(1, merge(dhr_[1] << 16, value, mask, 0x0FFF0000u) >> 16);
      break;
    case DHR12LD:
      if (mask & 0xFFF0u) load_dhr(0, merge(dhr_[0] << 4, value, mask, 0xFFF0u) >> 4);
      if (mask & 0xFFF00000u) load_dhr(1, merge(dhr_[1] << 20, value, mask, 0xFFF00000u) >> 20);
      break;
    case DHR8RD:
      if (mask & 0xFFu) load_dhr(0, (v & 0xFFu) << 4);
      if (mask & 0xFF00u) load_dhr(1, ((v >> 8) & 0xFFu) << 4);
      break;
    default: break;  // DOR1/DOR2 are read-only
  }
}

}  // namespace vbsim::dev

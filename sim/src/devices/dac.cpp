// DAC, both channels: holding registers in their three alignments, DHR ->
// DOR one APB1 clock after the write (no trigger) or after a software
// trigger, three after a hardware trigger, and the output stage: with the
// buffer on (BOFF clear) the output stays within the datasheet's range,
// 0.2 V from either rail. Wave generation and DMA are not modelled (asking
// for them is recorded as a warning). The board routes channel 1 to PA4, 2
// to PA5.
#include <algorithm>

#include "models.hpp"

namespace vbsim::dev {

namespace {
// CR, per channel (channel 2 sixteen bits up)
constexpr std::uint32_t EN = bit(0), BOFF = bit(1), TEN = bit(2), DMAEN = bit(12);
constexpr Field TSEL{3, 3}, WAVE{6, 2};
constexpr std::uint32_t kSoftwareTrigger = 7;  // TSEL
constexpr std::uint32_t kChannelBits = 0x1FFF;

// The holding registers are views of one 12-bit value per channel; reads
// and writes go through dhr_ (see peek_reg/write_reg).
constexpr std::array kRegs = {
    Reg{.name = "CR", .offset = 0x00, .rw = kChannelBits | (kChannelBits << 16)},
    Reg{.name = "SWTRIGR", .offset = 0x04},  // set by a write, cleared when the trigger is taken
    Reg{.name = "DHR12R1", .offset = 0x08},
    Reg{.name = "DHR12L1", .offset = 0x0C},
    Reg{.name = "DHR8R1", .offset = 0x10},
    Reg{.name = "DHR12R2", .offset = 0x14},
    Reg{.name = "DHR12L2", .offset = 0x18},
    Reg{.name = "DHR8R2", .offset = 0x1C},
    Reg{.name = "DHR12RD", .offset = 0x20},
    Reg{.name = "DHR12LD", .offset = 0x24},
    Reg{.name = "DHR8RD", .offset = 0x28},
    Reg{.name = "DOR1", .offset = 0x2C},
    Reg{.name = "DOR2", .offset = 0x30},
};
constexpr RegisterTable kTable = make_table(kRegs);
constexpr std::uint32_t CR = kTable.at("CR"), SWTRIGR = kTable.at("SWTRIGR"), DHR12R1 = kTable.at("DHR12R1"),
                        DHR12L1 = kTable.at("DHR12L1"), DHR8R1 = kTable.at("DHR8R1"), DHR12R2 = kTable.at("DHR12R2"),
                        DHR12L2 = kTable.at("DHR12L2"), DHR8R2 = kTable.at("DHR8R2"), DHR12RD = kTable.at("DHR12RD"),
                        DHR12LD = kTable.at("DHR12LD"), DHR8RD = kTable.at("DHR8RD");
constexpr std::uint32_t kDor[2] = {kTable.at("DOR1"), kTable.at("DOR2")};
constexpr const char* kNames[2] = {"DAC1", "DAC2"};

constexpr std::uint32_t channel_cr(std::uint32_t cr, int ch) { return (cr >> (16 * ch)) & kChannelBits; }
// Same lanes-only merge as a plain register of these bits.
constexpr std::uint32_t merge(std::uint32_t old, std::uint32_t value, std::uint32_t mask, std::uint32_t bits) {
  const std::uint32_t m = mask & bits;
  return (old & ~m) | (value & m);
}
}  // namespace

Dac::Dac(Context& ctx)
    : Model(ctx, "DAC", kBase, kTable, Gate{Rcc::APB1ENR, bit(29)}),
      timer1_(ctx, *this, kTransfer1),
      timer2_(ctx, *this, kTransfer2) {}

void Dac::on_event(std::uint16_t action) {
  const int ch = action == kTransfer1 ? 0 : 1;
  if (timer(ch).fire()) transfer(ch);
}

void Dac::reset() {
  timer1_.cancel();
  timer2_.cancel();
  const std::array<std::uint32_t, 2> dor = {r(kDor[0]), r(kDor[1])};
  changing(false);
  Model::reset();
  dhr_.fill(0);
  for (int ch = 0; ch < 2; ++ch)
    if (dor[ch] != 0) ctx_.record("dac", kNames[ch], 0);
  changing(true);
}

void Dac::power_on() {
  r(kDor[0]) = r(kDor[1]) = 0;  // silently: the histories start again
  reset();
}

std::uint16_t Dac::dor(int ch) const { return static_cast<std::uint16_t>(r(kDor[ch])); }
bool Dac::enabled(int ch) const { return channel_cr(r(CR), ch) & EN; }
bool Dac::buffered(int ch) const { return !(channel_cr(r(CR), ch) & BOFF); }

double Dac::output_volts(int ch) const {
  if (!enabled(ch)) return 0.0;
  const double v = dor(ch) * kVref / 4096.0;
  if (!buffered(ch)) return v;
  return std::clamp(v, kBufferedMin, kVref - kBufferedMin);
}

void Dac::changing(bool after) {
  if (output_hook_) output_hook_(after);
}

void Dac::transfer(int ch) {
  r(SWTRIGR) &= ~(1u << ch);
  if (r(kDor[ch]) == dhr_[ch]) return;
  changing(false);
  r(kDor[ch]) = dhr_[ch];
  ctx_.record("dac", kNames[ch], dhr_[ch]);
  changing(true);
}

void Dac::external_trigger(std::uint32_t tsel) {
  // A hardware trigger moves DHR to DOR three APB1 clocks later.
  for (int ch = 0; ch < 2; ++ch) {
    const std::uint32_t c = channel_cr(r(CR), ch);
    if ((c & EN) && (c & TEN) && TSEL.get(c) == tsel && tsel != kSoftwareTrigger)
      timer(ch).arm(ctx_.now() + cycles_to_picos(3, ctx_.clocks().pclk1));
  }
}

void Dac::load_dhr(int ch, std::uint32_t value12) {
  dhr_[ch] = value12 & 0xFFFu;
  if (channel_cr(r(CR), ch) & TEN) return;  // waits for its trigger
  timer(ch).arm(ctx_.now() + cycles_to_picos(1, ctx_.clocks().pclk1));
}

std::uint32_t Dac::peek_reg(std::uint32_t reg) const {
  switch (reg) {
    case DHR12R1: return dhr_[0];
    case DHR12L1: return dhr_[0] << 4;
    case DHR8R1: return dhr_[0] >> 4;
    case DHR12R2: return dhr_[1];
    case DHR12L2: return dhr_[1] << 4;
    case DHR8R2: return dhr_[1] >> 4;
    case DHR12RD: return dhr_[0] | (dhr_[1] << 16);
    case DHR12LD: return (dhr_[0] << 4) | (dhr_[1] << 20);
    case DHR8RD: return (dhr_[0] >> 4) | ((dhr_[1] >> 4) << 8);
    default: return Model::peek_reg(reg);
  }
}

void Dac::write_reg(std::uint32_t reg, std::uint32_t value, std::uint32_t mask) {
  const std::uint32_t v = value & mask;
  switch (reg) {
    case CR: {
      changing(false);
      const std::uint32_t old = store(CR, value, mask);
      for (int ch = 0; ch < 2; ++ch) {
        const std::uint32_t c = channel_cr(r(CR), ch);
        if ((c ^ channel_cr(old, ch)) & EN) ctx_.record("dac_enable", kNames[ch], c & EN);
        if (c & (DMAEN | WAVE.mask())) ctx_.record("warning", "DAC wave generation / DMA not modelled", c);
      }
      changing(true);
      break;
    }
    case SWTRIGR:
      for (int ch = 0; ch < 2; ++ch) {
        const std::uint32_t c = channel_cr(r(CR), ch);
        // Software trigger: DOR takes DHR one APB1 clock later; the bit clears then.
        if (((v >> ch) & 1u) && (c & TEN) && TSEL.get(c) == kSoftwareTrigger) {
          r(SWTRIGR) |= 1u << ch;
          timer(ch).arm(ctx_.now() + cycles_to_picos(1, ctx_.clocks().pclk1));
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

// DMA1, channel 1 only (its requester here is ADC1). The other channels'
// registers are not claimed: an access to them shows up as unmodelled.
//
// Requests may arrive in batches (see the ADC's lazy planning). When the
// source is steady (the ADC data register, no peripheral increment) only the
// last transfers of a batch that can still change memory are carried out on
// the bus; the earlier ones only advance the count and the flags, which is
// indistinguishable from doing them all.
#include <algorithm>

#include "models.hpp"

namespace vbsim::dev {

namespace {
constexpr std::uint32_t ISR = 0x00, IFCR = 0x04, CCR = 0x08, CNDTR = 0x0C, CPAR = 0x10, CMAR = 0x14;
constexpr std::uint32_t TCIF = 1u << 1, HTIF = 1u << 2, TEIF = 1u << 3;
constexpr std::uint32_t EN = 1u << 0, TCIE = 1u << 1, HTIE = 1u << 2, TEIE = 1u << 3, DIR = 1u << 4,
                        PINC = 1u << 6, MINC = 1u << 7, MEM2MEM = 1u << 14;
constexpr unsigned size_of(std::uint32_t field) { return field == 0 ? 1u : field == 1 ? 2u : 4u; }
}  // namespace

Dma::Dma(Context& ctx, Hooks hooks)
    : Model(ctx, "DMA1", kBase, {ISR, IFCR, CCR, CNDTR, CPAR, CMAR}), hooks_(std::move(hooks)) {}

void Dma::reset() {
  isr_ = ccr_ = cndtr_ = cpar_ = cmar_ = reload_ = done_ = dirty_ = 0;
  forget_irqs();
  update_irq();
}

std::uint32_t Dma::span() const { return (ccr_ & MINC) ? reload_ : 1u; }

bool Dma::needs_each_request() const {
  if (!en() || (ccr_ & MEM2MEM) || cndtr_ == 0) return false;
  const bool steady = !(ccr_ & (PINC | DIR)) && hooks_.steady_source && hooks_.steady_source(cpar_);
  if (!steady || dirty_ > 0) return true;
  return ((ccr_ & TCIE) && !(isr_ & TCIF)) || ((ccr_ & HTIE) && !(isr_ & HTIF));
}

void Dma::count_one() {
  --cndtr_;
  ++done_;
  if (dirty_ > 0) --dirty_;
  if (cndtr_ == (reload_ >> 1)) isr_ |= HTIF;
  if (cndtr_ == 0) {
    isr_ |= TCIF;
    if (circ() && !(ccr_ & MEM2MEM)) {
      cndtr_ = reload_;
      done_ = 0;
    }
  }
}

bool Dma::transfer() {
  const unsigned psize = size_of((ccr_ >> 8) & 3u), msize = size_of((ccr_ >> 10) & 3u);
  const std::uint32_t paddr = cpar_ + ((ccr_ & PINC) ? done_ * psize : 0u);
  const std::uint32_t maddr = cmar_ + ((ccr_ & MINC) ? done_ * msize : 0u);
  const bool to_periph = ccr_ & DIR;
  const std::uint32_t src = to_periph ? maddr : paddr, dst = to_periph ? paddr : maddr;
  const unsigned ssize = to_periph ? msize : psize, dsize = to_periph ? psize : msize;
  std::uint32_t v = 0;
  bool ok = ctx_.bus_read(src, ssize, v);
  // A narrower destination takes the low part; a wider one is zero-padded.
  if (ok) ok = ctx_.bus_write(dst, dsize, dsize >= 4 ? v : (v & ((1u << (8 * dsize)) - 1u)));
  if (!ok) {  // bus error: flag it and switch the channel off
    isr_ |= TEIF;
    ccr_ &= ~EN;
    return false;
  }
  count_one();
  return true;
}

void Dma::skip(std::uint64_t s) {
  if (s == 0) return;
  if (!circ() || reload_ == 0) {
    for (; s > 0 && cndtr_ > 0; --s) count_one();
    return;
  }
  const std::uint64_t n = reload_, p = done_, total = p + s;
  const std::uint64_t h = n - (n >> 1);  // transfers into a cycle when HTIF rises
  if (total >= n) isr_ |= TCIF;
  if (s >= n || (h > p && h <= total) || (h + n <= total)) isr_ |= HTIF;
  done_ = static_cast<std::uint32_t>(total % n);
  cndtr_ = static_cast<std::uint32_t>(n - done_);
  dirty_ = s >= dirty_ ? 0u : dirty_ - static_cast<std::uint32_t>(s);
}

void Dma::requests(std::uint64_t m) {
  if (!en() || (ccr_ & MEM2MEM) || cndtr_ == 0 || m == 0) return;
  if (!circ()) m = std::min<std::uint64_t>(m, cndtr_);
  const bool steady = !(ccr_ & (PINC | DIR)) && hooks_.steady_source && hooks_.steady_source(cpar_);
  std::uint64_t real = m;
  if (steady) real = std::min<std::uint64_t>(m, std::max<std::uint32_t>(span(), 1u));
  skip(m - real);
  for (std::uint64_t i = 0; i < real; ++i)
    if (!transfer() || cndtr_ == 0) break;
  update_irq();
}

void Dma::run_mem2mem() {
  // Memory-to-memory runs flat out as soon as it is enabled; its duration is not modelled.
  while (en() && cndtr_ > 0)
    if (!transfer()) break;
  update_irq();
}

void Dma::update_irq() {
  irq(kIrq, ((ccr_ & TCIE) && (isr_ & TCIF)) || ((ccr_ & HTIE) && (isr_ & HTIF)) ||
                ((ccr_ & TEIE) && (isr_ & TEIF)));
}

std::uint32_t Dma::read_reg(std::uint32_t reg) { return peek_reg(reg); }

std::uint32_t Dma::peek_reg(std::uint32_t reg) const {
  if (hooks_.before_access) hooks_.before_access();
  switch (reg) {
    case ISR: return isr_ | (isr_ ? 1u : 0u);  // GIF1
    case CCR: return ccr_;
    case CNDTR: return cndtr_;
    case CPAR: return cpar_;
    case CMAR: return cmar_;
    default: return 0;  // IFCR is write-only
  }
}

void Dma::write_reg(std::uint32_t reg, std::uint32_t value, std::uint32_t mask) {
  if (hooks_.before_access) hooks_.before_access();
  switch (reg) {
    case IFCR: {
      const std::uint32_t clr = value & mask & 0xFu;
      if (clr & 1u) isr_ = 0;  // CGIF1 clears all of the channel's flags
      isr_ &= ~(clr & 0xEu);
      break;
    }
    case CCR: {
      const bool was = en();
      ccr_ = merge(ccr_, value, mask, 0x7FFFu);
      if (!was && en()) {
        done_ = 0;  // addresses start again from CPAR/CMAR
        dirty_ = span();
        if (ccr_ & MEM2MEM) run_mem2mem();
      }
      break;
    }
    case CNDTR:
      if (en()) break;  // read-only while the channel runs
      cndtr_ = reload_ = merge(cndtr_, value, mask, 0xFFFFu);
      break;
    case CPAR:
    case CMAR:
      if (en()) {  // the manual forbids it; keep the old address and say so
        ctx_.record("warning", reg == CPAR ? "DMA1.CPAR1 written while enabled" : "DMA1.CMAR1 written while enabled",
                    value);
        break;
      }
      (reg == CPAR ? cpar_ : cmar_) = merge(reg == CPAR ? cpar_ : cmar_, value, mask, 0xFFFFFFFFu);
      break;
    default: break;
  }
  update_irq();
  if (hooks_.after_write) hooks_.after_write();
}

}  // namespace vbsim::dev

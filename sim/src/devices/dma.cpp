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
// ISR / IFCR, channel 1 (GIF in bit 0)
constexpr std::uint32_t GIF = bit(0), TCIF = bit(1), HTIF = bit(2), TEIF = bit(3);
// CCR
constexpr std::uint32_t EN = bit(0), TCIE = bit(1), HTIE = bit(2), TEIE = bit(3), DIR = bit(4), CIRC = bit(5),
                        PINC = bit(6), MINC = bit(7), MEM2MEM = bit(14);
constexpr Field PSIZE{8, 2}, MSIZE{10, 2};

constexpr std::array kRegs = {
    Reg{.name = "ISR", .offset = 0x00},                       // GIF1 computed, see peek_reg
    Reg{.name = "IFCR", .offset = 0x04, .write_only = true},  // clears ISR bits, see write_reg
    Reg{.name = "CCR1", .offset = 0x08, .rw = 0x7FFF},
    Reg{.name = "CNDTR1", .offset = 0x0C, .rw = 0xFFFF},       // read-only while enabled
    Reg{.name = "CPAR1", .offset = 0x10, .rw = 0xFFFFFFFF},   // kept while enabled
    Reg{.name = "CMAR1", .offset = 0x14, .rw = 0xFFFFFFFF},
};
constexpr RegisterTable kTable = make_table(kRegs);
constexpr std::uint32_t ISR = kTable.at("ISR"), IFCR = kTable.at("IFCR"), CCR = kTable.at("CCR1"),
                        CNDTR = kTable.at("CNDTR1"), CPAR = kTable.at("CPAR1"), CMAR = kTable.at("CMAR1");
constexpr unsigned size_of(std::uint32_t field) { return field == 0 ? 1u : field == 1 ? 2u : 4u; }
}  // namespace

Dma::Dma(Context& ctx, Hooks hooks)
    : Model(ctx, "DMA1", kBase, kTable, Gate{Rcc::AHBENR, bit(0)}), hooks_(std::move(hooks)) {}

void Dma::reset() {
  Model::reset();
  reload_ = done_ = dirty_ = 0;
  forget_irqs();
  update_irq();
}

std::uint32_t Dma::span() const { return (r(CCR) & MINC) ? reload_ : 1u; }

bool Dma::needs_each_request() const {
  if (!en() || (r(CCR) & MEM2MEM) || r(CNDTR) == 0) return false;
  const bool steady = !(r(CCR) & (PINC | DIR)) && hooks_.steady_source && hooks_.steady_source(r(CPAR));
  if (!steady || dirty_ > 0) return true;
  return ((r(CCR) & TCIE) && !(r(ISR) & TCIF)) || ((r(CCR) & HTIE) && !(r(ISR) & HTIF));
}

void Dma::count_one() {
  --r(CNDTR);
  ++done_;
  if (dirty_ > 0) --dirty_;
  if (r(CNDTR) == (reload_ >> 1)) r(ISR) |= HTIF;
  if (r(CNDTR) == 0) {
    r(ISR) |= TCIF;
    if (circ() && !(r(CCR) & MEM2MEM)) {
      r(CNDTR) = reload_;
      done_ = 0;
    }
  }
}

bool Dma::transfer() {
  const unsigned psize = size_of(PSIZE.get(r(CCR))), msize = size_of(MSIZE.get(r(CCR)));
  const std::uint32_t paddr = r(CPAR) + ((r(CCR) & PINC) ? done_ * psize : 0u);
  const std::uint32_t maddr = r(CMAR) + ((r(CCR) & MINC) ? done_ * msize : 0u);
  const bool to_periph = r(CCR) & DIR;
  const std::uint32_t src = to_periph ? maddr : paddr, dst = to_periph ? paddr : maddr;
  const unsigned ssize = to_periph ? msize : psize, dsize = to_periph ? psize : msize;
  std::uint32_t v = 0;
  bool ok = ctx_.bus_read(src, ssize, v);
  // A narrower destination takes the low part; a wider one is zero-padded.
  if (ok) ok = ctx_.bus_write(dst, dsize, dsize >= 4 ? v : (v & ((1u << (8 * dsize)) - 1u)));
  if (!ok) {  // bus error: flag it and switch the channel off
    r(ISR) |= TEIF;
    r(CCR) &= ~EN;
    return false;
  }
  count_one();
  return true;
}

void Dma::skip(std::uint64_t s) {
  if (s == 0) return;
  if (!circ() || reload_ == 0) {
    for (; s > 0 && r(CNDTR) > 0; --s) count_one();
    return;
  }
  const std::uint64_t n = reload_, p = done_, total = p + s;
  const std::uint64_t h = n - (n >> 1);  // transfers into a cycle when HTIF rises
  if (total >= n) r(ISR) |= TCIF;
  if (s >= n || (h > p && h <= total) || (h + n <= total)) r(ISR) |= HTIF;
  done_ = static_cast<std::uint32_t>(total % n);
  r(CNDTR) = static_cast<std::uint32_t>(n - done_);
  dirty_ = s >= dirty_ ? 0u : dirty_ - static_cast<std::uint32_t>(s);
}

void Dma::requests(std::uint64_t m) {
  if (!en() || (r(CCR) & MEM2MEM) || r(CNDTR) == 0 || m == 0) return;
  if (!circ()) m = std::min<std::uint64_t>(m, r(CNDTR));
  const bool steady = !(r(CCR) & (PINC | DIR)) && hooks_.steady_source && hooks_.steady_source(r(CPAR));
  std::uint64_t real = m;
  if (steady) real = std::min<std::uint64_t>(m, std::max<std::uint32_t>(span(), 1u));
  skip(m - real);
  for (std::uint64_t i = 0; i < real; ++i)
    if (!transfer() || r(CNDTR) == 0) break;
  update_irq();
}

void Dma::run_mem2mem() {
  // Memory-to-memory runs flat out as soon as it is enabled; its duration is not modelled.
  while (en() && r(CNDTR) > 0)
    if (!transfer()) break;
  update_irq();
}

void Dma::update_irq() {
  irq(kIrq, ((r(CCR) & TCIE) && (r(ISR) & TCIF)) || ((r(CCR) & HTIE) && (r(ISR) & HTIF)) ||
                ((r(CCR) & TEIE) && (r(ISR) & TEIF)));
}

bool Dma::en() const { return r(CCR) & EN; }
bool Dma::circ() const { return r(CCR) & CIRC; }

std::uint32_t Dma::peek_reg(std::uint32_t offset) const {
  if (hooks_.before_access) hooks_.before_access();
  const std::uint32_t v = Model::peek_reg(offset);
  return offset == ISR && v != 0 ? v | GIF : v;
}

void Dma::write_ccr(std::uint32_t value, std::uint32_t mask) {
  const bool was = en();
  store(CCR, value, mask);
  if (!was && en()) {
    done_ = 0;  // addresses start again from CPAR/CMAR
    dirty_ = span();
    if (r(CCR) & MEM2MEM) run_mem2mem();
  }
}

void Dma::write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  if (hooks_.before_access) hooks_.before_access();
  switch (offset) {
    case IFCR: {
      const std::uint32_t clr = value & mask & (GIF | TCIF | HTIF | TEIF);
      if (clr & GIF) r(ISR) = 0;  // CGIF1 clears all of the channel's flags
      r(ISR) &= ~clr;
      break;
    }
    case CCR: write_ccr(value, mask); break;
    case CNDTR:
      if (en()) break;  // read-only while the channel runs
      store(CNDTR, value, mask);
      reload_ = r(CNDTR);
      break;
    case CPAR:
    case CMAR:
      if (en()) {  // the manual forbids it; keep the old address and say so
        ctx_.record("warning", offset == CPAR ? "DMA1.CPAR1 written while enabled" : "DMA1.CMAR1 written while enabled",
                    value);
        break;
      }
      store(offset, value, mask);
      break;
    default: break;
  }
  update_irq();
  if (hooks_.after_write) hooks_.after_write();
}

}  // namespace vbsim::dev

// DMA1 (seven channels) and DMA2 (five, channels 4 and 5 on one interrupt
// line): one model, the requesters wired to their channels by the board.
// Memory-to-memory runs on any channel, one transfer every
// kCyclesPerTransfer HCLK cycles.
//
// Arbitration: among channels that want the bus, the highest software
// priority (PL) wins, then the lowest channel number. A memory-to-memory
// channel wants it until it is done; a peripheral request that finds a
// channel of higher priority running mem-to-mem waits until it is done.
// Memory-to-memory transfers are carried out lazily: every register access
// and the channel's own events (half and full transfer) bring them up to the
// present, so flags, counts and interrupts come at their exact times, while
// the memory they copy may be written later than on the chip (by the time
// anything but the processor's plain loads looks at it).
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
// ISR / IFCR, per channel (channel n's nibble at 4 * (n - 1))
constexpr std::uint32_t GIF = bit(0), TCIF = bit(1), HTIF = bit(2), TEIF = bit(3);
constexpr std::uint32_t kChannelFlags = GIF | TCIF | HTIF | TEIF;
// CCR
constexpr std::uint32_t EN = bit(0), TCIE = bit(1), HTIE = bit(2), TEIE = bit(3), DIR = bit(4), CIRC = bit(5),
                        PINC = bit(6), MINC = bit(7), MEM2MEM = bit(14);
constexpr Field PSIZE{8, 2}, MSIZE{10, 2}, PL{12, 2};

constexpr int kMaxChannels = Dma::kMaxChannels;
constexpr std::string_view kCcr[] = {"CCR1", "CCR2", "CCR3", "CCR4", "CCR5", "CCR6", "CCR7"};
constexpr std::string_view kCndtr[] = {"CNDTR1", "CNDTR2", "CNDTR3", "CNDTR4", "CNDTR5", "CNDTR6", "CNDTR7"};
constexpr std::string_view kCpar[] = {"CPAR1", "CPAR2", "CPAR3", "CPAR4", "CPAR5", "CPAR6", "CPAR7"};
constexpr std::string_view kCmar[] = {"CMAR1", "CMAR2", "CMAR3", "CMAR4", "CMAR5", "CMAR6", "CMAR7"};

template <int N>
consteval std::array<Reg, 2 + 4 * N> regs() {
  std::array<Reg, 2 + 4 * N> r{};
  r[0] = Reg{.name = "ISR", .offset = 0x00};                       // GIFx computed, see peek_reg
  r[1] = Reg{.name = "IFCR", .offset = 0x04, .write_only = true};  // clears ISR bits, see write_reg
  for (int i = 0; i < N; ++i) {
    const std::uint32_t base = 0x08 + 20u * static_cast<std::uint32_t>(i);
    const auto k = 2 + 4 * static_cast<std::size_t>(i);
    r[k] = Reg{.name = kCcr[i], .offset = base, .rw = 0x7FFF};
    r[k + 1] = Reg{.name = kCndtr[i], .offset = base + 4, .rw = 0xFFFF};     // read-only while enabled
    r[k + 2] = Reg{.name = kCpar[i], .offset = base + 8, .rw = 0xFFFFFFFF};  // kept while enabled
    r[k + 3] = Reg{.name = kCmar[i], .offset = base + 12, .rw = 0xFFFFFFFF};
  }
  return r;
}
constexpr auto kRegs1 = regs<7>();
constexpr auto kRegs2 = regs<5>();
constexpr RegisterTable kTable = make_table(kRegs1), kTable2 = make_table(kRegs2);
constexpr std::uint32_t ISR = kTable.at("ISR"), IFCR = kTable.at("IFCR");
constexpr std::uint32_t ccr(int i) { return 0x08 + 20u * static_cast<std::uint32_t>(i); }
constexpr std::uint32_t cndtr(int i) { return ccr(i) + 4; }
constexpr std::uint32_t cpar(int i) { return ccr(i) + 8; }
constexpr std::uint32_t cmar(int i) { return ccr(i) + 12; }
static_assert(kTable.at("CCR7") == ccr(6) && kTable.at("CMAR7") == cmar(6));
static_assert(kTable2.at("CMAR5") == cmar(4) && kTable2.at("ISR") == ISR && kTable2.at("IFCR") == IFCR);
constexpr std::uint32_t flags_of(std::uint32_t isr, int i) { return (isr >> (4 * i)) & kChannelFlags; }
constexpr std::uint32_t flag(std::uint32_t f, int i) { return f << (4 * i); }
constexpr unsigned size_of(std::uint32_t field) { return field == 0 ? 1u : field == 1 ? 2u : 4u; }
// Register offset -> channel index, or -1 for ISR/IFCR.
constexpr int channel_of(std::uint32_t offset) { return offset < 0x08 ? -1 : static_cast<int>((offset - 0x08) / 20); }
}  // namespace

const RegisterTable& Dma::table_of(int channels) { return channels == 7 ? kTable : kTable2; }

Dma::Dma(Context& ctx, const DmaInstance& inst, Hooks hooks)
    : Model(ctx, std::string(inst.name), inst.base, table_of(inst.channels), inst.gate),
      inst_(inst),
      hooks_(std::move(hooks)),
      m2m_timer_(ctx, *this, kMem2MemStep) {}

void Dma::reset() {
  m2m_timer_.cancel();
  Model::reset();
  ch_.fill(Chan{});
  m2m_at_ = 0;
  forget_irqs();
  for (int i = 0; i < n(); ++i) update_irq(i);
}

void Dma::on_event(std::uint16_t action) {
  if (action == kMem2MemStep && m2m_timer_.fire()) {
    progress();
    plan();
  }
}

bool Dma::en(int i) const { return r(ccr(i)) & EN; }
bool Dma::circ(int i) const { return r(ccr(i)) & CIRC; }
bool Dma::mem2mem(int i) const { return r(ccr(i)) & MEM2MEM; }

std::uint32_t Dma::span(int i) const { return (r(ccr(i)) & MINC) ? ch_[i].reload : 1u; }

bool Dma::steady(int i) const {
  return !(r(ccr(i)) & (PINC | DIR)) && hooks_.steady_source && hooks_.steady_source(r(cpar(i)));
}

bool Dma::needs_each_request(int channel) const {
  const int i = channel - 1;
  if (!en(i) || mem2mem(i) || r(cndtr(i)) == 0) return false;
  if (!steady(i) || ch_[i].dirty > 0 || ch_[i].pending > 0) return true;
  const std::uint32_t f = flags_of(r(ISR), i), c = r(ccr(i));
  return ((c & TCIE) && !(f & TCIF)) || ((c & HTIE) && !(f & HTIF));
}

void Dma::source_changed(int channel) { ch_[channel - 1].dirty = span(channel - 1); }

void Dma::count_one(int i) {
  Chan& c = ch_[i];
  --r(cndtr(i));
  ++c.done;
  if (c.dirty > 0) --c.dirty;
  if (r(cndtr(i)) == (c.reload >> 1)) r(ISR) |= flag(HTIF, i);
  if (r(cndtr(i)) == 0) {
    r(ISR) |= flag(TCIF, i);
    if (circ(i) && !mem2mem(i)) {
      r(cndtr(i)) = c.reload;
      c.done = 0;
    }
  }
}

bool Dma::transfer(int i) {
  const std::uint32_t cr = r(ccr(i));
  const Chan& c = ch_[i];
  const unsigned psize = size_of(PSIZE.get(cr)), msize = size_of(MSIZE.get(cr));
  const std::uint32_t paddr = r(cpar(i)) + ((cr & PINC) ? c.done * psize : 0u);
  const std::uint32_t maddr = r(cmar(i)) + ((cr & MINC) ? c.done * msize : 0u);
  const bool to_periph = cr & DIR;
  const std::uint32_t src = to_periph ? maddr : paddr, dst = to_periph ? paddr : maddr;
  const unsigned ssize = to_periph ? msize : psize, dsize = to_periph ? psize : msize;
  std::uint32_t v = 0;
  bool ok = ctx_.bus_read(src, ssize, v);
  // A narrower destination takes the low part; a wider one is zero-padded.
  if (ok) ok = ctx_.bus_write(dst, dsize, dsize >= 4 ? v : (v & ((1u << (8 * dsize)) - 1u)));
  if (!ok) {  // bus error: flag it and switch the channel off
    r(ISR) |= flag(TEIF, i);
    r(ccr(i)) &= ~EN;
    return false;
  }
  count_one(i);
  return true;
}

void Dma::skip(int i, std::uint64_t s) {
  if (s == 0) return;
  Chan& c = ch_[i];
  if (!circ(i) || c.reload == 0) {
    for (; s > 0 && r(cndtr(i)) > 0; --s) count_one(i);
    return;
  }
  const std::uint64_t n = c.reload, p = c.done, total = p + s;
  const std::uint64_t h = n - (n >> 1);  // transfers into a cycle when HTIF rises
  if (total >= n) r(ISR) |= flag(TCIF, i);
  if (s >= n || (h > p && h <= total) || (h + n <= total)) r(ISR) |= flag(HTIF, i);
  c.done = static_cast<std::uint32_t>(total % n);
  r(cndtr(i)) = static_cast<std::uint32_t>(n - c.done);
  c.dirty = s >= c.dirty ? 0u : c.dirty - static_cast<std::uint32_t>(s);
}

int Dma::rank(int i) const { return static_cast<int>(PL.get(r(ccr(i)))) * 8 + (kMaxChannels - i); }

int Dma::running_m2m() const {
  int best = -1;
  for (int i = 0; i < n(); ++i)
    if (en(i) && mem2mem(i) && r(cndtr(i)) > 0 && (best < 0 || rank(i) > rank(best))) best = i;
  return best;
}

bool Dma::blocked(int i) const {
  const int m = running_m2m();
  return m >= 0 && m != i && rank(m) > rank(i);
}

void Dma::serve(int i, std::uint64_t m) {
  if (!en(i) || mem2mem(i) || r(cndtr(i)) == 0 || m == 0) return;
  if (!circ(i)) m = std::min<std::uint64_t>(m, r(cndtr(i)));
  std::uint64_t real = m;
  if (steady(i)) real = std::min<std::uint64_t>(m, std::max<std::uint32_t>(span(i), 1u));
  skip(i, m - real);
  for (std::uint64_t k = 0; k < real; ++k)
    if (!transfer(i) || r(cndtr(i)) == 0) break;
  update_irq(i);
}

void Dma::requests(int channel, std::uint64_t m) {
  const int i = channel - 1;
  if (!en(i) || mem2mem(i) || r(cndtr(i)) == 0 || m == 0) return;
  progress();
  if (blocked(i)) {
    // A request line is a level: however many requests came meanwhile, one
    // transfer waits for the memory-to-memory channel ahead of it (the
    // requester's register holds only its latest value).
    ch_[i].pending = 1;
    return;
  }
  serve(i, m);
}

Picos Dma::transfer_time() const { return std::max<Picos>(cycles_to_picos(kCyclesPerTransfer, ctx_.clocks().hclk), 1); }

void Dma::progress() {
  if (in_progress_) return;
  in_progress_ = true;
  const Picos now = ctx_.now();
  const Picos per = transfer_time();
  for (;;) {
    // Requests held back by a channel that has finished go first.
    for (int i = 0; i < n(); ++i)
      if (ch_[i].pending > 0 && !blocked(i)) {
        const std::uint64_t m = ch_[i].pending;
        ch_[i].pending = 0;
        serve(i, m);
      }
    const int a = running_m2m();
    if (a < 0 || m2m_at_ + per > now) break;
    const std::uint64_t n = std::min<std::uint64_t>((now - m2m_at_) / per, r(cndtr(a)));
    for (std::uint64_t k = 0; k < n; ++k) {
      m2m_at_ += per;
      if (!transfer(a)) break;
      // Stop where a flag rises: a channel of higher rank may start then.
      if (r(cndtr(a)) == 0) break;
    }
    update_irq(a);
  }
  if (running_m2m() < 0) m2m_at_ = now;  // an idle engine starts the next block now
  in_progress_ = false;
}

void Dma::clock_held(Picos since, Picos d) {
  (void)since;
  if (running_m2m() >= 0) m2m_at_ += d;  // accounted up to the stop (catch_up)
  Model::clock_held(since, d);
}

void Dma::plan() {
  m2m_timer_.cancel();
  const int a = running_m2m();
  if (a < 0) return;
  // Next visible point of the running block: half transfer, then the end.
  const std::uint32_t left = r(cndtr(a)), half = ch_[a].reload >> 1;
  const std::uint32_t steps = left > half && half > 0 ? left - half : left;
  m2m_timer_.arm(m2m_at_ + steps * transfer_time());
}

bool Dma::wants_irq(int i) const {
  const std::uint32_t c = r(ccr(i)), f = flags_of(r(ISR), i);
  return ((c & TCIE) && (f & TCIF)) || ((c & HTIE) && (f & HTIF)) || ((c & TEIE) && (f & TEIF));
}

void Dma::update_irq(int i) {
  // Channels sharing a line (DMA2's 4 and 5) raise it together.
  const int line = inst_.irqs.at(static_cast<std::size_t>(i));
  bool level = false;
  for (int k = 0; k < n(); ++k)
    if (inst_.irqs.at(static_cast<std::size_t>(k)) == line) level = level || wants_irq(k);
  irq(line, level);
}

std::uint32_t Dma::peek_reg(std::uint32_t offset) const {
  if (hooks_.before_access) hooks_.before_access();
  const_cast<Dma*>(this)->progress();
  const std::uint32_t v = Model::peek_reg(offset);
  if (offset != ISR) return v;
  std::uint32_t gif = 0;
  for (int i = 0; i < n(); ++i)
    if (flags_of(v, i) & (TCIF | HTIF | TEIF)) gif |= flag(GIF, i);
  return v | gif;
}

void Dma::write_ccr(int i, std::uint32_t value, std::uint32_t mask) {
  const bool was = en(i);
  store(ccr(i), value, mask);
  if (!en(i)) {
    ch_[i].pending = 0;  // a disabled channel drops its waiting requests
  } else if (!was) {
    ch_[i].done = 0;  // addresses start again from CPAR/CMAR
    ch_[i].dirty = span(i);
    ch_[i].pending = 0;
  }
}

void Dma::write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  if (hooks_.before_access) hooks_.before_access();
  progress();
  const int i = channel_of(offset);
  if (offset == IFCR) {
    std::uint32_t clr = value & mask;
    for (int k = 0; k < n(); ++k)
      if (clr & flag(GIF, k)) clr |= flag(kChannelFlags, k);  // CGIFx clears all of the channel's flags
    r(ISR) &= ~clr;
  } else if (offset == ccr(i)) {
    write_ccr(i, value, mask);
  } else if (offset == cndtr(i)) {
    if (!en(i)) {  // read-only while the channel runs
      store(offset, value, mask);
      ch_[i].reload = r(offset);
    }
  } else if (offset == cpar(i) || offset == cmar(i)) {
    if (en(i)) {  // the manual forbids it; keep the old address and say so
      ctx_.record("warning",
                  std::string(inst_.name) + (offset == cpar(i) ? ".CPAR" : ".CMAR") + std::to_string(i + 1) +
                      " written while enabled",
                  value);
    } else {
      store(offset, value, mask);
    }
  }
  progress();  // a channel enabled (or raised in priority) now takes the bus
  for (int k = 0; k < n(); ++k) update_irq(k);
  plan();
  if (hooks_.after_write) hooks_.after_write();
}

}  // namespace vbsim::dev

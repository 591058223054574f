// SPI1..SPI3 in SPI mode. A master frame starts when TDR holds data and the
// shifter is free; it lasts 8 or 16 SCK periods of 2^(BR+1) bus clocks and
// is drawn on SCK, MOSI and MISO edge by edge (CPOL the idle level, CPHA
// whether data changes on the trailing or the leading edge). The part
// selected on the bus answers each frame; with none, MISO is held high and
// the frame reads all ones. TXE, RXNE, BSY, OVR (received data lost while
// RXNE is set), MODF (NSS low on a master), the CRC registers, interrupts
// and DMA requests follow the manual. A slave is clocked from outside one
// frame at a time. I2S, bidirectional and receive-only modes, CRC
// transmission (CRCNEXT) and CRC errors are not modelled.
#include "devices/spi.hpp"

namespace vbsim::dev {

namespace {
// CR1
constexpr std::uint32_t CPHA = bit(0), CPOL = bit(1), MSTR = bit(2), SPE = bit(6), LSBFIRST = bit(7), SSI = bit(8),
                        SSM = bit(9), RXONLY = bit(10), DFF = bit(11), CRCNEXT = bit(12), CRCEN = bit(13),
                        BIDIOE = bit(14), BIDIMODE = bit(15);
constexpr Field BR{3, 3};
// CR2
constexpr std::uint32_t RXDMAEN = bit(0), TXDMAEN = bit(1), SSOE = bit(2), ERRIE = bit(5), RXNEIE = bit(6),
                        TXEIE = bit(7);
// SR
constexpr std::uint32_t RXNE = bit(0), TXE = bit(1), CRCERR = bit(4), MODF = bit(5), OVR = bit(6), BSY = bit(7);

constexpr std::array kRegs = {
    Reg{.name = "CR1",
        .offset = 0x00,
        .rw = CPHA | CPOL | MSTR | BR.mask() | SPE | LSBFIRST | SSI | SSM | RXONLY | DFF | CRCNEXT | CRCEN | BIDIOE |
              BIDIMODE},
    Reg{.name = "CR2", .offset = 0x04, .rw = RXDMAEN | TXDMAEN | SSOE | ERRIE | RXNEIE | TXEIE},
    Reg{.name = "SR", .offset = 0x08, .reset = TXE, .w0c = CRCERR},
    Reg{.name = "DR", .offset = 0x0C},  // the receive buffer on reads, the transmit buffer on writes
    Reg{.name = "CRCPR", .offset = 0x10, .reset = 0x0007, .rw = 0xFFFF},
    Reg{.name = "RXCRCR", .offset = 0x14},
    Reg{.name = "TXCRCR", .offset = 0x18},
    Reg{.name = "I2SCFGR", .offset = 0x1C, .rw = 0x0FBF},
    Reg{.name = "I2SPR", .offset = 0x20, .reset = 0x0002, .rw = 0x03FF},
};
constexpr RegisterTable kTable = make_table(kRegs);
constexpr std::uint32_t CR1 = kTable.at("CR1"), CR2 = kTable.at("CR2"), SR = kTable.at("SR"), DR = kTable.at("DR"),
                        CRCPR = kTable.at("CRCPR"), RXCRCR = kTable.at("RXCRCR"), TXCRCR = kTable.at("TXCRCR");

std::uint16_t reverse(std::uint16_t v, unsigned bits) {
  std::uint16_t r = 0;
  for (unsigned i = 0; i < bits; ++i)
    if ((v >> i) & 1u) r = static_cast<std::uint16_t>(r | (1u << (bits - 1 - i)));
  return r;
}
}  // namespace

Spi::Spi(Context& ctx, const SpiInstance& inst)
    : Model(ctx, std::string(inst.name), inst.base, kTable, inst.gate), inst_(inst), wave_timer_(ctx, *this, kStep) {}

void Spi::on_event(std::uint16_t action) {
  if (action == kStep && wave_timer_.fire()) step();
}

void Spi::reset() {
  wave_timer_.cancel();
  Model::reset();
  tx_buf_ = shifting_ = miso_ = 0;
  busy_ = false;
  step_ = 0;
  ovr_seen_ = modf_seen_ = false;
  forget_irqs();
  draw_nss();
  update();
}

bool Spi::enabled() const { return (r(CR1) & SPE) != 0; }
bool Spi::master() const { return (r(CR1) & MSTR) != 0; }
unsigned Spi::frame_bits() const { return (r(CR1) & DFF) ? 16u : 8u; }

std::uint16_t Spi::to_wire(std::uint16_t word) const {
  const unsigned n = frame_bits();
  word = static_cast<std::uint16_t>(word & ((1u << n) - 1u));
  return (r(CR1) & LSBFIRST) ? reverse(word, n) : word;
}
std::uint16_t Spi::from_wire(std::uint16_t wire) const { return to_wire(wire); }

void Spi::draw_nss() {
  // With SSOE a master drives NSS low while it is enabled.
  if (bus_.level) bus_.level(kNss, !(enabled() && master() && (r(CR2) & SSOE)));
}

void Spi::check_mode_fault() {
  if (!enabled() || !master()) return;
  const std::uint32_t cr1 = r(CR1);
  bool nss_low = false;
  if (cr1 & SSM) nss_low = (cr1 & SSI) == 0;
  else if (!(r(CR2) & SSOE)) nss_low = bus_.nss_low && bus_.nss_low();
  if (!nss_low) return;
  // Another master took the bus: this one stops being one and is disabled.
  r(SR) |= MODF;
  r(CR1) &= ~(SPE | MSTR);
  ctx_.record("spi_mode_fault", name(), cr1);
}

void Spi::nss_changed() {
  check_mode_fault();
  draw_nss();
  update();
}

void Spi::try_start() {
  if (!enabled() || !master() || busy_ || (r(SR) & TXE)) return;
  bits_ = frame_bits();
  shifting_ = to_wire(tx_buf_);
  r(SR) |= TXE | BSY;
  busy_ = true;
  crc_update(TXCRCR, tx_buf_);
  const std::uint64_t fck = inst_.apb2 ? ctx_.clocks().pclk2 : ctx_.clocks().pclk1;
  half_ = cycles_to_picos(1ull << BR.get(r(CR1)), fck);
  frame_start_ = ctx_.now();
  miso_ = bus_.exchange ? bus_.exchange(shifting_, bits_) : static_cast<std::uint16_t>((1u << bits_) - 1u);
  step_ = 0;
  step();
}

// One edge time of the frame: steps 2i and 2i+1 make bit i, step 2n ends it.
void Spi::step() {
  const unsigned n = bits_, s = step_;
  const bool cpol = (r(CR1) & CPOL) != 0, cpha = (r(CR1) & CPHA) != 0;
  const auto level = [&](Line l, bool v) {
    if (bus_.level) bus_.level(l, v);
  };
  if (s < 2 * n) {
    const unsigned i = s / 2;
    const bool out = ((shifting_ >> (n - 1 - i)) & 1u) != 0, in = ((miso_ >> (n - 1 - i)) & 1u) != 0;
    const bool data_step = (s % 2 == 0);
    if (data_step) {
      if (cpha) level(kSck, !cpol);  // leading edge: data changes on it
      level(kMosi, out);
      level(kMiso, in);
      if (!cpha) level(kSck, cpol);
    } else {
      level(kSck, cpha ? cpol : !cpol);
    }
    ++step_;
    wave_timer_.arm(frame_start_ + (step_ * half_));
    return;
  }
  level(kSck, cpol);
  level(kMiso, true);  // released
  frame_done(miso_);
}

void Spi::crc_update(std::uint32_t reg, std::uint16_t word) {
  if (!(r(CR1) & CRCEN)) return;
  const unsigned n = frame_bits();
  const std::uint32_t poly = r(CRCPR), top = 1u << (n - 1), mask = (1u << n) - 1u;
  std::uint32_t crc = r(reg);
  for (unsigned i = 0; i < n; ++i) {
    const bool fb = (((crc & top) != 0) != (((word >> (n - 1 - i)) & 1u) != 0));
    crc = (crc << 1) & mask;
    if (fb) crc ^= poly & mask;
  }
  r(reg) = crc;
}

void Spi::frame_done(std::uint16_t wire_in) {
  const std::uint16_t word = from_wire(wire_in);
  crc_update(RXCRCR, word);
  if (r(SR) & RXNE) {  // the unread word stays, the new one is lost
    r(SR) |= OVR;
    ctx_.record("spi_overrun", name(), word);
  } else {
    r(DR) = word;
    r(SR) |= RXNE;
  }
  busy_ = false;
  try_start();
  if (!busy_) r(SR) &= ~BSY;
  update();
}

std::uint16_t Spi::clock_in(std::uint16_t mosi) {
  const std::uint32_t cr1 = r(CR1);
  const bool selected = (cr1 & SSM) ? (cr1 & SSI) == 0 : (bus_.nss_low && bus_.nss_low());
  if (!enabled() || master() || !selected) return static_cast<std::uint16_t>((1u << frame_bits()) - 1u);
  // The transmit buffer goes out (TXE sets); with nothing written the last word goes again.
  r(SR) |= TXE;
  crc_update(TXCRCR, tx_buf_);
  const std::uint16_t out = to_wire(tx_buf_);
  frame_done(mosi);
  return out;
}

void Spi::update() {
  const std::uint32_t sr = r(SR), cr2 = r(CR2);
  const bool level = ((cr2 & TXEIE) && (sr & TXE)) || ((cr2 & RXNEIE) && (sr & RXNE)) ||
                     ((cr2 & ERRIE) && (sr & (OVR | MODF | CRCERR)));
  irq(inst_.irq, level);
  if (bus_.dma_lines) bus_.dma_lines();
}

bool Spi::dma_tx_request() const { return (r(CR2) & TXDMAEN) && (r(SR) & TXE) && enabled(); }
bool Spi::dma_rx_request() const { return (r(CR2) & RXDMAEN) && (r(SR) & RXNE); }

bool Spi::stable_reg(std::uint32_t offset) const { return offset != DR && offset != SR; }

std::uint32_t Spi::read_reg(std::uint32_t offset) {
  if (offset == SR) {
    const std::uint32_t v = r(SR);
    // OVR clears by a read of DR and then of SR; MODF by a read of SR then a write of CR1.
    if (ovr_seen_) r(SR) &= ~OVR;
    ovr_seen_ = false;
    modf_seen_ = (v & MODF) != 0;
    update();
    return v;
  }
  if (offset == DR) {
    r(SR) &= ~RXNE;
    ovr_seen_ = (r(SR) & OVR) != 0;
    const std::uint32_t v = r(DR);
    update();
    return v;
  }
  return peek_reg(offset);
}

void Spi::write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  if (offset == DR) {
    tx_buf_ = static_cast<std::uint16_t>((tx_buf_ & ~mask) | (value & mask));
    r(SR) &= ~TXE;
  } else if (offset == CR1) {
    const std::uint32_t old = store(CR1, value, mask);
    if (modf_seen_) r(SR) &= ~MODF;
    modf_seen_ = false;
    if ((old ^ r(CR1)) & CRCEN) r(RXCRCR) = r(TXCRCR) = 0;  // CRCEN written: the CRCs restart
    check_mode_fault();
    draw_nss();
    // An enabled master holds SCK at its idle level between frames.
    if (enabled() && master() && !busy_ && bus_.level) bus_.level(kSck, (r(CR1) & CPOL) != 0);
  } else {
    store(offset, value, mask);
    if (offset == CR2) {
      check_mode_fault();
      draw_nss();
    }
  }
  try_start();
  update();
}

}  // namespace vbsim::dev

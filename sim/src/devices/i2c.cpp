// I2C1 and I2C2 as masters with 7-bit addresses: the event sequence the
// manual gives firmware to follow. START gives SB once the bus is free;
// writing the address (after reading SR1) sends it, and the addressed part's
// ACK gives ADDR (cleared by reading SR1 then SR2) or its absence AF. A
// transmitter gets TXE while DR is empty and BTF when the last byte went
// with nothing behind it; a receiver gets RXNE, and BTF when a second byte
// waits in the shift register with the clock held. ACK answers the byte
// being received, or with POS the next one; with DMA and LAST the byte of
// the channel's last transfer is NACKed. STOP is sent after the byte under
// way. A bit lasts the SCL period CCR gives (standard: 2 x CCR, fast: 3 x
// CCR, or 25 x CCR with DUTY) in PCLK1 cycles; a byte and its ACK are nine.
// Without pull-ups the lines cannot go high: the bus reads busy and START
// never completes.
// As a slave, addressed by a master part on the bus: its own address
// (OAR1, 7-bit), the second one with ENDUAL (DUALF), the general call with
// ENGC (GENCALL), each acknowledged only while PE and ACK are set. ADDR
// holds the clock until SR1 then SR2 are read. A receiver gets RXNE, and
// BTF with the clock held when a byte arrives before DR was read; each byte
// is acknowledged as ACK says when it moves to DR; STOP gives STOPF (cleared
// by reading SR1 then writing CR1). A transmitter gets TXE; a byte moves
// from DR to the shift register as soon as it is written, the clock is held
// (BTF) while the master waits for one; the master's NACK on the last byte
// gives AF and no STOPF, as the manual's transmitter sequence shows.
// NOSTRETCH is ignored (the clock is always stretched). 10-bit addresses,
// SMBus, PEC and arbitration loss are not modelled.
#include "devices/i2c.hpp"

namespace vbsim::dev {

namespace {
// CR1
constexpr std::uint32_t PE = bit(0), SMBUS = bit(1), SMBTYPE = bit(3), ENARP = bit(4), ENPEC = bit(5), ENGC = bit(6),
                        NOSTRETCH = bit(7), START = bit(8), STOP = bit(9), ACK = bit(10), POS = bit(11), PEC = bit(12),
                        ALERT = bit(13), SWRST = bit(15);
// CR2
constexpr Field FREQ{0, 6};
constexpr std::uint32_t ITERREN = bit(8), ITEVTEN = bit(9), ITBUFEN = bit(10), DMAEN = bit(11), LAST = bit(12);
// SR1
constexpr std::uint32_t SB = bit(0), ADDR = bit(1), BTF = bit(2), ADD10 = bit(3), STOPF = bit(4), RXNE = bit(6),
                        TXE = bit(7), BERR = bit(8), ARLO = bit(9), AF = bit(10), OVR = bit(11), PECERR = bit(12),
                        TIMEOUT = bit(14), SMBALERT = bit(15);
// SR2
constexpr std::uint32_t MSL = bit(0), BUSY = bit(1), TRA = bit(2), GENCALL = bit(4), DUALF = bit(7);
// OAR1, OAR2
constexpr std::uint32_t ADDMODE = bit(15), ENDUAL = bit(0);
constexpr Field ADD7{1, 7};
// CCR
constexpr Field CCR_FIELD{0, 12};
constexpr std::uint32_t DUTY = bit(14), FS = bit(15);
constexpr Field TRISE_FIELD{0, 6};

constexpr std::array kRegs = {
    Reg{.name = "CR1",
        .offset = 0x00,
        .rw = PE | SMBUS | SMBTYPE | ENARP | ENPEC | ENGC | NOSTRETCH | START | STOP | ACK | POS | PEC | ALERT | SWRST},
    Reg{.name = "CR2", .offset = 0x04, .rw = FREQ.mask() | ITERREN | ITEVTEN | ITBUFEN | DMAEN | LAST},
    Reg{.name = "OAR1", .offset = 0x08, .rw = 0x83FF},
    Reg{.name = "OAR2", .offset = 0x0C, .rw = 0x00FF},
    Reg{.name = "DR", .offset = 0x10, .rw = 0x00FF},
    Reg{.name = "SR1", .offset = 0x14, .w0c = BERR | ARLO | AF | OVR | PECERR | TIMEOUT | SMBALERT},
    Reg{.name = "SR2", .offset = 0x18},
    Reg{.name = "CCR", .offset = 0x1C, .rw = CCR_FIELD.mask() | DUTY | FS},
    Reg{.name = "TRISE", .offset = 0x20, .reset = 0x0002, .rw = TRISE_FIELD.mask()},
};
constexpr RegisterTable kTable = make_table(kRegs);
constexpr std::uint32_t CR1 = kTable.at("CR1"), CR2 = kTable.at("CR2"), DR = kTable.at("DR"), SR1 = kTable.at("SR1"),
                        SR2 = kTable.at("SR2"), CCR = kTable.at("CCR"), OAR1 = kTable.at("OAR1"),
                        OAR2 = kTable.at("OAR2");
}  // namespace

I2c::I2c(Context& ctx, const I2cInstance& inst)
    : Model(ctx, std::string(inst.name), inst.base, kTable, inst.gate),
      inst_(inst),
      timer_(ctx, *this, kStep),
      sl_timer_(ctx, *this, kSlaveStep) {}

void I2c::on_event(std::uint16_t action) {
  if (action == kStep && timer_.fire()) step();
  if (action == kSlaveStep && sl_timer_.fire()) slave_step();
}

void I2c::reset() {
  if (phase_ != kIdle && bus_.stop) bus_.stop();  // the transfer is abandoned
  timer_.cancel();
  sl_timer_.cancel();
  if (sl_ != kSlIdle && master_ != nullptr) {  // the lines are released: the master's transfer ends there
    master_->result().end = ctx_.now();
    master_->finish();
  }
  sl_ = kSlIdle;
  sl_done_ = 0;
  sl_addressed_ = false;
  Model::reset();
  phase_ = kIdle;
  shift_ = 0;
  shift_full_ = reading_ = addr_read_ = false;
  sr1_seen_ = 0;
  pos_ack_ = last_acked_ = stop_pending_ = false;
  forget_irqs();
  update();
}

Picos I2c::bit_time() const {
  const std::uint32_t ccr = r(CCR);
  const std::uint64_t n = std::max<std::uint32_t>(CCR_FIELD.get(ccr), 1);
  const std::uint64_t cycles = !(ccr & FS) ? 2 * n : (ccr & DUTY) ? 25 * n : 3 * n;
  return cycles_to_picos(cycles, ctx_.clocks().pclk1);
}

void I2c::start_byte_out() {
  shift_ = static_cast<std::uint8_t>(r(DR));
  r(SR1) |= TXE;
  r(SR1) &= ~BTF;
  phase_ = kSending;
  timer_.arm(ctx_.now() + (9 * bit_time()));
}

void I2c::start_byte_in() {
  phase_ = kReceiving;
  timer_.arm(ctx_.now() + (9 * bit_time()));
}

void I2c::do_stop() {
  stop_pending_ = false;
  phase_ = kStopping;
  timer_.arm(ctx_.now() + bit_time());
}

void I2c::step() {
  switch (phase_) {
    case kStarting:
      r(SR1) = (r(SR1) & ~(TXE | BTF)) | SB;  // a repeated START ends the data phase before it
      r(SR2) |= MSL | BUSY;
      r(CR1) &= ~START;
      phase_ = kSb;
      break;
    case kAddress: {
      const bool ack = bus_.address && bus_.address(static_cast<std::uint8_t>(shift_ >> 1), addr_read_);
      phase_ = kAddressDone;
      if (ack) {
        r(SR1) |= ADDR;
        if (addr_read_) r(SR2) &= ~TRA;
        else r(SR2) |= TRA;
        pos_ack_ = (r(CR1) & ACK) != 0;
      } else {
        r(SR1) |= AF;
        ctx_.record("i2c_nack", name(), shift_ >> 1);
      }
      if (stop_pending_) do_stop();
      break;
    }
    case kSending: {
      const bool ack = bus_.write && bus_.write(shift_);
      phase_ = kHeld;
      if (!ack) {
        r(SR1) |= AF;
        ctx_.record("i2c_nack", name(), shift_);
      } else if (!(r(SR1) & TXE)) {
        start_byte_out();
      } else {
        r(SR1) |= BTF;
      }
      if (stop_pending_ && phase_ == kHeld) do_stop();
      break;
    }
    case kReceiving: {
      bool ack = (r(CR1) & POS) ? pos_ack_ : (r(CR1) & ACK) != 0;
      if ((r(CR2) & (DMAEN | LAST)) == (DMAEN | LAST) && dma_last_ && dma_last_()) ack = false;
      pos_ack_ = (r(CR1) & ACK) != 0;
      last_acked_ = ack;
      const std::uint8_t b = bus_.read ? bus_.read(ack) : 0xFF;
      phase_ = kHeld;
      if (!(r(SR1) & RXNE)) {
        r(DR) = b;
        r(SR1) |= RXNE;
        if (ack && !stop_pending_) start_byte_in();
      } else {  // the clock is held with the byte in the shift register
        shift_ = b;
        shift_full_ = true;
        r(SR1) |= BTF;
      }
      if (stop_pending_ && phase_ == kHeld) do_stop();
      break;
    }
    case kStopping:
      r(SR2) &= ~(MSL | BUSY | TRA);
      r(CR1) &= ~STOP;
      r(SR1) &= ~(TXE | BTF);
      phase_ = kIdle;
      if (bus_.stop) bus_.stop();
      if (r(CR1) & START) {  // START set meanwhile: it follows the STOP
        phase_ = kStarting;
        timer_.arm(ctx_.now() + bit_time());
      } else {
        master_wake();  // an outside master waiting for the bus
      }
      break;
    default: break;
  }
  update();
}

void I2c::after_address_cleared() {
  if (addr_read_) {
    start_byte_in();
  } else {
    r(SR1) |= TXE;  // DR empty: the first data byte may come
    phase_ = kHeld;
  }
}

void I2c::update() {
  const std::uint32_t sr1 = r(SR1), cr2 = r(CR2);
  const bool ev =
      (cr2 & ITEVTEN) && ((sr1 & (SB | ADDR | BTF | STOPF | ADD10)) || ((cr2 & ITBUFEN) && (sr1 & (TXE | RXNE))));
  const bool er = (cr2 & ITERREN) && (sr1 & (BERR | ARLO | AF | OVR | PECERR | TIMEOUT | SMBALERT));
  irq(inst_.ev_irq, ev);
  irq(inst_.er_irq, er);
  if (bus_.dma_lines) bus_.dma_lines();
}

bool I2c::dma_tx_request() const { return (r(CR2) & DMAEN) && (r(SR1) & TXE) && (r(SR2) & TRA); }
bool I2c::dma_rx_request() const { return (r(CR2) & DMAEN) && (r(SR1) & RXNE); }

bool I2c::stable_reg(std::uint32_t offset) const { return offset != SR1 && offset != SR2 && offset != DR; }

std::uint32_t I2c::read_reg(std::uint32_t offset) {
  if (offset == SR1) {
    sr1_seen_ = r(SR1);
    return sr1_seen_;
  }
  if (offset == SR2) {
    const std::uint32_t v = r(SR2);
    if (sr1_seen_ & ADDR) {  // SR1 then SR2: ADDR clears and the transfer goes on
      r(SR1) &= ~ADDR;
      sr1_seen_ = 0;
      if (sl_ == kSlAddrHeld) slave_addr_cleared();
      else after_address_cleared();
      update();
    }
    return v;
  }
  if (offset == DR) {
    const std::uint32_t v = r(DR);
    if (r(SR1) & RXNE) {
      r(SR1) &= ~RXNE;
      if (shift_full_) {  // the waiting byte moves up and the clock is released
        shift_full_ = false;
        r(DR) = shift_;
        r(SR1) = (r(SR1) | RXNE) & ~BTF;
        if (phase_ == kHeld && last_acked_ && !(r(CR1) & STOP)) start_byte_in();
        if (sl_ == kSlRxHeld) slave_rx_acked();
      }
      update();
    }
    return v;
  }
  return peek_reg(offset);
}

void I2c::write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  if (offset == DR) {
    store(DR, value, mask);
    if ((r(SR1) & SB) && (sr1_seen_ & SB)) {  // SR1 read then DR written: the address goes out
      r(SR1) &= ~SB;
      sr1_seen_ = 0;
      shift_ = static_cast<std::uint8_t>(r(DR));
      addr_read_ = (shift_ & 1u) != 0;
      phase_ = kAddress;
      timer_.arm(ctx_.now() + (9 * bit_time()));
    } else if (r(SR2) & TRA) {
      r(SR1) &= ~TXE;
      if (phase_ == kHeld && !(r(SR1) & AF)) start_byte_out();
      if (sl_ == kSlTxWait) slave_load_tx();
    }
    update();
    return;
  }
  if (offset != CR1) {
    store(offset, value, mask);
    update();
    return;
  }
  if (sr1_seen_ & STOPF) {  // SR1 read then CR1 written: STOPF clears
    r(SR1) &= ~STOPF;
    sr1_seen_ &= ~STOPF;
  }
  const std::uint32_t old = store(CR1, value, mask);
  const std::uint32_t now = r(CR1);
  if (now & SWRST) {
    reset();
    r(CR1) = SWRST;
    return;
  }
  if (!(now & PE)) {
    r(CR1) &= ~(START | STOP);
    update();
    return;
  }
  if ((now & START) && !(old & START)) {
    if (bus_.usable && !bus_.usable()) {
      r(SR2) |= BUSY;  // the lines stay low: START waits for a bus that never frees
    } else if (phase_ == kIdle || phase_ == kAddressDone || phase_ == kHeld) {
      phase_ = kStarting;
      timer_.arm(ctx_.now() + bit_time());
    }
  }
  if ((now & STOP) && !(old & STOP)) {
    if (phase_ == kAddressDone || phase_ == kHeld || phase_ == kSb) do_stop();
    else if (phase_ != kIdle && phase_ != kStopping) stop_pending_ = true;
  }
  update();
}

// ---- slave side

void I2c::master_wake() {
  if (sl_ != kSlIdle || phase_ != kIdle || master_ == nullptr || master_->current() == nullptr) return;
  if (bus_.usable && !bus_.usable()) return;  // the lines cannot go high: no START
  master_->result().start = ctx_.now();
  sl_ = kSlAddress;
  sl_done_ = 0;
  sl_addressed_ = false;
  if (r(CR1) & PE) r(SR2) |= BUSY;
  sl_timer_.arm(ctx_.now() + (10 * master_->bit_time()));  // START, seven address bits, R/W, ACK
  update();
}

void I2c::slave_next_rx() {
  const I2cMasterTransfer& t = *master_->current();
  const bool nacked = !master_->result().acked.empty() && !master_->result().acked.back();
  if (nacked || sl_done_ >= t.write.size()) {
    slave_stop();
    return;
  }
  sl_ = kSlRx;
  sl_timer_.arm(ctx_.now() + (9 * master_->bit_time()));
}

void I2c::slave_rx_acked() {
  master_->result().acked.push_back((r(CR1) & ACK) != 0);
  ++sl_done_;
  slave_next_rx();
}

void I2c::slave_load_tx() {
  shift_ = static_cast<std::uint8_t>(r(DR));
  r(SR1) = (r(SR1) | TXE) & ~BTF;  // DR is empty again at once
  sl_ = kSlTx;
  sl_timer_.arm(ctx_.now() + (9 * master_->bit_time()));
}

void I2c::slave_stop() {
  sl_ = kSlStop;
  sl_timer_.arm(ctx_.now() + master_->bit_time());
}

void I2c::slave_addr_cleared() {
  if (!(r(SR2) & TRA)) {
    slave_next_rx();
  } else if (master_->current()->read_count == 0) {
    slave_stop();
  } else {
    r(SR1) |= TXE;
    sl_ = kSlTxWait;
  }
}

void I2c::slave_step() {
  const I2cMasterTransfer* t = master_ != nullptr ? master_->current() : nullptr;
  if (t == nullptr) {
    sl_ = kSlIdle;
    return;
  }
  switch (sl_) {
    case kSlAddress: {
      const std::uint32_t cr1 = r(CR1), oar1 = r(OAR1), oar2 = r(OAR2), a = t->address;
      const bool own = !(oar1 & ADDMODE) && ADD7.get(oar1) == a;
      const bool dual = (oar2 & ENDUAL) && ADD7.get(oar2) == a;
      const bool gc = (cr1 & ENGC) && a == 0 && !t->read;
      const bool ack = (cr1 & PE) && (cr1 & ACK) && (own || dual || gc);
      ctx_.record("i2c_slave_address", name(), (a << 1) | (t->read ? 1u : 0u));
      master_->result().address_acked = ack;
      if (!ack) {
        slave_stop();  // nobody answered: the master ends with STOP
        break;
      }
      sl_addressed_ = true;
      r(SR1) |= ADDR;
      r(SR2) = (r(SR2) & ~(TRA | GENCALL | DUALF)) | BUSY | (t->read ? TRA : 0u) | (gc && !own ? GENCALL : 0u) |
               (dual && !own && !gc ? DUALF : 0u);
      sl_ = kSlAddrHeld;  // the clock is held until ADDR is cleared
      break;
    }
    case kSlRx: {
      const std::uint8_t b = t->write.at(sl_done_);
      ctx_.record("i2c_slave_rx", name(), b);
      if (!(r(SR1) & RXNE)) {
        r(DR) = b;
        r(SR1) |= RXNE;
        slave_rx_acked();
      } else {  // DR still full: the byte waits in the shift register, the clock held
        shift_ = b;
        shift_full_ = true;
        r(SR1) |= BTF;
        sl_ = kSlRxHeld;
      }
      break;
    }
    case kSlTx: {
      master_->result().read.push_back(shift_);
      ctx_.record("i2c_slave_tx", name(), shift_);
      ++sl_done_;
      if (sl_done_ >= t->read_count) {  // the master's NACK on its last byte
        r(SR1) |= AF;
        slave_stop();
      } else if (!(r(SR1) & TXE)) {
        slave_load_tx();  // DR written meanwhile
      } else {
        r(SR1) |= BTF;  // nothing to send: the clock is held
        sl_ = kSlTxWait;
      }
      break;
    }
    case kSlStop: {
      const bool receiver = sl_addressed_ && !(r(SR2) & TRA);
      if (receiver && (r(CR1) & PE)) r(SR1) |= STOPF;
      r(SR1) &= ~BTF;
      r(SR2) &= ~(BUSY | TRA | GENCALL | DUALF);
      sl_ = kSlIdle;
      sl_addressed_ = false;
      master_->result().end = ctx_.now();
      master_->finish();
      update();
      master_wake();
      return;
    }
    default: break;
  }
  update();
}

}  // namespace vbsim::dev

// USART1 (asynchronous mode) and the terminal wired to it.
//
// Transmitter: TDR feeds a shift register; a frame lasts start + data (+
// parity) + stop bits, one bit being BRR cycles of PCLK2. Enabling the
// transmitter (UE and TE both set) first sends one idle frame, as the manual
// says for TE. Receiver: bytes from the terminal land at the end of their
// stop bit. Hardware flow control, synchronous, LIN, IrDA and smartcard
// modes are not modelled; noise, framing and parity errors never occur.
//
// The terminal listens at 115200 8N1: bytes are delivered with the time of
// their stop bit's end even when the board's rate is more than 2 % off (the
// mismatch is flagged, as a real terminal would show garbage).
#include <algorithm>

#include "models.hpp"

namespace vbsim::dev {

namespace {
constexpr std::uint32_t PE = bit(0), FE = bit(1), NE = bit(2), ORE = bit(3), IDLE = bit(4), RXNE = bit(5), TC = bit(6),
                        TXE = bit(7), LBD = bit(8), CTS = bit(9);
constexpr std::uint32_t kErrors = PE | FE | NE | ORE | IDLE;  // cleared by SR read then DR read
// CR1
constexpr std::uint32_t RE = bit(2), TE = bit(3), IDLEIE = bit(4), RXNEIE = bit(5), TCIE = bit(6), TXEIE = bit(7),
                        PEIE = bit(8), PCE = bit(10), M = bit(12), UE = bit(13);
constexpr std::uint32_t PS = bit(9);
// CR2
constexpr Field STOP{12, 2};
// CR3
constexpr std::uint32_t DMAR = bit(6), DMAT = bit(7);

constexpr std::array kRegs = {
    Reg{.name = "SR", .offset = 0x00, .reset = TXE | TC, .w0c = RXNE | TC | LBD | CTS},
    Reg{.name = "DR", .offset = 0x04},  // RDR on reads, TDR on writes: see read_reg/write_reg
    Reg{.name = "BRR", .offset = 0x08, .rw = 0xFFFF},
    Reg{.name = "CR1", .offset = 0x0C, .rw = 0x3FFF},
    Reg{.name = "CR2", .offset = 0x10, .rw = 0x7F6F},
    Reg{.name = "CR3", .offset = 0x14, .rw = 0x7FF},
    Reg{.name = "GTPR", .offset = 0x18, .rw = 0xFFFF},
};
constexpr RegisterTable kTable = make_table(kRegs);
constexpr std::uint32_t SR = kTable.at("SR"), DR = kTable.at("DR"), BRR = kTable.at("BRR"), CR1 = kTable.at("CR1"),
                        CR2 = kTable.at("CR2"), CR3 = kTable.at("CR3");

// End of the n-th terminal frame after an anchor, without drift.
Picos terminal_frames(std::uint64_t n) {
  return static_cast<Picos>(static_cast<unsigned __int128>(n) * 10u * kPicosPerSecond / Usart::kTerminalBaud);
}
}  // namespace

Usart::Usart(Context& ctx)
    : Model(ctx, "USART1", kBase, kTable, Gate{Rcc::APB2ENR, bit(14)}),
      tx_timer_(ctx, *this, kTxFrameEnd),
      rx_timer_(ctx, *this, kRxFrameEnd),
      idle_timer_(ctx, *this, kIdleLine) {}

void Usart::on_event(std::uint16_t action) {
  switch (action) {
    case kTxFrameEnd:
      if (tx_timer_.fire()) frame_done();
      break;
    case kRxFrameEnd:
      if (rx_timer_.fire()) rx_frame_done();
      break;
    case kIdleLine:
      if (idle_timer_.fire()) idle_detected();
      break;
    default: break;
  }
}

void Usart::reset() {
  tx_timer_.cancel();
  idle_timer_.cancel();
  Model::reset();
  tdr_ = shifting_ = 0;
  shifter_busy_ = shifting_idle_ = preamble_pending_ = false;
  sr_seen_ = 0;
  idle_armed_ = false;
  resume_terminal();
  forget_irqs();
  update_irq();
}

void Usart::power_on() {
  rx_timer_.cancel();
  rx_queue_.clear();
  rx_anchor_ = 0;
  rx_anchor_count_ = 0;
  received_.clear();
  sent_.clear();
  lost_tx_ = overruns_ = rx_dropped_ = 0;
  baud_mismatch_ = false;
  baud_flagged_ = format_flagged_ = 0;
  reset();
}

void Usart::resume_terminal() {
  rx_timer_.cancel();
  schedule_rx();
}

bool Usart::tx_enabled() const { return (r(CR1) & (UE | TE)) == (UE | TE); }
bool Usart::rx_enabled() const { return (r(CR1) & (UE | RE)) == (UE | RE); }

Picos Usart::board_frame() const {
  const unsigned data = (r(CR1) & M) ? 9u : 8u;  // parity, if on, is one of these
  static constexpr unsigned kStopHalves[4] = {2, 1, 4, 3};
  const unsigned halves = 2u * (1u + data) + kStopHalves[STOP.get(r(CR2))];
  return cycles_to_picos(static_cast<std::uint64_t>(r(BRR)) * halves, 2ull * ctx_.clocks().pclk2);
}

void Usart::check_line_settings() {
  const std::uint64_t pclk2 = ctx_.clocks().pclk2;
  // |pclk2 / brr - 115200| > 2 % of 115200, in integers.
  const std::uint32_t brr = r(BRR);
  const std::int64_t want = static_cast<std::int64_t>(kTerminalBaud) * brr;
  const std::int64_t diff = static_cast<std::int64_t>(pclk2) - want;
  const std::uint64_t key = (static_cast<std::uint64_t>(brr) << 32) | pclk2;
  if (static_cast<std::uint64_t>(diff < 0 ? -diff : diff) * 50u > static_cast<std::uint64_t>(want)) {
    baud_mismatch_ = true;
    if (baud_flagged_ != key) ctx_.record("baud_mismatch", "USART1", brr);
    baud_flagged_ = key;
  }
  const std::uint64_t format = (static_cast<std::uint64_t>(r(CR1) & (M | PCE | PS)) << 16) | (r(CR2) & STOP.mask());
  if (format != 0 && format != format_flagged_) ctx_.record("format_mismatch", "USART1", static_cast<double>(format));
  format_flagged_ = format;
}

void Usart::try_load() {
  // BRR below 16 (USARTDIV < 1) gives no usable bit clock: nothing leaves.
  if (!tx_enabled() || shifter_busy_ || (r(SR) & TXE) || r(BRR) < 16) return;
  shifting_ = tdr_;
  r(SR) |= TXE;
  start_frame(false);
}

void Usart::start_frame(bool idle) {
  shifter_busy_ = true;
  shifting_idle_ = idle;
  if (!idle) check_line_settings();
  // A frame keeps the bit time it started with, even if PCLK2 changes.
  tx_timer_.arm(ctx_.now() + board_frame());
}

void Usart::frame_done() {
  shifter_busy_ = false;
  const bool was_idle = shifting_idle_;
  if (!was_idle) {
    const auto b = static_cast<std::uint8_t>(shifting_);
    // The frame reaches the terminal only through a pin set up for it.
    if (!tx_route_ || tx_route_()) {
      received_.push_back({ctx_.now(), b});
      ctx_.record("uart_tx", "USART1", b);
    } else {
      ctx_.record("warning", "USART1 TX not on the wire: PA9 not an alternate-function output or GPIOA unclocked", b);
    }
  }
  if (preamble_pending_ && tx_enabled() && r(BRR) >= 16) {
    preamble_pending_ = false;
    start_frame(true);
  } else {
    try_load();
  }
  // TC marks the end of a frame with data in it; the idle preamble does not count.
  if (!was_idle && !shifter_busy_ && (r(SR) & TXE)) r(SR) |= TC;
  update_irq();
}

void Usart::terminal_send(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    if (rx_queue_.empty()) {  // line idle: this byte's start bit begins now
      rx_anchor_ = ctx_.now();
      rx_anchor_count_ = 0;
    }
    const Picos start = rx_anchor_ + terminal_frames(rx_anchor_count_);
    ++rx_anchor_count_;
    rx_queue_.push_back({rx_anchor_ + terminal_frames(rx_anchor_count_), b});
    // A start bit before a whole idle frame has passed means no idle line.
    if (idle_timer_.armed() && idle_timer_.at() > start) idle_timer_.cancel();
  }
  schedule_rx();
}

void Usart::schedule_rx() {
  if (rx_queue_.empty() || rx_timer_.armed()) return;
  rx_timer_.arm(std::max(rx_queue_.front().end, ctx_.now()));
}

void Usart::rx_frame_done() {
  const Pending p = rx_queue_.front();
  rx_queue_.pop_front();
  sent_.push_back({ctx_.now(), p.value});
  ctx_.record("uart_rx", "USART1", p.value);
  if (rx_route_ && !rx_route_()) {
    ++rx_dropped_;
    ctx_.record("warning", "USART1 RX did not reach the receiver: PA10 not an input or GPIOA unclocked", p.value);
  } else if (rx_enabled()) {
    check_line_settings();
    if (r(SR) & RXNE) {  // the unread byte stays, the new one is lost
      r(SR) |= ORE;
      ++overruns_;
      ctx_.record("rx_overrun", "USART1", p.value);
    } else {
      r(DR) = p.value;
      r(SR) |= RXNE;
    }
    idle_armed_ = true;
    if (rx_queue_.empty()) idle_timer_.arm(ctx_.now() + board_frame());
  } else {
    ++rx_dropped_;
    ctx_.record("rx_dropped", "USART1", p.value);
  }
  schedule_rx();
  update_irq();
}

void Usart::idle_detected() {
  // IDLE rises once per burst: only after a frame was received since the last one.
  if (!rx_enabled() || !idle_armed_) return;
  idle_armed_ = false;
  r(SR) |= IDLE;
  update_irq();
}

void Usart::update_irq() {
  const std::uint32_t sr = r(SR), cr1 = r(CR1);
  const bool level = ((cr1 & RXNEIE) && (sr & (RXNE | ORE))) || ((cr1 & TXEIE) && (sr & TXE)) ||
                     ((cr1 & TCIE) && (sr & TC)) || ((cr1 & PEIE) && (sr & PE)) || ((cr1 & IDLEIE) && (sr & IDLE));
  irq(kIrq, level);
  if (dma_lines_) dma_lines_();
}

bool Usart::dma_tx_request() const { return (r(CR3) & DMAT) && (r(SR) & TXE); }
bool Usart::dma_rx_request() const { return (r(CR3) & DMAR) && (r(SR) & RXNE); }

// Everything but DR: the flags move only at frame events and writes, and a
// status read only notes what it saw, however often it is read.
bool Usart::stable_reg(std::uint32_t offset) const { return offset != DR; }

std::uint32_t Usart::read_reg(std::uint32_t offset) {
  if (offset == SR) {
    sr_seen_ = r(SR) & (kErrors | TC);
  } else if (offset == DR) {
    r(SR) &= ~(RXNE | (sr_seen_ & kErrors));
    sr_seen_ &= ~kErrors;
    const std::uint32_t v = r(DR);
    update_irq();
    return v;
  }
  return peek_reg(offset);
}

void Usart::write_tdr(std::uint32_t value, std::uint32_t mask) {
  if (sr_seen_ & TC) r(SR) &= ~TC;
  sr_seen_ &= ~TC;
  if (!(r(SR) & TXE)) {  // the waiting character is replaced and never sent
    ++lost_tx_;
    ctx_.record("lost_tx", "USART1", tdr_ & 0xFFu);
  }
  tdr_ = static_cast<std::uint16_t>((tdr_ & ~(mask & 0x1FFu)) | (value & mask & 0x1FFu));
  r(SR) &= ~TXE;
}

void Usart::write_cr1(std::uint32_t value, std::uint32_t mask) {
  const bool was_tx = tx_enabled();
  store(CR1, value, mask);
  if (!was_tx && tx_enabled()) {
    // Enabling the transmitter queues an idle frame ahead of the first data.
    if (shifter_busy_) {
      preamble_pending_ = true;
    } else if (r(BRR) >= 16) {
      start_frame(true);
    }
  }
  if (!rx_enabled()) idle_timer_.cancel();
}

void Usart::write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  if (offset == DR) write_tdr(value, mask);
  else if (offset == CR1) write_cr1(value, mask);
  else store(offset, value, mask);
  try_load();  // a waiting character goes once the transmitter can take it
  update_irq();
}

}  // namespace vbsim::dev

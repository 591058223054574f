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
constexpr std::uint32_t SR = 0x00, DR = 0x04, BRR = 0x08, CR1 = 0x0C, CR2 = 0x10, CR3 = 0x14, GTPR = 0x18;
constexpr std::uint32_t PE = 1u << 0, FE = 1u << 1, NE = 1u << 2, ORE = 1u << 3, IDLE = 1u << 4,
                        RXNE = 1u << 5, TC = 1u << 6, TXE = 1u << 7;
constexpr std::uint32_t kErrors = PE | FE | NE | ORE | IDLE;  // cleared by SR read then DR read
constexpr std::uint32_t kClearByZero = RXNE | TC | (1u << 8) | (1u << 9);

// End of the n-th terminal frame after an anchor, without drift.
Picos terminal_frames(std::uint64_t n) {
  return static_cast<Picos>(static_cast<unsigned __int128>(n) * 10u * kPicosPerSecond / Usart::kTerminalBaud);
}
}  // namespace

Usart::Usart(Context& ctx)
    : Model(ctx, "USART1", kBase, {SR, DR, BRR, CR1, CR2, CR3, GTPR}),
      tx_timer_(ctx),
      rx_timer_(ctx),
      idle_timer_(ctx) {}

void Usart::reset() {
  tx_timer_.cancel();
  idle_timer_.cancel();
  sr_ = TXE | TC;
  brr_ = cr1_ = cr2_ = cr3_ = gtpr_ = 0;
  tdr_ = rdr_ = shifting_ = 0;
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

Picos Usart::board_frame() const {
  const unsigned data = (cr1_ & (1u << 12)) ? 9u : 8u;  // parity, if on, is one of these
  static constexpr unsigned kStopHalves[4] = {2, 1, 4, 3};
  const unsigned halves = 2u * (1u + data) + kStopHalves[(cr2_ >> 12) & 3u];
  return cycles_to_picos(static_cast<std::uint64_t>(brr_) * halves, 2ull * ctx_.clocks().pclk2);
}

void Usart::check_line_settings() {
  const std::uint64_t pclk2 = ctx_.clocks().pclk2;
  // |pclk2 / brr - 115200| > 2 % of 115200, in integers.
  const std::int64_t want = static_cast<std::int64_t>(kTerminalBaud) * brr_;
  const std::int64_t diff = static_cast<std::int64_t>(pclk2) - want;
  const std::uint64_t key = (static_cast<std::uint64_t>(brr_) << 32) | pclk2;
  if (static_cast<std::uint64_t>(diff < 0 ? -diff : diff) * 50u > static_cast<std::uint64_t>(want)) {
    baud_mismatch_ = true;
    if (baud_flagged_ != key) ctx_.record("baud_mismatch", "USART1", brr_);
    baud_flagged_ = key;
  }
  const std::uint64_t format = (static_cast<std::uint64_t>(cr1_ & 0x1600u) << 16) | (cr2_ & 0x3000u);
  if (format != 0 && format != format_flagged_) ctx_.record("format_mismatch", "USART1", static_cast<double>(format));
  format_flagged_ = format;
}

void Usart::try_load() {
  // BRR below 16 (USARTDIV < 1) gives no usable bit clock: nothing leaves.
  if (!tx_enabled() || shifter_busy_ || (sr_ & TXE) || brr_ < 16) return;
  shifting_ = tdr_;
  sr_ |= TXE;
  start_frame(false);
}

void Usart::start_frame(bool idle) {
  shifter_busy_ = true;
  shifting_idle_ = idle;
  if (!idle) check_line_settings();
  // A frame keeps the bit time it started with, even if PCLK2 changes.
  tx_timer_.arm(ctx_.now() + board_frame(), [this] { frame_done(); });
}

void Usart::frame_done() {
  shifter_busy_ = false;
  const bool was_idle = shifting_idle_;
  if (!was_idle) {
    const auto b = static_cast<std::uint8_t>(shifting_);
    received_.push_back({ctx_.now(), b});
    ctx_.record("uart_tx", "USART1", b);
  }
  if (preamble_pending_ && tx_enabled() && brr_ >= 16) {
    preamble_pending_ = false;
    start_frame(true);
  } else {
    try_load();
  }
  // TC marks the end of a frame with data in it; the idle preamble does not count.
  if (!was_idle && !shifter_busy_ && (sr_ & TXE)) sr_ |= TC;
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
  rx_timer_.arm(std::max(rx_queue_.front().end, ctx_.now()), [this] { rx_frame_done(); });
}

void Usart::rx_frame_done() {
  const Pending p = rx_queue_.front();
  rx_queue_.pop_front();
  sent_.push_back({ctx_.now(), p.value});
  ctx_.record("uart_rx", "USART1", p.value);
  if (rx_enabled()) {
    check_line_settings();
    if (sr_ & RXNE) {  // the unread byte stays, the new one is lost
      sr_ |= ORE;
      ++overruns_;
      ctx_.record("rx_overrun", "USART1", p.value);
    } else {
      rdr_ = p.value;
      sr_ |= RXNE;
    }
    idle_armed_ = true;
    if (rx_queue_.empty()) idle_timer_.arm(ctx_.now() + board_frame(), [this] { idle_detected(); });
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
  sr_ |= IDLE;
  update_irq();
}

void Usart::update_irq() {
  const bool level = ((cr1_ & (1u << 5)) && (sr_ & (RXNE | ORE))) || ((cr1_ & (1u << 7)) && (sr_ & TXE)) ||
                     ((cr1_ & (1u << 6)) && (sr_ & TC)) || ((cr1_ & (1u << 8)) && (sr_ & PE)) ||
                     ((cr1_ & (1u << 4)) && (sr_ & IDLE));
  irq(kIrq, level);
}

std::uint32_t Usart::peek_reg(std::uint32_t reg) const {
  switch (reg) {
    case SR: return sr_;
    case DR: return rdr_;
    case BRR: return brr_;
    case CR1: return cr1_;
    case CR2: return cr2_;
    case CR3: return cr3_;
    case GTPR: return gtpr_;
    default: return 0;
  }
}

bool Usart::stable_reg(std::uint32_t reg) const { return reg != DR; }

std::uint32_t Usart::read_reg(std::uint32_t reg) {
  if (reg == SR) {
    sr_seen_ = sr_ & (kErrors | TC);
    return sr_;
  }
  if (reg == DR) {
    const std::uint32_t v = rdr_;
    sr_ &= ~(RXNE | (sr_seen_ & kErrors));
    sr_seen_ &= ~kErrors;
    update_irq();
    return v;
  }
  return peek_reg(reg);
}

void Usart::write_reg(std::uint32_t reg, std::uint32_t value, std::uint32_t mask) {
  switch (reg) {
    case SR:
      sr_ &= ~(mask & kClearByZero & ~value);  // those bits clear by writing 0; the rest are read-only
      break;
    case DR: {
      if (sr_seen_ & TC) sr_ &= ~TC;
      sr_seen_ &= ~TC;
      if (!(sr_ & TXE)) {  // the waiting character is replaced and never sent
        ++lost_tx_;
        ctx_.record("lost_tx", "USART1", tdr_ & 0xFFu);
      }
      tdr_ = static_cast<std::uint16_t>(merge(tdr_, value, mask, 0x1FFu));
      sr_ &= ~TXE;
      break;
    }
    case BRR: brr_ = merge(brr_, value, mask, 0xFFFFu); break;
    case CR1: {
      const bool was_tx = tx_enabled();
      cr1_ = merge(cr1_, value, mask, 0x3FFFu);
      if (!was_tx && tx_enabled()) {
        // Enabling the transmitter queues an idle frame ahead of the first data.
        if (shifter_busy_) {
          preamble_pending_ = true;
        } else if (brr_ >= 16) {
          start_frame(true);
        }
      }
      if (!rx_enabled()) idle_timer_.cancel();
      break;
    }
    case CR2: cr2_ = merge(cr2_, value, mask, 0x7F6Fu); break;
    case CR3: cr3_ = merge(cr3_, value, mask, 0x7FFu); break;
    case GTPR: gtpr_ = merge(gtpr_, value, mask, 0xFFFFu); break;
    default: break;
  }
  try_load();  // a waiting character goes once the transmitter can take it
  update_irq();
}

}  // namespace vbsim::dev

// USART1..3, UART4 and UART5 (asynchronous mode) and what the board wires
// to them outside. One model, five instances told apart by their UsartInstance.
//
// Transmitter: TDR feeds a shift register; a frame lasts start + data (+
// parity) + stop bits, one bit being BRR cycles of the port's bus clock
// (PCLK2 for USART1, PCLK1 for the others). Enabling the transmitter (UE and
// TE both set) first sends one idle frame, as the manual says for TE. With a
// level listener the frame is drawn on the TX pin bit by bit (start bit low,
// data LSB first with the parity bit in the last data bit's place, stop high).
// With CTSE (USART1..3), a frame starts only while CTS is low.
// Receiver: bytes from outside land at the end of their stop bit. With
// RTSE (USART1..3), nRTS is high while RXNE is set, and the peer (a device
// honouring RTS) sends no start bit until it falls: its bytes wait, none is
// lost to an overrun. Synchronous, LIN, IrDA and smartcard modes are not
// modelled; noise, framing and parity errors never occur.
//
// USART1's terminal listens at 115200 8N1: bytes are delivered with the time
// of their stop bit's end even when the board's rate is more than 2 % off
// (the mismatch is flagged, as a real terminal would show garbage). The
// other ports' peers follow the port's own settings.
#include <algorithm>
#include <bit>

#include "models.hpp"

namespace vbsim::dev {

namespace {
// SR
constexpr std::uint32_t PE = bit(0), FE = bit(1), NE = bit(2), ORE = bit(3), IDLE = bit(4), RXNE = bit(5), TC = bit(6),
                        TXE = bit(7), LBD = bit(8), CTS = bit(9);
constexpr std::uint32_t kErrors = PE | FE | NE | ORE | IDLE;  // cleared by SR read then DR read
// CR1
constexpr std::uint32_t SBK = bit(0), RWU = bit(1), RE = bit(2), TE = bit(3), IDLEIE = bit(4), RXNEIE = bit(5),
                        TCIE = bit(6), TXEIE = bit(7), PEIE = bit(8), PS = bit(9), PCE = bit(10), WAKE = bit(11),
                        M = bit(12), UE = bit(13);
// CR2
constexpr Field ADD{0, 4}, STOP{12, 2};
constexpr std::uint32_t LBDL = bit(5), LBDIE = bit(6), LBCL = bit(8), CPHA = bit(9), CPOL = bit(10), CLKEN = bit(11),
                        LINEN = bit(14);
// CR3
constexpr std::uint32_t EIE = bit(0), IREN = bit(1), IRLP = bit(2), HDSEL = bit(3), NACK = bit(4), SCEN = bit(5),
                        DMAR = bit(6), DMAT = bit(7), RTSE = bit(8), CTSE = bit(9), CTSIE = bit(10);
constexpr Field BRR_FIELD{0, 16}, GTPR_FIELD{0, 16};

constexpr std::uint32_t kCr1 = SBK | RWU | RE | TE | IDLEIE | RXNEIE | TCIE | TXEIE | PEIE | PS | PCE | WAKE | M | UE;
constexpr std::uint32_t kCr2Async = ADD.mask() | LBDL | LBDIE | STOP.mask() | LINEN;
constexpr std::uint32_t kCr3Async = EIE | IREN | IRLP | HDSEL | DMAR | DMAT;

// USART1..3: with the synchronous clock, smartcard and flow control.
constexpr std::array kUsartRegs = {
    Reg{.name = "SR", .offset = 0x00, .reset = TXE | TC, .w0c = RXNE | TC | LBD | CTS},
    Reg{.name = "DR", .offset = 0x04},  // RDR on reads, TDR on writes: see read_reg/write_reg
    Reg{.name = "BRR", .offset = 0x08, .rw = BRR_FIELD.mask()},
    Reg{.name = "CR1", .offset = 0x0C, .rw = kCr1},
    Reg{.name = "CR2", .offset = 0x10, .rw = kCr2Async | LBCL | CPHA | CPOL | CLKEN},
    Reg{.name = "CR3", .offset = 0x14, .rw = kCr3Async | NACK | SCEN | RTSE | CTSE | CTSIE},
    Reg{.name = "GTPR", .offset = 0x18, .rw = GTPR_FIELD.mask()},
};
// UART4, UART5: asynchronous only, no CTS flag, no guard time register.
constexpr std::array kUartRegs = {
    Reg{.name = "SR", .offset = 0x00, .reset = TXE | TC, .w0c = RXNE | TC | LBD},
    Reg{.name = "DR", .offset = 0x04},
    Reg{.name = "BRR", .offset = 0x08, .rw = BRR_FIELD.mask()},
    Reg{.name = "CR1", .offset = 0x0C, .rw = kCr1},
    Reg{.name = "CR2", .offset = 0x10, .rw = kCr2Async},
    Reg{.name = "CR3", .offset = 0x14, .rw = kCr3Async},
};
constexpr RegisterTable kTable = make_table(kUsartRegs), kUartTable = make_table(kUartRegs);
constexpr std::uint32_t SR = kTable.at("SR"), DR = kTable.at("DR"), BRR = kTable.at("BRR"), CR1 = kTable.at("CR1"),
                        CR2 = kTable.at("CR2"), CR3 = kTable.at("CR3");
static_assert(kUartTable.at("CR3") == CR3 && kUartTable.at("DR") == DR);

// Stop bits in halves by CR2.STOP: 1, 0.5, 2, 1.5.
constexpr std::array<unsigned, 4> kStopHalves = {2, 1, 4, 3};
}  // namespace

Usart::Usart(Context& ctx, const UsartInstance& inst)
    : Model(ctx, std::string(inst.name), inst.base, inst.full ? kTable : kUartTable, inst.gate),
      inst_(inst),
      tx_timer_(ctx, *this, kTxFrameEnd),
      rx_timer_(ctx, *this, kRxFrameEnd),
      idle_timer_(ctx, *this, kIdleLine),
      bit_timer_(ctx, *this, kTxBit) {}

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
    case kTxBit:
      if (bit_timer_.fire()) next_bit(true);
      break;
    default: break;
  }
}

void Usart::reset() {
  tx_timer_.cancel();
  idle_timer_.cancel();
  if (bit_timer_.armed() && tx_level_) tx_level_(true);  // a frame cut short: the line idles high
  bit_timer_.cancel();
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
  cts_high_ = false;
  rx_held_ = false;
  reset();
}

void Usart::resume_terminal() {
  rx_timer_.cancel();
  schedule_rx();
}

bool Usart::tx_enabled() const { return (r(CR1) & (UE | TE)) == (UE | TE); }
bool Usart::rx_enabled() const { return (r(CR1) & (UE | RE)) == (UE | RE); }
std::uint64_t Usart::fck() const { return inst_.apb2 ? ctx_.clocks().pclk2 : ctx_.clocks().pclk1; }

SerialLine Usart::line() const {
  const std::uint32_t cr1 = r(CR1), brr = r(BRR);
  SerialLine l;
  l.transmitter = tx_enabled();
  l.receiver = rx_enabled();
  l.baud = brr < 16 ? 0u : static_cast<unsigned>((fck() + brr / 2) / brr);
  const bool parity = (cr1 & PCE) != 0;
  l.data_bits = ((cr1 & M) ? 9u : 8u) - (parity ? 1u : 0u);
  l.parity = parity ? ((cr1 & PS) ? 'O' : 'E') : 'N';
  l.stop_halves = kStopHalves.at(STOP.get(r(CR2)));
  l.rts_cts = inst_.full && (r(CR3) & (RTSE | CTSE)) == (RTSE | CTSE);
  l.peer_frame = peer_frame();
  return l;
}

Picos Usart::board_frame() const {
  const unsigned data = (r(CR1) & M) ? 9u : 8u;  // parity, if on, is one of these
  const unsigned halves = 2u * (1u + data) + kStopHalves.at(STOP.get(r(CR2)));
  return cycles_to_picos(static_cast<std::uint64_t>(r(BRR)) * halves, 2ull * fck());
}

// The outside's frame: USART1's terminal at its fixed rate, 8N1; the other
// ports' peers at the port's own (115200 8N1 while BRR gives no bit clock).
Picos Usart::peer_frame() const {
  if (inst_.peer_baud == 0 && r(BRR) >= 16) return board_frame();
  const std::uint32_t baud = inst_.peer_baud != 0 ? inst_.peer_baud : kTerminalBaud;
  return static_cast<Picos>(10u * kPicosPerSecond / baud);
}

void Usart::check_line_settings() {
  if (inst_.peer_baud == 0) return;  // the peer follows the port
  const std::uint64_t clk = fck();
  // |fck / brr - peer| > 2 % of peer, in integers.
  const std::uint32_t brr = r(BRR);
  const std::int64_t want = static_cast<std::int64_t>(inst_.peer_baud) * brr;
  const std::int64_t diff = static_cast<std::int64_t>(clk) - want;
  const std::uint64_t key = (static_cast<std::uint64_t>(brr) << 32) | clk;
  if (static_cast<std::uint64_t>(diff < 0 ? -diff : diff) * 50u > static_cast<std::uint64_t>(want)) {
    baud_mismatch_ = true;
    if (baud_flagged_ != key) ctx_.record("baud_mismatch", name(), brr);
    baud_flagged_ = key;
  }
  const std::uint64_t format = (static_cast<std::uint64_t>(r(CR1) & (M | PCE | PS)) << 16) | (r(CR2) & STOP.mask());
  if (format != 0 && format != format_flagged_) ctx_.record("format_mismatch", name(), static_cast<double>(format));
  format_flagged_ = format;
}

bool Usart::rts() const { return inst_.full && (r(CR3) & RTSE) && (r(SR) & RXNE); }

// nRTS fell: the peer's waiting bytes go back to back from now.
void Usart::release_rx() {
  rx_held_ = false;
  std::vector<std::uint8_t> rest;
  rest.reserve(rx_queue_.size());
  for (const Pending& p : rx_queue_) rest.push_back(p.value);
  rx_queue_.clear();
  rx_timer_.cancel();
  terminal_send(rest);
}

bool Usart::cts_blocks() const { return inst_.full && (r(CR3) & CTSE) && cts_high_; }

void Usart::set_cts(bool high) {
  if (high == cts_high_) return;
  cts_high_ = high;
  if (inst_.full && (r(CR3) & CTSE)) r(SR) |= CTS;  // a toggle of nCTS
  try_load();
  update_irq();
}

void Usart::try_load() {
  // BRR below 16 (USARTDIV < 1) gives no usable bit clock: nothing leaves.
  if (!tx_enabled() || shifter_busy_ || (r(SR) & TXE) || r(BRR) < 16 || cts_blocks()) return;
  shifting_ = tdr_;
  r(SR) |= TXE;
  start_frame(false);
}

void Usart::start_frame(bool idle) {
  shifter_busy_ = true;
  shifting_idle_ = idle;
  if (!idle) {
    check_line_settings();
    if (tx_level_ && (!tx_route_.ok || tx_route_.ok())) draw_frame(shifting_);
  }
  // A frame keeps the bit time it started with, even if the bus clock changes.
  tx_timer_.arm(ctx_.now() + board_frame());
}

void Usart::draw_frame(std::uint16_t value) {
  const std::uint32_t cr1 = r(CR1);
  const unsigned data = (cr1 & M) ? 9u : 8u;
  std::uint32_t bits = value & ((1u << data) - 1u);
  if (cr1 & PCE) {  // the last data bit's place carries the parity of the others
    bits &= (1u << (data - 1u)) - 1u;
    const std::uint32_t odd = static_cast<std::uint32_t>(std::popcount(bits) & 1) ^ ((cr1 & PS) ? 1u : 0u);
    bits |= odd << (data - 1u);
  }
  frame_bits_ = static_cast<std::uint16_t>(bits << 1u);  // bit 0: the start bit, low
  frame_len_ = data + 1u;
  frame_start_ = ctx_.now();
  bit_time_ = cycles_to_picos(r(BRR), fck());
  bit_index_ = 0;
  tx_level_(false);
  next_bit(false);
}

// At a bit boundary (fired) the pin takes that bit's level; then the next
// change within the frame is armed. The stop bits are high.
void Usart::next_bit(bool fired) {
  const auto level = [&](unsigned i) { return i >= frame_len_ || ((frame_bits_ >> i) & 1u) != 0; };
  if (fired) tx_level_(level(bit_index_));
  unsigned k = bit_index_ + 1;
  while (k < frame_len_ && level(k) == level(bit_index_)) ++k;
  if (level(k) == level(bit_index_)) return;  // high to the end of the frame
  bit_index_ = k;
  bit_timer_.arm(frame_start_ + (k * bit_time_));
}

void Usart::frame_done() {
  shifter_busy_ = false;
  const bool was_idle = shifting_idle_;
  if (!was_idle) {
    const auto b = static_cast<std::uint8_t>(shifting_);
    // The frame reaches the outside only through a pin set up for it.
    if (!tx_route_.ok || tx_route_.ok()) {
      received_.push_back({ctx_.now(), b});
      ctx_.record("uart_tx", name(), (r(CR1) & M) ? (shifting_ & 0x1FFu) : b);
    } else {
      ctx_.record("warning", tx_route_.why(), b);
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
      peer_frame_ = peer_frame();
    }
    const auto frames = [&](std::uint64_t n) -> Picos {
      if (inst_.peer_baud != 0)  // without drift over a long burst
        return static_cast<Picos>(static_cast<unsigned __int128>(n) * 10u * kPicosPerSecond / inst_.peer_baud);
      return n * peer_frame_;
    };
    const Picos start = rx_anchor_ + frames(rx_anchor_count_);
    ++rx_anchor_count_;
    rx_queue_.push_back({rx_anchor_ + frames(rx_anchor_count_), b});
    // A start bit before a whole idle frame has passed means no idle line.
    if (idle_timer_.armed() && idle_timer_.at() > start) idle_timer_.cancel();
  }
  schedule_rx();
}

void Usart::schedule_rx() {
  if (rx_queue_.empty() || rx_timer_.armed() || rx_held_) return;
  rx_timer_.arm(std::max(rx_queue_.front().end, ctx_.now()));
}

void Usart::rx_frame_done() {
  const Pending p = rx_queue_.front();
  rx_queue_.pop_front();
  sent_.push_back({ctx_.now(), p.value});
  ctx_.record("uart_rx", name(), p.value);
  if (rx_route_.ok && !rx_route_.ok()) {
    ++rx_dropped_;
    ctx_.record("warning", rx_route_.why(), p.value);
  } else if (rx_enabled()) {
    check_line_settings();
    if (r(SR) & RXNE) {  // the unread byte stays, the new one is lost
      r(SR) |= ORE;
      ++overruns_;
      ctx_.record("rx_overrun", name(), p.value);
    } else {
      std::uint32_t v = p.value;
      const std::uint32_t cr1 = r(CR1);
      if (cr1 & PCE) {  // the peer sends the parity the port expects, read in the last data bit
        const unsigned data = (cr1 & M) ? 9u : 8u;
        v &= (1u << (data - 1u)) - 1u;
        v |= (static_cast<std::uint32_t>(std::popcount(v) & 1) ^ ((cr1 & PS) ? 1u : 0u)) << (data - 1u);
      }
      r(DR) = v;
      r(SR) |= RXNE;
      rx_held_ = rts();  // nRTS rises with RXNE, before the next start bit
    }
    idle_armed_ = true;
    if (rx_queue_.empty()) idle_timer_.arm(ctx_.now() + board_frame());
  } else {
    ++rx_dropped_;
    ctx_.record("rx_dropped", name(), p.value);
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
  bool level = ((cr1 & RXNEIE) && (sr & (RXNE | ORE))) || ((cr1 & TXEIE) && (sr & TXE)) ||
               ((cr1 & TCIE) && (sr & TC)) || ((cr1 & PEIE) && (sr & PE)) || ((cr1 & IDLEIE) && (sr & IDLE));
  level = level || (inst_.full && (r(CR3) & CTSIE) && (sr & CTS));
  irq(inst_.irq, level);
  const bool rts_now = rts();
  if (rts_now != rts_level_) {
    rts_level_ = rts_now;
    if (rts_level_fn_) rts_level_fn_(rts_now);
  }
  if (rx_held_ && !rts_now) release_rx();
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
    ctx_.record("lost_tx", name(), tdr_ & 0xFFu);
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

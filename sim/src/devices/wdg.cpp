// The two watchdogs. Neither keeps a counter that ticks: the IWDG's end of
// count and the WWDG's count are functions of the time of the last reload,
// with one event at the next thing that happens (early wake-up, reset).
#include "devices/timekeeping.hpp"

namespace vbsim::dev {

namespace {
constexpr std::array kIwdgRegs = {
    Reg{.name = "KR", .offset = 0x00, .write_only = true},
    Reg{.name = "PR", .offset = 0x04},                   // writable after 0x5555, see write_reg
    Reg{.name = "RLR", .offset = 0x08, .reset = 0xFFF},  // likewise
    Reg{.name = "SR", .offset = 0x0C},                   // PVU RVU, from time
};
constexpr RegisterTable kIwdgTable = make_table(kIwdgRegs);
constexpr std::uint32_t KR = 0x00, PR = 0x04, RLR = 0x08, IWDG_SR = 0x0C;
constexpr std::uint32_t PVU = bit(0), RVU = bit(1);
constexpr std::uint32_t kKeyUnlock = 0x5555, kKeyReload = 0xAAAA, kKeyStart = 0xCCCC;

// PR: divider 4 << PR, 256 from 6 on.
constexpr std::uint32_t iwdg_divider(std::uint32_t pr) { return pr >= 6 ? 256u : 4u << pr; }

// WWDG: WDGA and EWI are set by software, cleared only by a reset.
constexpr std::array kWwdgRegs = {
    Reg{.name = "CR", .offset = 0x00, .reset = 0x7F, .rw = 0x7F},    // T; WDGA, see write_reg
    Reg{.name = "CFR", .offset = 0x04, .reset = 0x7F, .rw = 0x1FF},  // W, WDGTB; EWI, see write_reg
    Reg{.name = "SR", .offset = 0x08, .w0c = 0x1},                   // EWIF
};
constexpr RegisterTable kWwdgTable = make_table(kWwdgRegs);
constexpr std::uint32_t WCR = 0x00, CFR = 0x04, WSR = 0x08;
constexpr std::uint32_t WDGA = bit(7), EWI = bit(9), EWIF = bit(0), T6 = bit(6);
constexpr Field WDGTB{7, 2}, W{0, 7}, T{0, 7};
}  // namespace

// ---------------------------------------------------------------- IWDG

Iwdg::Iwdg(Context& ctx) : Model(ctx, "IWDG", kBase, kIwdgTable), expiry_(ctx, *this, kExpired) {}

void Iwdg::reset() {
  expiry_.cancel();
  Model::reset();
  s_ = State{};
}

void Iwdg::clock_held(Picos since, Picos d) {
  // The LSI runs on in Stop: the count goes on.
  (void)since;
  (void)d;
}

void Iwdg::load(std::uint32_t count) {
  const std::uint64_t lsi_cycles = std::uint64_t{count + 1} * iwdg_divider(r(PR));
  expiry_.arm(ctx_.now() + cycles_to_picos(lsi_cycles, Rcc::kLsiHz));
}

void Iwdg::on_event(std::uint16_t action) {
  if (action != kExpired || !expiry_.fire()) return;
  ctx_.record("reset", "IWDG", 1);
  ctx_.request_reset(ResetCause::kIndependentWatchdog);
}

void Iwdg::write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  value &= mask;
  if (offset == KR) {
    const std::uint32_t key = value & 0xFFFF;
    // Any key but 0x5555 puts the write protection back.
    s_.unlocked = key == kKeyUnlock;
    if (key == kKeyStart && !s_.running) {
      s_.running = true;
      load(0xFFF);
    } else if (key == kKeyReload && s_.running) {
      load(r(RLR));
    }
    return;
  }
  if (!s_.unlocked || (offset != PR && offset != RLR)) return;
  const Picos until = ctx_.now() + cycles_to_picos(kUpdateCycles, Rcc::kLsiHz);
  if (offset == PR) {
    r(PR) = (r(PR) & ~mask) | (value & 0x7);
    s_.pvu_until = until;
  } else {
    r(RLR) = (r(RLR) & ~mask) | (value & 0xFFF);
    s_.rvu_until = until;
  }
}

std::uint32_t Iwdg::peek_reg(std::uint32_t offset) const {
  if (offset != IWDG_SR) return Model::peek_reg(offset);
  const Picos now = ctx_.now();
  return (now < s_.pvu_until ? PVU : 0) | (now < s_.rvu_until ? RVU : 0);
}

bool Iwdg::stable_reg(std::uint32_t offset) const {
  return offset != IWDG_SR || (ctx_.now() >= s_.pvu_until && ctx_.now() >= s_.rvu_until);
}

// ---------------------------------------------------------------- WWDG

Wwdg::Wwdg(Context& ctx)
    : Model(ctx, "WWDG", kBase, kWwdgTable, Gate{Rcc::APB1ENR, bit(11)}),
      early_(ctx, *this, kEarly),
      expiry_(ctx, *this, kExpired) {}

void Wwdg::reset() {
  early_.cancel();
  expiry_.cancel();
  Model::reset();
  s_ = State{};
  s_.anchor = ctx_.now();
  s_.hz = ctx_.clocks().pclk1;
  forget_irqs();
  irq(kIrq, false);
}

std::uint64_t Wwdg::tick_cycles() const { return std::uint64_t{4096} << WDGTB.get(r(CFR)); }

std::uint32_t Wwdg::counter() const {
  // The counter runs whether or not WDGA is set; below 0x40 only a reset
  // follows, so it is not followed further than 0x3F.
  const auto d = static_cast<unsigned __int128>(ctx_.now() - s_.anchor);
  const auto cycles = static_cast<std::uint64_t>(((d + 1) * s_.hz - 1) / kPicosPerSecond);
  const std::uint64_t ticks = cycles / tick_cycles();
  const std::uint32_t floor = s_.t0 > 0x3F ? 0x3F : 0;
  return ticks >= s_.t0 - floor ? floor : s_.t0 - static_cast<std::uint32_t>(ticks);
}

void Wwdg::load(std::uint32_t t) {
  s_.anchor = ctx_.now();
  s_.t0 = t;
  s_.hz = ctx_.clocks().pclk1;
  plan();
}

void Wwdg::plan() {
  early_.cancel();
  expiry_.cancel();
  if ((r(WCR) & WDGA) == 0 || s_.t0 < 0x40) return;
  const auto at = [&](std::uint32_t value) {
    return s_.anchor + cycles_to_picos(std::uint64_t{s_.t0 - value} * tick_cycles(), s_.hz);
  };
  if (s_.t0 > 0x40) early_.arm(at(0x40));
  else r(WSR) |= EWIF;
  expiry_.arm(at(0x3F));
  irq(kIrq, (r(WSR) & EWIF) != 0 && (r(CFR) & EWI) != 0);
}

void Wwdg::fire_reset() {
  ctx_.record("reset", "WWDG", 1);
  ctx_.request_reset(ResetCause::kWindowWatchdog);
}

void Wwdg::on_event(std::uint16_t action) {
  if (action == kEarly && early_.fire()) {
    r(WSR) |= EWIF;
    irq(kIrq, (r(CFR) & EWI) != 0);
  } else if (action == kExpired && expiry_.fire()) {
    fire_reset();
  }
}

void Wwdg::write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  if (offset == WCR) {
    const bool was_active = (r(WCR) & WDGA) != 0;
    const std::uint32_t count = counter();
    store(offset, value, mask);
    if ((value & mask & WDGA) != 0 || was_active) r(WCR) |= WDGA;
    if ((r(WCR) & WDGA) == 0) {
      load(T.get(r(WCR)));
      return;
    }
    // A refresh above the window, or one that clears T6, resets the chip.
    if (was_active && (mask & 0x7F) != 0 && count > W.get(r(CFR))) {
      fire_reset();
      return;
    }
    if ((r(WCR) & T6) == 0) {
      fire_reset();
      return;
    }
    if ((mask & 0x7F) != 0 || !was_active) load(T.get(r(WCR)));
    return;
  }
  if (offset == CFR) {
    const std::uint32_t ewi = r(CFR) & EWI;
    store(offset, value, mask);
    r(CFR) |= ewi | (value & mask & EWI);
    if (r(WCR) & WDGA) {
      // A new time base from the present count on.
      load(counter());
    }
  } else {
    store(offset, value, mask);
  }
  irq(kIrq, (r(WSR) & EWIF) != 0 && (r(CFR) & EWI) != 0);
}

std::uint32_t Wwdg::peek_reg(std::uint32_t offset) const {
  if (offset == WCR) return (r(WCR) & WDGA) | counter();
  return Model::peek_reg(offset);
}

bool Wwdg::stable_reg(std::uint32_t offset) const { return offset != WCR; }

void Wwdg::clocks_changed() {
  if (ctx_.clocks().pclk1 != s_.hz) load(counter());
}

void Wwdg::clock_held(Picos since, Picos d) {
  s_.anchor += d;
  Model::clock_held(since, d);
}

}  // namespace vbsim::dev

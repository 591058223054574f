#include "core/scs.hpp"

#include <algorithm>

namespace vbsim::core {
namespace {

constexpr std::uint32_t kCpuid = 0x411FC231;  // Cortex-M3 r1p1, as on the STM32F103
constexpr std::uint32_t kCcrReset = 1u << 9;  // STKALIGN
constexpr std::uint32_t kCcrWritable = 0x31B;
constexpr std::uint32_t kCalib = 9000;        // TENMS for HCLK/8 at 72 MHz

// SysTick CTRL bits
constexpr std::uint32_t kEnable = 1u << 0, kTickInt = 1u << 1, kClkSource = 1u << 2, kCountFlag = 1u << 16;

std::uint32_t lanes_of(std::uint32_t offset, unsigned size) {
  const std::uint32_t m = size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1u);
  return m << (8 * (offset & 3u));
}

}  // namespace

void Scs::reset() {
  pending_.fill(false);
  active_.fill(false);
  enabled_.fill(false);
  ipr_.fill(0);
  shpr_.fill(0);
  prigroup_ = 0;
  current_ = 0;
  vtor_ = 0;
  ccr_ = kCcrReset;
  shcsr_enables_ = 0;
  cfsr_ = hfsr_ = bfar_ = mmfar_ = 0;
  st_enable_ = st_tickint_ = st_clksource_ = st_countflag_ = false;
  st_load_ = st_held_ = st_ref_val_ = 0;
  st_ref_tick_ = st_next_wrap_ = 0;
  st_wraps_ = false;
  // Request lines stay as the devices drive them; a high one pends again.
  for (int i = 0; i < kNumIrqs; ++i)
    if (level_[static_cast<std::size_t>(i)]) pending_[static_cast<std::size_t>(16 + i)] = true;
}

void Scs::set_irq_level(int irqn, bool high) {
  if (irqn < 0 || irqn >= kNumIrqs) return;
  auto& l = level_[static_cast<std::size_t>(irqn)];
  const bool rising = high && !l;
  l = high;
  if (rising && !pending_[static_cast<std::size_t>(16 + irqn)]) {
    pending_[static_cast<std::size_t>(16 + irqn)] = true;
    changed();
  }
}

void Scs::set_pending(int exc, bool on) {
  if (exc <= 0 || exc >= kNumExceptions) return;
  auto& p = pending_[static_cast<std::size_t>(exc)];
  if (!on && exc >= 16 && level_[static_cast<std::size_t>(exc - 16)] && !active_[static_cast<std::size_t>(exc)])
    on = true;  // a level request pends again at once
  if (p == on) return;
  p = on;
  changed();
}

bool Scs::fault_enabled(int exc) const {
  switch (exc) {
    case kMemManage: return (shcsr_enables_ & (1u << 16)) != 0;
    case kBusFault: return (shcsr_enables_ & (1u << 17)) != 0;
    case kUsageFault: return (shcsr_enables_ & (1u << 18)) != 0;
    default: return true;
  }
}

int Scs::priority(int exc) const {
  switch (exc) {
    case kReset: return -3;
    case kNmi: return -2;
    case kHardFault: return -1;
    default: break;
  }
  if (exc >= 16 && exc < kNumExceptions) return ipr_[static_cast<std::size_t>(exc - 16)];
  if (exc >= 4 && exc <= 15) return shpr_[static_cast<std::size_t>(exc - 4)];
  return kThreadPriority;
}

int Scs::group_of(int prio) const {
  if (prio < 0) return prio;
  const unsigned mask = (0xFFu << (prigroup_ + 1)) & 0xFFu;
  return static_cast<int>(static_cast<unsigned>(prio) & mask);
}

int Scs::group_priority(int exc) const { return group_of(priority(exc)); }

int Scs::execution_priority(bool primask, std::uint8_t basepri) const {
  int p = kThreadPriority;
  for (int e = 1; e < kNumExceptions; ++e)
    if (active_[static_cast<std::size_t>(e)]) p = std::min(p, group_priority(e));
  if ((basepri & 0xF0) != 0) p = std::min(p, group_of(basepri & 0xF0));
  if (primask) p = std::min(p, 0);
  return p;
}

int Scs::top_pending() const {
  int best = 0;
  int best_prio = kThreadPriority + 1;
  for (int e = 1; e < kNumExceptions; ++e) {
    if (!pending_[static_cast<std::size_t>(e)]) continue;
    if (e >= 16 && !enabled_[static_cast<std::size_t>(e - 16)]) continue;
    const int p = priority(e);
    if (p < best_prio) {  // ties keep the lower number
      best = e;
      best_prio = p;
    }
  }
  return best;
}

void Scs::activate(int exc) {
  pending_[static_cast<std::size_t>(exc)] = false;
  active_[static_cast<std::size_t>(exc)] = true;
}

void Scs::deactivate(int exc) {
  active_[static_cast<std::size_t>(exc)] = false;
  if (exc >= 16 && level_[static_cast<std::size_t>(exc - 16)]) pending_[static_cast<std::size_t>(exc)] = true;
}

int Scs::active_count() const {
  return static_cast<int>(std::count(active_.begin(), active_.end(), true));
}

void Scs::note_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits, std::uint32_t bfar, bool bfar_valid) {
  cfsr_ |= cfsr_bits;
  hfsr_ |= hfsr_bits;
  if (bfar_valid) {
    bfar_ = bfar;
    cfsr_ |= cfsr::kBfarValid;
  }
}

// ---------------------------------------------------------------- SysTick

std::uint64_t Scs::ticks_at(std::uint64_t cycle) const { return st_clksource_ ? cycle : cycle / 8; }

std::uint64_t Scs::cycle_of_tick(std::uint64_t tick) const { return st_clksource_ ? tick : tick * 8; }

std::uint64_t Scs::first_wrap_after_ref() const {
  return st_ref_tick_ + (st_ref_val_ == 0 ? static_cast<std::uint64_t>(st_load_) + 1 : st_ref_val_);
}

std::uint32_t Scs::systick_value(std::uint64_t cycle) const {
  if (!st_enable_) return st_held_;
  const std::uint64_t k = ticks_at(cycle) - st_ref_tick_;
  const std::uint64_t load = st_load_;
  if (st_ref_val_ == 0 && load == 0) return 0;
  const std::uint64_t first = st_ref_val_ == 0 ? load + 1 : st_ref_val_;
  if (k < first) {
    if (st_ref_val_ != 0) return static_cast<std::uint32_t>(st_ref_val_ - k);
    return k == 0 ? 0u : static_cast<std::uint32_t>(load - (k - 1));
  }
  if (load == 0) return 0;
  const std::uint64_t j = (k - first) % (load + 1);
  return j == 0 ? 0u : static_cast<std::uint32_t>(load + 1 - j);
}

void Scs::systick_rebase(std::uint64_t cycle) {
  st_ref_val_ = systick_value(cycle);
  st_ref_tick_ = ticks_at(cycle);
  st_wraps_ = !(st_ref_val_ == 0 && st_load_ == 0);
  st_next_wrap_ = first_wrap_after_ref();
}

void Scs::catch_up(std::uint64_t cycle) {
  if (!st_enable_ || !st_wraps_) return;
  const std::uint64_t now = ticks_at(cycle);
  if (st_next_wrap_ > now) return;
  if (st_load_ == 0) {
    st_wraps_ = false;
  } else {
    const std::uint64_t period = static_cast<std::uint64_t>(st_load_) + 1;
    st_next_wrap_ += ((now - st_next_wrap_) / period + 1) * period;
  }
  st_countflag_ = true;
  if (st_tickint_) set_pending(kSysTick);
}

std::uint64_t Scs::next_tick_cycle() const {
  // Every wrap counts, with or without TICKINT: COUNTFLAG changes there and
  // a polling loop must see it.
  if (!st_enable_ || !st_wraps_) return kNever;
  return cycle_of_tick(st_next_wrap_);
}

// --------------------------------------------------------------- registers

bool Scs::claims(std::uint32_t offset) const {
  const std::uint32_t w = offset & ~3u;
  if (w == 0x004 || w == 0x008) return true;
  if (w >= 0x010 && w <= 0x01C) return true;
  if (w >= 0x100 && w < 0x120) return true;
  if (w >= 0x180 && w < 0x1A0) return true;
  if (w >= 0x200 && w < 0x220) return true;
  if (w >= 0x280 && w < 0x2A0) return true;
  if (w >= 0x300 && w < 0x320) return true;
  if (w >= 0x400 && w < 0x4F0) return true;
  if (w >= 0xD00 && w <= 0xD3C) return true;
  if (w == 0xF00) return true;
  return false;
}

std::uint32_t Scs::read_word(std::uint32_t w, std::uint64_t cycle, bool side_effects, bool& stable) {
  auto bits_of = [](const auto& arr, std::size_t first, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 32 && first + i < n; ++i)
      if (arr[first + i]) v |= 1u << i;
    return v;
  };
  if (w == 0x004) return 1;  // up to 64 interrupt lines
  if (w == 0x008) return 0;
  if (w == 0x010) {
    if (side_effects) catch_up(cycle);
    std::uint32_t v = (st_enable_ ? kEnable : 0) | (st_tickint_ ? kTickInt : 0) | (st_clksource_ ? kClkSource : 0) |
                      (st_countflag_ ? kCountFlag : 0);
    if (st_countflag_) stable = false;
    if (side_effects) st_countflag_ = false;
    return v;
  }
  if (w == 0x014) return st_load_;
  if (w == 0x018) {
    if (st_enable_) stable = false;
    return systick_value(cycle);
  }
  if (w == 0x01C) return kCalib;
  if (w >= 0x100 && w < 0x120) return bits_of(enabled_, (w - 0x100) * 8, kNumIrqs);
  if (w >= 0x180 && w < 0x1A0) return bits_of(enabled_, (w - 0x180) * 8, kNumIrqs);
  if (w >= 0x200 && w < 0x220) return bits_of(pending_, 16 + (w - 0x200) * 8, kNumExceptions);
  if (w >= 0x280 && w < 0x2A0) return bits_of(pending_, 16 + (w - 0x280) * 8, kNumExceptions);
  if (w >= 0x300 && w < 0x320) return bits_of(active_, 16 + (w - 0x300) * 8, kNumExceptions);
  if (w >= 0x400 && w < 0x4F0) {
    std::uint32_t v = 0;
    for (std::uint32_t i = 0; i < 4; ++i) {
      const std::uint32_t n = w - 0x400 + i;
      if (n < kNumIrqs) v |= static_cast<std::uint32_t>(ipr_[n]) << (8 * i);
    }
    return v;
  }
  switch (w) {
    case 0xD00: return kCpuid;
    case 0xD04: {
      std::uint32_t v = static_cast<std::uint32_t>(current_) & 0x1FFu;
      int others = 0;
      for (int e = 1; e < kNumExceptions; ++e)
        if (active_[static_cast<std::size_t>(e)] && e != current_) ++others;
      if (others == 0) v |= 1u << 11;  // RETTOBASE
      const int top = top_pending();
      v |= (static_cast<std::uint32_t>(top) & 0x3FFu) << 12;
      for (int e = 16; e < kNumExceptions; ++e)
        if (pending_[static_cast<std::size_t>(e)]) {
          v |= 1u << 22;  // ISRPENDING
          break;
        }
      if (pending_[kSysTick]) v |= 1u << 26;
      if (pending_[kPendSv]) v |= 1u << 28;
      if (pending_[kNmi]) v |= 1u << 31;
      return v;
    }
    case 0xD08: return vtor_;
    case 0xD0C: return 0xFA050000u | (prigroup_ << 8);
    case 0xD10: return 0;
    case 0xD14: return ccr_;
    case 0xD18:
    case 0xD1C:
    case 0xD20: {
      std::uint32_t v = 0;
      for (std::uint32_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(shpr_[w - 0xD18 + i]) << (8 * i);
      return v;
    }
    case 0xD24: {
      std::uint32_t v = shcsr_enables_;
      if (active_[kMemManage]) v |= 1u << 0;
      if (active_[kBusFault]) v |= 1u << 1;
      if (active_[kUsageFault]) v |= 1u << 3;
      if (active_[kSvCall]) v |= 1u << 7;
      if (active_[kDebugMon]) v |= 1u << 8;
      if (active_[kPendSv]) v |= 1u << 10;
      if (active_[kSysTick]) v |= 1u << 11;
      if (pending_[kUsageFault]) v |= 1u << 12;
      if (pending_[kMemManage]) v |= 1u << 13;
      if (pending_[kBusFault]) v |= 1u << 14;
      if (pending_[kSvCall]) v |= 1u << 15;
      return v;
    }
    case 0xD28: return cfsr_;
    case 0xD2C: return hfsr_;
    case 0xD30: return 0;
    case 0xD34: return mmfar_;
    case 0xD38: return bfar_;
    case 0xD3C: return 0;
    default: return 0;
  }
}

Scs::ReadResult Scs::read(std::uint32_t offset, unsigned size, std::uint64_t cycle) {
  ReadResult r;
  const std::uint32_t w = offset & ~3u;
  const std::uint32_t lanes = lanes_of(offset, size);
  // COUNTFLAG clears only when its byte is read.
  const bool touches_flag = w == 0x010 && (lanes & kCountFlag) != 0;
  std::uint32_t v;
  if (w == 0x010 && !touches_flag) {
    catch_up(cycle);
    bool dummy = true;
    v = read_word(w, cycle, false, dummy);
  } else {
    v = read_word(w, cycle, true, r.stable);
  }
  r.value = (v & lanes) >> (8 * (offset & 3u));
  return r;
}

std::uint32_t Scs::peek(std::uint32_t offset, std::uint64_t cycle) const {
  // Reading without side effects: work on a copy brought up to date.
  Scs copy = *this;
  copy.on_change = nullptr;
  copy.on_reset_request = nullptr;
  copy.catch_up(cycle);
  bool stable = true;
  return copy.read_word(offset & ~3u, cycle, false, stable);
}

void Scs::write(std::uint32_t offset, unsigned size, std::uint32_t value, std::uint64_t cycle) {
  const std::uint32_t shift = 8 * (offset & 3u);
  const std::uint32_t lanes = lanes_of(offset, size);
  write_word(offset & ~3u, (value << shift) & lanes, lanes, cycle);
}

void Scs::write_word(std::uint32_t w, std::uint32_t v, std::uint32_t lanes, std::uint64_t cycle) {
  auto apply_bits = [&](std::size_t first, std::size_t n, auto&& fn) {
    for (std::size_t i = 0; i < 32; ++i)
      if ((v >> i) & 1u && first + i < n) fn(first + i);
  };
  if (w >= 0x010 && w <= 0x01C) catch_up(cycle);
  switch (w) {
    case 0x010: {
      if ((lanes & 0xFFu) == 0) return;
      const bool en = (v & kEnable) != 0;
      const bool clk = (v & kClkSource) != 0;
      if (st_enable_ && clk != st_clksource_) {
        systick_rebase(cycle);  // value so far at the old rate
        st_clksource_ = clk;
        st_ref_tick_ = ticks_at(cycle);
        st_next_wrap_ = first_wrap_after_ref();
      }
      st_clksource_ = clk;
      st_tickint_ = (v & kTickInt) != 0;
      if (en && !st_enable_) {
        st_enable_ = true;
        st_ref_val_ = st_held_;
        st_ref_tick_ = ticks_at(cycle);
        st_wraps_ = !(st_ref_val_ == 0 && st_load_ == 0);
        st_next_wrap_ = first_wrap_after_ref();
      } else if (!en && st_enable_) {
        st_held_ = systick_value(cycle);
        st_enable_ = false;
      }
      changed();
      return;
    }
    case 0x014: {
      const std::uint32_t old = st_load_;
      st_load_ = ((st_load_ & ~lanes) | v) & 0x00FFFFFFu;
      if (st_enable_ && old != st_load_) {
        // The new reload applies from the next reload on.
        const std::uint32_t keep = st_load_;
        st_load_ = old;
        const std::uint32_t now_val = systick_value(cycle);
        st_load_ = keep;
        st_ref_val_ = now_val;
        st_ref_tick_ = ticks_at(cycle);
        st_wraps_ = !(st_ref_val_ == 0 && st_load_ == 0);
        st_next_wrap_ = first_wrap_after_ref();
      }
      changed();
      return;
    }
    case 0x018:
      // Any write clears the counter and COUNTFLAG.
      st_countflag_ = false;
      st_held_ = 0;
      if (st_enable_) {
        st_ref_val_ = 0;
        st_ref_tick_ = ticks_at(cycle);
        st_wraps_ = st_load_ != 0;
        st_next_wrap_ = first_wrap_after_ref();
      }
      changed();
      return;
    default: break;
  }
  if (w >= 0x100 && w < 0x120) {
    apply_bits((w - 0x100) * 8, kNumIrqs, [&](std::size_t i) { enabled_[i] = true; });
    changed();
    return;
  }
  if (w >= 0x180 && w < 0x1A0) {
    apply_bits((w - 0x180) * 8, kNumIrqs, [&](std::size_t i) { enabled_[i] = false; });
    changed();
    return;
  }
  if (w >= 0x200 && w < 0x220) {
    apply_bits(16 + (w - 0x200) * 8, kNumExceptions, [&](std::size_t e) { pending_[e] = true; });
    changed();
    return;
  }
  if (w >= 0x280 && w < 0x2A0) {
    apply_bits(16 + (w - 0x280) * 8, kNumExceptions, [&](std::size_t e) { set_pending(static_cast<int>(e), false); });
    changed();
    return;
  }
  if (w >= 0x400 && w < 0x4F0) {
    for (std::uint32_t i = 0; i < 4; ++i) {
      const std::uint32_t n = w - 0x400 + i;
      if (((lanes >> (8 * i)) & 0xFFu) != 0 && n < kNumIrqs) ipr_[n] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xF0u);
    }
    changed();
    return;
  }
  switch (w) {
    case 0xD04:
      if (v & (1u << 31)) set_pending(kNmi);
      if (v & (1u << 28)) set_pending(kPendSv);
      if (v & (1u << 27)) set_pending(kPendSv, false);
      if (v & (1u << 26)) set_pending(kSysTick);
      if (v & (1u << 25)) set_pending(kSysTick, false);
      return;
    case 0xD08:
      vtor_ = ((vtor_ & ~lanes) | v) & 0x3FFFFF80u;
      return;
    case 0xD0C:
      if (lanes != 0xFFFFFFFFu || (v >> 16) != 0x05FA) return;  // needs the key
      prigroup_ = (v >> 8) & 7u;
      changed();
      if ((v & 0x5u) != 0 && on_reset_request) on_reset_request();
      return;
    case 0xD14:
      ccr_ = ((ccr_ & ~lanes) | v) & kCcrWritable;
      return;
    case 0xD18:
    case 0xD1C:
    case 0xD20:
      for (std::uint32_t i = 0; i < 4; ++i) {
        const std::uint32_t n = w - 0xD18 + i;
        // Slots without a configurable priority read as zero.
        const bool slot = n <= 2 || n == 7 || n == 8 || n == 10 || n == 11;
        if (((lanes >> (8 * i)) & 0xFFu) != 0 && slot) shpr_[n] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xF0u);
      }
      changed();
      return;
    case 0xD24:
      shcsr_enables_ = ((shcsr_enables_ & ~lanes) | v) & (7u << 16);
      changed();
      return;
    case 0xD28: cfsr_ &= ~v; return;  // write one to clear
    case 0xD2C: hfsr_ &= ~v; return;
    case 0xD34: mmfar_ = (mmfar_ & ~lanes) | v; return;
    case 0xD38: bfar_ = (bfar_ & ~lanes) | v; return;
    case 0xF00:
      if ((v & 0x1FFu) < kNumIrqs) set_pending(16 + static_cast<int>(v & 0x1FFu));
      return;
    default: return;
  }
}

}  // namespace vbsim::core

/*
 * Computes the SysTick counter from a reference point (ref_val_ at clock edge ref_tick_) rather
 * than stepping it. value() derives the count from the edges elapsed since then, and catch_up()
 * moves next_wrap_ past the current edge and raises COUNTFLAG. Writes that change the rate, the
 * reload or the enable first read the counter under the old settings, then restart the reference
 * from that value, so the count stays continuous. next_tick_cycle() turns next_wrap_ back into the
 * cycle at which catch_up() will next see a wrap.
 */
#include "core/systick.hpp"

namespace vbsim::core {

namespace {
constexpr std::uint32_t CTRL = SysTick::kTable.at("CTRL"), LOAD = SysTick::kTable.at("LOAD"),
                        VAL = SysTick::kTable.at("VAL"), CALIB = SysTick::kTable.at("CALIB");
}  // namespace

std::uint64_t SysTick::first_wrap_after_ref() const {
  // From a reference at 0, the counter reloads on the next edge and needs load+1 edges to reach 0
  // again; from a value v, it needs v edges.
  return ref_tick_ + (ref_val_ == 0 ? static_cast<std::uint64_t>(load_) + 1 : ref_val_);
}

std::uint32_t SysTick::value(std::uint64_t cycle) const {
  if (!enable_) return held_;
  const std::uint64_t k = ticks_at(cycle) - ref_tick_;
  const std::uint64_t load = load_;
  // A counter at 0 with a zero reload never reloads, so it stays at 0.
  if (ref_val_ == 0 && load == 0) return 0;
  const std::uint64_t first = ref_val_ == 0 ? load + 1 : ref_val_;
  if (k < first) {
    if (ref_val_ != 0) return static_cast<std::uint32_t>(ref_val_ - k);
    // From a reference at 0 with load 3: k=0 gives 0, k=1 gives the reload value 3, and k=2 gives
    // 2.
    return k == 0 ? 0u : static_cast<std::uint32_t>(load - (k - 1));
  }
  if (load == 0) return 0;
  // After the first wrap the count repeats every load+1 edges. With load 3 and ref_val 2: k=2
  // gives j=0 and so 0, k=3 gives 3, and k=6 gives 0 again.
  const std::uint64_t j = (k - first) % (load + 1);
  return j == 0 ? 0u : static_cast<std::uint32_t>(load + 1 - j);
}

void SysTick::restart_from(std::uint32_t val, std::uint64_t cycle) {
  ref_val_ = val;
  ref_tick_ = ticks_at(cycle);
  wraps_ = !(ref_val_ == 0 && load_ == 0);
  next_wrap_ = first_wrap_after_ref();
}

bool SysTick::catch_up(std::uint64_t cycle) {
  if (!enable_ || !wraps_) return false;
  const std::uint64_t now = ticks_at(cycle);
  if (next_wrap_ > now) return false;
  // With a zero reload, the counter wrapped once from its nonzero start and now stays at 0.
  if (load_ == 0) {
    wraps_ = false;
  } else {
    const std::uint64_t period = static_cast<std::uint64_t>(load_) + 1;
    // Skips every wrap up to now in one step, so several missed wraps raise COUNTFLAG and pend
    // only once. With next 10, now 25 and period 4, next becomes 10+16=26, the first wrap after
    // now.
    next_wrap_ += ((now - next_wrap_) / period + 1) * period;
  }
  countflag_ = true;
  return tickint_;
}

std::uint64_t SysTick::next_tick_cycle() const {
  // Every wrap counts, with or without TICKINT: COUNTFLAG changes there and
  // a polling loop must see it.
  if (!enable_ || !wraps_) return kNever;
  return cycle_of_tick(next_wrap_);
}

std::uint32_t SysTick::read(std::uint32_t offset, std::uint64_t cycle, bool side_effects, bool& stable) {
  switch (offset) {
    case CTRL: {
      const std::uint32_t v = (enable_ ? kEnable : 0) | (tickint_ ? kTickInt : 0) | (clksource_ ? kClkSource : 0) |
                              (countflag_ ? kCountFlag : 0);
      // A read may clear the flag, so a repeated read can give a different value.
      if (countflag_) stable = false;
      if (side_effects) countflag_ = false;
      return v;
    }
    case LOAD: return load_;
    case VAL:
      if (enable_) stable = false;
      return value(cycle);
    case CALIB: return kCalib;
    default: return 0;
  }
}

void SysTick::write_ctrl(std::uint32_t v, std::uint64_t cycle) {
  const bool en = (v & kEnable) != 0;
  const bool clk = (v & kClkSource) != 0;
  if (enable_ && clk != clksource_) {
    const std::uint32_t so_far = value(cycle);  // at the old rate
    // The source is switched before restart_from, so the reference edge count is taken at the new
    // rate.
    clksource_ = clk;
    restart_from(so_far, cycle);
  }
  clksource_ = clk;
  tickint_ = (v & kTickInt) != 0;
  if (en && !enable_) {
    enable_ = true;
    restart_from(held_, cycle);
  } else if (!en && enable_) {
    held_ = value(cycle);
    enable_ = false;
  }
}

void SysTick::write_load(std::uint32_t v, std::uint32_t lanes, std::uint64_t cycle) {
  const std::uint32_t old = load_;
  // This is read before load_ changes, because value() depends on load_.
  const std::uint32_t now_val = value(cycle);
  // Bits outside the written lanes keep their old value, and the result is cut to the 24-bit
  // counter width.
  load_ = ((load_ & ~lanes) | v) & 0x00FFFFFFu;
  // The new reload applies from the next reload on.
  if (enable_ && old != load_) restart_from(now_val, cycle);
}

void SysTick::write(std::uint32_t offset, std::uint32_t v, std::uint32_t lanes, std::uint64_t cycle) {
  switch (offset) {
    case CTRL:
      // Every writable CTRL bit lies in the low byte, so a write that misses it changes nothing.
      if ((lanes & 0xFFu) != 0) write_ctrl(v, cycle);
      return;
    case LOAD: write_load(v, lanes, cycle); return;
    case VAL:
      // Any write clears the counter and COUNTFLAG.
      countflag_ = false;
      held_ = 0;
      if (enable_) {
        ref_val_ = 0;
        ref_tick_ = ticks_at(cycle);
        // With a zero reload, the counter sits at 0 and no wrap is to come.
        wraps_ = load_ != 0;
        next_wrap_ = first_wrap_after_ref();
      }
      return;
    default: return;
  }
}

}  // namespace vbsim::core

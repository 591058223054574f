// The run loop: fetch through the decode cache, the IT condition, dispatch
// through the handler stored in the decoded entry, and the slow conditions
// (stop requests, breakpoints, fast forward) kept off the common path.
#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "core.hpp"
#include "decoder.hpp"
#include "timing.hpp"
#include "vbsim/cpu/cpu.hpp"

namespace vbsim::cpu {

namespace {

// The loop evidence for fast forward: the registers at the last check of
// the anchor (the target of a taken backward branch).
struct Snapshot {
  std::array<std::uint32_t, 15> r{};
  std::uint32_t apsr = 0;
  std::uint8_t it = 0;
  std::uint8_t primask = 0, faultmask = 0, basepri = 0;  // a loop may set and clear them
  std::uint32_t pipe_next = 1;  // and the timing state, so that every repetition costs the same
  std::uint8_t pipe_dest = 16;
  std::uint32_t flash_line = FlashState::kNoLine;
  std::uint64_t flash_wait = 0;  // until the prefetched line is there
  bool operator==(const Snapshot&) const = default;
};

Snapshot snap(const State& s, std::uint64_t now) {
  Snapshot n;
  std::copy_n(s.r.begin(), 15, n.r.begin());
  n.apsr = s.apsr;
  n.it = s.it;
  n.primask = s.primask;
  n.faultmask = s.faultmask;
  n.basepri = s.basepri;
  n.pipe_next = s.pipe_next;
  n.pipe_dest = s.pipe_dest;
  n.flash_line = s.flash.line;
  n.flash_wait = s.flash.ready > now ? s.flash.ready - now : 0;
  return n;
}

}  // namespace

bool not_decoded(Core& c, std::uint32_t /*insn*/) {
  c.undecoded = true;
  c.completed = false;
  return false;
}

struct Cpu::Impl {
  explicit Impl(Bus& bus) : core(bus) {}
  Core core;
  std::vector<std::vector<Decoded>> caches;
  std::size_t code_mem = 0;  // index into core.mems of the last code fetch

  // Cycles (the limit is in cycles) and instructions of this run.
  std::uint64_t limit = 0, cycles = 0, insns = 0;
  std::uint64_t skipped = 0;  // instructions

  std::unordered_set<std::uint32_t> breakpoints;
  bool skip_once = false;
  std::uint32_t skip_addr = 0;

  bool fast_forward = false;
  bool ff_active = false;  // this run: fast forward on, nothing that must see every instruction
  bool ff_dirty = true;
  std::uint32_t ff_anchor = 1;  // odd: none
  std::uint64_t ff_cycles = 0, ff_insns = 0;
  std::uint32_t ff_visits = 0, ff_next_check = 1;
  // Other backward branches since the anchor last came round: a loop that
  // calls a function returns backwards inside itself, so the anchor stays
  // until this many went by without it.
  static constexpr std::uint32_t kAnchorAway = 64;
  std::uint32_t ff_away = 0;
  Snapshot ff_saved;

  Decoded* fetch(std::uint32_t pc);
  void decode_into(Decoded& d, const Mem& m, std::uint32_t off) const;
  bool slow_checks(std::uint32_t pc);
  [[gnu::noinline]] bool in_it_block(const Decoded& d);
  void ff_visit(std::uint32_t target);
  [[gnu::noinline]] void ff_check(std::uint32_t target);
  template <bool SLOW, bool BREAKPOINTS>
  void loop();
};

void Cpu::Impl::decode_into(Decoded& d, const Mem& m, std::uint32_t off) const {
  const std::uint32_t in_line = (m.base + off) & 7;
  std::uint16_t hw1 = 0;
  std::memcpy(&hw1, m.host + off, 2);
  const bool wide = is_32bit(hw1);
  std::uint32_t raw = hw1;
  if (wide) {
    std::uint16_t hw2 = 0;
    std::memcpy(&hw2, m.host + off + 2, 2);
    raw = (static_cast<std::uint32_t>(hw1) << 16) | hw2;
  }
  const Match match = decode(raw, wide);
  d.raw = raw;
  const unsigned length = wide ? 4 : 2;
  const auto bits = static_cast<std::uint8_t>(
      kDecoded | (wide ? kWide : 0) | (in_line == 0 || in_line + length > 8 ? kNewLine : 0) | (m.flash ? kInFlash : 0));
  if (match.encoding != nullptr) {
    d.fn = match.encoding->fn;
    d.index = match.index;
    d.flags = match.encoding->flags | bits;
    d.cost = timing::decoded_cost(match.index, raw);
  } else {
    d.fn = exec_undefined;
    d.index = 0xFFFF;
    d.flags = kImpure | bits;
    d.cost = 1;
  }
}

// The decoded entry for pc, or nullptr after setting a fetch fault.
Decoded* Cpu::Impl::fetch(std::uint32_t pc) {
  const std::vector<Mem>& mems = core.mems;
  std::size_t i = code_mem;
  if (i >= mems.size() || pc - mems[i].base >= mems[i].size) {
    i = 0;
    while (i < mems.size() && pc - mems[i].base >= mems[i].size) ++i;
    if (i == mems.size()) {
      core.fault(Fault::kFetchBus, pc);
      return nullptr;
    }
    code_mem = i;
  }
  const Mem& m = mems[i];
  const std::uint32_t off = pc - m.base;
  Decoded& d = (*m.code)[off >> 1];
  if (d.fn != not_decoded && m.writable) {
    // Code in RAM: the bytes must still be the ones decoded.
    std::uint16_t hw[2] = {};
    if (off + d.length() > m.size) {
      d.fn = not_decoded;
    } else {
      std::memcpy(hw, m.host + off, d.length());
      const std::uint32_t now = d.length() == 4 ? (static_cast<std::uint32_t>(hw[0]) << 16) | hw[1] : hw[0];
      if (now != d.raw) d.fn = not_decoded;
    }
  }
  if (d.fn == not_decoded) {
    std::uint16_t hw1 = 0;
    std::memcpy(&hw1, m.host + off, 2);
    if (is_32bit(hw1) && off + 4 > m.size) {
      core.fault(Fault::kFetchBus, pc + 2);
      return nullptr;
    }
    decode_into(d, m, off);
  }
  return &d;
}

// Conditions checked before an instruction only when something asked for
// attention or breakpoints are set. True: the run ends here.
bool Cpu::Impl::slow_checks(std::uint32_t pc) {
  Core& c = core;
  if (c.pending.attention) {
    c.pending.attention = false;
    if (c.imprecise) {
      c.imprecise = false;
      c.exit = Exit{Stop::kImpreciseFault, Fault::kNone, 0, false};
      return true;
    }
    if (c.stop_requested) {
      c.stop_requested = false;
      c.exit = Exit{Stop::kRequested, Fault::kNone, 0, false};
      return true;
    }
  }
  if (cycles >= limit) {
    c.exit = Exit{};
    return true;
  }
  if (!c.s.thumb) {
    c.pending.attention = true;
    c.fault(Fault::kInvState);
    return true;
  }
  // The step-over is for the next instruction only, whether or not a
  // breakpoint is set yet (every run starts with this check).
  if (skip_once) {
    skip_once = false;
    if (skip_addr == pc) return false;
  }
  if (!breakpoints.empty() && breakpoints.contains(pc)) {
    c.exit = Exit{Stop::kBreakpoint, Fault::kNone, pc, false};
    return true;
  }
  return false;
}

// An instruction inside an IT block: it runs when its condition passes
// (BKPT regardless), else it is skipped at a cost of 1 (a stall of 1 less
// its decoded cost). ITSTATE moves on unless the instruction stopped
// before completing.
bool Cpu::Impl::in_it_block(const Decoded& d) {
  Core& c = core;
  if (d.fn == not_decoded) return not_decoded(c, d.raw);  // ITSTATE stays for the retry
  const std::uint8_t it = c.s.it;
  bool go_on = true;
  if (c.cond(it >> 4) || (d.raw >> 8) == 0xBE) {
    go_on = d.fn(c, d.raw);
  } else {
    c.stall = 1 - static_cast<std::int64_t>(d.cost);
  }
  if (go_on || c.completed) c.s.it = it_advance(it);
  return go_on;
}

// The common outcomes (another backward branch while the anchor holds, a
// visit before the next check is due) stay inline in the loop.
inline void Cpu::Impl::ff_visit(std::uint32_t target) {
  if (core.impure_seen) {  // set by handlers impure only for some operands
    core.impure_seen = false;
    ff_dirty = true;
  }
  if (target != ff_anchor) {
    if (ff_anchor != 1 && ++ff_away <= kAnchorAway) return;
  } else {
    ff_away = 0;
    if (++ff_visits < ff_next_check) return;
  }
  ff_check(target);
}

void Cpu::Impl::ff_check(std::uint32_t target) {
  if (target != ff_anchor) {
    ff_away = 0;
    ff_anchor = target;
    ff_saved = snap(core.s, cycles);
    ff_cycles = cycles;
    ff_insns = insns;
    ff_dirty = false;
    ff_visits = 0;
    ff_next_check = 1;
    return;
  }
  ff_visits = 0;
  if (ff_next_check < (1u << 12)) ff_next_check *= 2;
  const Snapshot now = snap(core.s, cycles);
  // An instruction may end past the limit: then there is nothing to skip.
  if (!ff_dirty && now == ff_saved && cycles > ff_cycles && cycles < limit) {
    const std::uint64_t period = cycles - ff_cycles, period_insns = insns - ff_insns;
    const std::uint64_t k = (limit - cycles) / period;
    if (core.s.flash.ready > cycles) core.s.flash.ready += k * period;
    cycles += k * period;
    insns += k * period_insns;
    skipped += k * period_insns;
    ff_next_check = 1;
  }
  ff_saved = now;
  ff_cycles = cycles;
  ff_insns = insns;
  ff_dirty = false;
}

// SLOW: fast forward or breakpoints (BREAKPOINTS: some are set), each
// looked at only in the loop that needs it; run() takes loop<true, false>
// exactly when fast forward is active.
template <bool SLOW, bool BREAKPOINTS>
void Cpu::Impl::loop() {
  constexpr bool kFastForward = SLOW && !BREAKPOINTS;
  Core& c = core;
  State& s = c.s;
  // The code region of the last fetch, kept in registers.
  // Code in writable regions always goes through fetch() for its check.
  std::uint32_t code_base = 1, code_fast_size = 0;
  Decoded* code = nullptr;
  const std::uint64_t lim = limit;
  // Cycles in a register; the instruction count stays in memory (kept
  // apart, the two are not paired into one vector the calls make spill).
  std::uint64_t n = cycles;
  // PC in a register: only the loop moves it (handlers set next_pc), so the
  // chain from one instruction's address to the next stays out of memory.
  std::uint32_t pc = s.r[kPc];
  // An instruction reached from the one before it, with the flash settings
  // unchanged, lies in the line that one was fetched from unless it starts
  // or crosses a line: its fetch costs nothing and is not looked at. A
  // branch, the run's start and anything that asked for attention (among
  // them a change of FLASH_ACR) take the full rule. With no wait state
  // there is no rule to take.
  // Fast forward must also hear of every impure instruction: that bit
  // joins the masks, and the same test finds both.
  const auto reset_masks = [&c] {
    c.reset_fetch_masks();
    if constexpr (SLOW) {
      c.fetch_mask |= kImpure;
      c.branch_mask |= kImpure;
      c.line_mask |= kImpure;
    }
  };
  reset_masks();
  // The slow conditions are looked at after an instruction that asked for
  // them (Pending), and here before the first: run() always asks.
  if (c.pending.attention || BREAKPOINTS) {
    if (slow_checks(pc)) return;
  }
  for (;;) {
    if (n >= lim) [[unlikely]] {
      c.exit = Exit{};
      break;
    }
    // No pointer is formed outside the region: before the first fetch
    // there is no region at all.
    const std::uint32_t off = pc - code_base;
    const Decoded* d = nullptr;
    if (off < code_fast_size) [[likely]] {
      d = code + (off >> 1);
    } else {
      d = fetch(pc);
      if (d == nullptr) break;
      const Mem& m = core.mems[code_mem];
      code_base = m.base;
      code_fast_size = m.writable ? 0 : m.size;
      code = m.code->data();
    }
    const std::uint32_t next = pc + d->length();
    c.next_pc = next;
    if ((d->flags & c.fetch_mask) != 0) [[unlikely]] {
      if constexpr (SLOW) {
        if ((d->flags & kImpure) != 0) ff_dirty = true;
      }
      c.fetch_mask = c.line_mask;
      n += c.flash.fetch(s.flash, pc, d->length(), n, (d->flags & kInFlash) != 0);
    }
    cycles = n;  // exact for a Bus call during the instruction
    const bool go_on = s.it == 0 ? d->fn(c, d->raw) : in_it_block(*d);
    if (!go_on) [[unlikely]] {
      c.pending.branched = false;
      if (!c.completed) {  // faulted or stopped before it: nothing moves on
        c.stall = 0;
        if (c.undecoded) [[unlikely]] {
          // Not decoded yet: decode it (fetch() does) and start it again.
          c.undecoded = false;
          if (fetch(pc) == nullptr) break;
          continue;
        }
        break;
      }
      c.completed = false;
    }
    // The one place an instruction's cycles are charged: its decoded cost
    // and the stall its execution found.
    n += d->cost + static_cast<std::uint64_t>(c.stall);
    c.stall = 0;
    ++insns;
    if (!go_on) [[unlikely]] {
      // It completed and ended the run: PC moves on past it.
      s.r[kPc] = c.next_pc;
      break;
    }
    if (!c.pending.any() && !BREAKPOINTS) [[likely]] {
      pc = next;
      s.r[kPc] = pc;
      continue;
    }
    if (c.pending.branched) {
      c.pending.branched = false;
      c.fetch_mask = c.branch_mask;
      const std::uint32_t from = pc;
      pc = c.next_pc;
      s.r[kPc] = pc;
      // A backward branch: the evidence for fast forward.
      if constexpr (kFastForward) {
        if (pc <= from) {
          cycles = n;
          ff_visit(pc);
          n = cycles;
        }
      }
    } else {
      pc = next;
      s.r[kPc] = pc;
    }
    if (c.pending.attention || BREAKPOINTS) {
      cycles = n;
      reset_masks();
      if (slow_checks(pc)) return;
    }
  }
  cycles = n;
}

Cpu::Cpu(Bus& bus) : impl_(std::make_unique<Impl>(bus)), state_(&impl_->core.s) {}
Cpu::~Cpu() = default;

void Cpu::set_regions(std::span<const Region> regions) {
  Impl& m = *impl_;
  m.core.mems.clear();
  m.core.clear_hints();
  m.caches.clear();
  m.caches.reserve(regions.size());
  for (const Region& r : regions) {
    m.caches.emplace_back((r.size + 1) / 2);
    m.core.mems.push_back(Mem{r.base, r.size, r.host, r.writable, r.flash, &m.caches.back()});
  }
  m.code_mem = 0;
}

void Cpu::invalidate(std::uint32_t addr, std::uint32_t size) {
  for (Mem& m : impl_->core.mems) {
    const std::uint64_t lo = std::max<std::uint64_t>(addr, m.base);
    const std::uint64_t hi = std::min<std::uint64_t>(std::uint64_t{addr} + size, std::uint64_t{m.base} + m.size);
    if (lo >= hi) continue;
    // A 32-bit instruction starting just below the range covers it too.
    const std::uint64_t first = (lo - m.base) / 2 == 0 ? 0 : (lo - m.base) / 2 - 1;
    // The whole entry: flags left behind would still charge a fetch.
    for (std::uint64_t i = first; i < (hi - m.base + 1) / 2; ++i) (*m.code)[i] = Decoded{};
  }
}

void Cpu::set_mask_watch(bool on) { impl_->core.mask_watch = on; }

void Cpu::set_traps(bool unaligned, bool div_by_zero) {
  impl_->core.trap_unaligned = unaligned;
  impl_->core.trap_div0 = div_by_zero;
}

void Cpu::set_priority_bits(unsigned bits) {
  bits = std::min(bits, 8u);
  impl_->core.prio_mask = static_cast<std::uint8_t>(0xFF00u >> bits);
}

Exit Cpu::run(std::uint64_t max_cycles) {
  Impl& m = *impl_;
  m.limit = max_cycles;
  m.cycles = 0;
  m.insns = 0;
  m.core.pending.attention = true;  // EPSR.T and requests made between runs
  m.core.completed = false;
  m.core.pending.branched = false;
  m.ff_anchor = 1;
  m.ff_away = 0;
  m.ff_active = m.fast_forward && !m.core.watch && m.breakpoints.empty();
  if (!m.breakpoints.empty()) {
    m.loop<true, true>();
  } else if (m.ff_active) {
    m.loop<true, false>();
  } else {
    m.loop<false, false>();
  }
  FlashState& f = m.core.s.flash;
  if (m.core.exit.stop == Stop::kFault) m.core.flash.undo(f, m.core.s.r[kPc]);
  // The prefetch's progress, counted from the next run's start.
  f.ready = f.ready > m.cycles ? f.ready - m.cycles : 0;
  return m.core.exit;
}

std::uint64_t Cpu::run_cycles() const { return impl_->cycles; }
std::uint64_t Cpu::run_instructions() const { return impl_->insns; }

void Cpu::request_stop() {
  impl_->core.stop_requested = true;
  impl_->core.pending.attention = true;
}

void Cpu::set_fast_forward(bool on) { impl_->fast_forward = on; }
void Cpu::taint() { impl_->ff_dirty = true; }
std::uint64_t Cpu::fast_forwarded() const { return impl_->skipped; }

std::uint32_t Cpu::stack_low() const { return impl_->core.stack_low; }
void Cpu::reset_stack_low(std::uint32_t sp) { impl_->core.stack_low = sp; }

void Cpu::set_breakpoint(std::uint32_t addr, bool on) {
  if (on) {
    impl_->breakpoints.insert(addr & ~1u);
  } else {
    impl_->breakpoints.erase(addr & ~1u);
  }
}
void Cpu::skip_breakpoint_once(std::uint32_t addr) {
  impl_->skip_once = true;
  impl_->skip_addr = addr & ~1u;
}
void Cpu::cancel_breakpoint_skip() { impl_->skip_once = false; }
void Cpu::watch_data(bool on) { impl_->core.watch = on; }

InsnInfo Cpu::describe(std::uint32_t addr) const {
  InsnInfo info;
  addr &= ~1u;
  for (const Mem& m : impl_->core.mems) {
    if (addr - m.base >= m.size) continue;
    Decoded d;
    const std::uint32_t off = addr - m.base;
    std::uint16_t hw1 = 0;
    std::memcpy(&hw1, m.host + off, 2);
    if (is_32bit(hw1) && off + 4 > m.size) return info;
    impl_->decode_into(d, m, off);
    info.length = d.length();
    if (d.index != 0xFFFF) {
      const Encoding& e = encoding_at(d.index);
      info.name = std::string(e.name);
      info.sleeps = d.fn == encoding_at(d.index).fn && (info.name.starts_with("WFI") || info.name.starts_with("WFE"));
    } else {
      info.name = "UNDEFINED";
    }
    return info;
  }
  return info;
}

// ---- accesses outside the regions ----

bool Core::load_bus(std::uint32_t a, unsigned n, std::uint32_t& v, bool unpriv) {
  if ((a & (n - 1)) != 0) {
    // Unaligned without the trap: done as byte accesses, little-endian.
    std::uint32_t r = 0;
    for (unsigned i = 0; i < n; ++i) {
      std::uint32_t b = 0;
      if (!load<1>(a + i, b, unpriv)) return false;
      r |= b << (8 * i);
    }
    v = r;
    return true;
  }
  std::uint32_t value = 0;
  if (bus.read(a, n, !unpriv && s.privileged(), value) == Access::kFault) {
    fault(Fault::kDataBus, a, false);
    return false;
  }
  v = n == 4 ? value : (value & ((1u << (8 * n)) - 1));
  if (watch) bus.watched(a, n, false);
  return true;
}

bool Core::store_bus(std::uint32_t a, unsigned n, std::uint32_t v, bool unpriv) {
  if ((a & (n - 1)) != 0) {
    for (unsigned i = 0; i < n; ++i) {
      if (!store<1>(a + i, (v >> (8 * i)) & 0xFF, unpriv)) return false;
    }
    return true;
  }
  const std::uint32_t value = n == 4 ? v : (v & ((1u << (8 * n)) - 1));
  const FlashState before = s.flash;
  const Access r = bus.write(a, n, !unpriv && s.privileged(), value);
  // FLASH_ACR written: the run loop's shortcut for fetches within a line
  // holds only while the flash settings stay the same.
  if (s.flash.latency != before.latency || s.flash.prefetch != before.prefetch) pending.attention = true;
  if (r == Access::kFault) {
    fault(Fault::kDataBus, a, true);
    return false;
  }
  if (r == Access::kImpreciseFault) {
    imprecise = true;
    pending.attention = true;
  }
  if (watch) bus.watched(a, n, true);
  return true;
}

}  // namespace vbsim::cpu

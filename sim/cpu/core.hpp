// The interpreter's working state shared by the run loop and the
// instruction handlers: registers (in State), memory access, flags.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "flash_fetch.hpp"
#include "vbsim/cpu/cpu.hpp"

namespace vbsim::cpu {

struct Core;
struct Decoded;
// A handler runs one decoded instruction. It returns true when the run may
// go on; false when it set `exit` (with `completed` telling whether the
// instruction finished and PC/ITSTATE/counters move on).
using Handler = bool (*)(Core&, std::uint32_t insn);
// The handler of an entry not decoded (or no longer valid): it asks the run
// loop to decode the entry and start the instruction again, so that the
// loop's common path needs no test for it.
bool not_decoded(Core& c, std::uint32_t insn);

// What the run loop, the fast-forward and the tools need to know of a
// decoded instruction, one byte of bits.
enum : std::uint8_t {
  kImpure = 1,  // stores, special registers, sleeps, exclusives, SVC/BKPT/undefined
  kWide = 2,    // 32-bit: the length is 2 + (flags & kWide)
  // Set at decode from the address: the instruction starts a 64-bit flash
  // line or reaches into the next one. Reached from the instruction before
  // it, one without the flag is in the line the core already fetches from.
  kNewLine = 4,
  kInFlash = 8,   // fetched from the flash array (wait states, prefetch)
  kDecoded = 16,  // always set: a fetch mask of all ones matches every entry
};

// One per halfword of code: kept to 16 bytes, so that a loop's entries
// share as few cache lines as they can.
struct Decoded {
  Handler fn = not_decoded;
  std::uint32_t raw = 0;    // hw1 for 16-bit; hw1 << 16 | hw2 for 32-bit
  std::uint16_t index = 0;  // row in the decoder table
  std::uint8_t flags = 0;
  std::uint8_t cost = 0;  // cycles known from the encoding (timing.hpp)
  [[nodiscard]] unsigned length() const { return 2u + (flags & kWide); }
};
static_assert(sizeof(Decoded) == 16);

struct Mem {
  std::uint32_t base = 0, size = 0;
  std::uint8_t* host = nullptr;
  bool writable = false;
  bool flash = false;                    // data reads pay the flash interface's wait states
  std::vector<Decoded>* code = nullptr;  // one entry per halfword
};

// ConditionPassed for each condition: one bit per NZCV value.
constexpr std::uint16_t cond_bits(unsigned c) {
  std::uint16_t t = 0;
  for (unsigned f = 0; f < 16; ++f) {
    const bool n = (f & 8) != 0, z = (f & 4) != 0, cf = (f & 2) != 0, v = (f & 1) != 0;
    bool r = true;
    switch (c >> 1) {
      case 0: r = z; break;
      case 1: r = cf; break;
      case 2: r = n; break;
      case 3: r = v; break;
      case 4: r = cf && !z; break;
      case 5: r = n == v; break;
      case 6: r = !z && n == v; break;
      default: r = true; break;
    }
    if ((c & 1) != 0 && c != 15) r = !r;
    if (r) t = static_cast<std::uint16_t>(t | (1u << f));
  }
  return t;
}
inline constexpr std::uint16_t kCondTable[16] = {cond_bits(0),  cond_bits(1),  cond_bits(2),  cond_bits(3),
                                                 cond_bits(4),  cond_bits(5),  cond_bits(6),  cond_bits(7),
                                                 cond_bits(8),  cond_bits(9),  cond_bits(10), cond_bits(11),
                                                 cond_bits(12), cond_bits(13), cond_bits(14), cond_bits(15)};

struct Core {
  explicit Core(Bus& b) : bus(b) {}
  State s;  // first: handlers reach the registers at the Core's own address
  Bus& bus;
  std::vector<Mem> mems;
  FlashFetch flash;  // the fetch rule and its undo record (the state is in s.flash)

  std::uint32_t next_pc = 0;
  // What the run loop looks at after an instruction, side by side so that
  // one load tests both. branched: set with next_pc by a branch (the loop
  // then takes next_pc, and otherwise its own pc + length from a register,
  // not from memory). attention: check the slow conditions before the next
  // instruction.
  struct Pending {
    bool branched = false;
    bool attention = false;
    [[nodiscard]] bool any() const {
      std::uint16_t w = 0;
      std::memcpy(&w, this, sizeof w);
      return w != 0;
    }
  };
  static_assert(sizeof(Pending) == 2);
  Pending pending;
  Exit exit{};
  bool completed = false;
  bool undecoded = false;  // set by not_decoded
  // Cycles this instruction takes beyond its decoded cost (a refill, a
  // pipelined access, an early-terminating multiply or divide).
  std::int64_t stall = 0;    // as wide as the cycle count: added to it with no extension
  bool impure_seen = false;  // an impure instruction ran (fast forward)
  // The flags that send the next instruction's fetch through the full flash
  // rule: all (kAnyFetch) after a branch, at a run's start and after
  // anything that asked for attention; kNewLine when it follows the one
  // before. With no wait state no fetch costs anything or moves the buffer,
  // and every mask is 0. Kept here, not in the run loop's registers, which
  // are all taken.
  static constexpr std::uint8_t kAnyFetch = 0xFF;
  std::uint8_t fetch_mask = kAnyFetch;   // for the next instruction
  std::uint8_t branch_mask = kAnyFetch;  // after a branch
  std::uint8_t line_mask = kNewLine;     // after an instruction that went on in line
  void reset_fetch_masks() {
    const bool waits = s.flash.latency != 0;
    branch_mask = waits ? kAnyFetch : 0;
    line_mask = waits ? kNewLine : 0;
    fetch_mask = branch_mask;
  }

  bool trap_unaligned = false, trap_div0 = false;
  bool mask_watch = true;
  bool watch = false;
  bool stop_requested = false;
  bool imprecise = false;
  std::uint8_t prio_mask = 0xFF;
  std::uint32_t stack_low = 0xFFFFFFFFu;

  // ---- registers ----
  [[nodiscard]] std::uint32_t reg(unsigned n) const { return n == kPc ? s.r[kPc] + 4 : s.r[n]; }
  [[nodiscard]] std::uint32_t pc_aligned() const { return (s.r[kPc] + 4) & ~3u; }
  [[nodiscard]] bool in_it() const { return s.it != 0; }
  void set_sp(std::uint32_t v) {
    v &= ~3u;
    s.r[kSp] = v;
    if (v < stack_low) stack_low = v;
  }
  // Pipeline refill for a taken branch to target (P in the manual's table):
  // a word-aligned target is the common case and needs no look at the code.
  [[nodiscard]] std::int32_t refill(std::uint32_t target) const {
    return (target & 2) == 0 ? 2 : refill_mid_word(target);
  }
  [[nodiscard]] std::int32_t refill_mid_word(std::uint32_t target) const;
  void branch(std::uint32_t target) {
    next_pc = target & ~1u;
    pending.branched = true;
    stall += refill(next_pc);
  }
  // BX, BLX and loads into PC: interworking, and EXC_RETURN in Handler mode.
  bool bx_write_pc(std::uint32_t v) {
    if (s.ipsr != 0 && (v >> 28) == 0xF) {
      exit = Exit{Stop::kExcReturn, Fault::kNone, v, false};
      completed = true;
      return false;
    }
    if ((v & 1) == 0) {
      s.thumb = false;
      pending.attention = true;
    }
    next_pc = v & ~1u;
    pending.branched = true;
    stall += refill(next_pc);
    return true;
  }
  // A data-processing result: PC branches (no interworking), SP stays aligned.
  void write_reg(unsigned d, std::uint32_t v) {
    if (d == kSp) {
      set_sp(v);
    } else if (d == kPc) {
      branch(v);
    } else {
      s.r[d] = v;
    }
  }

  // ---- flags ----
  [[nodiscard]] std::uint32_t carry() const { return (s.apsr >> 29) & 1; }
  void set_nz(std::uint32_t r) {
    s.apsr = (s.apsr & (kFlagC | kFlagV | kFlagQ)) | (r & kFlagN) | (r == 0 ? kFlagZ : 0);
  }
  void set_nzc(std::uint32_t r, std::uint32_t c) {
    s.apsr = (s.apsr & (kFlagV | kFlagQ)) | (r & kFlagN) | (r == 0 ? kFlagZ : 0) | (c << 29);
  }
  void set_nzcv(std::uint32_t r, std::uint32_t c, std::uint32_t v) {
    s.apsr = (s.apsr & kFlagQ) | (r & kFlagN) | (r == 0 ? kFlagZ : 0) | (c << 29) | (v << 28);
  }
  // AddWithCarry, setting NZCV when asked.
  std::uint32_t add_c(std::uint32_t a, std::uint32_t b, std::uint32_t cin, bool setflags) {
    // The host's own carry and overflow: cheaper than a 64-bit sum.
    std::uint32_t t = 0, r = 0;
    const bool c1 = __builtin_add_overflow(a, b, &t);
    const bool c2 = __builtin_add_overflow(t, cin, &r);
    if (setflags) set_nzcv(r, static_cast<std::uint32_t>(c1 || c2), ((a ^ r) & (b ^ r)) >> 31);
    return r;
  }
  // a - b as AddWithCarry(a, NOT(b), 1): carry is "no borrow".
  // V is the host's signed overflow of the same subtraction.
  std::uint32_t sub_c(std::uint32_t a, std::uint32_t b, bool setflags) {
    std::int32_t r = 0;
    const bool v = __builtin_sub_overflow(static_cast<std::int32_t>(a), static_cast<std::int32_t>(b), &r);
    const auto u = static_cast<std::uint32_t>(r);
    if (setflags) set_nzcv(u, static_cast<std::uint32_t>(a >= b), static_cast<std::uint32_t>(v));
    return u;
  }
  // ConditionPassed: one bit per NZCV value for each condition.
  [[nodiscard]] bool cond(unsigned c) const { return ((kCondTable[c] >> (s.apsr >> 28)) & 1) != 0; }
  // ---- stops ----
  bool fault(Fault f, std::uint32_t value = 0, bool write = false) {
    exit = Exit{Stop::kFault, f, value, write};
    completed = false;
    return false;
  }
  bool undefined() { return fault(Fault::kUndefined); }
  bool stop_after(Stop st, std::uint32_t value = 0) {
    exit = Exit{st, Fault::kNone, value, false};
    completed = true;
    return false;
  }
  // UNALIGNED for the accesses that trap only with CCR.UNALIGN_TRP.
  bool misaligned(std::uint32_t addr, unsigned size) const { return trap_unaligned && (addr & (size - 1)) != 0; }

  // ---- memory ----
  // The region of the last load and of the last store, tried first. The
  // base is 64-bit so that "none" (kNoHint) matches no address; `last` is
  // size - 4, so the last three bytes of a region take the search.
  static constexpr std::uint64_t kNoHint = std::uint64_t{1} << 40;
  struct Hint {
    std::uint64_t base = kNoHint;
    std::uint64_t last = 0;
    std::uint8_t* host = nullptr;
    std::uint32_t wait_mask = 0;  // all ones in flash: a read costs its wait states
  };
  Hint load_hint, store_hint;
  void clear_hints() { load_hint = store_hint = Hint{}; }
  static Hint hint_of(const Mem& m) {
    return m.size >= 4 ? Hint{m.base, m.size - 4u, m.host, m.flash ? ~0u : 0u} : Hint{};
  }

  template <unsigned N>
  static std::uint32_t read_host(const std::uint8_t* p) {
    if constexpr (N == 1) {
      return *p;
    } else if constexpr (N == 2) {
      std::uint16_t h;
      std::memcpy(&h, p, 2);
      return h;
    } else {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
  template <unsigned N>
  static void write_host(std::uint8_t* p, std::uint32_t v) {
    if constexpr (N == 1) {
      *p = static_cast<std::uint8_t>(v);
    } else if constexpr (N == 2) {
      const auto h = static_cast<std::uint16_t>(v);
      std::memcpy(p, &h, 2);
    } else {
      std::memcpy(p, &v, 4);
    }
  }

  // What an access outside the hinted region gives back, in registers:
  // the handler's own value never has its address taken on the fast path.
  struct Loaded {
    std::uint32_t v;
    bool ok;
  };
  template <unsigned N>
  bool load(std::uint32_t a, std::uint32_t& v, bool unpriv = false) {
    const std::uint64_t off = a - load_hint.base;
    if (off <= load_hint.last) [[likely]] {
      v = read_host<N>(load_hint.host + off);
      stall += static_cast<std::int64_t>(load_hint.wait_mask & s.flash.latency);
      if (watch) [[unlikely]]
        bus.watched(a, N, false);
      return true;
    }
    const Loaded r = load_slow<N>(a, unpriv);
    v = r.v;
    return r.ok;
  }
  template <unsigned N>
  [[gnu::noinline]] Loaded load_slow(std::uint32_t a, bool unpriv) {
    std::uint32_t v = 0;
    for (const Mem& m : mems) {
      if (a - m.base <= m.size - N) {
        v = read_host<N>(m.host + (a - m.base));
        if (m.flash) stall += s.flash.latency;
        load_hint = hint_of(m);
        if (watch) bus.watched(a, N, false);
        return {v, true};
      }
    }
    const bool ok = load_bus(a, N, v, unpriv);
    return {v, ok};
  }
  template <unsigned N>
  bool store(std::uint32_t a, std::uint32_t v, bool unpriv = false) {
    const std::uint64_t off = a - store_hint.base;
    if (off <= store_hint.last) [[likely]] {
      write_host<N>(store_hint.host + off, v);
      if (watch) [[unlikely]]
        bus.watched(a, N, true);
      return true;
    }
    return store_slow<N>(a, v, unpriv);
  }
  template <unsigned N>
  [[gnu::noinline]] bool store_slow(std::uint32_t a, std::uint32_t v, bool unpriv) {
    for (const Mem& m : mems) {
      if (a - m.base <= m.size - N) {
        if (!m.writable) break;
        write_host<N>(m.host + (a - m.base), v);
        store_hint = hint_of(m);
        if (watch) bus.watched(a, N, true);
        return true;
      }
    }
    return store_bus(a, N, v, unpriv);
  }
  bool load_bus(std::uint32_t a, unsigned n, std::uint32_t& v, bool unpriv);
  bool store_bus(std::uint32_t a, unsigned n, std::uint32_t v, bool unpriv);
};

}  // namespace vbsim::cpu

// Loads and stores: single, dual, multiple, exclusive, table branches.
// Every handler reads everything first and commits registers last, so a
// faulting access leaves the registers as they were.
#pragma once

#include <cstdint>

#include "exec_dp.hpp"
#include "timing.hpp"

namespace vbsim::cpu::exec {

// The width of a single access and whether a load sign-extends.
template <unsigned N, bool SIGNED>
inline bool do_load(Core& c, u32 addr, u32& v, bool unpriv) {
  if constexpr (N > 1) {
    if (c.misaligned(addr, N)) return c.fault(Fault::kUnaligned);
  }
  if (!c.load<N>(addr, v, unpriv)) return false;
  if constexpr (SIGNED) v = sext(v, N * 8);
  return true;
}
template <unsigned N>
inline bool do_store(Core& c, u32 addr, u32 v, bool unpriv) {
  if constexpr (N > 1) {
    if (c.misaligned(addr, N)) return c.fault(Fault::kUnaligned);
  }
  return c.store<N>(addr, v, unpriv);
}

// Commits a loaded value: a word into PC is an interworking branch.
inline bool load_commit(Core& c, unsigned t, u32 v) {
  if (t == kPc) return c.bx_write_pc(v);
  if (t == kSp) {
    c.set_sp(v);
  } else {
    c.s.r[t] = v;
  }
  return true;
}

// Addressing: base + offset, with index (P), add (U) and writeback (W).
struct Address {
  u32 addr, wb;
  bool writeback;
};

// The forms of a single load or store.
enum Form : unsigned {
  kImm12,   // [Rn, #imm12]
  kImm8,    // [Rn, #+/-imm8], [Rn, #+/-imm8]!, [Rn], #+/-imm8 (P U W in bits 10:8)
  kUnpriv,  // LDRT/STRT: [Rn, #imm8], unprivileged
  kRegSh,   // [Rn, Rm, LSL #imm2]
  kLit,     // [PC, #+/-imm12]
};

template <unsigned FORM>
inline Address address32(Core& c, u32 in) {
  const u32 base = FORM == kLit ? c.pc_aligned() : c.reg(bits(in, 19, 16));
  switch (FORM) {
    case kImm12: return {base + bits(in, 11, 0), 0, false};
    case kLit: return {bit(in, 23) ? base + bits(in, 11, 0) : base - bits(in, 11, 0), 0, false};
    case kUnpriv: return {base + bits(in, 7, 0), 0, false};
    case kRegSh: return {base + (c.reg(bits(in, 3, 0)) << bits(in, 5, 4)), 0, false};
    default: {
      const u32 off = bit(in, 9) ? base + bits(in, 7, 0) : base - bits(in, 7, 0);
      return {bit(in, 10) ? off : base, off, bit(in, 8)};
    }
  }
}

inline void write_back(Core& c, unsigned n, u32 v) {
  if (n == kSp) {
    c.set_sp(v);
  } else {
    c.s.r[n] = v;
  }
}

template <unsigned N, bool SIGNED, unsigned FORM>
bool ldr32(Core& c, u32 in) {
  const Address a = address32<FORM>(c, in);
  u32 v = 0;
  if (!do_load<N, SIGNED>(c, a.addr, v, FORM == kUnpriv)) return false;
  if (a.writeback) write_back(c, bits(in, 19, 16), a.wb);
  const unsigned t = bits(in, 15, 12);
  if (t == kPc) {
    c.s.pipe_next = 1;  // a load into PC blocks: it pipelines with nothing
  } else {
    timing::single_access(c, FORM == kLit ? kPc : bits(in, 19, 16), FORM == kRegSh ? bits(in, 3, 0) : timing::kNoReg, t,
                          false);
  }
  return load_commit(c, t, v);
}
template <unsigned N, unsigned FORM>
bool str32(Core& c, u32 in) {
  const Address a = address32<FORM>(c, in);
  if (!do_store<N>(c, a.addr, c.reg(bits(in, 15, 12)), FORM == kUnpriv)) return false;
  if (a.writeback) write_back(c, bits(in, 19, 16), a.wb);
  timing::single_access(c, bits(in, 19, 16), FORM == kRegSh ? bits(in, 3, 0) : timing::kNoReg, timing::kNoLoad,
                        FORM == kRegSh);
  return true;
}
// PLD/PLI and the unallocated memory hints: no effect.
inline bool nop(Core&, u32) { return true; }

// ---- 16-bit ----
template <unsigned N, bool SIGNED>
bool ldr_reg16(Core& c, u32 in) {
  u32 v = 0;
  if (!do_load<N, SIGNED>(c, c.s.r[bits(in, 5, 3)] + c.s.r[bits(in, 8, 6)], v, false)) return false;
  timing::single_access(c, bits(in, 5, 3), bits(in, 8, 6), bits(in, 2, 0), false);
  c.s.r[bits(in, 2, 0)] = v;
  return true;
}
template <unsigned N>
bool str_reg16(Core& c, u32 in) {
  if (!do_store<N>(c, c.s.r[bits(in, 5, 3)] + c.s.r[bits(in, 8, 6)], c.s.r[bits(in, 2, 0)], false)) return false;
  timing::single_access(c, bits(in, 5, 3), bits(in, 8, 6), timing::kNoLoad, true);
  return true;
}
template <unsigned N>
bool ldr_imm5(Core& c, u32 in) {
  u32 v = 0;
  if (!do_load<N, false>(c, c.s.r[bits(in, 5, 3)] + bits(in, 10, 6) * N, v, false)) return false;
  timing::single_access(c, bits(in, 5, 3), timing::kNoReg, bits(in, 2, 0), false);
  c.s.r[bits(in, 2, 0)] = v;
  return true;
}
template <unsigned N>
bool str_imm5(Core& c, u32 in) {
  if (!do_store<N>(c, c.s.r[bits(in, 5, 3)] + bits(in, 10, 6) * N, c.s.r[bits(in, 2, 0)], false)) return false;
  timing::single_access(c, bits(in, 5, 3), timing::kNoReg, timing::kNoLoad, false);
  return true;
}
inline bool ldr_sp16(Core& c, u32 in) {
  u32 v = 0;
  if (!do_load<4, false>(c, c.s.r[kSp] + bits(in, 7, 0) * 4, v, false)) return false;
  timing::single_access(c, kSp, timing::kNoReg, bits(in, 10, 8), false);
  c.s.r[bits(in, 10, 8)] = v;
  return true;
}
inline bool str_sp16(Core& c, u32 in) {
  if (!do_store<4>(c, c.s.r[kSp] + bits(in, 7, 0) * 4, c.s.r[bits(in, 10, 8)], false)) return false;
  timing::single_access(c, kSp, timing::kNoReg, timing::kNoLoad, false);
  return true;
}
inline bool ldr_lit16(Core& c, u32 in) {
  u32 v = 0;
  if (!do_load<4, false>(c, c.pc_aligned() + bits(in, 7, 0) * 4, v, false)) return false;
  timing::single_access(c, kPc, timing::kNoReg, bits(in, 10, 8), false);
  c.s.r[bits(in, 10, 8)] = v;
  return true;
}

// ---- multiple ----
// Loads `list` from consecutive words at addr; registers change only if all
// loads succeed. The base is written back first so that a loaded PC (an
// EXC_RETURN included) sees the final SP.
inline bool load_multiple(Core& c, u32 addr, u32 list, unsigned n, bool wback, u32 final_base) {
  if (list == 0) return c.undefined();  // no registers: unpredictable
  if ((addr & 3) != 0) return c.fault(Fault::kUnaligned);
  u32 vals[16];
  u32 a = addr;
  for (unsigned i = 0; i < 16; ++i) {
    if (((list >> i) & 1) == 0) continue;
    if (!c.load<4>(a, vals[i])) return false;
    a += 4;
  }
  if (wback && ((list >> n) & 1) == 0) write_back(c, n, final_base);
  for (unsigned i = 0; i < 15; ++i) {
    if (((list >> i) & 1) != 0) {
      if (i == kSp) {
        c.set_sp(vals[i]);
      } else {
        c.s.r[i] = vals[i];
      }
    }
  }
  if ((list & 0x8000) != 0) return c.bx_write_pc(vals[15]);
  return true;
}
inline bool store_multiple(Core& c, u32 addr, u32 list, unsigned n, bool wback, u32 final_base) {
  if (list == 0) return c.undefined();  // no registers: unpredictable
  if ((addr & 3) != 0) return c.fault(Fault::kUnaligned);
  u32 a = addr;
  for (unsigned i = 0; i < 16; ++i) {
    if (((list >> i) & 1) == 0) continue;
    if (!c.store<4>(a, c.reg(i))) return false;
    a += 4;
  }
  if (wback) write_back(c, n, final_base);
  return true;
}

inline bool ldm16(Core& c, u32 in) {
  const unsigned n = bits(in, 10, 8);
  const u32 list = bits(in, 7, 0);
  const u32 base = c.s.r[n];
  return load_multiple(c, base, list, n, true, base + 4 * static_cast<u32>(std::popcount(list)));
}
inline bool stm16(Core& c, u32 in) {
  const unsigned n = bits(in, 10, 8);
  const u32 list = bits(in, 7, 0);
  const u32 base = c.s.r[n];
  return store_multiple(c, base, list, n, true, base + 4 * static_cast<u32>(std::popcount(list)));
}
inline bool push16(Core& c, u32 in) {
  if (bits(in, 8, 0) == 0) return c.undefined();  // no registers: unpredictable
  const u32 list = bits(in, 7, 0) | (bits(in, 8, 8) << kLr);
  const u32 start = c.s.r[kSp] - 4 * static_cast<u32>(std::popcount(list));
  return store_multiple(c, start, list, kSp, true, start);
}
inline bool pop16(Core& c, u32 in) {
  if (bits(in, 8, 0) == 0) return c.undefined();  // no registers: unpredictable
  const u32 list = bits(in, 7, 0) | (bits(in, 8, 8) << kPc);
  const u32 base = c.s.r[kSp];
  return load_multiple(c, base, list, kSp, true, base + 4 * static_cast<u32>(std::popcount(list)));
}
template <bool DB>
bool ldm32(Core& c, u32 in) {
  const unsigned n = bits(in, 19, 16);
  const u32 list = bits(in, 15, 0);
  if (std::popcount(list) < 2) return c.undefined();  // one register: unpredictable in this encoding
  const u32 size = 4 * static_cast<u32>(std::popcount(list));
  const u32 base = c.s.r[n];
  const u32 start = DB ? base - size : base;
  if (bit(in, 21) && ((list >> n) & 1) != 0) return c.undefined();  // writeback into the list: unpredictable
  return load_multiple(c, start, list, n, bit(in, 21), DB ? start : base + size);
}
template <bool DB>
bool stm32(Core& c, u32 in) {
  const unsigned n = bits(in, 19, 16);
  const u32 list = bits(in, 15, 0);
  if (std::popcount(list) < 2) return c.undefined();  // one register: unpredictable in this encoding
  const u32 size = 4 * static_cast<u32>(std::popcount(list));
  const u32 base = c.s.r[n];
  const u32 start = DB ? base - size : base;
  if (bit(in, 21) && ((list >> n) & 1) != 0) return c.undefined();  // writeback of a stored base: unpredictable
  return store_multiple(c, start, list, n, bit(in, 21), DB ? start : base + size);
}

// ---- dual ----
inline Address address_dual(Core& c, u32 in) {
  const unsigned n = bits(in, 19, 16);
  const u32 base = n == kPc ? c.pc_aligned() : c.s.r[n];
  const u32 imm = bits(in, 7, 0) * 4;
  const u32 off = bit(in, 23) ? base + imm : base - imm;
  return {bit(in, 24) ? off : base, off, bit(in, 21)};
}
inline bool ldrd(Core& c, u32 in) {
  const Address a = address_dual(c, in);
  if ((a.addr & 3) != 0) return c.fault(Fault::kUnaligned);
  u32 v1 = 0, v2 = 0;
  if (!c.load<4>(a.addr, v1) || !c.load<4>(a.addr + 4, v2)) return false;
  c.write_reg(bits(in, 15, 12), v1);
  c.write_reg(bits(in, 11, 8), v2);
  // Writeback into a loaded register is unpredictable: the base wins here.
  if (a.writeback) write_back(c, bits(in, 19, 16), a.wb);
  return true;
}
inline bool strd(Core& c, u32 in) {
  const Address a = address_dual(c, in);
  if ((a.addr & 3) != 0) return c.fault(Fault::kUnaligned);
  if (!c.store<4>(a.addr, c.reg(bits(in, 15, 12))) || !c.store<4>(a.addr + 4, c.reg(bits(in, 11, 8)))) return false;
  if (a.writeback) write_back(c, bits(in, 19, 16), a.wb);
  return true;
}

// ---- exclusive ----
template <unsigned N>
bool ldrex(Core& c, u32 in) {
  const u32 addr = c.reg(bits(in, 19, 16)) + (N == 4 ? bits(in, 7, 0) * 4 : 0);
  if ((addr & (N - 1)) != 0) return c.fault(Fault::kUnaligned);
  u32 v = 0;
  if (!c.load<N>(addr, v)) return false;
  c.s.exclusive = true;
  c.s.exclusive_addr = addr;
  timing::single_access(c, bits(in, 19, 16), timing::kNoReg, bits(in, 15, 12), false);
  c.write_reg(bits(in, 15, 12), v);
  return true;
}
template <unsigned N>
bool strex(Core& c, u32 in) {
  const u32 addr = c.reg(bits(in, 19, 16)) + (N == 4 ? bits(in, 7, 0) * 4 : 0);
  const unsigned d = N == 4 ? bits(in, 11, 8) : bits(in, 3, 0);
  // The status register may not be the base or the value (unpredictable).
  if (d == bits(in, 19, 16) || d == bits(in, 15, 12)) return c.undefined();
  if ((addr & (N - 1)) != 0) return c.fault(Fault::kUnaligned);
  const bool pass = c.s.exclusive && c.s.exclusive_addr == addr;
  if (pass && !c.store<N>(addr, c.reg(bits(in, 15, 12)))) return false;
  c.s.exclusive = false;
  timing::single_access(c, bits(in, 19, 16), timing::kNoReg, timing::kNoLoad, false);
  c.write_reg(d, pass ? 0 : 1);
  return true;
}
inline bool clrex(Core& c, u32) {
  c.s.exclusive = false;
  return true;
}

// ---- table branch ----
template <bool HALF>
bool tb(Core& c, u32 in) {
  const u32 base = c.reg(bits(in, 19, 16)), idx = c.reg(bits(in, 3, 0));
  u32 v = 0;
  if (HALF ? !do_load<2, false>(c, base + idx * 2, v, false) : !do_load<1, false>(c, base + idx, v, false))
    return false;
  c.branch(c.s.r[kPc] + 4 + v * 2);
  return true;
}

}  // namespace vbsim::cpu::exec

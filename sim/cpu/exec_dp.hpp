// Data processing: ALU operations, shifts, multiplies, divides,
// saturation, bitfields, bit and byte reversal, extends.
#pragma once

#include <bit>
#include <cstdint>

#include "core.hpp"
#include "timing.hpp"

namespace vbsim::cpu::exec {

using u32 = std::uint32_t;
using i32 = std::int32_t;

// Extracts bits hi down to lo inclusive; bits(0xABCD, 11, 8) is 0xB. For the full width 31..0, 2u
// << 31 wraps to 0, and 0 - 1 yields the all-ones mask.
[[nodiscard]] constexpr u32 bits(u32 x, unsigned hi, unsigned lo) { return (x >> lo) & ((2u << (hi - lo)) - 1); }
[[nodiscard]] constexpr bool bit(u32 x, unsigned n) { return ((x >> n) & 1) != 0; }
[[nodiscard]] constexpr u32 sext(u32 x, unsigned width) {
  // XOR-subtract sign extension; x must have no bits above width. For width 9 and x = 0x1FC: m =
  // 0x100, x ^ m = 0x0FC, and 0x0FC - 0x100 = 0xFFFFFFFC, which is -4.
  const u32 m = 1u << (width - 1);
  return (x ^ m) - m;
}

// Shift_C with an amount from a register (0..255) or a decoded immediate;
// types LSL, LSR, ASR, ROR. An amount of 0 leaves value and carry.
inline u32 shift_c(u32 v, unsigned type, unsigned amt, u32& carry) {
  // The caller's carry must already hold the current C flag, since a zero amount passes it through
  // untouched.
  if (amt == 0) return v;
  switch (type) {
    case 0:
      // LSL: carry is the last bit shifted out. At exactly 32 that is bit 0; beyond 32 every bit
      // is gone and carry is 0.
      if (amt < 32) {
        carry = (v >> (32 - amt)) & 1;
        return v << amt;
      }
      carry = amt == 32 ? (v & 1) : 0;
      return 0;
    case 1:
      if (amt < 32) {
        carry = (v >> (amt - 1)) & 1;
        return v >> amt;
      }
      carry = amt == 32 ? (v >> 31) : 0;
      return 0;
    case 2:
      if (amt < 32) {
        carry = (v >> (amt - 1)) & 1;
        return static_cast<u32>(static_cast<i32>(v) >> amt);
      }
      // ASR by 32 or more fills the result with the sign bit, which is also the carry.
      carry = v >> 31;
      return static_cast<u32>(static_cast<i32>(v) >> 31);
    default: {
      // ROR rotates by amt mod 32 and carry is the result's bit 31. A register amount of 32
      // therefore returns v unchanged with carry set to v's bit 31.
      const u32 r = std::rotr(v, static_cast<int>(amt & 31));
      carry = r >> 31;
      return r;
    }
  }
}

// DecodeImmShift followed by Shift_C (RRX for ROR #0).
inline u32 shift_imm_c(u32 v, unsigned type, unsigned imm5, u32& carry) {
  // RRX: the incoming carry becomes bit 31 and the old bit 0 becomes the new carry, so carry must
  // be preloaded with C.
  if (type == 3 && imm5 == 0) {
    const u32 out = v & 1;
    const u32 r = (carry << 31) | (v >> 1);
    carry = out;
    return r;
  }
  // An immediate of 0 encodes a shift by 32 for LSR and ASR. LSL #0 stays 0 and is a plain move.
  if ((type == 1 || type == 2) && imm5 == 0) imm5 = 32;
  return shift_c(v, type, imm5, carry);
}

// ThumbExpandImm_C.
inline u32 expand_imm_c(u32 imm12, u32& carry) {
  // With the top two bits clear, an 8-bit value is replicated in one of four patterns and carry is
  // untouched; imm12 0x1AB gives 0x00AB00AB.
  if ((imm12 >> 10) == 0) {
    const u32 b = imm12 & 0xFF;
    switch ((imm12 >> 8) & 3) {
      case 0: return b;
      case 1: return (b << 16) | b;
      case 2: return (b << 24) | (b << 8);
      default: return b * 0x01010101u;
    }
  }
  // Otherwise 1:imm12[6:0] is rotated right by imm12[11:7], which is always 8 to 31, and carry
  // takes the result's bit 31. For imm12 0x4FF: 0xFF rotated right by 9 is 0x7F800000, so carry is
  // 0.
  const u32 r = std::rotr(0x80u | (imm12 & 0x7F), static_cast<int>(imm12 >> 7));
  carry = r >> 31;
  return r;
}

[[nodiscard]] inline u32 imm12_of(u32 in) {
  // Assembles i:imm3:imm8 from bit 26, bits 14:12 and bits 7:0.
  return (bits(in, 26, 26) << 11) | (bits(in, 14, 12) << 8) | bits(in, 7, 0);
}
// MOVW/MOVT add imm4 from bits 19:16 above that, giving a 16-bit value.
[[nodiscard]] inline u32 imm16_of(u32 in) { return (bits(in, 19, 16) << 12) | imm12_of(in); }

// The ALU operations of the 32-bit data-processing groups (op field values),
// and two of our own for MOV and MVN.
enum Op : unsigned {
  kAnd = 0,
  kBic = 1,
  kOrr = 2,
  kOrn = 3,
  kEor = 4,
  kAdd = 8,
  kAdc = 10,
  kSbc = 11,
  kSub = 13,
  kRsb = 14,
  // Values 16 and 17 are above the 4-bit op field, so they cannot collide with real op values.
  kMov = 16,
  kMvn = 17,
};

template <unsigned OP>
inline u32 alu(Core& c, u32 a, u32 b, u32 shifter_carry, bool setflags) {
  u32 r = 0;
  // The arithmetic operations return add_c/sub_c results, which compute their own flags. SBC is a
  // + ~b + C, and RSB swaps the operands of SUB. The logical operations instead take C from the
  // shifter.
  if constexpr (OP == kAdd) return c.add_c(a, b, 0, setflags);
  if constexpr (OP == kAdc) return c.add_c(a, b, c.carry(), setflags);
  if constexpr (OP == kSbc) return c.add_c(a, ~b, c.carry(), setflags);
  if constexpr (OP == kSub) return c.sub_c(a, b, setflags);
  if constexpr (OP == kRsb) return c.sub_c(b, a, setflags);
  if constexpr (OP == kAnd) r = a & b;
  if constexpr (OP == kBic) r = a & ~b;
  if constexpr (OP == kOrr) r = a | b;
  if constexpr (OP == kOrn) r = a | ~b;
  if constexpr (OP == kEor) r = a ^ b;
  if constexpr (OP == kMov) r = b;
  if constexpr (OP == kMvn) r = ~b;
  if (setflags) c.set_nzc(r, shifter_carry);
  return r;
}

// ---- 32-bit: modified immediate and shifted register ----
template <unsigned OP, bool DISCARD>
bool dp_imm(Core& c, u32 in) {
  // Carry is seeded with C so that an immediate without rotation leaves C unchanged when flags are
  // set.
  u32 carry = c.carry();
  const u32 imm = expand_imm_c(imm12_of(in), carry);
  const u32 r = alu<OP>(c, c.reg(bits(in, 19, 16)), imm, carry, bit(in, 20));
  // DISCARD forms (the compare and test variants) only set flags and never write Rd.
  if constexpr (!DISCARD) c.write_reg(bits(in, 11, 8), r);
  return true;
}

template <unsigned OP, bool DISCARD>
bool dp_reg(Core& c, u32 in) {
  u32 carry = c.carry();
  // Type is bits 5:4 and the amount is imm3:imm2. Carry starts at C so that LSL #0 and RRX see the
  // current flag.
  const u32 b = shift_imm_c(c.reg(bits(in, 3, 0)), bits(in, 5, 4), (bits(in, 14, 12) << 2) | bits(in, 7, 6), carry);
  const u32 r = alu<OP>(c, c.reg(bits(in, 19, 16)), b, carry, bit(in, 20));
  if constexpr (!DISCARD) c.write_reg(bits(in, 11, 8), r);
  return true;
}

// ---- 32-bit: plain binary immediate ----
inline bool addw(Core& c, u32 in) {
  // ADDW/SUBW take a plain 12-bit immediate without expansion and never set flags.
  c.write_reg(bits(in, 11, 8), c.reg(bits(in, 19, 16)) + imm12_of(in));
  return true;
}
inline bool subw(Core& c, u32 in) {
  c.write_reg(bits(in, 11, 8), c.reg(bits(in, 19, 16)) - imm12_of(in));
  return true;
}
inline bool adr_add32(Core& c, u32 in) {
  c.write_reg(bits(in, 11, 8), c.pc_aligned() + imm12_of(in));
  return true;
}
inline bool adr_sub32(Core& c, u32 in) {
  c.write_reg(bits(in, 11, 8), c.pc_aligned() - imm12_of(in));
  return true;
}
inline bool movw(Core& c, u32 in) {
  c.write_reg(bits(in, 11, 8), imm16_of(in));
  return true;
}
inline bool movt(Core& c, u32 in) {
  const unsigned d = bits(in, 11, 8);
  // MOVT keeps Rd's low halfword and replaces only the top one.
  c.write_reg(d, (c.s.r[d] & 0xFFFF) | (imm16_of(in) << 16));
  return true;
}

// SSAT/USAT: shift (LSL or ASR by imm3:imm2), then saturate.
template <bool UNSIGNED>
bool sat(Core& c, u32 in) {
  const unsigned amt = (bits(in, 14, 12) << 2) | bits(in, 7, 6);
  const u32 v = c.reg(bits(in, 19, 16));
  // Bit 21 selects ASR; otherwise the shift is LSL. The shifted 32-bit value is widened so that
  // the bounds below cannot overflow.
  const auto x = static_cast<std::int64_t>(bit(in, 21) ? (static_cast<i32>(v) >> amt) : static_cast<i32>(v << amt));
  const unsigned sat_imm = bits(in, 4, 0);
  std::int64_t lo = 0, hi = 0;
  if constexpr (UNSIGNED) {
    hi = (std::int64_t{1} << sat_imm) - 1;
  } else {
    // For SSAT the field holds the bit count minus one. Field 7 gives -128..127, so 300 becomes
    // 127 and sets Q. For USAT, field 8 gives 0..255 and -5 becomes 0.
    hi = (std::int64_t{1} << sat_imm) - 1;  // saturate to sat_imm + 1 bits
    lo = -(std::int64_t{1} << sat_imm);
  }
  std::int64_t r = x;
  if (x > hi) r = hi;
  if (x < lo) r = lo;
  // Q is sticky: saturation sets it, and nothing here clears it.
  if (r != x) c.s.apsr |= kFlagQ;
  c.write_reg(bits(in, 11, 8), static_cast<u32>(r));
  return true;
}

[[nodiscard]] inline unsigned lsb_of(u32 in) { return (bits(in, 14, 12) << 2) | bits(in, 7, 6); }

template <bool SIGNED>
bool bfx(Core& c, u32 in) {
  // width = widthm1 + 1. UBFX with lsb 4 and width 8 on 0x12345678 shifts to 0x01234567 and masks
  // to 0x67; SBFX then sign-extends from bit 7.
  const unsigned lsb = lsb_of(in), width = bits(in, 4, 0) + 1;
  if (lsb + width > 32) return c.undefined();  // msb beyond bit 31
  u32 v = c.reg(bits(in, 19, 16)) >> lsb;
  if (width < 32) v &= (1u << width) - 1;
  if (SIGNED && width < 32) v = sext(v, width);
  c.write_reg(bits(in, 11, 8), v);
  return true;
}

inline bool bfi(Core& c, u32 in) {
  const unsigned lsb = lsb_of(in), msb = bits(in, 4, 0);
  if (msb < lsb) return c.undefined();
  const unsigned width = msb - lsb + 1;
  // msb is absolute, so lsb 8 and msb 15 give width 8 and field 0xFF00. The width-32 case avoids
  // shifting 1 by 32.
  const u32 field = width == 32 ? 0xFFFFFFFFu : ((1u << width) - 1) << lsb;
  const unsigned d = bits(in, 11, 8), n = bits(in, 19, 16);
  // Rn = 15 encodes BFC, which clears the field.
  const u32 src = n == 15 ? 0 : c.s.r[n];  // BFC inserts zeros
  c.write_reg(d, (c.s.r[d] & ~field) | ((src << lsb) & field));
  return true;
}

// ---- 32-bit: register-controlled shifts, extends, misc ----
template <unsigned TYPE>
bool shift_reg32(Core& c, u32 in) {
  u32 carry = c.carry();
  // Only the bottom byte of Rm counts, so an amount of 256 acts as 0 and leaves value and carry
  // unchanged.
  const u32 r = shift_c(c.reg(bits(in, 19, 16)), TYPE, c.reg(bits(in, 3, 0)) & 0xFF, carry);
  if (bit(in, 20)) c.set_nzc(r, carry);
  c.write_reg(bits(in, 11, 8), r);
  return true;
}

// Extends: bits[1] signed, bits[0] halfword (SXTB 0b10, SXTH 0b11, UXTB 0b00, UXTH 0b01).
template <bool SIGNED, bool HALF>
inline u32 extend(u32 v) {
  if constexpr (HALF) return SIGNED ? sext(v & 0xFFFF, 16) : (v & 0xFFFF);
  return SIGNED ? sext(v & 0xFF, 8) : (v & 0xFF);
}
template <bool SIGNED, bool HALF>
bool extend32(Core& c, u32 in) {
  // The rotate field in bits 5:4 first rotates Rm right by 0, 8, 16 or 24 bits, selecting which
  // byte or halfword is extended.
  const u32 v = std::rotr(c.reg(bits(in, 3, 0)), static_cast<int>(bits(in, 5, 4) * 8));
  c.write_reg(bits(in, 11, 8), extend<SIGNED, HALF>(v));
  return true;
}
template <bool SIGNED, bool HALF>
bool extend16(Core& c, u32 in) {
  // The 16-bit forms use only r0 to r7 and write them directly.
  c.s.r[bits(in, 2, 0)] = extend<SIGNED, HALF>(c.s.r[bits(in, 5, 3)]);
  return true;
}

enum Misc : unsigned { kRev, kRev16, kRevsh, kRbit, kClz };
template <unsigned M>
inline u32 misc_op(u32 v) {
  if constexpr (M == kRev) return __builtin_bswap32(v);
  // REV16 swaps the bytes within each halfword. REVSH swaps the low two bytes and sign-extends the
  // result, so 0x0080 becomes 0xFFFF8000.
  if constexpr (M == kRev16) return ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu);
  if constexpr (M == kRevsh) return sext(((v & 0xFF) << 8) | ((v >> 8) & 0xFF), 16);
  if constexpr (M == kRbit) {
    u32 r = 0;
    for (unsigned i = 0; i < 32; ++i) r |= ((v >> i) & 1) << (31 - i);
    return r;
  }
  // CLZ of 0 is 32.
  if constexpr (M == kClz) return static_cast<u32>(std::countl_zero(v));
  return v;
}
template <unsigned M>
bool misc32(Core& c, u32 in) {
  // The encoding carries Rm in both bits 19:16 and bits 3:0, and the two must match.
  if (bits(in, 19, 16) != bits(in, 3, 0)) return c.undefined();  // Rm is written twice
  c.write_reg(bits(in, 11, 8), misc_op<M>(c.reg(bits(in, 3, 0))));
  return true;
}
template <unsigned M>
bool misc16(Core& c, u32 in) {
  c.s.r[bits(in, 2, 0)] = misc_op<M>(c.s.r[bits(in, 5, 3)]);
  return true;
}

// ---- multiplies and divides ----
inline bool mul32(Core& c, u32 in) {
  c.write_reg(bits(in, 11, 8), c.reg(bits(in, 19, 16)) * c.reg(bits(in, 3, 0)));
  return true;
}
inline bool mla(Core& c, u32 in) {
  // Ra in bits 15:12 is the accumulator. Only the low 32 bits of the product are kept.
  c.write_reg(bits(in, 11, 8), c.reg(bits(in, 15, 12)) + c.reg(bits(in, 19, 16)) * c.reg(bits(in, 3, 0)));
  return true;
}
inline bool mls(Core& c, u32 in) {
  c.write_reg(bits(in, 11, 8), c.reg(bits(in, 15, 12)) - c.reg(bits(in, 19, 16)) * c.reg(bits(in, 3, 0)));
  return true;
}
template <bool SIGNED, bool ACC>
bool mull(Core& c, u32 in) {
  // RdLo is bits 15:12 and RdHi bits 11:8. The accumulating forms add the current RdHi:RdLo, and
  // the sum wraps modulo 2^64.
  const unsigned lo = bits(in, 15, 12), hi = bits(in, 11, 8);
  const u32 a = c.reg(bits(in, 19, 16)), b = c.reg(bits(in, 3, 0));
  std::uint64_t r = SIGNED ? static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<i32>(a)) *
                                                        static_cast<std::int64_t>(static_cast<i32>(b)))
                           : static_cast<std::uint64_t>(a) * b;
  if constexpr (ACC) r += (static_cast<std::uint64_t>(c.s.r[hi]) << 32) | c.s.r[lo];
  // Timing is charged from the operand values before the results are written.
  timing::long_multiply(c, a, b, SIGNED, ACC);
  c.write_reg(lo, static_cast<u32>(r));
  c.write_reg(hi, static_cast<u32>(r >> 32));
  return true;
}
template <bool SIGNED>
bool div(Core& c, u32 in) {
  const u32 n = c.reg(bits(in, 19, 16)), m = c.reg(bits(in, 3, 0));
  timing::divide(c, n, m, SIGNED);
  u32 r = 0;
  // A zero divisor either faults, when trap_div0 is set, or yields 0.
  if (m == 0) {
    if (c.trap_div0) return c.fault(Fault::kDivByZero);
  } else if (SIGNED) {
    // INT_MIN / -1 is handled apart and returns INT_MIN, since the C++ division would overflow.
    // Other quotients truncate toward zero.
    r = (n == 0x80000000u && m == 0xFFFFFFFFu) ? n : static_cast<u32>(static_cast<i32>(n) / static_cast<i32>(m));
  } else {
    r = n / m;
  }
  c.write_reg(bits(in, 11, 8), r);
  return true;
}

// ---- 16-bit ----
template <unsigned TYPE>
bool shift_imm16(Core& c, u32 in) {
  u32 carry = c.carry();
  const u32 r = shift_imm_c(c.s.r[bits(in, 5, 3)], TYPE, bits(in, 10, 6), carry);
  c.s.r[bits(in, 2, 0)] = r;
  // Inside an IT block the 16-bit forms do not set flags.
  if (!c.in_it()) c.set_nzc(r, carry);
  return true;
}
template <bool SUB>
bool addsub_reg16(Core& c, u32 in) {
  const u32 a = c.s.r[bits(in, 5, 3)], b = c.s.r[bits(in, 8, 6)];
  c.s.r[bits(in, 2, 0)] = SUB ? c.sub_c(a, b, !c.in_it()) : c.add_c(a, b, 0, !c.in_it());
  return true;
}
template <bool SUB>
bool addsub_imm3(Core& c, u32 in) {
  const u32 a = c.s.r[bits(in, 5, 3)], b = bits(in, 8, 6);
  c.s.r[bits(in, 2, 0)] = SUB ? c.sub_c(a, b, !c.in_it()) : c.add_c(a, b, 0, !c.in_it());
  return true;
}
template <bool SUB>
bool addsub_imm8(Core& c, u32 in) {
  const unsigned d = bits(in, 10, 8);
  const u32 a = c.s.r[d], b = bits(in, 7, 0);
  c.s.r[d] = SUB ? c.sub_c(a, b, !c.in_it()) : c.add_c(a, b, 0, !c.in_it());
  return true;
}
inline bool mov_imm16(Core& c, u32 in) {
  const u32 v = bits(in, 7, 0);
  c.s.r[bits(in, 10, 8)] = v;
  if (!c.in_it()) c.set_nz(v);
  return true;
}
inline bool cmp_imm16(Core& c, u32 in) {
  // CMP always sets flags, even inside an IT block.
  c.sub_c(c.s.r[bits(in, 10, 8)], bits(in, 7, 0), true);
  return true;
}

// The register data-processing group 010000 oooo: op as in the encoding.
template <unsigned OP>
bool dp16(Core& c, u32 in) {
  // OP is the 4-bit opcode from bits 9:6. Carry is seeded with C, so register shifts by 0 and the
  // TST case keep C, and ADC/SBC take it as carry in.
  const unsigned dn = bits(in, 2, 0);
  const u32 a = c.s.r[dn], b = c.s.r[bits(in, 5, 3)];
  const bool sf = !c.in_it();
  u32 carry = c.carry();
  u32 r = 0;
  switch (OP) {
    case 0x0: r = a & b; break;
    case 0x1: r = a ^ b; break;
    case 0x2: r = shift_c(a, 0, b & 0xFF, carry); break;
    case 0x3: r = shift_c(a, 1, b & 0xFF, carry); break;
    case 0x4: r = shift_c(a, 2, b & 0xFF, carry); break;
    case 0x5: c.s.r[dn] = c.add_c(a, b, carry, sf); return true;
    case 0x6: c.s.r[dn] = c.add_c(a, ~b, carry, sf); return true;
    case 0x7: r = shift_c(a, 3, b & 0xFF, carry); break;
    case 0x8: c.set_nzc(a & b, carry); return true;        // TST
    // RSB #0 (NEG) computes 0 - b, where b is the register named in bits 5:3.
    case 0x9: c.s.r[dn] = c.sub_c(0, b, sf); return true;  // RSB #0 of Rn (bits 5:3)
    case 0xA: c.sub_c(a, b, true); return true;            // CMP
    case 0xB: c.add_c(a, b, 0, true); return true;         // CMN
    case 0xC: r = a | b; break;
    case 0xD:  // MUL: C and V unchanged
      r = a * b;
      c.s.r[dn] = r;
      if (sf) c.set_nz(r);
      return true;
    case 0xE: r = a & ~b; break;
    // Opcode 0xF is MVN.
    default: r = ~b; break;
  }
  c.s.r[dn] = r;
  if (sf) c.set_nzc(r, carry);
  return true;
}

inline bool add_reg_t2(Core& c, u32 in) {
  // D:Rdn forms a 4-bit register number, so this form reaches r8 to r15. It never sets flags.
  const unsigned d = (bits(in, 7, 7) << 3) | bits(in, 2, 0);
  c.write_reg(d, c.reg(d) + c.reg(bits(in, 6, 3)));
  return true;
}
inline bool cmp_reg_t2(Core& c, u32 in) {
  const unsigned n = (bits(in, 7, 7) << 3) | bits(in, 2, 0);
  c.sub_c(c.reg(n), c.reg(bits(in, 6, 3)), true);
  return true;
}
inline bool mov_reg_t1(Core& c, u32 in) {
  c.write_reg((bits(in, 7, 7) << 3) | bits(in, 2, 0), c.reg(bits(in, 6, 3)));
  return true;
}
inline bool adr16(Core& c, u32 in) {
  // The offset is imm8 * 4 from the word-aligned PC, giving 0 to 1020 bytes.
  c.s.r[bits(in, 10, 8)] = c.pc_aligned() + bits(in, 7, 0) * 4;
  return true;
}
inline bool add_sp_imm_t1(Core& c, u32 in) {
  c.s.r[bits(in, 10, 8)] = c.s.r[kSp] + bits(in, 7, 0) * 4;
  return true;
}
template <bool SUB>
bool addsub_sp_imm7(Core& c, u32 in) {
  // The offset is imm7 * 4, giving 0 to 508 bytes. SP is written through set_sp.
  const u32 imm = bits(in, 6, 0) * 4;
  c.set_sp(SUB ? c.s.r[kSp] - imm : c.s.r[kSp] + imm);
  return true;
}

}  // namespace vbsim::cpu::exec

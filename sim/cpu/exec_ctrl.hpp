// Branches, IT, hints, barriers, special registers, SVC/BKPT/UDF.
#pragma once

#include <cstdint>

#include "exec_dp.hpp"

namespace vbsim::cpu::exec {

// Conditional 16-bit branch. The branch base is r[kPc] + 4, and the offset is imm8 shifted left
// one and sign-extended from 9 bits. For example, imm8 0xFE gives 0x1FC, which is -4, so the
// branch targets this instruction itself.
inline bool b_t1(Core& c, u32 in) {
  if (c.cond(bits(in, 11, 8))) c.branch(c.s.r[kPc] + 4 + sext(bits(in, 7, 0) << 1, 9));
  return true;
}
// Unconditional 16-bit branch: imm11:0 is sign-extended from 12 bits, giving a reach of -2048 to
// +2046 bytes.
inline bool b_t2(Core& c, u32 in) {
  c.branch(c.s.r[kPc] + 4 + sext(bits(in, 10, 0) << 1, 12));
  return true;
}
inline bool b_t3(Core& c, u32 in) {
  // Conditional 32-bit branch. The offset is assembled as S:J2:J1:imm6:imm11:0 and sign-extended
  // from 21 bits, about ±1 MiB. Bit 11 goes to offset bit 19 and bit 13 to bit 18, with no XOR
  // against S.
  if (c.cond(bits(in, 25, 22))) {
    const u32 imm = (bits(in, 26, 26) << 20) | (bits(in, 11, 11) << 19) | (bits(in, 13, 13) << 18) |
                    (bits(in, 21, 16) << 12) | (bits(in, 10, 0) << 1);
    c.branch(c.s.r[kPc] + 4 + sext(imm, 21));
  }
  return true;
}
[[nodiscard]] inline u32 imm25(u32 in) {
  const u32 s = bits(in, 26, 26);
  // I1 = NOT(J1 XOR S), written as 1 ^ J1 ^ S, and likewise for I2 from J2. With S = 0 and J1 = J2
  // = 1 both are 0, so small positive offsets need J bits of 1.
  const u32 i1 = 1 ^ bits(in, 13, 13) ^ s, i2 = 1 ^ bits(in, 11, 11) ^ s;
  return sext((s << 24) | (i1 << 23) | (i2 << 22) | (bits(in, 25, 16) << 12) | (bits(in, 10, 0) << 1), 25);
}
inline bool b_t4(Core& c, u32 in) {
  c.branch(c.s.r[kPc] + 4 + imm25(in));
  return true;
}
inline bool bl(Core& c, u32 in) {
  // The return address is the instruction after this 32-bit BL, with bit 0 set to record Thumb
  // state.
  c.s.r[kLr] = (c.s.r[kPc] + 4) | 1;
  c.branch(c.s.r[kPc] + 4 + imm25(in));
  return true;
}
inline bool bx(Core& c, u32 in) { return c.bx_write_pc(c.reg(bits(in, 6, 3))); }
inline bool blx(Core& c, u32 in) {
  const u32 target = c.reg(bits(in, 6, 3));
  // BLX is 16 bits, so the return address is r[kPc] + 2, again tagged with bit 0.
  c.s.r[kLr] = (c.s.r[kPc] + 2) | 1;
  // A target with bit 0 clear leaves Thumb state, and the core is flagged for attention rather
  // than faulting here.
  if ((target & 1) == 0) {
    c.s.thumb = false;
    c.pending.attention = true;
  }
  c.next_pc = target & ~1u;
  c.pending.branched = true;
  c.stall += c.refill(c.next_pc);
  return true;
}
// Compare and branch on zero or nonzero: NONZERO picks CBNZ. Only r0 to r7 can be tested. The
// offset i:imm5:0 is not sign-extended, so it only branches forward, 0 to 126 bytes past PC + 4.
template <bool NONZERO>
bool cbz(Core& c, u32 in) {
  if ((c.s.r[bits(in, 2, 0)] != 0) == NONZERO) {
    c.branch(c.s.r[kPc] + 4 + ((bits(in, 9, 9) << 6) | (bits(in, 7, 3) << 1)));
  }
  return true;
}
inline bool it(Core& c, u32 in) {
  // Stores the whole firstcond:mask byte, which the following instructions consume.
  c.s.it = static_cast<std::uint8_t>(in & 0xFF);
  return true;
}

// ---- hints ----
inline bool wfe(Core& c, u32) {
  // A pending event is consumed and execution continues without stopping. Only with the event
  // register clear does WFE stop the run.
  if (c.s.event_register) {
    c.s.event_register = false;
    return true;
  }
  return c.stop_after(Stop::kWfe);
}
inline bool wfi(Core& c, u32) { return c.stop_after(Stop::kWfi); }
// ISB refills the pipeline from the next instruction.
inline bool isb(Core& c, u32) {
  c.stall += c.refill(c.next_pc);
  return true;
}
inline bool sev(Core& c, u32) {
  c.s.event_register = true;
  return true;
}
inline bool svc(Core& c, u32 in) { return c.stop_after(Stop::kSvc, bits(in, 7, 0)); }
// Unlike SVC, this sets the exit itself, marks the instruction not completed and returns false.
inline bool bkpt(Core& c, u32 in) {
  c.exit = Exit{Stop::kBkpt, Fault::kNone, bits(in, 7, 0), false};
  c.completed = false;
  return false;
}
inline bool udf(Core& c, u32) { return c.undefined(); }
inline bool nocp(Core& c, u32) { return c.fault(Fault::kNoCp); }

// ---- special registers ----
inline bool mrs(Core& c, u32 in) {
  const unsigned sysm = bits(in, 7, 0);
  const State& s = c.s;
  u32 v = 0;
  // sysm >> 3 selects the group: 0 for the PSR views, 1 for the stack pointers, 2 for the masks
  // and CONTROL. In group 0, bit 0 adds IPSR and a clear bit 2 adds APSR, so sysm 3 reads both and
  // sysm 5 reads IPSR alone. An unknown sysm reads 0.
  switch (sysm >> 3) {
    case 0:
      if ((sysm & 1) != 0) v |= s.ipsr & 0x1FF;
      if ((sysm & 4) == 0) v |= s.apsr & kApsrMask;
      break;
    case 1:
      // Unprivileged reads of MSP or PSP return 0.
      if (s.privileged()) {
        if ((sysm & 7) == 0) v = s.msp();
        if ((sysm & 7) == 1) v = s.psp();
      }
      break;
    case 2:
      switch (sysm & 7) {
        case 0: v = s.primask & 1u; break;
        case 1:
        case 2: v = s.basepri; break;
        case 3: v = s.faultmask & 1u; break;
        // In handler mode SPSEL reads as 0; only nPRIV is visible there.
        case 4: v = s.control & (s.handler_mode() ? kControlNPriv : (kControlNPriv | kControlSpsel)); break;
        default: break;
      }
      break;
    default: break;
  }
  c.write_reg(bits(in, 11, 8), v);
  return true;
}

// The value a stop reports after a change of the masks or CONTROL.
inline bool system_changed(Core& c) { return c.stop_after(Stop::kSystem); }

inline bool msr(Core& c, u32 in) {
  const unsigned sysm = bits(in, 7, 0);
  const u32 v = c.reg(bits(in, 19, 16));
  State& s = c.s;
  const bool priv = s.privileged();
  switch (sysm >> 3) {
    case 0:
      // Only the APSR flags are writable. Views with bit 2 set (IPSR, EPSR) ignore the write.
      if ((sysm & 4) == 0) s.apsr = v & kApsrMask;
      return true;
    case 1:
      if (priv) {
        if ((sysm & 7) == 0) s.set_msp(v);
        if ((sysm & 7) == 1) s.set_psp(v);
        // stack_low keeps the lowest SP value seen, so a switch to a lower banked stack updates
        // it.
        if (s.r[kSp] < c.stack_low) c.stack_low = s.r[kSp];
        c.impure_seen = true;  // the banked stack pointer is not among the loop's registers
      }
      return true;
    case 2: {
      if (!priv) return true;
      // A full snapshot, so the mask and CONTROL changes can be detected after the switch below.
      const State before = s;
      switch (sysm & 7) {
        case 0: s.primask = v & 1; break;
        case 1: s.basepri = static_cast<std::uint8_t>(v & c.prio_mask); break;
        case 2: {
          const auto b = static_cast<std::uint8_t>(v & c.prio_mask);
          // BASEPRI_MAX only raises priority masking. With basepri 0x40, a write of 0x20 takes
          // effect but 0x80 does not. A write of 0 never changes it, and any nonzero value
          // replaces a basepri of 0.
          if (b != 0 && (b < s.basepri || s.basepri == 0)) s.basepri = b;
          break;
        }
        case 3:
          // FAULTMASK cannot be set at priority -1 or -2 (HardFault, NMI).
          if (s.ipsr != 2 && s.ipsr != 3) s.faultmask = v & 1;
          break;
        case 4: {
          // nPRIV always comes from the written value. SPSEL is written only in thread mode,
          // because handlers always use the main stack.
          std::uint8_t ctl = (s.control & ~kControlNPriv) | (v & kControlNPriv);
          if (!s.handler_mode()) ctl = static_cast<std::uint8_t>((ctl & ~kControlSpsel) | (v & kControlSpsel));
          s.set_mode(s.ipsr, ctl);
          break;
        }
        default: return true;
      }
      // A CONTROL change always stops the run. Mask changes stop it only when mask_watch is set.
      if (s.control != before.control) {
        c.impure_seen = true;
        return system_changed(c);
      }
      if (c.mask_watch &&
          (s.primask != before.primask || s.basepri != before.basepri || s.faultmask != before.faultmask))
        return system_changed(c);
      return true;
    }
    default: return true;
  }
}

inline bool cps(Core& c, u32 in) {
  State& s = c.s;
  // CPS is silently ignored when unprivileged.
  if (!s.privileged()) return true;
  // Bit 4 set means CPSID. Bit 1 selects PRIMASK and bit 0 selects FAULTMASK. Clearing FAULTMASK
  // works in any handler, but setting it is refused at IPSR 2 or 3.
  const bool disable = bit(in, 4);
  const std::uint8_t pm = s.primask, fm = s.faultmask;
  if (bit(in, 1)) s.primask = disable ? 1 : 0;
  if (bit(in, 0)) {
    if (!disable) {
      s.faultmask = 0;
    } else if (s.ipsr != 2 && s.ipsr != 3) {
      s.faultmask = 1;
    }
  }
  if (c.mask_watch && (s.primask != pm || s.faultmask != fm)) return system_changed(c);
  return true;
}

}  // namespace vbsim::cpu::exec

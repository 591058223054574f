/*
 * Classifies Thumb and Thumb-2 instructions by their encoding bits for idle detection. It decides
 * whether each one stays in the pure class, with no memory stores and no sleep or special-register
 * control, and how it moves sp: sp_delta when the change can be read from the encoding, sp_unknown
 * when it cannot. classify() sends an instruction to classify16 or classify32 according to the
 * length of its first halfword. analyse() fetches a block through fetch and folds the facts for
 * every instruction into one BlockFacts. It also notes SEV, and MSR to one special register.
 */
#include "core/thumb.hpp"

#include <bit>

namespace vbsim::thumb {
namespace {

// Thumb-2 modified immediate (i:imm3:imm8) as the data-processing
// instructions expand it.
std::uint32_t expand_imm(std::uint16_t hw1, std::uint16_t hw2) {
  // imm12 is built from i (hw1 bit 10), imm3 (hw2 bits 14:12) and imm8 (hw2 bits 7:0).
  const std::uint32_t imm12 = ((hw1 >> 10) & 1u) << 11 | ((hw2 >> 12) & 7u) << 8 | (hw2 & 0xFFu);
  const std::uint32_t b = imm12 & 0xFFu;
  // When the top two bits are zero, bits 9:8 choose how imm8 is repeated; for example, pattern 1
  // with 0xAB gives 0x00AB00AB.
  if ((imm12 >> 10) == 0) {
    switch ((imm12 >> 8) & 3u) {
      case 0: return b;
      case 1: return b << 16 | b;
      case 2: return b << 24 | b << 8;
      default: return b << 24 | b << 16 | b << 8 | b;
    }
  }
  // Otherwise 1:imm12[6:0] is rotated right by imm12[11:7]. For example, imm12 0x400 rotates 0x80
  // right by 8, giving 0x80000000.
  const std::uint32_t v = 0x80u | (imm12 & 0x7Fu);
  return std::rotr(v, static_cast<int>(imm12 >> 7));
}

Insn classify16(std::uint16_t hw) {
  Insn r;
  const unsigned top6 = hw >> 10;
  if (top6 == 0x11) {  // special data processing and branch exchange
    const unsigned op = (hw >> 8) & 3u;
    const unsigned rdn = (hw & 7u) | ((hw >> 4) & 8u);
    // rdn takes the D bit (hw bit 7) as its bit 3. An ADD or MOV into sp leaves a value that
    // cannot be read from the encoding.
    if ((op == 0 || op == 2) && rdn == 13) r.sp_unknown = true;  // add sp, rm / mov sp, rm
    return r;
  }
  if ((hw >> 12) == 0x5) {  // load/store register offset
    // opB values 0 to 2 are STR, STRH and STRB, which are stores.
    if (((hw >> 9) & 7u) <= 2) r.pure = false;
    return r;
  }
  if ((hw >> 13) == 0x3) {  // STR/LDR(B) immediate
    // Bit 11 is the load bit in these forms, so a clear bit means a store.
    if ((hw & 0x0800) == 0) r.pure = false;
    return r;
  }
  if ((hw >> 12) == 0x8 || (hw >> 12) == 0x9) {  // STRH/LDRH imm, STR/LDR sp-relative
    if ((hw & 0x0800) == 0) r.pure = false;
    return r;
  }
  if ((hw >> 12) == 0xB) {  // miscellaneous
    const unsigned op = (hw >> 8) & 0xFu;
    switch (op) {
      case 0x0: {
        // ADD or SUB sp by imm7*4, with bit 7 choosing subtract.
        const std::int32_t imm = static_cast<std::int32_t>(hw & 0x7Fu) * 4;
        r.sp_delta = (hw & 0x80) ? -imm : imm;
        return r;
      }
      case 0x4:
      case 0x5:  // push
        r.pure = false;
        // Bit 8 adds lr to the register list, so push {r4, lr} gives -8.
        r.sp_delta = -4 * (std::popcount(static_cast<unsigned>(hw & 0xFFu)) + ((hw >> 8) & 1));
        return r;
      case 0xC:
      case 0xD:  // pop
        // Bit 8 here adds pc to the list.
        r.sp_delta = 4 * (std::popcount(static_cast<unsigned>(hw & 0xFFu)) + ((hw >> 8) & 1));
        return r;
      case 0x6:  // cps and unallocated
      case 0xE:  // bkpt
        r.pure = false;
        return r;
      case 0xF:
        // A nonzero mask means IT. With a zero mask, only 0xBF00 and 0xBF10 stay pure.
        if ((hw & 0xFu) != 0) {
          r.is_it = true;
          r.it = static_cast<std::uint8_t>(hw & 0xFFu);
        } else if (hw != 0xBF00 && hw != 0xBF10) {
          r.pure = false;  // wfe, wfi, sev
        }
        return r;
      default: return r;
    }
  }
  // Only STM is caught here; LDM has bit 11 set and falls through.
  if ((hw >> 11) == 0x18) {  // stm
    r.pure = false;
    return r;
  }
  if ((hw >> 8) == 0xDE || (hw >> 8) == 0xDF) {  // udf, svc
    r.pure = false;
    return r;
  }
  return r;
}

Insn classify32(std::uint16_t hw1, std::uint16_t hw2) {
  Insn r;
  const unsigned rn = hw1 & 0xFu;
  const unsigned rd = (hw2 >> 8) & 0xFu;
  if ((hw1 & 0xFE00) == 0xE800) {  // load/store multiple, dual, exclusive, table branch
    // Bit 4 is the load bit and bit 5 is writeback; a clear bit 6 selects the load/store-multiple
    // forms.
    const bool load = (hw1 & 0x10) != 0;
    const bool wback = (hw1 & 0x20) != 0;
    if (!load) r.pure = false;
    if ((hw1 & 0x40) == 0) {  // multiple
      if (rn == 13 && wback) {
        const std::int32_t n = std::popcount(static_cast<unsigned>(hw2));
        // When bits 8:7 equal 2 (decrement before), sp drops by 4 per listed register; any other
        // value raises sp.
        r.sp_delta = ((hw1 >> 7) & 3u) == 2 ? -4 * n : 4 * n;  // db pushes, ia pops
      }
      // A load whose list holds sp (hw2 bit 13) replaces sp with a loaded value.
      if (load && (hw2 & 0x2000)) r.sp_unknown = true;
    } else if (rn == 13 && wback) {
      r.sp_unknown = true;
    }
    return r;
  }
  if ((hw1 & 0xFE00) == 0xEA00) {  // data processing, shifted register
    if (rd == 13) r.sp_unknown = true;
    return r;
  }
  if ((hw1 & 0xEC00) == 0xEC00) {  // coprocessor
    r.pure = false;
    return r;
  }
  if ((hw1 & 0xF800) == 0xF000) {
    if ((hw2 & 0x8000) == 0) {  // data processing, immediate
      // Only writes to sp need a closer look here.
      if (rd != 13) return r;
      if ((hw1 & 0x0200) == 0) {  // modified immediate
        const unsigned op = (hw1 >> 5) & 0xFu;
        // op 0x8 is ADD and 0xD is SUB; only sp = sp plus or minus an immediate gives a known
        // delta.
        if (rn == 13 && (op == 0x8 || op == 0xD)) {
          const auto imm = static_cast<std::int32_t>(expand_imm(hw1, hw2));
          r.sp_delta = op == 0x8 ? imm : -imm;
          return r;
        }
      } else {  // plain binary immediate: addw / subw
        const unsigned op = (hw1 >> 4) & 0x1Fu;
        const std::int32_t imm12 =
            static_cast<std::int32_t>(((hw1 >> 10) & 1u) << 11 | ((hw2 >> 12) & 7u) << 8 | (hw2 & 0xFFu));
        if (rn == 13 && op == 0x00) {
          r.sp_delta = imm12;
          return r;
        }
        if (rn == 13 && op == 0x0A) {
          r.sp_delta = -imm12;
          return r;
        }
      }
      // Every other write to sp in this group leaves sp unknown.
      r.sp_unknown = true;
      return r;
    }
    // branches and miscellaneous control
    const unsigned op1 = (hw2 >> 12) & 5u;
    // When hw2 bit 14 or bit 12 is set, the instruction is B.W, BL or BLX.
    if (op1 != 0) return r;  // b.w, bl, blx
    const unsigned op = (hw1 >> 4) & 0x7Fu;
    // op is hw1 bits 10:4; unless its bits 5:3 are all set, the instruction is a conditional
    // branch.
    if ((op & 0x38) != 0x38) return r;          // conditional branch
    if (op == 0x3E || op == 0x3F) return r;     // mrs
    if (op == 0x3B) return r;                   // dsb, dmb, isb
    if (op == 0x3A && hw2 == 0x8000) return r;  // nop.w
    r.pure = false;                             // msr, cps, hints that sleep, smc, udf
    return r;
  }
  if ((hw1 & 0xFE00) == 0xF800) {  // load/store single
    if ((hw1 & 0x10) == 0) r.pure = false;
    // Bit 7 clear with hw2 bit 11 set is the imm8 form. hw2 bit 8 is writeback, and bit 9 chooses
    // add over subtract.
    if (rn == 13 && (hw1 & 0x80) == 0 && (hw2 & 0x0800) && (hw2 & 0x0100)) {  // imm8 with writeback
      const std::int32_t imm = hw2 & 0xFF;
      r.sp_delta = (hw2 & 0x0200) ? imm : -imm;
    }
    return r;
  }
  if ((hw1 & 0xFF00) == 0xFA00 || (hw1 & 0xFF00) == 0xFB00) {  // register data processing, multiply
    if (rd == 13) r.sp_unknown = true;
    return r;
  }
  r.pure = false;  // anything unrecognised
  return r;
}

}  // namespace

Insn classify(std::uint16_t hw1, std::uint16_t hw2) {
  return length(hw1) == 4 ? classify32(hw1, hw2) : classify16(hw1);
}

BlockFacts analyse(std::uint32_t addr, std::uint32_t size, const FetchFn& fetch) {
  BlockFacts f;
  // sp is the running offset from the value of sp at block entry.
  std::int32_t sp = 0;
  const std::uint32_t end = addr + size;
  for (std::uint32_t pc = addr; pc < end;) {
    std::uint16_t hw1 = 0, hw2 = 0;
    // A halfword that cannot be fetched ends the walk and marks the block impure.
    if (!fetch(pc, hw1)) {
      f.pure = false;
      break;
    }
    const unsigned len = length(hw1);
    if (len == 4 && !fetch(pc + 2, hw2)) {
      f.pure = false;
      break;
    }
    const Insn in = classify(hw1, hw2);
    // 0xBF40 and the pair 0xF3AF, 0x8004 are SEV in its 16-bit and 32-bit forms.
    if (hw1 == 0xBF40 || (hw1 == 0xF3AF && hw2 == 0x8004)) f.sev = true;
    // An MSR (hw1 0xF38x) whose low hw2 byte is 0x14 sets msr_control.
    if ((hw1 & 0xFFF0) == 0xF380 && (hw2 & 0xFF00) == 0x8800 && (hw2 & 0xFF) == 0x14) f.msr_control = true;
    ++f.instructions;
    f.pure = f.pure && in.pure;
    if (in.sp_unknown) f.sp_unknown = true;
    // sp_unknown does not stop the sum, so later deltas still add up.
    sp += in.sp_delta;
    // sp_dip keeps the lowest offset reached. For example, push {r4, lr} then sub sp, #16 gives -8
    // and then -24; a later pop leaves the dip at -24.
    if (sp < f.sp_dip) f.sp_dip = sp;
    pc += len;
  }
  return f;
}

}  // namespace vbsim::thumb

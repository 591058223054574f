/*
 * Works out, without running it, which instructions of a block can fault before they change
 * anything: unaligned word or halfword accesses and divides. writes16 and writes32 give a
 * conservative set of registers (bit 16 for the flags) that an instruction may change. check16 and
 * check32 decode the address or divisor operands. trap_checks walks the block once, carrying the
 * registers written so far and the ITSTATE. Each check is tagged with whether its operands still
 * hold their values from the block's start, where a run can stop to look at it, and how many
 * instructions such a run may take.
 */
#include "core/traps.hpp"

#include <algorithm>
#include <bit>

namespace vbsim::thumb {
namespace {

// The flags sit above r0..r15, so one mask records both registers and flags; kAll marks all
// sixteen registers and the flags.
constexpr std::uint32_t kFlags = 1u << 16;
constexpr std::uint32_t kAll = 0x1FFFFu;
constexpr std::uint32_t bit(unsigned r) { return 1u << r; }

// Reports every register the instruction might write, and does not miss any. An extra entry only
// makes a later check unknown, while a missing one would let a check trust a stale register.
std::uint32_t writes16(std::uint16_t hw) {
  const unsigned top5 = hw >> 11;
  if (top5 <= 3) return bit(hw & 7u) | kFlags;  // shifts, add/sub register or imm3
  if (top5 == 5) return kFlags;                 // cmp imm
  if (top5 <= 7) return bit((hw >> 8) & 7u) | kFlags;
  if ((hw >> 10) == 0x10) {  // data processing, register
    const unsigned op = (hw >> 6) & 0xFu;
    return (op == 8 || op == 0xA || op == 0xB) ? kFlags : bit(hw & 7u) | kFlags;
  }
  if ((hw >> 10) == 0x11) {  // special data processing, branch exchange
    const unsigned op = (hw >> 8) & 3u;
    const unsigned rdn = (hw & 7u) | ((hw >> 4) & 8u);
    if (op == 1) return kFlags;
    if (op == 3) return bit(14);  // blx writes LR
    return bit(rdn);
  }
  if (top5 == 9) return bit((hw >> 8) & 7u);  // ldr literal
  // Register-offset accesses: ops 3..7 are the loads and write Rt, while ops 0..2 are stores and
  // write nothing.
  if ((hw >> 12) == 0x5) return ((hw >> 9) & 7u) >= 3 ? bit(hw & 7u) : 0u;
  if ((hw >> 13) == 0x3 || (hw >> 12) == 0x8) return (hw & 0x0800) ? bit(hw & 7u) : 0u;
  if ((hw >> 12) == 0x9) return (hw & 0x0800) ? bit((hw >> 8) & 7u) : 0u;
  if ((hw >> 12) == 0xA) return bit((hw >> 8) & 7u);  // adr, add rd, sp, #imm
  if ((hw >> 12) == 0xB) {
    switch ((hw >> 8) & 0xFu) {
      case 0x0: return bit(13);
      case 0x2:
      case 0xA: return bit(hw & 7u);  // extends, reverses
      case 0x4:
      case 0x5: return bit(13);  // push
      case 0xC:
      // For pop, the low byte is the register list, SP always changes, and bit 8 adds PC.
      case 0xD: return (hw & 0xFFu) | bit(13) | ((hw & 0x100u) ? bit(15) : 0u);  // pop
      default: return 0;                                                         // cbz/cbnz, cps, bkpt, it, hints
    }
  }
  if (top5 == 0x18) return bit((hw >> 8) & 7u);                 // stm writes its base back
  if (top5 == 0x19) return (hw & 0xFFu) | bit((hw >> 8) & 7u);  // ldm
  if ((hw >> 12) == 0xD || top5 == 0x1C) return 0;              // branches, svc, udf
  // Anything not decoded above counts as writing everything, so every later check in the block
  // becomes unknown.
  return kAll;
}

std::uint32_t writes32(std::uint16_t hw1, std::uint16_t hw2) {
  const unsigned rn = hw1 & 0xFu, rt = hw2 >> 12, rd = (hw2 >> 8) & 0xFu;
  const bool load = (hw1 & 0x10) != 0;
  if ((hw1 & 0xFE00) == 0xE800) {
    if ((hw1 & 0x40) == 0) {  // multiple
      const std::uint32_t wb = (hw1 & 0x20) ? bit(rn) : 0u;
      // For ldm the second halfword is the register list itself, plus the base when bit 5 asks for
      // writeback.
      return load ? (hw2 | wb) : wb;
    }
    const unsigned op1 = (hw1 >> 7) & 3u, op2 = (hw1 >> 4) & 3u;
    if (op1 == 0 && op2 == 0) return bit(rd);              // strex
    if (op1 == 0 && op2 == 1) return bit(rt);              // ldrex
    if (op1 == 1 && op2 == 0) return bit(hw2 & 0xFu);      // strexb/h
    if (op1 == 1 && op2 == 1) return bit(rt);              // tbb/tbh (branch), ldrexb/h
    const std::uint32_t wb = (hw1 & 0x20) ? bit(rn) : 0u;  // ldrd/strd
    return load ? (bit(rt) | bit(rd) | wb) : wb;
  }
  if ((hw1 & 0xFE00) == 0xEA00) return bit(rd) | kFlags;  // shifted register
  if ((hw1 & 0xF800) == 0xF000) {
    if ((hw2 & 0x8000) == 0) return bit(rd) | kFlags;               // data processing, immediate
    // Bit 12 or bit 14 set means b.w or bl; only bl (bit 14) writes LR.
    if ((hw2 & 0x5000) != 0) return (hw2 & 0x4000) ? bit(14) : 0u;  // b.w, bl
    const unsigned op = (hw1 >> 4) & 0x7Fu;
    if (op == 0x3E || op == 0x3F) return bit(rd);           // mrs
    // Writes both the flags and SP, since the decoding here does not tell which special register
    // is the target.
    if (op == 0x38 || op == 0x39) return kFlags | bit(13);  // msr: APSR, or the stack in use
    return 0;                                               // conditional branch, barriers, hints
  }
  if ((hw1 & 0xFE00) == 0xF800) {  // load/store single
    std::uint32_t w = load ? bit(rt) : 0u;
    // Writeback applies only in the 8-bit immediate form with both W (bit 8) and bit 11 set.
    if (rn != 15 && (hw1 & 0x80) == 0 && (hw2 & 0x0800) && (hw2 & 0x0100)) w |= bit(rn);  // writeback
    return w;
  }
  if ((hw1 & 0xFF00) == 0xFA00) return bit(rd) | kFlags;
  if ((hw1 & 0xFF00) == 0xFB00) return bit(rd) | bit(rt);  // multiplies, divides
  return kAll;
}

// The check an instruction needs, if any (kind, operands; the rest is
// filled in by the walk).
bool check16(std::uint16_t hw, TrapCheck& c) {
  if ((hw >> 12) == 0x5) {  // register offset
    // Indexed by op: store, strh, strb, ldrsb, ldr, ldrh, ldrb, ldrsh. Byte accesses get 0 and are
    // dropped.
    static constexpr std::uint8_t kMask[8] = {3, 1, 0, 0, 3, 1, 0, 1};
    c.mask = kMask[(hw >> 9) & 7u];
    if (c.mask == 0) return false;
    c.kind = TrapKind::AlignTrapping;
    c.rn = static_cast<std::uint8_t>((hw >> 3) & 7u);
    c.rm = static_cast<std::uint8_t>((hw >> 6) & 7u);
    return true;
  }
  if ((hw >> 12) == 0x6 || (hw >> 12) == 0x8) {  // word / halfword immediate
    const bool word = (hw >> 12) == 0x6;
    c.kind = TrapKind::AlignTrapping;
    c.mask = word ? 3 : 1;
    c.rn = static_cast<std::uint8_t>((hw >> 3) & 7u);
    // The 5-bit immediate is scaled by the access size. For example, ldr r0, [r1, #imm5 = 3] gives
    // offset 12.
    c.offset = static_cast<std::int32_t>((hw >> 6) & 0x1Fu) * (word ? 4 : 2);
    return true;
  }
  if ((hw >> 11) == 0x18 || (hw >> 11) == 0x19) {  // stm, ldm
    c.kind = TrapKind::Align;
    c.mask = 3;
    c.rn = static_cast<std::uint8_t>((hw >> 8) & 7u);
    return true;
  }
  return false;
}

// A true result means a check is needed, and c then holds its kind, mask and address terms.
bool check32(std::uint32_t pc, std::uint16_t hw1, std::uint16_t hw2, TrapCheck& c) {
  const auto rn = static_cast<std::uint8_t>(hw1 & 0xFu);
  if ((hw1 & 0xFE00) == 0xE800) {
    c.kind = TrapKind::Align;
    c.mask = 3;
    c.rn = rn;
    if ((hw1 & 0x40) == 0) return rn != 13;  // ldm/stm: the stack pointer is always word-aligned
    const unsigned op1 = (hw1 >> 7) & 3u, op2 = (hw1 >> 4) & 3u, op3 = (hw2 >> 4) & 0xFu;
    if (op1 == 0 && op2 <= 1) {  // strex, ldrex
      // strex and ldrex both take an 8-bit word offset in the second halfword.
      c.offset = static_cast<std::int32_t>(hw2 & 0xFFu) * 4;
      return true;
    }
    if (op1 == 1 && op2 <= 1) {
      if (op3 == 5) c.mask = 1;                     // strexh, ldrexh
      else if (op2 == 1 && op3 == 1 && rn != 15) {  // tbh
        c.kind = TrapKind::AlignTrapping;
        c.mask = 1;
        c.rm = static_cast<std::uint8_t>(hw2 & 0xFu);
        c.shift = 1;
      } else {
        return false;
      }
      return true;
    }
    // ldrd/strd: an offset in words; PC and SP bases are always aligned
    if (rn == 13 || rn == 15) return false;
    const auto imm = static_cast<std::int32_t>(hw2 & 0xFFu) * 4;
    // Bit 8 (P) selects pre-indexing; post-indexed forms access the base itself, so the offset
    // stays 0. Bit 7 (U) picks the sign.
    if (hw1 & 0x100) c.offset = (hw1 & 0x80) ? imm : -imm;
    return true;
  }
  // The mask ignores bit 5, so both 0xFB90 (sdiv) and 0xFBB0 (udiv) match.
  if ((hw1 & 0xFFD0) == 0xFB90 && (hw2 & 0xF0F0) == 0xF0F0) {  // sdiv, udiv
    c.kind = TrapKind::DivZero;
    c.rm = static_cast<std::uint8_t>(hw2 & 0xFu);
    return true;
  }
  if ((hw1 & 0xFE00) != 0xF800) return false;
  const unsigned size = (hw1 >> 5) & 3u;
  const bool load = (hw1 & 0x10) != 0;
  if (size == 0 || size == 3 || (load && size == 1 && (hw2 >> 12) == 15)) return false;  // bytes, hints
  c.kind = TrapKind::AlignTrapping;
  c.mask = size == 1 ? 1 : 3;
  if (rn == 15) {  // literal: the address is known now
    const auto imm = static_cast<std::int32_t>(hw2 & 0xFFFu);
    // The base is the word-aligned PC + 4. For example, pc 0x1002 gives 0x1004; with +6 the
    // address is 0x100A, and a word load then keeps the check because 0x100A & 3 = 2. With no
    // register, offset holds the whole address.
    const std::uint32_t a = ((pc + 4) & ~3u) + static_cast<std::uint32_t>((hw1 & 0x80) ? imm : -imm);
    c.offset = static_cast<std::int32_t>(a);
    return (a & c.mask) != 0;
  }
  c.rn = rn;
  if (hw1 & 0x80) {
    c.offset = static_cast<std::int32_t>(hw2 & 0xFFFu);
  } else if (hw2 & 0x0800) {
    const auto imm = static_cast<std::int32_t>(hw2 & 0xFFu);
    // As with ldrd, bit 10 (P) decides whether the 8-bit offset is used, and bit 9 decides its
    // sign.
    if (hw2 & 0x0400) c.offset = (hw2 & 0x0200) ? imm : -imm;
  } else if ((hw2 & 0x0FC0) == 0) {
    c.rm = static_cast<std::uint8_t>(hw2 & 0xFu);
    c.shift = static_cast<std::uint8_t>((hw2 >> 4) & 3u);
  } else {
    return false;
  }
  // An SP base with no index register and an offset that keeps the mask bits clear cannot be
  // unaligned, so no check is made.
  return !(rn == 13 && c.rm == kNoReg && (c.offset & c.mask) == 0);
}

}  // namespace

std::uint32_t writes(std::uint16_t hw1, std::uint16_t hw2) {
  // The second halfword is only looked at for 32-bit instructions.
  return length(hw1) == 4 ? writes32(hw1, hw2) : writes16(hw1);
}

// cond >> 1 selects the test, and an odd cond inverts it. For example, LT (0xB) gives case 5, r =
// (N == V), inverted, so LT holds when N != V. cond 14 and 15 always pass.
bool condition_passes(std::uint8_t cond, std::uint32_t xpsr) {
  const bool n = (xpsr >> 31) & 1u, z = (xpsr >> 30) & 1u, c = (xpsr >> 29) & 1u, v = (xpsr >> 28) & 1u;
  bool r = true;
  switch (cond >> 1) {
    case 0: r = z; break;
    case 1: r = c; break;
    case 2: r = n; break;
    case 3: r = v; break;
    case 4: r = c && !z; break;
    case 5: r = n == v; break;
    case 6: r = !z && n == v; break;
    default: return true;
  }
  return (cond & 1u) != 0 ? !r : r;
}

std::vector<TrapCheck> trap_checks(std::uint32_t addr, std::uint32_t size, std::uint8_t start_it,
                                   const FetchFn& fetch) {
  std::vector<TrapCheck> out;
  std::uint32_t written = 0;
  std::uint8_t it = start_it;
  // A block entered inside an IT block has its anchor, the IT instruction, before the block, which
  // is shown as -1.
  std::int32_t anchor_index = start_it != 0 ? -1 : 0;
  std::uint32_t anchor_pc = addr;
  std::uint32_t index = 0;
  std::int32_t first_it = start_it != 0 ? 0 : -1;  // index of the block's first IT instruction
  const std::uint32_t end = addr + size;
  for (std::uint32_t pc = addr; pc < end; ++index) {
    std::uint16_t hw1 = 0, hw2 = 0;
    if (!fetch(pc, hw1)) break;
    const unsigned len = length(hw1);
    if (len == 4 && !fetch(pc + 2, hw2)) break;
    TrapCheck c;
    if (len == 4 ? check32(pc, hw1, hw2, c) : check16(hw1, c)) {
      c.pc = pc;
      c.index = index;
      c.it = it;
      // ITSTATE[7:4] is the condition of the current instruction in the IT block.
      c.cond = it != 0 ? static_cast<std::uint8_t>(it >> 4) : kCondAlways;
      if (it != 0) {
        c.anchor_index = anchor_index;
        c.anchor_pc = anchor_pc;
        c.only_it_before = anchor_index >= 0 && index == static_cast<std::uint32_t>(anchor_index) + 1;
      } else {
        c.anchor_index = static_cast<std::int32_t>(index);
        c.anchor_pc = pc;
      }
      // written holds only earlier instructions, because it is updated after the check is pushed,
      // so an instruction's own writeback does not spoil its own operands.
      const bool rn_ok = c.rn == kNoReg || (written & bit(c.rn)) == 0;
      const bool rm_ok = c.rm == kNoReg || (written & bit(c.rm)) == 0;
      // Only a conditional instruction depends on the flags.
      const bool flags_ok = c.cond == kCondAlways || (written & kFlags) == 0;
      c.known = rn_ok && rm_ok && flags_ok;
      const auto anchor = static_cast<std::uint32_t>(std::max(c.anchor_index, 0));
      // Example: the first IT is at index 3. A check anchored at index 5 gets 3, so the run stops
      // before the IT block. An IT first met at index 6 with anchor 6 gives 6. A block that starts
      // in, or with, an IT gets 1.
      c.stop_count = first_it < 0 || static_cast<std::uint32_t>(first_it) >= anchor ? anchor
                     : first_it == 0                                                ? 1u
                                     : static_cast<std::uint32_t>(first_it);
      out.push_back(c);
    }
    // The condition is ignored here, because a skipped instruction may still count as a write.
    written |= writes(hw1, hw2);
    // An IT instruction with a non-zero mask starts a new IT block only outside one. Each IT
    // instruction becomes the anchor of the instructions that follow it.
    if (it == 0 && (hw1 & 0xFF00) == 0xBF00 && (hw1 & 0xFu) != 0) {
      it = static_cast<std::uint8_t>(hw1 & 0xFFu);
      anchor_index = static_cast<std::int32_t>(index);
      if (first_it < 0) first_it = anchor_index;
      anchor_pc = pc;
    } else {
      it = it_advance(it);
    }
    pc += len;
  }
  return out;
}

}  // namespace vbsim::thumb

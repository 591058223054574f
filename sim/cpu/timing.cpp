// The Cortex-M3 instruction timing table (TRM, "Processor instruction
// timings", zero-wait memory), one row per class of instruction, and the
// cost of each decoded instruction resolved from it.
#include "timing.hpp"

#include <array>
#include <bit>
#include <vector>

#include "decoder.hpp"

namespace vbsim::cpu::timing {

namespace {

using enum Rule;

// Encodings not named here (SVC, BKPT, UDF, undefined, coprocessor) cost 1
// when they complete; the board counts the exception they lead to.
constexpr std::array kRows = {
    Row{"MOV ADD ADC ADR SUB SBC RSB AND ORR EOR BIC ORN MVN TST TEQ CMP CMN LSL LSR ASR ROR RRX MOVT SSAT USAT "
        "SBFX UBFX BFI BFC SXTH SXTB UXTH UXTB REV REV16 REVSH RBIT CLZ",
        "1; writing PC 1 + P", 1, kRefill},
    Row{"MUL", "1", 1, kFixed},
    Row{"MLA MLS", "2", 2, kFixed},
    Row{"UMULL SMULL", "3-5", 3, kLongMul},
    Row{"UMLAL SMLAL", "4-7", 4, kLongMulAcc},
    Row{"SDIV UDIV", "2-12", 2, kDivide},
    Row{"LDR LDRH LDRB LDRSB LDRSH LDRT LDRBT LDRHT LDRSBT LDRSHT LDREX LDREXB LDREXH", "2; to PC 2 + P", 2, kSingle},
    Row{"STR STRH STRB STRT STRBT STRHT STREX STREXB STREXH", "2", 2, kSingle},
    Row{"LDRD STRD", "1 + 2", 3, kFixed},
    Row{"LDM LDMDB POP", "1 + N; with PC 1 + N + P", 1, kRegisters},
    Row{"STM STMDB PUSH", "1 + N", 1, kRegisters},
    Row{"B BL BX BLX CBZ CBNZ", "1; taken 1 + P", 1, kRefill},
    Row{"TBB TBH", "2 + P", 2, kRefill},
    // Folding (0 cycles after a 16-bit instruction) is not modelled: an
    // instruction of no cycles would let a one-cycle run, a debugger's
    // single step, take two instructions.
    Row{"IT", "0-1", 1, kFold},
    Row{"ISB", "1 + P", 1, kRefill},
    Row{"DMB DSB", "1 + B (B = 0: no outstanding transfer)", 1, kFixed},
    Row{"WFI WFE", "1 + W", 1, kSleep},
    Row{"NOP YIELD SEV CLREX PLD PLI hint", "1", 1, kFixed},
    Row{"MRS CPS", "1 or 2 (1 taken)", 1, kFixed},
    Row{"MSR", "1 or 2 (2 taken)", 2, kFixed},
};

bool names(std::string_view list, std::string_view mnemonic) {
  while (!list.empty()) {
    const std::size_t sp = list.find(' ');
    if (list.substr(0, sp) == mnemonic) return true;
    if (sp == std::string_view::npos) break;
    list.remove_prefix(sp + 1);
  }
  return false;
}

const Row* find_row(std::string_view encoding_name) {
  const std::string_view mnemonic = encoding_name.substr(0, encoding_name.find('_'));
  for (const Row& r : kRows)
    if (names(r.mnemonics, mnemonic)) return &r;
  return nullptr;
}

std::vector<const Row*> build_index() {
  std::vector<const Row*> v;
  for (const Encoding& e : thumb16_table()) v.push_back(find_row(e.name));
  for (const Encoding& e : thumb32_table()) v.push_back(find_row(e.name));
  return v;
}

}  // namespace

std::span<const Row> rows() { return kRows; }

const Row* row_of(std::uint16_t index) {
  static const std::vector<const Row*> by_index = build_index();
  return index < by_index.size() ? by_index[index] : nullptr;
}

std::uint8_t decoded_cost(std::uint16_t index, std::uint32_t raw) {
  const Row* r = row_of(index);
  if (r == nullptr) return 1;
  switch (r->rule) {
    case kRegisters: {
      // LDM/STM/PUSH/POP list: bits 7:0 and bit 8 (LR or PC) in 16 bits,
      // 15:0 in 32; the one-register PUSH/POP forms are a STR/LDR.
      std::uint32_t list = 1;
      if (raw <= 0xFFFF) {
        const bool push_pop = (raw & 0xF600) == 0xB400;
        list = raw & (push_pop ? 0x1FFu : 0xFFu);
      } else if (((raw >> 16) & 0xFE00) == 0xE800) {
        list = raw & 0xFFFF;
      }
      return static_cast<std::uint8_t>(r->base + std::popcount(list));
    }
    default: return r->base;
  }
}

}  // namespace vbsim::cpu::timing

namespace vbsim::cpu {

// P: one cycle to send the target's address and one per aligned word the
// core must fetch before the target instruction is whole: 2, or 3 for a
// 32-bit instruction that starts in the middle of a word. The refill the
// manual allows to shorten to 1 when the core speculates the target early
// is not modelled.
std::int32_t Core::refill(std::uint32_t target) const {
  if ((target & 2) == 0) return 2;
  for (const Mem& m : mems) {
    if (m.size >= 2 && target - m.base <= m.size - 2) {
      std::uint16_t hw = 0;
      std::memcpy(&hw, m.host + (target - m.base), 2);
      return is_32bit(hw) ? 3 : 2;
    }
  }
  return 2;
}

}  // namespace vbsim::cpu

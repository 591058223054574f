// The Thumb encodings the Cortex-M3 implements, one line each, in the
// manual's order. Letters name fields (d n m t: registers, i: immediates,
// c: condition, r: register list, ...); 'x' bits do not matter. Where two
// lines match, the one with more fixed bits wins: that is how the manual's
// "SEE ..." special cases (Rn == 1111 and the like) come out.
#include "decoder.hpp"

#include <array>

#include "exec_ctrl.hpp"
#include "exec_dp.hpp"
#include "exec_mem.hpp"

namespace vbsim::cpu {

using namespace exec;

namespace {

// Short alias so the impure lines in both tables stay on one line. enc takes it as an optional
// fourth argument, alongside the lines that pass kImpure's opposite, 0, explicitly (CPS_T1,
// MSR_reg_T1). The set flagged this way covers stores, exclusives, WFE/WFI/SEV, BKPT, UDF, SVC,
// CLREX and the coprocessor catch-all.
constexpr std::uint8_t I = kImpure;

// The element type is deduced from enc's return value, so every line must come from enc. A line's
// position in this array is its decode index. Several lines share a handler and differ only in
// name and index. LSL_imm_T1 and MOV_reg_T2 both use shift_imm16<0>. The dp16 template argument
// equals the four opcode bits in its pattern, 0x0 for "0000" through 0xF for "1111". For example,
// 0x0008 (000 00 00000 001 000) matches both shift lines, and MOV_reg_T2 wins with 10 fixed digits
// against 5.
constexpr std::array kThumb16 = {
    // Shift (immediate), add, subtract, move, compare
    enc("000 00 iiiii mmm ddd", "LSL_imm_T1", shift_imm16<0>),
    enc("000 00 00000 mmm ddd", "MOV_reg_T2", shift_imm16<0>),
    enc("000 01 iiiii mmm ddd", "LSR_imm_T1", shift_imm16<1>),
    enc("000 10 iiiii mmm ddd", "ASR_imm_T1", shift_imm16<2>),
    enc("000 1100 mmm nnn ddd", "ADD_reg_T1", addsub_reg16<false>),
    enc("000 1101 mmm nnn ddd", "SUB_reg_T1", addsub_reg16<true>),
    enc("000 1110 iii nnn ddd", "ADD_imm_T1", addsub_imm3<false>),
    enc("000 1111 iii nnn ddd", "SUB_imm_T1", addsub_imm3<true>),
    enc("001 00 ddd iiiiiiii", "MOV_imm_T1", mov_imm16),
    enc("001 01 nnn iiiiiiii", "CMP_imm_T1", cmp_imm16),
    enc("001 10 ddd iiiiiiii", "ADD_imm_T2", addsub_imm8<false>),
    enc("001 11 ddd iiiiiiii", "SUB_imm_T2", addsub_imm8<true>),
    // Data processing (register)
    enc("010000 0000 mmm ddd", "AND_reg_T1", dp16<0x0>),
    enc("010000 0001 mmm ddd", "EOR_reg_T1", dp16<0x1>),
    enc("010000 0010 mmm ddd", "LSL_reg_T1", dp16<0x2>),
    enc("010000 0011 mmm ddd", "LSR_reg_T1", dp16<0x3>),
    enc("010000 0100 mmm ddd", "ASR_reg_T1", dp16<0x4>),
    enc("010000 0101 mmm ddd", "ADC_reg_T1", dp16<0x5>),
    enc("010000 0110 mmm ddd", "SBC_reg_T1", dp16<0x6>),
    enc("010000 0111 mmm ddd", "ROR_reg_T1", dp16<0x7>),
    enc("010000 1000 mmm nnn", "TST_reg_T1", dp16<0x8>),
    enc("010000 1001 nnn ddd", "RSB_imm_T1", dp16<0x9>),
    enc("010000 1010 mmm nnn", "CMP_reg_T1", dp16<0xA>),
    enc("010000 1011 mmm nnn", "CMN_reg_T1", dp16<0xB>),
    enc("010000 1100 mmm ddd", "ORR_reg_T1", dp16<0xC>),
    enc("010000 1101 nnn ddd", "MUL_T1", dp16<0xD>),
    enc("010000 1110 mmm ddd", "BIC_reg_T1", dp16<0xE>),
    enc("010000 1111 mmm ddd", "MVN_reg_T1", dp16<0xF>),
    // Special data processing, branch and exchange
    enc("010001 00 d mmmm ddd", "ADD_reg_T2", add_reg_t2),
    enc("010001 01 n mmmm nnn", "CMP_reg_T2", cmp_reg_t2),
    enc("010001 10 d mmmm ddd", "MOV_reg_T1", mov_reg_t1),
    enc("010001 110 mmmm 000", "BX_T1", bx),
    enc("010001 111 mmmm 000", "BLX_reg_T1", blx),
    enc("01001 ttt iiiiiiii", "LDR_lit_T1", ldr_lit16),
    // Load/store single
    enc("0101 000 mmm nnn ttt", "STR_reg_T1", str_reg16<4>, I),
    enc("0101 001 mmm nnn ttt", "STRH_reg_T1", str_reg16<2>, I),
    enc("0101 010 mmm nnn ttt", "STRB_reg_T1", str_reg16<1>, I),
    enc("0101 011 mmm nnn ttt", "LDRSB_reg_T1", ldr_reg16<1, true>),
    enc("0101 100 mmm nnn ttt", "LDR_reg_T1", ldr_reg16<4, false>),
    enc("0101 101 mmm nnn ttt", "LDRH_reg_T1", ldr_reg16<2, false>),
    enc("0101 110 mmm nnn ttt", "LDRB_reg_T1", ldr_reg16<1, false>),
    enc("0101 111 mmm nnn ttt", "LDRSH_reg_T1", ldr_reg16<2, true>),
    enc("0110 0 iiiii nnn ttt", "STR_imm_T1", str_imm5<4>, I),
    enc("0110 1 iiiii nnn ttt", "LDR_imm_T1", ldr_imm5<4>),
    enc("0111 0 iiiii nnn ttt", "STRB_imm_T1", str_imm5<1>, I),
    enc("0111 1 iiiii nnn ttt", "LDRB_imm_T1", ldr_imm5<1>),
    enc("1000 0 iiiii nnn ttt", "STRH_imm_T1", str_imm5<2>, I),
    enc("1000 1 iiiii nnn ttt", "LDRH_imm_T1", ldr_imm5<2>),
    enc("1001 0 ttt iiiiiiii", "STR_imm_T2", str_sp16, I),
    enc("1001 1 ttt iiiiiiii", "LDR_imm_T2", ldr_sp16),
    enc("1010 0 ddd iiiiiiii", "ADR_T1", adr16),
    enc("1010 1 ddd iiiiiiii", "ADD_SP_imm_T1", add_sp_imm_t1),
    // Miscellaneous
    enc("1011 0000 0 iiiiiii", "ADD_SP_imm_T2", addsub_sp_imm7<false>),
    enc("1011 0000 1 iiiiiii", "SUB_SP_imm_T1", addsub_sp_imm7<true>),
    enc("1011 0 0 i 1 iiiii nnn", "CBZ_T1", cbz<false>),
    enc("1011 1 0 i 1 iiiii nnn", "CBNZ_T1", cbz<true>),
    enc("1011 0010 00 mmm ddd", "SXTH_T1", extend16<true, true>),
    enc("1011 0010 01 mmm ddd", "SXTB_T1", extend16<true, false>),
    enc("1011 0010 10 mmm ddd", "UXTH_T1", extend16<false, true>),
    enc("1011 0010 11 mmm ddd", "UXTB_T1", extend16<false, false>),
    enc("1011 010 m rrrrrrrr", "PUSH_T1", push16, I),
    enc("1011 0110 011 e 00 pf", "CPS_T1", cps, 0),  // impure only when it stops the run
    enc("1011 1010 00 mmm ddd", "REV_T1", misc16<kRev>),
    enc("1011 1010 01 mmm ddd", "REV16_T1", misc16<kRev16>),
    enc("1011 1010 11 mmm ddd", "REVSH_T1", misc16<kRevsh>),
    enc("1011 110 p rrrrrrrr", "POP_T1", pop16),
    enc("1011 1110 iiiiiiii", "BKPT_T1", bkpt, I),
    enc("1011 1111 cccc kkkk", "IT_T1", it),
    enc("1011 1111 hhhh 0000", "NOP_T1", nop),  // unallocated hints execute as NOP
    enc("1011 1111 0001 0000", "YIELD_T1", nop),
    enc("1011 1111 0010 0000", "WFE_T1", wfe, I),
    enc("1011 1111 0011 0000", "WFI_T1", wfi, I),
    enc("1011 1111 0100 0000", "SEV_T1", sev, I),
    // Load/store multiple
    enc("1100 0 nnn rrrrrrrr", "STM_T1", stm16, I),
    enc("1100 1 nnn rrrrrrrr", "LDM_T1", ldm16),
    // Conditional branch, UDF, SVC
    enc("1101 cccc iiiiiiii", "B_T1", b_t1),
    enc("1101 1110 iiiiiiii", "UDF_T1", udf, I),
    enc("1101 1111 iiiiiiii", "SVC_T1", svc, I),
    enc("11100 iiiiiiiiiii", "B_T2", b_t2),
};

// The same rules apply as for kThumb16, but the patterns write both halfwords, first halfword on
// the left. Many "SEE" lines reuse the general line's handler (POP_T2, PUSH_T3, ADD_SP_imm_T3,
// RRX_T1 and others), so only the reported name and index change. Other "SEE" lines change
// behaviour. LDR/LDRB lines with Rt == 1111 are beaten by PLD/PLI/hint lines that run nop. B_T3
// with cond 111x loses to B_T3_cond_111x and goes to udf unless a control-space line with even
// more fixed bits matches. The coprocessor line fixes only five digits, so any overlapping line
// with more fixed digits takes precedence over it.
constexpr std::array kThumb32 = {
    // Load/store multiple
    enc("1110 1000 10w0 nnnn  0m0r rrrr rrrr rrrr", "STM_T2", stm32<false>, I),
    enc("1110 1000 10w1 nnnn  pm0r rrrr rrrr rrrr", "LDM_T2", ldm32<false>),
    enc("1110 1000 1011 1101  pm0r rrrr rrrr rrrr", "POP_T2", ldm32<false>),
    enc("1110 1001 00w0 nnnn  0m0r rrrr rrrr rrrr", "STMDB_T1", stm32<true>, I),
    enc("1110 1001 0010 1101  0m0r rrrr rrrr rrrr", "PUSH_T2", stm32<true>, I),
    enc("1110 1001 00w1 nnnn  pm0r rrrr rrrr rrrr", "LDMDB_T1", ldm32<true>),
    // Load/store dual, exclusive, table branch
    enc("1110 1000 0100 nnnn  tttt dddd iiii iiii", "STREX_T1", strex<4>, I),
    enc("1110 1000 0101 nnnn  tttt 1111 iiii iiii", "LDREX_T1", ldrex<4>, I),
    enc("1110 1001 u1w0 nnnn  tttt aaaa iiii iiii", "STRD_imm_T1", strd, I),
    enc("1110 1000 u110 nnnn  tttt aaaa iiii iiii", "STRD_imm_T1", strd, I),
    enc("1110 1001 u1w1 nnnn  tttt aaaa iiii iiii", "LDRD_imm_T1", ldrd),
    enc("1110 1000 u111 nnnn  tttt aaaa iiii iiii", "LDRD_imm_T1", ldrd),
    enc("1110 1001 u101 1111  tttt aaaa iiii iiii", "LDRD_lit_T1", ldrd),
    enc("1110 1000 1100 nnnn  tttt 1111 0100 dddd", "STREXB_T1", strex<1>, I),
    enc("1110 1000 1100 nnnn  tttt 1111 0101 dddd", "STREXH_T1", strex<2>, I),
    enc("1110 1000 1101 nnnn  1111 0000 0000 mmmm", "TBB_T1", tb<false>),
    enc("1110 1000 1101 nnnn  1111 0000 0001 mmmm", "TBH_T1", tb<true>),
    enc("1110 1000 1101 nnnn  tttt 1111 0100 1111", "LDREXB_T1", ldrex<1>, I),
    enc("1110 1000 1101 nnnn  tttt 1111 0101 1111", "LDREXH_T1", ldrex<2>, I),
    // Data processing (shifted register)
    enc("1110 1010 000s nnnn  0iii dddd iitt mmmm", "AND_reg_T2", dp_reg<kAnd, false>),
    enc("1110 1010 0001 nnnn  0iii 1111 iitt mmmm", "TST_reg_T2", dp_reg<kAnd, true>),
    enc("1110 1010 001s nnnn  0iii dddd iitt mmmm", "BIC_reg_T2", dp_reg<kBic, false>),
    enc("1110 1010 010s nnnn  0iii dddd iitt mmmm", "ORR_reg_T2", dp_reg<kOrr, false>),
    enc("1110 1010 010s 1111  0000 dddd 0000 mmmm", "MOV_reg_T3", dp_reg<kMov, false>),
    enc("1110 1010 010s 1111  0iii dddd ii00 mmmm", "LSL_imm_T2", dp_reg<kMov, false>),
    enc("1110 1010 010s 1111  0iii dddd ii01 mmmm", "LSR_imm_T2", dp_reg<kMov, false>),
    enc("1110 1010 010s 1111  0iii dddd ii10 mmmm", "ASR_imm_T2", dp_reg<kMov, false>),
    enc("1110 1010 010s 1111  0iii dddd ii11 mmmm", "ROR_imm_T1", dp_reg<kMov, false>),
    enc("1110 1010 010s 1111  0000 dddd 0011 mmmm", "RRX_T1", dp_reg<kMov, false>),
    enc("1110 1010 011s nnnn  0iii dddd iitt mmmm", "ORN_reg_T1", dp_reg<kOrn, false>),
    enc("1110 1010 011s 1111  0iii dddd iitt mmmm", "MVN_reg_T2", dp_reg<kMvn, false>),
    enc("1110 1010 100s nnnn  0iii dddd iitt mmmm", "EOR_reg_T2", dp_reg<kEor, false>),
    enc("1110 1010 1001 nnnn  0iii 1111 iitt mmmm", "TEQ_reg_T1", dp_reg<kEor, true>),
    enc("1110 1011 000s nnnn  0iii dddd iitt mmmm", "ADD_reg_T3", dp_reg<kAdd, false>),
    enc("1110 1011 000s 1101  0iii dddd iitt mmmm", "ADD_SP_reg_T3", dp_reg<kAdd, false>),
    enc("1110 1011 0001 nnnn  0iii 1111 iitt mmmm", "CMN_reg_T2", dp_reg<kAdd, true>),
    enc("1110 1011 010s nnnn  0iii dddd iitt mmmm", "ADC_reg_T2", dp_reg<kAdc, false>),
    enc("1110 1011 011s nnnn  0iii dddd iitt mmmm", "SBC_reg_T2", dp_reg<kSbc, false>),
    enc("1110 1011 101s nnnn  0iii dddd iitt mmmm", "SUB_reg_T2", dp_reg<kSub, false>),
    enc("1110 1011 101s 1101  0iii dddd iitt mmmm", "SUB_SP_reg_T1", dp_reg<kSub, false>),
    enc("1110 1011 1011 nnnn  0iii 1111 iitt mmmm", "CMP_reg_T3", dp_reg<kSub, true>),
    enc("1110 1011 110s nnnn  0iii dddd iitt mmmm", "RSB_reg_T1", dp_reg<kRsb, false>),
    // Coprocessor
    enc("111x 11xx xxxx xxxx  xxxx xxxx xxxx xxxx", "coprocessor", nocp, I),
    // Data processing (modified immediate)
    enc("1111 0i00 000s nnnn  0iii dddd iiii iiii", "AND_imm_T1", dp_imm<kAnd, false>),
    enc("1111 0i00 0001 nnnn  0iii 1111 iiii iiii", "TST_imm_T1", dp_imm<kAnd, true>),
    enc("1111 0i00 001s nnnn  0iii dddd iiii iiii", "BIC_imm_T1", dp_imm<kBic, false>),
    enc("1111 0i00 010s nnnn  0iii dddd iiii iiii", "ORR_imm_T1", dp_imm<kOrr, false>),
    enc("1111 0i00 010s 1111  0iii dddd iiii iiii", "MOV_imm_T2", dp_imm<kMov, false>),
    enc("1111 0i00 011s nnnn  0iii dddd iiii iiii", "ORN_imm_T1", dp_imm<kOrn, false>),
    enc("1111 0i00 011s 1111  0iii dddd iiii iiii", "MVN_imm_T1", dp_imm<kMvn, false>),
    enc("1111 0i00 100s nnnn  0iii dddd iiii iiii", "EOR_imm_T1", dp_imm<kEor, false>),
    enc("1111 0i00 1001 nnnn  0iii 1111 iiii iiii", "TEQ_imm_T1", dp_imm<kEor, true>),
    enc("1111 0i01 000s nnnn  0iii dddd iiii iiii", "ADD_imm_T3", dp_imm<kAdd, false>),
    enc("1111 0i01 000s 1101  0iii dddd iiii iiii", "ADD_SP_imm_T3", dp_imm<kAdd, false>),
    enc("1111 0i01 0001 nnnn  0iii 1111 iiii iiii", "CMN_imm_T1", dp_imm<kAdd, true>),
    enc("1111 0i01 010s nnnn  0iii dddd iiii iiii", "ADC_imm_T1", dp_imm<kAdc, false>),
    enc("1111 0i01 011s nnnn  0iii dddd iiii iiii", "SBC_imm_T1", dp_imm<kSbc, false>),
    enc("1111 0i01 101s nnnn  0iii dddd iiii iiii", "SUB_imm_T3", dp_imm<kSub, false>),
    enc("1111 0i01 101s 1101  0iii dddd iiii iiii", "SUB_SP_imm_T2", dp_imm<kSub, false>),
    enc("1111 0i01 1011 nnnn  0iii 1111 iiii iiii", "CMP_imm_T2", dp_imm<kSub, true>),
    enc("1111 0i01 110s nnnn  0iii dddd iiii iiii", "RSB_imm_T2", dp_imm<kRsb, false>),
    // Data processing (plain binary immediate)
    enc("1111 0i10 0000 nnnn  0iii dddd iiii iiii", "ADD_imm_T4", addw),
    enc("1111 0i10 0000 1101  0iii dddd iiii iiii", "ADD_SP_imm_T4", addw),
    enc("1111 0i10 0000 1111  0iii dddd iiii iiii", "ADR_T3", adr_add32),
    enc("1111 0i10 0100 iiii  0iii dddd iiii iiii", "MOV_imm_T3", movw),
    enc("1111 0i10 1010 nnnn  0iii dddd iiii iiii", "SUB_imm_T4", subw),
    enc("1111 0i10 1010 1101  0iii dddd iiii iiii", "SUB_SP_imm_T3", subw),
    enc("1111 0i10 1010 1111  0iii dddd iiii iiii", "ADR_T2", adr_sub32),
    enc("1111 0i10 1100 iiii  0iii dddd iiii iiii", "MOVT_T1", movt),
    enc("1111 0011 00h0 nnnn  0iii dddd ii0s ssss", "SSAT_T1", sat<false>),
    enc("1111 0011 0010 nnnn  0000 dddd 00xx xxxx", "SSAT16_T1", udf, I),  // DSP only
    enc("1111 0011 0100 nnnn  0iii dddd ii0w wwww", "SBFX_T1", bfx<true>),
    enc("1111 0011 0110 nnnn  0iii dddd ii0w wwww", "BFI_T1", bfi),
    enc("1111 0011 0110 1111  0iii dddd ii0w wwww", "BFC_T1", bfi),
    enc("1111 0011 10h0 nnnn  0iii dddd ii0s ssss", "USAT_T1", sat<true>),
    enc("1111 0011 1010 nnnn  0000 dddd 00xx xxxx", "USAT16_T1", udf, I),  // DSP only
    enc("1111 0011 1100 nnnn  0iii dddd ii0w wwww", "UBFX_T1", bfx<false>),
    // Branches and miscellaneous control
    enc("1111 0scc ccii iiii  10j0 jiii iiii iiii", "B_T3", b_t3),
    enc("1111 0s11 1xii iiii  10j0 jiii iiii iiii", "B_T3_cond_111x", udf, I),  // the control space below
    enc("1111 0sii iiii iiii  10j1 jiii iiii iiii", "B_T4", b_t4),
    enc("1111 0sii iiii iiii  11j1 jiii iiii iiii", "BL_T1", bl),
    enc("1111 0011 1000 nnnn  1000 1000 ssss ssss", "MSR_reg_T1", msr, 0),  // impure by operand: see msr
    enc("1111 0011 1110 1111  1000 dddd ssss ssss", "MRS_T1", mrs),
    enc("1111 0011 1010 1111  1000 0000 hhhh hhhh", "NOP_T2", nop),  // unallocated hints execute as NOP
    enc("1111 0011 1010 1111  1000 0000 0000 0001", "YIELD_T2", nop),
    enc("1111 0011 1010 1111  1000 0000 0000 0010", "WFE_T2", wfe, I),
    enc("1111 0011 1010 1111  1000 0000 0000 0011", "WFI_T2", wfi, I),
    enc("1111 0011 1010 1111  1000 0000 0000 0100", "SEV_T2", sev, I),
    enc("1111 0011 1011 1111  1000 1111 0010 1111", "CLREX_T1", clrex, I),
    enc("1111 0011 1011 1111  1000 1111 0100 oooo", "DSB_T1", nop),
    enc("1111 0011 1011 1111  1000 1111 0101 oooo", "DMB_T1", nop),
    enc("1111 0011 1011 1111  1000 1111 0110 oooo", "ISB_T1", isb),
    enc("1111 0111 1111 iiii  1010 iiii iiii iiii", "UDF_T2", udf, I),
    // Load/store single
    enc("1111 1000 1000 nnnn  tttt iiii iiii iiii", "STRB_imm_T2", str32<1, kImm12>, I),
    enc("1111 1000 0000 nnnn  tttt 11uw iiii iiii", "STRB_imm_T3", str32<1, kImm8>, I),
    enc("1111 1000 0000 nnnn  tttt 10u1 iiii iiii", "STRB_imm_T3", str32<1, kImm8>, I),
    enc("1111 1000 0000 nnnn  tttt 1110 iiii iiii", "STRBT_T1", str32<1, kUnpriv>, I),
    enc("1111 1000 0000 nnnn  tttt 0000 00ii mmmm", "STRB_reg_T2", str32<1, kRegSh>, I),
    enc("1111 1000 1010 nnnn  tttt iiii iiii iiii", "STRH_imm_T2", str32<2, kImm12>, I),
    enc("1111 1000 0010 nnnn  tttt 11uw iiii iiii", "STRH_imm_T3", str32<2, kImm8>, I),
    enc("1111 1000 0010 nnnn  tttt 10u1 iiii iiii", "STRH_imm_T3", str32<2, kImm8>, I),
    enc("1111 1000 0010 nnnn  tttt 1110 iiii iiii", "STRHT_T1", str32<2, kUnpriv>, I),
    enc("1111 1000 0010 nnnn  tttt 0000 00ii mmmm", "STRH_reg_T2", str32<2, kRegSh>, I),
    enc("1111 1000 1100 nnnn  tttt iiii iiii iiii", "STR_imm_T3", str32<4, kImm12>, I),
    enc("1111 1000 0100 nnnn  tttt 11uw iiii iiii", "STR_imm_T4", str32<4, kImm8>, I),
    enc("1111 1000 0100 nnnn  tttt 10u1 iiii iiii", "STR_imm_T4", str32<4, kImm8>, I),
    enc("1111 1000 0100 1101  tttt 1101 0000 0100", "PUSH_T3", str32<4, kImm8>, I),
    enc("1111 1000 0100 nnnn  tttt 1110 iiii iiii", "STRT_T1", str32<4, kUnpriv>, I),
    enc("1111 1000 0100 nnnn  tttt 0000 00ii mmmm", "STR_reg_T2", str32<4, kRegSh>, I),
    enc("1111 1000 1001 nnnn  tttt iiii iiii iiii", "LDRB_imm_T2", ldr32<1, false, kImm12>),
    enc("1111 1000 0001 nnnn  tttt 11uw iiii iiii", "LDRB_imm_T3", ldr32<1, false, kImm8>),
    enc("1111 1000 0001 nnnn  tttt 10u1 iiii iiii", "LDRB_imm_T3", ldr32<1, false, kImm8>),
    enc("1111 1000 0001 nnnn  tttt 1110 iiii iiii", "LDRBT_T1", ldr32<1, false, kUnpriv>),
    enc("1111 1000 u001 1111  tttt iiii iiii iiii", "LDRB_lit_T1", ldr32<1, false, kLit>),
    enc("1111 1000 0001 nnnn  tttt 0000 00ii mmmm", "LDRB_reg_T2", ldr32<1, false, kRegSh>),
    enc("1111 1000 1001 nnnn  1111 iiii iiii iiii", "PLD_imm_T1", nop),
    enc("1111 1000 0001 nnnn  1111 1100 iiii iiii", "PLD_imm_T2", nop),
    enc("1111 1000 u001 1111  1111 iiii iiii iiii", "PLD_lit_T1", nop),
    enc("1111 1000 0001 nnnn  1111 0000 00ii mmmm", "PLD_reg_T1", nop),
    enc("1111 1001 1001 nnnn  tttt iiii iiii iiii", "LDRSB_imm_T1", ldr32<1, true, kImm12>),
    enc("1111 1001 0001 nnnn  tttt 11uw iiii iiii", "LDRSB_imm_T2", ldr32<1, true, kImm8>),
    enc("1111 1001 0001 nnnn  tttt 10u1 iiii iiii", "LDRSB_imm_T2", ldr32<1, true, kImm8>),
    enc("1111 1001 0001 nnnn  tttt 1110 iiii iiii", "LDRSBT_T1", ldr32<1, true, kUnpriv>),
    enc("1111 1001 u001 1111  tttt iiii iiii iiii", "LDRSB_lit_T1", ldr32<1, true, kLit>),
    enc("1111 1001 0001 nnnn  tttt 0000 00ii mmmm", "LDRSB_reg_T2", ldr32<1, true, kRegSh>),
    enc("1111 1001 1001 nnnn  1111 iiii iiii iiii", "PLI_imm_T1", nop),
    enc("1111 1001 0001 nnnn  1111 1100 iiii iiii", "PLI_imm_T2", nop),
    enc("1111 1001 u001 1111  1111 iiii iiii iiii", "PLI_lit_T3", nop),
    enc("1111 1001 0001 nnnn  1111 0000 00ii mmmm", "PLI_reg_T1", nop),
    enc("1111 1000 1011 nnnn  tttt iiii iiii iiii", "LDRH_imm_T2", ldr32<2, false, kImm12>),
    enc("1111 1000 0011 nnnn  tttt 11uw iiii iiii", "LDRH_imm_T3", ldr32<2, false, kImm8>),
    enc("1111 1000 0011 nnnn  tttt 10u1 iiii iiii", "LDRH_imm_T3", ldr32<2, false, kImm8>),
    enc("1111 1000 0011 nnnn  tttt 1110 iiii iiii", "LDRHT_T1", ldr32<2, false, kUnpriv>),
    enc("1111 1000 u011 1111  tttt iiii iiii iiii", "LDRH_lit_T1", ldr32<2, false, kLit>),
    enc("1111 1000 0011 nnnn  tttt 0000 00ii mmmm", "LDRH_reg_T2", ldr32<2, false, kRegSh>),
    enc("1111 1000 1011 nnnn  1111 iiii iiii iiii", "hint_LDRH_imm_T2", nop),
    enc("1111 1000 0011 nnnn  1111 1100 iiii iiii", "hint_LDRH_imm_T3", nop),
    enc("1111 1000 u011 1111  1111 iiii iiii iiii", "hint_LDRH_lit", nop),
    enc("1111 1000 0011 nnnn  1111 0000 00ii mmmm", "hint_LDRH_reg", nop),
    enc("1111 1001 1011 nnnn  tttt iiii iiii iiii", "LDRSH_imm_T1", ldr32<2, true, kImm12>),
    enc("1111 1001 0011 nnnn  tttt 11uw iiii iiii", "LDRSH_imm_T2", ldr32<2, true, kImm8>),
    enc("1111 1001 0011 nnnn  tttt 10u1 iiii iiii", "LDRSH_imm_T2", ldr32<2, true, kImm8>),
    enc("1111 1001 0011 nnnn  tttt 1110 iiii iiii", "LDRSHT_T1", ldr32<2, true, kUnpriv>),
    enc("1111 1001 u011 1111  tttt iiii iiii iiii", "LDRSH_lit_T1", ldr32<2, true, kLit>),
    enc("1111 1001 0011 nnnn  tttt 0000 00ii mmmm", "LDRSH_reg_T2", ldr32<2, true, kRegSh>),
    enc("1111 1001 1011 nnnn  1111 iiii iiii iiii", "hint_LDRSH_imm_T1", nop),
    enc("1111 1001 0011 nnnn  1111 1100 iiii iiii", "hint_LDRSH_imm_T2", nop),
    enc("1111 1001 u011 1111  1111 iiii iiii iiii", "hint_LDRSH_lit", nop),
    enc("1111 1001 0011 nnnn  1111 0000 00ii mmmm", "hint_LDRSH_reg", nop),
    enc("1111 1000 1101 nnnn  tttt iiii iiii iiii", "LDR_imm_T3", ldr32<4, false, kImm12>),
    enc("1111 1000 0101 nnnn  tttt 11uw iiii iiii", "LDR_imm_T4", ldr32<4, false, kImm8>),
    enc("1111 1000 0101 nnnn  tttt 10u1 iiii iiii", "LDR_imm_T4", ldr32<4, false, kImm8>),
    enc("1111 1000 0101 1101  tttt 1011 0000 0100", "POP_T3", ldr32<4, false, kImm8>),
    enc("1111 1000 0101 nnnn  tttt 1110 iiii iiii", "LDRT_T1", ldr32<4, false, kUnpriv>),
    enc("1111 1000 u101 1111  tttt iiii iiii iiii", "LDR_lit_T2", ldr32<4, false, kLit>),
    enc("1111 1000 0101 nnnn  tttt 0000 00ii mmmm", "LDR_reg_T2", ldr32<4, false, kRegSh>),
    // Data processing (register)
    enc("1111 1010 000s nnnn  1111 dddd 0000 mmmm", "LSL_reg_T2", shift_reg32<0>),
    enc("1111 1010 001s nnnn  1111 dddd 0000 mmmm", "LSR_reg_T2", shift_reg32<1>),
    enc("1111 1010 010s nnnn  1111 dddd 0000 mmmm", "ASR_reg_T2", shift_reg32<2>),
    enc("1111 1010 011s nnnn  1111 dddd 0000 mmmm", "ROR_reg_T2", shift_reg32<3>),
    enc("1111 1010 0000 1111  1111 dddd 10rr mmmm", "SXTH_T2", extend32<true, true>),
    enc("1111 1010 0001 1111  1111 dddd 10rr mmmm", "UXTH_T2", extend32<false, true>),
    enc("1111 1010 0100 1111  1111 dddd 10rr mmmm", "SXTB_T2", extend32<true, false>),
    enc("1111 1010 0101 1111  1111 dddd 10rr mmmm", "UXTB_T2", extend32<false, false>),
    enc("1111 1010 1001 MMMM  1111 dddd 1000 mmmm", "REV_T2", misc32<kRev>),
    enc("1111 1010 1001 MMMM  1111 dddd 1001 mmmm", "REV16_T2", misc32<kRev16>),
    enc("1111 1010 1001 MMMM  1111 dddd 1010 mmmm", "RBIT_T1", misc32<kRbit>),
    enc("1111 1010 1001 MMMM  1111 dddd 1011 mmmm", "REVSH_T2", misc32<kRevsh>),
    enc("1111 1010 1011 MMMM  1111 dddd 1000 mmmm", "CLZ_T1", misc32<kClz>),
    // Multiply, multiply accumulate, long multiply, divide
    enc("1111 1011 0000 nnnn  aaaa dddd 0000 mmmm", "MLA_T1", mla),
    enc("1111 1011 0000 nnnn  1111 dddd 0000 mmmm", "MUL_T2", mul32),
    enc("1111 1011 0000 nnnn  aaaa dddd 0001 mmmm", "MLS_T1", mls),
    enc("1111 1011 1000 nnnn  llll hhhh 0000 mmmm", "SMULL_T1", mull<true, false>),
    enc("1111 1011 1001 nnnn  1111 dddd 1111 mmmm", "SDIV_T1", div<true>),
    enc("1111 1011 1010 nnnn  llll hhhh 0000 mmmm", "UMULL_T1", mull<false, false>),
    enc("1111 1011 1011 nnnn  1111 dddd 1111 mmmm", "UDIV_T1", div<false>),
    enc("1111 1011 1100 nnnn  llll hhhh 0000 mmmm", "SMLAL_T1", mull<true, true>),
    enc("1111 1011 1110 nnnn  llll hhhh 0000 mmmm", "UMLAL_T1", mull<false, true>),
};

// Linear scan returning the matching entry with the most fixed bits, or the earliest such entry on
// a tie. The offset turns a table position into the shared index space used by encoding_at. Every
// decode walks the whole table, so its cost grows with N.
template <std::size_t N>
Match best(const std::array<Encoding, N>& table, std::uint32_t raw, std::uint16_t offset) {
  // Starts as a default Match. The loop relies on its encoding being null until the first hit, and
  // if nothing matches this default is what the caller gets.
  Match m;
  // Fixed-digit count of the current best. It is only compared once m.encoding is set, so its
  // initial value never blocks the first match, even a line with few fixed digits.
  unsigned fixed = 0;
  // There is no early exit. A later line can be more specific than an earlier hit: UDF_T1 follows
  // B_T1, NOP_T1 follows IT_T1, and RRX_T1 follows ROR_imm_T1.
  for (std::size_t i = 0; i < N; ++i) {
    const Encoding& e = table[i];
    // Ignoring the 'x' and field bits, the raw word must equal the line's fixed bits. Strict '>'
    // keeps the first of equally specific matches, so table order decides ties. Example: 0xDE00
    // matches B_T1 (4 fixed digits, cond 1110) and then UDF_T1 (8), and UDF_T1 replaces it. 0xBF10
    // matches IT_T1 (8), then NOP_T1 (12), then YIELD_T1 (16), ending on YIELD_T1.
    if ((raw & e.mask) == e.value && (m.encoding == nullptr || e.fixed > fixed)) {
      m.encoding = &e;
      // The index is narrowed to 16 bits. This holds while the two tables together have fewer than
      // 65536 lines, which they do by a wide margin.
      m.index = static_cast<std::uint16_t>(offset + i);
      // The new best's specificity, which a later match must now beat outright.
      fixed = e.fixed;
    }
  }
  // The Match carries a pointer into a static array, so it stays valid for the life of the
  // program. No copy of the Encoding is made.
  return m;
}

}  // namespace

// The view covers the static kThumb16 in decode-index order, so element i here is the one
// encoding_at(i) returns.
std::span<const Encoding> thumb16_table() { return kThumb16; }
// Element i here has decode index kThumb16.size() + i, the same offset that decode adds.
std::span<const Encoding> thumb32_table() { return kThumb32; }

// wide picks the table; the caller decides whether raw holds one halfword or two. The 16-bit table
// starts at index 0 and the 32-bit table follows it, so one uint16 index names any encoding in
// either table.
Match decode(std::uint32_t raw, bool wide) {
  // Example: a 32-bit match at kThumb32 position 3 reports index kThumb16.size() + 3. A 16-bit
  // match at position 3 reports 3.
  return wide ? best(kThumb32, raw, static_cast<std::uint16_t>(kThumb16.size())) : best(kThumb16, raw, 0);
}

// Inverse of the numbering decode uses. The index must come from a Match, or otherwise be below
// the combined size of both tables; the function does no range check of its own.
const Encoding& encoding_at(std::uint16_t index) {
  // Indices below the 16-bit count address kThumb16 directly, and the rest are rebased by that
  // count. Example: with K entries in kThumb16, index K + 3 returns kThumb32[3].
  return index < kThumb16.size() ? kThumb16[index] : kThumb32[index - kThumb16.size()];
}

// Ignores the instruction word and returns whatever Core::undefined reports. The decision of what
// an undefined instruction does stays entirely with the core.
bool exec_undefined(Core& c, std::uint32_t /*insn*/) { return c.undefined(); }

}  // namespace vbsim::cpu

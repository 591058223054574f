/*
 * Backs the system control block registers. VTOR, CCR, SCR, DEMCR, the fault registers and SHCSR's
 * enable bits are stored in `regs_`, which is built from `kTable`. ICSR, AIRCR, SHPR1..3 and
 * SHCSR's state bits are read from, or written to, the `ExceptionState` the caller passes in, so
 * pending flags, active flags, priorities and PRIGROUP live there. `write` returns a `WriteEffect`
 * telling the caller whether the exception to take may have changed and whether a keyed reset was
 * asked for.
 */
#include "core/scb.hpp"

namespace vbsim::core {

namespace {
// Offsets are looked up by name in the table at compile time, so they follow `kRegs`.
constexpr std::uint32_t ICSR = Scb::kTable.at("ICSR"), VTOR = Scb::kTable.at("VTOR"), AIRCR = Scb::kTable.at("AIRCR"),
                        CCR = Scb::kTable.at("CCR"), SHPR1 = Scb::kTable.at("SHPR1"), SHPR3 = Scb::kTable.at("SHPR3"),
                        SHCSR = Scb::kTable.at("SHCSR"), CFSR = Scb::kTable.at("CFSR"), HFSR = Scb::kTable.at("HFSR"),
                        BFAR = Scb::kTable.at("BFAR"), SCR = Scb::kTable.at("SCR"), MMFAR = Scb::kTable.at("MMFAR"),
                        DEMCR = Scb::kTable.at("DEMCR"), STIR = Scb::kTable.at("STIR");
// ICSR
constexpr std::uint32_t RETTOBASE = 1u << 11, ISRPENDING = 1u << 22, PENDSTCLR = 1u << 25, PENDSTSET = 1u << 26,
                        PENDSVCLR = 1u << 27, PENDSVSET = 1u << 28, NMIPENDSET = 1u << 31;
constexpr dev::Field VECTACTIVE{0, 9}, VECTPENDING{12, 10};
// AIRCR
constexpr std::uint32_t kVectKey = 0x05FA, kVectKeyStat = 0xFA05;
constexpr std::uint32_t VECTRESET = 1u << 0, SYSRESETREQ = 1u << 2;
constexpr dev::Field PRIGROUP{8, 3};
}  // namespace

std::uint32_t Scb::vtor() const { return regs_.at(VTOR); }
bool Scb::stkalign() const { return (regs_.at(CCR) & STKALIGN) != 0; }
bool Scb::nonbase_thread_enable() const { return (regs_.at(CCR) & NONBASETHRDENA) != 0; }
bool Scb::scr_bit(std::uint32_t bit) const { return (regs_.at(SCR) & bit) != 0; }
bool Scb::ccr_bit(std::uint32_t bit) const { return (regs_.at(CCR) & bit) != 0; }
bool Scb::trace_enabled() const { return (regs_.at(DEMCR) & TRCENA) != 0; }
void Scb::note_mmfar(std::uint32_t addr) {
  regs_.at(MMFAR) = addr;
  regs_.at(CFSR) |= cfsr::kMmarValid;
}
std::uint32_t Scb::cfsr() const { return regs_.at(CFSR); }
std::uint32_t Scb::hfsr() const { return regs_.at(HFSR); }

// Only the three configurable faults have enable bits (SHCSR bits 16..18); any other exception
// number counts as enabled.
bool Scb::fault_enabled(int exc) const {
  const std::uint32_t en = regs_.at(SHCSR);
  switch (exc) {
    case kMemManage: return (en & (1u << 16)) != 0;
    case kBusFault: return (en & (1u << 17)) != 0;
    case kUsageFault: return (en & (1u << 18)) != 0;
    default: return true;
  }
}

// Status bits accumulate by OR until software clears them; BFAR is overwritten only when the
// caller marks the address valid.
void Scb::note_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits, std::uint32_t bfar, bool bfar_valid) {
  regs_.at(CFSR) |= cfsr_bits;
  regs_.at(HFSR) |= hfsr_bits;
  if (bfar_valid) {
    regs_.at(BFAR) = bfar;
    regs_.at(CFSR) |= cfsr::kBfarValid;
  }
}

namespace {

// RETTOBASE is set when no exception other than the current one is active. For example, with 11
// current and only 11 active it is set; with 15 also active it is clear.
std::uint32_t icsr_view(const ExceptionState& e) {
  std::uint32_t v = VECTACTIVE.put(0, static_cast<std::uint32_t>(e.current));
  int others = 0;
  for (int x = 1; x < kNumExceptions; ++x)
    if (e.active[static_cast<std::size_t>(x)] && x != e.current) ++others;
  if (others == 0) v |= RETTOBASE;
  v = VECTPENDING.put(v, static_cast<std::uint32_t>(e.top_pending()));
  // ISRPENDING looks only at external interrupts (exception numbers from 16 up).
  for (int x = 16; x < kNumExceptions; ++x)
    if (e.pending[static_cast<std::size_t>(x)]) {
      v |= ISRPENDING;
      break;
    }
  if (e.pending[kSysTick]) v |= PENDSTSET;
  if (e.pending[kPendSv]) v |= PENDSVSET;
  if (e.pending[kNmi]) v |= NMIPENDSET;
  return v;
}

// Starts from the stored enable bits and ORs in active and pending bits taken from the exception
// state.
std::uint32_t shcsr_view(std::uint32_t enables, const ExceptionState& e) {
  std::uint32_t v = enables;
  const auto& a = e.active;
  const auto& p = e.pending;
  if (a[kMemManage]) v |= 1u << 0;
  if (a[kBusFault]) v |= 1u << 1;
  if (a[kUsageFault]) v |= 1u << 3;
  if (a[kSvCall]) v |= 1u << 7;
  if (a[kDebugMon]) v |= 1u << 8;
  if (a[kPendSv]) v |= 1u << 10;
  if (a[kSysTick]) v |= 1u << 11;
  if (p[kUsageFault]) v |= 1u << 12;
  if (p[kMemManage]) v |= 1u << 13;
  if (p[kBusFault]) v |= 1u << 14;
  if (p[kSvCall]) v |= 1u << 15;
  return v;
}

}  // namespace

std::uint32_t Scb::read(std::uint32_t offset, const ExceptionState& e) const {
  switch (offset) {
    case ICSR: return icsr_view(e);
    // The upper half always reads back as `kVectKeyStat`; PRIGROUP comes from the exception state,
    // and every other bit reads as zero.
    case AIRCR: return (kVectKeyStat << 16) | PRIGROUP.put(0, e.prigroup);
    case SHCSR: return shcsr_view(regs_.at(SHCSR), e);
    default: break;
  }
  if (offset >= SHPR1 && offset <= SHPR3) {
    std::uint32_t v = 0;
    // Each SHPR word packs four consecutive priority bytes. For example, SHPR3 (index base 8)
    // returns `shpr[8]` in bits 0..7 up to `shpr[11]` in bits 24..31.
    for (std::uint32_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(e.shpr[offset - SHPR1 + i]) << (8 * i);
    return v;
  }
  return regs_.readable(offset);
}

Scb::WriteEffect Scb::write(std::uint32_t offset, std::uint32_t v, std::uint32_t lanes, ExceptionState& e) {
  WriteEffect fx;
  switch (offset) {
    case ICSR:
      fx.changed |= (v & NMIPENDSET) && e.set_pending(kNmi, true);
      fx.changed |= (v & PENDSVSET) && e.set_pending(kPendSv, true);
      // Set is applied before clear, so writing both PENDSVSET and PENDSVCLR leaves PendSV not
      // pending.
      fx.changed |= (v & PENDSVCLR) && e.set_pending(kPendSv, false);
      fx.changed |= (v & PENDSTSET) && e.set_pending(kSysTick, true);
      fx.changed |= (v & PENDSTCLR) && e.set_pending(kSysTick, false);
      return fx;
    case AIRCR:
      // Without a full-word write carrying the key, the whole write is ignored, PRIGROUP included.
      if (lanes != 0xFFFFFFFFu || (v >> 16) != kVectKey) return fx;  // needs the key
      e.prigroup = PRIGROUP.get(v);
      fx.changed = true;
      fx.reset_request = (v & (VECTRESET | SYSRESETREQ)) != 0;
      return fx;
    case SHCSR:
      regs_.store(offset, v, lanes);
      fx.changed = true;
      return fx;
    case STIR:
      // The low nine bits are an IRQ number. Writing 3 pends exception 19; numbers at or above
      // `kNumIrqs` do nothing.
      if ((v & 0x1FFu) < kNumIrqs) fx.changed = e.set_pending(16 + static_cast<int>(v & 0x1FFu), true);
      return fx;
    default: break;
  }
  if (offset >= SHPR1 && offset <= SHPR3) {
    for (std::uint32_t i = 0; i < 4; ++i) {
      const std::uint32_t n = offset - SHPR1 + i;
      // Slots without a configurable priority read as zero.
      const bool slot = n <= 2 || n == 7 || n == 8 || n == 10 || n == 11;
      // Only written byte lanes change, and the low four bits are dropped: writing 0x5A stores
      // 0x50.
      if (((lanes >> (8 * i)) & 0xFFu) != 0 && slot) e.shpr[n] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xF0u);
    }
    fx.changed = true;
    return fx;
  }
  // These stores never set `changed`, so the caller is not told.
  regs_.store(offset, v, lanes);  // plain: VTOR, CCR, the fault registers
  return fx;
}

}  // namespace vbsim::core

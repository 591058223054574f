// The system control block (0xE000ED00) and the software trigger register
// STIR (0xE000EF00): identification, the interrupt control and state
// register, vector table offset, priority grouping and reset requests,
// configuration, system handler priorities and enables, fault status and
// addresses. Plain registers come from the table; the rest are views of the
// exception state or act on it.
#pragma once

#include <cstdint>

#include "core/exception_state.hpp"
#include "core/regs.hpp"

namespace vbsim::codec {
struct Access;
}

namespace vbsim::core {

// Configurable fault status bits the core reports.
namespace cfsr {
inline constexpr std::uint32_t kIaccViol = 1u << 0, kDaccViol = 1u << 1, kMmarValid = 1u << 7;
inline constexpr std::uint32_t kIbusErr = 1u << 8, kPreciseErr = 1u << 9, kImpreciseErr = 1u << 10,
                               kUnstkErr = 1u << 11, kStkErr = 1u << 12, kBfarValid = 1u << 15;
inline constexpr std::uint32_t kUndefInstr = 1u << 16, kInvState = 1u << 17, kInvPc = 1u << 18, kNoCp = 1u << 19,
                               kUnaligned = 1u << 24, kDivByZero = 1u << 25;
}  // namespace cfsr
namespace hfsr {
inline constexpr std::uint32_t kVectTbl = 1u << 1, kForced = 1u << 30;
}

class Scb {
 public:
  static constexpr std::uint32_t kBase = 0xD00;        // within the SCS
  static constexpr std::uint32_t kCpuid = 0x411FC231;  // Cortex-M3 r1p1, as on the STM32F103
  static constexpr std::uint32_t STKALIGN = 1u << 9, NONBASETHRDENA = 1u << 0, USERSETMPEND = 1u << 1,
                                 UNALIGN_TRP = 1u << 3, DIV_0_TRP = 1u << 4;
  static constexpr std::uint32_t SLEEPONEXIT = 1u << 1, SLEEPDEEP = 1u << 2, SEVONPEND = 1u << 4;
  static constexpr std::uint32_t TRCENA = 1u << 24;
  static constexpr std::uint32_t kFaultEnables = 7u << 16;  // MEMFAULTENA, BUSFAULTENA, USGFAULTENA
  static constexpr std::array kRegs = {
      dev::Reg{.name = "CPUID", .offset = 0x00, .reset = kCpuid},
      dev::Reg{.name = "ICSR", .offset = 0x04},  // state view and set/clear-pending actions
      dev::Reg{.name = "VTOR", .offset = 0x08, .rw = 0x3FFFFF80},
      dev::Reg{.name = "AIRCR", .offset = 0x0C},  // keyed writes only
      dev::Reg{.name = "SCR", .offset = 0x10, .rw = SLEEPONEXIT | SLEEPDEEP | SEVONPEND},
      // r1p1 resets STKALIGN to 0 (r2p0 onwards to 1).
      dev::Reg{.name = "CCR", .offset = 0x14, .rw = 0x31B},
      dev::Reg{.name = "SHPR1", .offset = 0x18},  // priority bytes kept in the exception state
      dev::Reg{.name = "SHPR2", .offset = 0x1C}, dev::Reg{.name = "SHPR3", .offset = 0x20},
      dev::Reg{.name = "SHCSR", .offset = 0x24, .rw = kFaultEnables},  // + active/pending view
      dev::Reg{.name = "CFSR", .offset = 0x28, .w1c = 0xFFFFFFFF},
      dev::Reg{.name = "HFSR", .offset = 0x2C, .w1c = 0xFFFFFFFF}, dev::Reg{.name = "DFSR", .offset = 0x30},
      dev::Reg{.name = "MMFAR", .offset = 0x34, .rw = 0xFFFFFFFF},
      dev::Reg{.name = "BFAR", .offset = 0x38, .rw = 0xFFFFFFFF}, dev::Reg{.name = "AFSR", .offset = 0x3C},
      // Debug exception and monitor control: TRCENA gates the DWT; the
      // vector-catch and monitor bits are stored only.
      dev::Reg{.name = "DEMCR", .offset = 0xFC, .rw = 0x010F07F1},
      dev::Reg{.name = "STIR", .offset = 0x200, .write_only = true},  // pends an interrupt
  };
  static constexpr dev::RegisterTable kTable = dev::make_table(kRegs);

  Scb() : regs_(kTable) {}
  void reset() { regs_.reset(); }
  [[nodiscard]] static bool claims(std::uint32_t offset) { return kTable.find(offset) >= 0; }

  [[nodiscard]] std::uint32_t vtor() const;
  [[nodiscard]] bool stkalign() const;
  [[nodiscard]] bool nonbase_thread_enable() const;
  [[nodiscard]] bool scr_bit(std::uint32_t bit) const;
  [[nodiscard]] bool ccr_bit(std::uint32_t bit) const;
  [[nodiscard]] bool trace_enabled() const;
  void note_mmfar(std::uint32_t addr);
  [[nodiscard]] bool fault_enabled(int exc) const;  // MemManage/BusFault/UsageFault
  void note_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits, std::uint32_t bfar, bool bfar_valid);
  [[nodiscard]] std::uint32_t cfsr() const;
  [[nodiscard]] std::uint32_t hfsr() const;

  [[nodiscard]] std::uint32_t read(std::uint32_t offset, const ExceptionState& e) const;
  struct WriteEffect {
    bool changed = false;        // may change which exception is taken
    bool reset_request = false;  // SYSRESETREQ / VECTRESET with the key
  };
  WriteEffect write(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes, ExceptionState& e);

 private:
  friend struct vbsim::codec::Access;  // checkpoint files
  dev::RegisterFile regs_;
};

}  // namespace vbsim::core

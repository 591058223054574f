// Alternate-function I/O: the EXTI line selection (EXTICR1..4). A block
// with no side effects of its own, so its table is the whole model (a plain
// Model built from it); the board wiring listens to its writes to re-route
// the EXTI lines. The event-out and remap registers are kept and read back;
// remapping does not move any pin of the board model.
#pragma once

#include "core/regs.hpp"

namespace vbsim::dev::afio {

inline constexpr std::uint32_t kBase = 0x40010000;
inline constexpr std::array kRegs = {
    Reg{.name = "EVCR", .offset = 0x00, .rw = 0xFF},      Reg{.name = "MAPR", .offset = 0x04, .rw = 0x071FFFFF},
    Reg{.name = "EXTICR1", .offset = 0x08, .rw = 0xFFFF}, Reg{.name = "EXTICR2", .offset = 0x0C, .rw = 0xFFFF},
    Reg{.name = "EXTICR3", .offset = 0x10, .rw = 0xFFFF}, Reg{.name = "EXTICR4", .offset = 0x14, .rw = 0xFFFF},
    Reg{.name = "MAPR2", .offset = 0x1C, .rw = 0x07E0},
};
inline constexpr RegisterTable kTable = make_table(kRegs);

// EXTICRn holds the port (0 = A, 1 = B, ...) of four lines, a nibble each.
inline constexpr std::uint32_t exticr_of_line(int line) {
  return kTable.at("EXTICR1") + 4u * static_cast<std::uint32_t>(line / 4);
}
inline constexpr Field port_field_of_line(int line) { return Field{static_cast<std::uint8_t>((line % 4) * 4), 4}; }

}  // namespace vbsim::dev::afio

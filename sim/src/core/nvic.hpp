// The nested vectored interrupt controller's registers (0xE000E100): set
// and clear enables, set and clear pending, active bits, priorities. The
// registers are views of the exception state; the NVIC keeps nothing else.
#pragma once

#include <cstdint>

#include "core/exception_state.hpp"
#include "core/regs.hpp"

namespace vbsim::core {

namespace nvic {
inline constexpr std::uint32_t kBase = 0x100;  // within the SCS
inline constexpr std::uint32_t ISER = 0x000, ICER = 0x080, ISPR = 0x100, ICPR = 0x180, IABR = 0x200, IPR = 0x300;
inline constexpr std::uint32_t kBitWords = 8;        // 32 lines a word, room for 240
inline constexpr std::uint32_t kPriorityWords = 60;  // IPR0..59, all claimed (the lines past 59 read 0)

consteval auto make_regs() {
  std::array<dev::Reg, 5 * kBitWords + kPriorityWords> regs{};
  std::size_t n = 0;
  constexpr struct {
    std::string_view name;
    std::uint32_t at;
  } kBanks[] = {{"ISER", ISER}, {"ICER", ICER}, {"ISPR", ISPR}, {"ICPR", ICPR}, {"IABR", IABR}};
  // Every word is computed from the exception state (see Nvic::read/write).
  for (const auto& b : kBanks)
    for (std::uint32_t i = 0; i < kBitWords; ++i) regs[n++] = dev::Reg{.name = b.name, .offset = b.at + 4 * i};
  for (std::uint32_t i = 0; i < kPriorityWords; ++i) regs[n++] = dev::Reg{.name = "IPR", .offset = IPR + 4 * i};
  return regs;
}
inline constexpr auto kRegs = make_regs();
inline constexpr dev::RegisterTable kTable = dev::make_table(kRegs);
}  // namespace nvic

class Nvic {
 public:
  static constexpr std::uint32_t kBase = nvic::kBase;
  static constexpr std::uint32_t ISER = nvic::ISER, ICER = nvic::ICER, ISPR = nvic::ISPR, ICPR = nvic::ICPR,
                                 IABR = nvic::IABR, IPR = nvic::IPR;
  static constexpr const dev::RegisterTable& kTable = nvic::kTable;

  [[nodiscard]] static bool claims(std::uint32_t offset) { return kTable.find(offset) >= 0; }
  [[nodiscard]] static std::uint32_t read(std::uint32_t offset, const ExceptionState& e);
  // True when the write may change which exception is taken.
  static bool write(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes, ExceptionState& e);
};

}  // namespace vbsim::core

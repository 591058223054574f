// A bus fault whose HardFault handler faults again: the processor locks up
// a few microseconds after reset.
#include <cstdint>

#include "regs.hpp"

using namespace img;

namespace {
constexpr std::uint32_t kNothing = 0x40001800;  // a reserved gap of the memory map
}

extern "C" void HardFault_Handler() { (void)touch32(kNothing); }

int main() {
  (void)touch32(kNothing);
  for (;;) {
  }
}

// Firmware stuck waiting on a flag of a peripheral the board does not model
// (DMA1 channel 2, whose registers no model claims): every pass of the loop
// is an unmodelled read, the worst case for anything kept per access.
#include <cstdint>

#include "regs.hpp"

using namespace img;

namespace {
constexpr std::uint32_t kDma1Gap = 0x40020018;  // the reserved word after DMA1 channel 1
}

extern "C" {
volatile std::uint32_t g_polls;
}

int main() {
  for (;;) {
    if ((reg32(kDma1Gap) & 1u) != 0) break;
    g_polls = g_polls + 1;
  }
  for (;;) {
  }
}

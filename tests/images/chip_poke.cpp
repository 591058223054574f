// A register interpreter for the chip-level tests: the host fills g_ops
// with (op, address, value) and sets g_go; the image carries them out in
// order on the real bus and leaves what it read in g_out.
//   op 0: read the word at address
//   op 1: write value to address
//   op 2: read the half-word at address
//   op 3: poll the word until a bit of value is set; g_out = polls (0 = gave up)
#include "regs.hpp"

using img::reg32;

struct Op {
  std::uint32_t op, addr, value;
};

volatile std::uint32_t g_ready, g_go, g_count;
volatile Op g_ops[512];
volatile std::uint32_t g_out[512];

int main() {
  g_ready = 1;
  for (;;) {
    while (!g_go) {
    }
    for (std::uint32_t i = 0; i < g_count; ++i) {
      const std::uint32_t a = g_ops[i].addr, v = g_ops[i].value;
      switch (g_ops[i].op) {
        case 0: g_out[i] = reg32(a); break;
        case 1: reg32(a) = v; break;
        case 2: g_out[i] = *reinterpret_cast<volatile std::uint16_t*>(a); break;
        case 3: {
          std::uint32_t n = 1;
          while ((reg32(a) & v) == 0 && n < 1000000) ++n;
          g_out[i] = (reg32(a) & v) ? n : 0;
          break;
        }
        default: break;
      }
    }
    g_go = 0;
  }
}

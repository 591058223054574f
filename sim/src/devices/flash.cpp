// Flash interface: only the access-control register (wait states, half
// cycle, prefetch). Programming and option bytes are not modelled, so their
// registers are left unclaimed.
#include "models.hpp"

namespace vbsim::dev {

namespace {
constexpr std::array kRegs = {
    // LATENCY, HLFCYA, PRFTBE; PRFTBS (read-only) follows PRFTBE. Prefetch on from reset.
    Reg{.name = "ACR", .offset = 0x00, .reset = Flash::PRFTBE | Flash::PRFTBS, .rw = 0x1F},
};
constexpr RegisterTable kTable = make_table(kRegs);
constexpr std::uint32_t ACR = kTable.at("ACR");
}  // namespace

Flash::Flash(Context& ctx) : Model(ctx, "FLASH", kBase, kTable) {}

unsigned Flash::latency() const { return LATENCY.get(r(ACR)); }

void Flash::write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  store(offset, value, mask);
  // The prefetch buffer switches at once here.
  r(ACR) = (r(ACR) & ~PRFTBS) | ((r(ACR) & PRFTBE) ? PRFTBS : 0u);
}

}  // namespace vbsim::dev

// Flash interface: the access-control register (wait states, half cycle,
// prefetch) behaves. Programming and option-byte loading are not modelled:
// their registers keep their reset values (flash locked) and writes to the
// key and control registers are recorded as a warning.
#include "models.hpp"

namespace vbsim::dev {

namespace {
constexpr std::array kRegs = {
    // PRFTBS (read-only) follows PRFTBE. Prefetch on from reset, no wait state.
    Reg{.name = "ACR",
        .offset = 0x00,
        .reset = Flash::PRFTBE | Flash::PRFTBS,
        .rw = Flash::LATENCY.mask() | Flash::HLFCYA | Flash::PRFTBE},
    Reg{.name = "KEYR", .offset = 0x04, .write_only = true},
    Reg{.name = "OPTKEYR", .offset = 0x08, .write_only = true},
    Reg{.name = "SR", .offset = 0x0C},
    Reg{.name = "CR", .offset = 0x10, .reset = bit(7)},  // LOCK
    Reg{.name = "AR", .offset = 0x14, .write_only = true},
    Reg{.name = "OBR", .offset = 0x1C, .reset = 0x03FFFFFC},  // option bytes as shipped: no read protection
    Reg{.name = "WRPR", .offset = 0x20, .reset = 0xFFFFFFFF},
};
constexpr RegisterTable kTable = make_table(kRegs);
constexpr std::uint32_t ACR = kTable.at("ACR");
}  // namespace

Flash::Flash(Context& ctx) : Model(ctx, "FLASH", kBase, kTable) {}

void Flash::reset() {
  Model::reset();
  publish();
}

unsigned Flash::latency() const { return LATENCY.get(r(ACR)); }
bool Flash::half_cycle() const { return (r(ACR) & HLFCYA) != 0; }

// LATENCY values above 2 are reserved: taken as written.
void Flash::publish() { ctx_.set_flash_access(latency(), (r(ACR) & PRFTBS) != 0); }

void Flash::write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  if (offset != ACR) {
    ctx_.record("warning", "FLASH programming is not modelled", offset);
    return;
  }
  store(offset, value, mask);
  // The prefetch buffer switches at once here.
  r(ACR) = (r(ACR) & ~PRFTBS) | ((r(ACR) & PRFTBE) ? PRFTBS : 0u);
  publish();
}

}  // namespace vbsim::dev

// Which power-on fill a board takes: its options, else the environment's
// VBSIM_RAM_FILL (so every test of a suite can be run under another fill
// without touching each board it builds), else the pattern.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "vbsim/observations.hpp"

namespace vbsim {

std::pair<RamFill, std::uint64_t> ram_fill_of(const BoardOptions& opts) {
  if (opts.ram_fill) return {*opts.ram_fill, opts.ram_seed};
  const char* env = std::getenv("VBSIM_RAM_FILL");
  const std::string v = env != nullptr ? env : "";
  if (v.empty() || v == "pattern") return {RamFill::kPattern, 0};
  if (v == "zero") return {RamFill::kZero, 0};
  if (v.starts_with("random:") && v.size() > 7 && v[7] != '-') {
    std::size_t used = 0;
    std::uint64_t seed = 0;
    try {
      seed = std::stoull(v.substr(7), &used, 0);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == v.size() - 7) return {RamFill::kRandom, seed};
  }
  throw std::invalid_argument("VBSIM_RAM_FILL='" + v + "': expected zero, pattern or random:SEED");
}

}  // namespace vbsim

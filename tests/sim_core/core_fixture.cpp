/*
 * Shared setup for the core tests: image() joins VB_IMAGES_DIR, the name and ".elf"; booted()
 * loads that image into a Board and runs it for one millisecond before returning it; EntryLog
 * listens to the board's records; element() and core_regs() read symbol addresses and core
 * registers by name.
 */
#include "core_fixture.hpp"

#include <stdexcept>

namespace coretest {

std::string image(std::string_view name) { return std::string(VB_IMAGES_DIR) + "/" + std::string(name) + ".elf"; }

std::unique_ptr<Board> booted(std::string_view name, vbsim::BoardOptions opts) {
  auto b = std::make_unique<Board>(image(name), std::move(opts));
  b->run_for(1 * kMs);
  return b;
}

EntryLog::EntryLog(Board& b, int exception) {
  const std::string want = std::to_string(exception);
  b.on_record([this, want](Picos t, std::string_view kind, std::string_view name, double value) {
    // Only exception entries are kept: kind "exc", the exception number as decimal text (15
    // matches "15"), and value 1.0.
    if (kind == "exc" && name == want && value == 1.0) times.push_back(t);
  });
}

std::uint32_t element(const Board& b, std::string_view array, std::uint32_t i) {
  const auto a = b.symbol_address(array);
  if (!a) throw std::runtime_error("no symbol " + std::string(array));
  // Elements are 4 bytes apart, so i = 2 gives the base plus 8; a missing symbol throws instead of
  // giving an address.
  return *a + 4 * i;
}

std::array<std::uint32_t, 16> core_regs(const Board& b) {
  static constexpr const char* kNames[] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                           "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
  std::array<std::uint32_t, 16> r{};
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = b.core_reg(kNames[i]);
  return r;
}

}  // namespace coretest

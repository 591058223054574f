#include "core_fixture.hpp"

#include <stdexcept>

namespace coretest {

std::string image(std::string_view name) { return std::string(VB_IMAGES_DIR) + "/" + std::string(name) + ".elf"; }

std::unique_ptr<Board> booted(std::string_view name, vbsim::BoardOptions opts) {
  auto b = std::make_unique<Board>(image(name), opts);
  b->run_for(1 * kMs);
  return b;
}

EntryLog::EntryLog(Board& b, int exception) {
  const std::string want = std::to_string(exception);
  b.on_record([this, want](Picos t, std::string_view kind, std::string_view name, double value) {
    if (kind == "exc" && name == want && value == 1.0) times.push_back(t);
  });
}

std::uint32_t element(const Board& b, std::string_view array, std::uint32_t i) {
  const auto a = b.symbol_address(array);
  if (!a) throw std::runtime_error("no symbol " + std::string(array));
  return *a + 4 * i;
}

}  // namespace coretest

// What a snapshot holds, for the code that saves, restores and writes it.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/machine.hpp"
#include "vbsim/snapshot.hpp"

namespace vbsim {

namespace snapshot_detail {
// The machine's plain state, listed once. What is not here is wiring, the
// image, caches rebuilt on demand, or saved separately below (memories,
// the processor's state, models, SCS, the observers' listener).
// Each part lists its own.
inline auto tied(core::Machine& m) {
  return std::tuple_cat(m.clock.tied(), m.power.tied(), m.exceptions.tied(), m.tied());
}
template <typename... T>
std::tuple<std::remove_cvref_t<T>...> values(const std::tuple<T&...>& t) {
  return t;
}
using MachineValues = decltype(values(tied(std::declval<core::Machine&>())));

}  // namespace snapshot_detail

struct Snapshot::Data {
  std::string image;
  std::shared_ptr<const std::vector<std::uint8_t>> flash;
  std::vector<std::uint8_t> ram;
  cpu::State cpu{};
  std::uint32_t stack_low = 0;
  snapshot_detail::MachineValues machine;
  std::array<bool, 3> keys{};  // the board's keys held down
  core::Observers obs;
  core::Scs::State scs;
  std::vector<std::any> devices;
  std::size_t mark = 0;
  Picos time = 0;
  std::uint64_t cycles = 0;
};

}  // namespace vbsim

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
template <typename M>
auto tied(M& m) {
  return std::tie(m.clocks, m.events, m.cycles, m.insns, m.vtime, m.last_now, m.run, m.sleeping, m.locked,
                  m.reset_requested, m.reset_cause, m.call_done, m.active, m.stats, m.ff_skipped, m.initial_sp,
                  m.min_sp, m.key_pressed, m.sleep_wfe, m.sleep_pend_mark, m.thread_mode_seen, m.dwt, m.dbgmcu,
                  m.low_power, m.low_power_waking, m.low_power_wake_at, m.low_power_since);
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
  core::Observers obs;
  core::Scs::State scs;
  std::vector<std::any> devices;
  std::size_t mark = 0;
  Picos time = 0;
  std::uint64_t cycles = 0;
};

}  // namespace vbsim

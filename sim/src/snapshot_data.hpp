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
// Unicorn's context, models, SCS, the observers' listener).
template <typename M>
auto tied(M& m) {
  return std::tie(m.clocks, m.events, m.cycles, m.insns, m.vtime, m.last_now, m.run, m.resume_pc, m.resume_it,
                  m.sleeping, m.locked, m.reset_requested, m.reset_cause, m.call_done, m.active, m.stats, m.spin,
                  m.ff_skipped, m.initial_sp, m.min_sp, m.key_pressed, m.sleep_wfe, m.event_register, m.sleep_pend_mark,
                  m.deep_sleep_warned, m.thread_mode_seen, m.dwt, m.dbgmcu, m.low_power, m.low_power_waking,
                  m.low_power_wake_at, m.low_power_since, m.trap_run_limit);
}
template <typename... T>
std::tuple<std::remove_cvref_t<T>...> values(const std::tuple<T&...>& t) {
  return t;
}
using MachineValues = decltype(values(tied(std::declval<core::Machine&>())));

// The processor's registers, read and written by name: plain values that
// any board of the image can take. The mode registers (the stack pointers,
// masks, CONTROL and xPSR) go back through the core's own mode switch:
// which of them a write reaches depends on the mode it is made in.
constexpr int kCpuRegs[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
                            UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
                            UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_PC};
using CpuRegs = std::array<std::uint32_t, std::size(kCpuRegs)>;

}  // namespace snapshot_detail

struct Snapshot::Data {
  std::string image;
  std::shared_ptr<const std::vector<std::uint8_t>> flash;
  std::vector<std::uint8_t> ram;
  snapshot_detail::CpuRegs cpu{};
  core::Machine::CoreMode mode{};
  snapshot_detail::MachineValues machine;
  core::Observers obs;
  core::Scs::State scs;
  std::vector<std::any> devices;
  std::size_t mark = 0;
  Picos time = 0;
  std::uint64_t cycles = 0;
};

}  // namespace vbsim

// Records from the core and the models, stamped with the time and, where
// they are aggregated by place, the processor's PC, into the observers.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/clock.hpp"
#include "core/observers.hpp"
#include "vbsim/cpu/cpu.hpp"

namespace vbsim::core {

class Recorder {
 public:
  Recorder(const Clock& clock, const cpu::Cpu& cpu) : clock_(clock), cpu_(cpu) {}
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder() = default;

  void record(std::string_view kind, std::string_view name, double value);
  // An access to an address no model answers for in full.
  void unmodelled(std::uint32_t addr, unsigned size, bool write, bool faulted);

  [[nodiscard]] Observers& observers() { return obs_; }
  [[nodiscard]] const Observers& observers() const { return obs_; }

 private:
  [[nodiscard]] std::uint32_t pc() const { return cpu_.state().r[cpu::kPc]; }

  const Clock& clock_;
  const cpu::Cpu& cpu_;
  Observers obs_;
};

}  // namespace vbsim::core

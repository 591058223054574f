// The narrow view of the core the peripheral models get: time, events,
// interrupt lines, clocks, bus-master access and records. A separate object,
// so a model cannot reach the board through it.
#pragma once

#include "vbsim/device.hpp"

namespace vbsim::core {

class Machine;
class Debugging;

class ModelContext final : public Context {
 public:
  ModelContext(Machine& m, Debugging& debug) : m_(m), debug_(debug) {}

  [[nodiscard]] Picos now() const override;
  EventId schedule_at(Picos t, EventTarget target) override;
  void cancel(EventId id) override;
  void set_irq_level(int irqn, bool high) override;
  [[nodiscard]] const Clocks& clocks() const override;
  void set_clocks(const Clocks& c) override;
  bool bus_read(std::uint32_t addr, unsigned size, std::uint32_t& value) override;
  bool bus_write(std::uint32_t addr, unsigned size, std::uint32_t value) override;
  void record(std::string_view kind, std::string_view name, double value) override;
  void signal_event() override;
  void request_reset(ResetCause cause) override;
  void set_flash_access(unsigned wait_states, bool prefetch) override;

 private:
  Machine& m_;
  Debugging& debug_;  // hears of DMA writes while it watches
};

}  // namespace vbsim::core

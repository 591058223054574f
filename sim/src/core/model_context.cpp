// The models' view of the machine.
#include "core/model_context.hpp"

#include "core/machine.hpp"

namespace vbsim::core {

// Each call forwards to the machine's owner of that state (clock, SCS, address map or recorder);
// the context keeps nothing but the two references.
Picos ModelContext::now() const { return m_.clock.now(); }
EventId ModelContext::schedule_at(Picos t, EventTarget target) { return m_.clock.schedule_at(t, target); }
void ModelContext::cancel(EventId id) { m_.clock.cancel(id); }
void ModelContext::set_irq_level(int irqn, bool high) { m_.scs.set_irq_level(irqn, high); }
const Clocks& ModelContext::clocks() const { return m_.clock.clocks(); }
void ModelContext::set_clocks(const Clocks& c) { m_.clock.set_clocks(c); }
bool ModelContext::bus_read(std::uint32_t addr, unsigned size, std::uint32_t& value) {
  return m_.map.access(addr, size, value, false);
}
bool ModelContext::bus_write(std::uint32_t addr, unsigned size, std::uint32_t value) {
  // The debugger hears of the write before the map applies it, and only while it watches, so an
  // unwatched write costs a single check.
  if (debug_.watching()) debug_.dma_wrote(addr, size);  // only DMA writes come this way
  return m_.map.access(addr, size, value, true);
}
void ModelContext::record(std::string_view kind, std::string_view name, double value) {
  m_.rec.record(kind, name, value);
}
// Setting the event register is what wakes a processor asleep in WFE.
void ModelContext::signal_event() { m_.st().event_register = true; }
void ModelContext::request_reset(ResetCause cause) { m_.request_reset(cause); }
void ModelContext::set_flash_access(unsigned wait_states, bool prefetch) {
  cpu::FlashState& f = m_.st().flash;
  // The wait-state count is narrowed to eight bits, so a count above 255 wraps.
  f.latency = static_cast<std::uint8_t>(wait_states);
  f.prefetch = prefetch;
}

}  // namespace vbsim::core

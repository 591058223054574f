// Building the machine: the processor, the memory map, the image, and the
// two resets (power-on: everything from scratch; system: core and models, time
// and RAM go on).
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/machine.hpp"

namespace vbsim::core {

Machine::Machine(std::string path, BoardOptions options)
    : elf_path(std::move(path)), opts(std::move(options)), elf(ElfFile::load(elf_path)) {
  if (elf.type() != 2 /* ET_EXEC */) throw std::runtime_error(elf_path + ": not an executable image");
  scs.on_change = [this] { clock.request_stop(); };
  scs.on_reset_request = [this] {
    reset_requested_ = true;
    clock.request_stop();
  };
  devices = std::make_unique<Devices>(
      ctx_, DeviceOptions{opts.crystal_present, opts.adc_volts, opts.uid, opts.analog, opts.temperature_c});
  power.connect(*devices);
  power.on_standby_exit = [this] { reset_cpu_from_vectors(); };
  map.map_memory();
  cpu.set_priority_bits(kPriorityBits);  // BASEPRI keeps what the NVIC implements
  map.map_peripherals(devices->peripherals());
  if (auto s = elf.symbol("Default_Handler")) exceptions.set_default_handler(s->value & ~1u);
}

Machine::~Machine() {
  rec.observers().callback = nullptr;  // nothing the models do while torn down reaches the caller
  devices.reset();
}

void Machine::request_reset(ResetCause cause) {
  reset_cause_ = cause;
  reset_requested_ = true;
  clock.request_stop();
}

void Machine::reset_cpu_from_vectors() {
  dwt.reset();
  dbgmcu.reset();
  std::uint32_t sp = 0, pc = 0;
  std::memcpy(&sp, map.host_ptr(0, 4), 4);
  std::memcpy(&pc, map.host_ptr(4, 4), 4);
  sp &= ~3u;
  // Privileged thread mode on the main stack, registers cleared.
  cpu::State& s = st();
  s = cpu::State{};
  s.r[cpu::kSp] = sp;
  s.r[cpu::kLr] = 0xFFFFFFFFu;
  s.r[cpu::kPc] = pc & ~1u;
  exceptions.reset(sp);
  cpu.reset_stack_low(sp);
  refresh_traps();
  power.set_sleeping(false);
  if ((pc & 1u) == 0) exceptions.lockup("reset vector without the Thumb bit");
}

void Machine::system_reset() {
  if (power.in_standby()) {
    power.leave_standby(true);  // NRST ends Standby, with the power reset that goes with it
    return;
  }
  power.reset();
  scs.reset();
  devices->system_reset(std::exchange(reset_cause_, ResetCause::kSoftware));  // time and the outside world go on
  reset_cpu_from_vectors();
}

void Machine::power_on_reset() {
  clock.power_on();
  power.reset();
  map.fill_ram(ram_fill_of(opts));
  map.load_image(elf, elf_path);
  exceptions.power_on();
  rec.observers().clear();
  reset_requested_ = false;
  auto on_change = std::move(scs.on_change);
  auto on_reset = std::move(scs.on_reset_request);
  scs = Scs{};
  scs.on_change = std::move(on_change);
  scs.on_reset_request = std::move(on_reset);
  devices->reset();
  reset_cpu_from_vectors();
}

}  // namespace vbsim::core

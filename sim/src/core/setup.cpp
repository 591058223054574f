// Building the machine: the processor, the memory map, the image, and the
// two resets (power-on: everything from scratch; system: core and models, time
// and RAM go on).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/machine.hpp"

namespace vbsim::core {

namespace {

void fill_ram(std::vector<std::uint8_t>& ram, RamFill fill, std::uint64_t seed) {
  switch (fill) {
    case RamFill::kZero: std::fill(ram.begin(), ram.end(), 0); break;
    case RamFill::kPattern: std::fill(ram.begin(), ram.end(), kRamFillPattern); break;
    case RamFill::kRandom: {
      std::mt19937_64 gen(seed);
      for (std::size_t i = 0; i < ram.size(); i += 8) {
        const std::uint64_t v = gen();
        std::memcpy(ram.data() + i, &v, std::min<std::size_t>(8, ram.size() - i));
      }
      break;
    }
  }
}

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

}  // namespace

Machine::Machine(std::string path, BoardOptions options)
    : elf_path(std::move(path)), opts(std::move(options)), elf(ElfFile::load(elf_path)) {
  if (elf.type() != 2 /* ET_EXEC */) throw std::runtime_error(elf_path + ": not an executable image");
  flash.assign(mem::kFlashSize, 0xFF);
  ram.assign(mem::kRamSize, 0);
  scs.on_change = [this] { request_stop(); };
  scs.on_reset_request = [this] {
    reset_requested = true;
    request_stop();
  };
  devices = std::make_unique<Devices>(
      ctx, DeviceOptions{opts.crystal_present, opts.adc_volts, opts.uid, opts.analog, opts.temperature_c});
  map_memory();
  map_peripherals();
  if (auto s = elf.symbol("Default_Handler")) default_handler = s->value & ~1u;
}

Machine::~Machine() {
  obs.callback = nullptr;  // nothing the models do while torn down reaches the caller
  devices.reset();
}

// RAM and flash (also seen at 0, booting from flash) are the processor's
// own host arrays; everything else is reached through the bus.
void Machine::map_memory() {
  const cpu::Region regions[] = {
      {.base = mem::kFlashBase, .size = mem::kFlashSize, .host = flash.data(), .writable = false},
      {.base = 0, .size = mem::kFlashSize, .host = flash.data(), .writable = false},
      {.base = mem::kRamBase, .size = mem::kRamSize, .host = ram.data(), .writable = true},
  };
  cpu.set_regions(regions);
  cpu.set_priority_bits(kPriorityBits);  // BASEPRI keeps what the NVIC implements
}

void Machine::flash_changed(std::uint32_t addr, std::uint32_t size) {
  const std::uint32_t off = addr >= mem::kFlashBase ? addr - mem::kFlashBase : addr;
  cpu.invalidate(mem::kFlashBase + off, size);
  cpu.invalidate(off, size);
}

void Machine::map_peripherals() {
  for (Peripheral* p : devices->peripherals()) {
    const std::uint32_t base = p->base();
    const std::uint32_t size = (p->size() + 0x3FFu) & ~0x3FFu;
    if ((base & 0x3FFu) != 0 || size == 0)
      throw std::runtime_error("peripheral " + std::string(p->name()) + " is not on a 1 KiB boundary");
    mapped.push_back(Mapped{base, base + size, p});
  }
  std::sort(mapped.begin(), mapped.end(), [](const Mapped& a, const Mapped& b) { return a.base < b.base; });
  for (std::size_t i = 0; i < mapped.size(); ++i) {
    if (i > 0 && mapped[i].base < mapped[i - 1].end)
      throw std::runtime_error("peripherals " + std::string(mapped[i - 1].p->name()) + " and " +
                               std::string(mapped[i].p->name()) + " overlap");
  }
}

void Machine::load_image() {
  std::fill(flash.begin(), flash.end(), 0xFF);
  for (const auto& seg : elf.segments()) {
    if (seg.type != 1 /* PT_LOAD */ || seg.filesz == 0) continue;
    std::uint8_t* dst = host_ptr(seg.paddr, seg.filesz);
    if (dst == nullptr)
      throw std::runtime_error(elf_path + ": segment at " + hex(seg.paddr) + " lies outside flash and RAM");
    std::memcpy(dst, seg.data.data(), seg.filesz);
  }
  flash_changed(mem::kFlashBase, mem::kFlashSize);
}

void Machine::reset_cpu_from_vectors() {
  active.clear();
  dwt.reset();
  dbgmcu.reset();
  std::uint32_t sp = 0, pc = 0;
  std::memcpy(&sp, host_ptr(0, 4), 4);
  std::memcpy(&pc, host_ptr(4, 4), 4);
  sp &= ~3u;
  // Privileged thread mode on the main stack, registers cleared.
  cpu::State& s = st();
  s = cpu::State{};
  s.r[cpu::kSp] = sp;
  s.r[cpu::kLr] = 0xFFFFFFFFu;
  s.r[cpu::kPc] = pc & ~1u;
  thread_mode_seen = 0;
  initial_sp = min_sp = sp;
  cpu.reset_stack_low(sp);
  refresh_traps();
  sleeping = false;
  locked = false;
  if ((pc & 1u) == 0) lockup("reset vector without the Thumb bit");
}

void Machine::system_reset() {
  if (low_power == kStandby) {
    leave_standby(true);  // NRST ends Standby, with the power reset that goes with it
    return;
  }
  low_power = kAwake;
  low_power_waking = false;
  scs.reset();
  devices->system_reset(std::exchange(reset_cause, ResetCause::kSoftware));  // time and the outside world go on
  reset_cpu_from_vectors();
}

void Machine::fill_ram_at_power_up() {
  const auto [fill, seed] = ram_fill_of(opts);
  fill_ram(ram, fill, seed);
}

void Machine::power_on_reset() {
  events.clear();
  cycles = insns = 0;
  vtime = VirtualTime{};
  last_now = 0;
  clocks = Clocks{};
  low_power = kAwake;
  low_power_waking = false;
  fill_ram_at_power_up();
  load_image();
  stats = {};
  obs.clear();
  key_pressed = {};
  ff_skipped = 0;
  reset_requested = false;
  auto on_change = std::move(scs.on_change);
  auto on_reset = std::move(scs.on_reset_request);
  scs = Scs{};
  scs.on_change = std::move(on_change);
  scs.on_reset_request = std::move(on_reset);
  devices->reset();
  reset_cpu_from_vectors();
}

}  // namespace vbsim::core

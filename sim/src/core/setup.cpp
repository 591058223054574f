// Building the machine: Unicorn, the memory map, the image, and the two
// resets (power-on: everything from scratch; system: core and models, time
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

void hook_block(uc_engine*, std::uint64_t addr, std::uint32_t size, void* ud) {
  static_cast<Machine*>(ud)->on_block(static_cast<std::uint32_t>(addr), size);
}
void hook_intr(uc_engine*, std::uint32_t intno, void* ud) { static_cast<Machine*>(ud)->on_intr(intno); }
bool hook_invalid(uc_engine*, uc_mem_type type, std::uint64_t addr, int size, std::int64_t, void* ud) {
  return static_cast<Machine*>(ud)->on_invalid(type, static_cast<std::uint32_t>(addr), size);
}

std::uint64_t mmio_dev_read(uc_engine*, std::uint64_t off, unsigned size, void* ud) {
  auto* c = static_cast<Machine::MmioCtx*>(ud);
  return c->m->device_read(c->m->mapped[c->index], static_cast<std::uint32_t>(off), size);
}
void mmio_dev_write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t v, void* ud) {
  auto* c = static_cast<Machine::MmioCtx*>(ud);
  c->m->device_write(c->m->mapped[c->index], static_cast<std::uint32_t>(off), size, static_cast<std::uint32_t>(v));
}
std::uint64_t mmio_scs_read(uc_engine*, std::uint64_t off, unsigned size, void* ud) {
  auto* m = static_cast<Machine*>(ud);
  const auto o = static_cast<std::uint32_t>(off);
  if (m->refuse_unprivileged(kScsBase + o, size, false)) return 0;
  return m->scs_read(o, size);
}
void mmio_scs_write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t v, void* ud) {
  auto* m = static_cast<Machine*>(ud);
  const auto o = static_cast<std::uint32_t>(off);
  if (m->refuse_unprivileged(kScsBase + o, size, true)) return;
  m->scs_write(o, size, static_cast<std::uint32_t>(v));
}
template <std::uint32_t Base>
std::uint64_t mmio_debug_read(uc_engine*, std::uint64_t off, unsigned size, void* ud) {
  auto* m = static_cast<Machine*>(ud);
  const auto a = Base + static_cast<std::uint32_t>(off);
  // The MCU debug block sits outside the private peripheral bus.
  if (Base == Dwt::kBase && m->refuse_unprivileged(a, size, false)) return 0;
  return m->debug_read(a, size);
}
template <std::uint32_t Base>
void mmio_debug_write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t v, void* ud) {
  auto* m = static_cast<Machine*>(ud);
  const auto a = Base + static_cast<std::uint32_t>(off);
  if (Base == Dwt::kBase && m->refuse_unprivileged(a, size, true)) return;
  m->debug_write(a, size, static_cast<std::uint32_t>(v));
}
template <std::uint32_t Target>
std::uint64_t mmio_bitband_read(uc_engine*, std::uint64_t off, unsigned size, void* ud) {
  return static_cast<Machine*>(ud)->bitband_read(Target, static_cast<std::uint32_t>(off), size);
}
template <std::uint32_t Target>
void mmio_bitband_write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t v, void* ud) {
  static_cast<Machine*>(ud)->bitband_write(Target, static_cast<std::uint32_t>(off), size,
                                           static_cast<std::uint32_t>(v));
}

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

void check(uc_err e, const char* what) {
  if (e != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(e));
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
  flash_blocks.resize(mem::kFlashSize / 2);
  check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc), "open");
  check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3), "cpu model");
  scs.on_change = [this] { request_stop(); };
  scs.on_reset_request = [this] {
    reset_requested = true;
    request_stop();
  };
  devices = std::make_unique<Devices>(
      ctx, DeviceOptions{opts.crystal_present, opts.adc_volts, opts.uid, opts.analog, opts.temperature_c});
  map_memory();
  map_peripherals();
  add_hooks();
  if (auto s = elf.symbol("Default_Handler")) default_handler = s->value & ~1u;
}

Machine::~Machine() {
  obs.callback = nullptr;  // nothing the models do while torn down reaches the caller
  devices.reset();
  if (uc != nullptr) uc_close(uc);
}

void Machine::map_memory() {
  constexpr std::uint32_t kRx = UC_PROT_READ | UC_PROT_EXEC;
  check(uc_mem_map_ptr(uc, mem::kFlashBase, mem::kFlashSize, kRx, flash.data()), "map flash");
  check(uc_mem_map_ptr(uc, 0, mem::kFlashSize, kRx, flash.data()), "map flash alias");
  check(uc_mem_map_ptr(uc, mem::kRamBase, mem::kRamSize, UC_PROT_ALL, ram.data()), "map ram");
  check(uc_mmio_map(uc, mem::kRamBitBand, mem::kRamSize * 32, mmio_bitband_read<mem::kRamBase>, this,
                    mmio_bitband_write<mem::kRamBase>, this),
        "map ram bit-band");
  check(uc_mmio_map(uc, mem::kPeriphBitBand, mem::kPeriphBitBandSize, mmio_bitband_read<mem::kPeriphBase>, this,
                    mmio_bitband_write<mem::kPeriphBase>, this),
        "map peripheral bit-band");
  check(uc_mmio_map(uc, kScsBase, kScsSize, mmio_scs_read, this, mmio_scs_write, this), "map SCS");
  check(uc_mmio_map(uc, Dwt::kBase, Dwt::kSize, mmio_debug_read<Dwt::kBase>, this, mmio_debug_write<Dwt::kBase>, this),
        "map DWT");
  check(uc_mmio_map(uc, Dbgmcu::kBase, 0x1000, mmio_debug_read<Dbgmcu::kBase>, this, mmio_debug_write<Dbgmcu::kBase>,
                    this),
        "map DBGMCU");
  // msr control, r0; nop
  static constexpr std::uint16_t kStub[] = {0xF380, 0x8814, 0xBF00, 0xBF00};
  check(uc_mem_map(uc, mem::kModeStub, 0x1000, UC_PROT_EXEC), "map mode stub");
  check(uc_mem_write(uc, mem::kModeStub, kStub, sizeof kStub), "write mode stub");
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
    mmio_ctx.push_back(std::make_unique<MmioCtx>(MmioCtx{this, i}));
    check(uc_mmio_map(uc, mapped[i].base, mapped[i].end - mapped[i].base, mmio_dev_read, mmio_ctx.back().get(),
                      mmio_dev_write, mmio_ctx.back().get()),
          "map peripheral");
  }
}

void Machine::add_hooks() {
  uc_hook h;
  check(uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(hook_block), this, 1, 0), "block hook");
  hooks.push_back(h);
  check(uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(hook_intr), this, 1, 0), "interrupt hook");
  hooks.push_back(h);
  check(uc_hook_add(uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(hook_invalid), this, 1, 0), "memory hook");
  hooks.push_back(h);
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
  // Translations of the old contents were dropped when the host wrote flash
  // (write_bytes); a full translation-cache flush here would cost far more
  // than the rest of a reset.
  std::fill(flash_blocks.begin(), flash_blocks.end(), BlockInfo{});
}

void Machine::reset_cpu_from_vectors() {
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) set_reg(r, 0);
  active.clear();
  set_core_mode(0, 0, kXpsrT);  // privileged thread mode on the main stack
  set_reg(UC_ARM_REG_PRIMASK, 0);
  set_reg(UC_ARM_REG_FAULTMASK, 0);
  set_reg(UC_ARM_REG_BASEPRI, 0);
  set_reg(UC_ARM_REG_PSP, 0);
  event_register = false;
  thread_mode_seen = 0;
  dwt.reset();
  dbgmcu.reset();
  std::uint32_t sp = 0, pc = 0;
  std::memcpy(&sp, host_ptr(0, 4), 4);
  std::memcpy(&pc, host_ptr(4, 4), 4);
  sp &= ~3u;
  set_reg(UC_ARM_REG_SP, sp);
  set_reg(UC_ARM_REG_LR, 0xFFFFFFFFu);
  set_reg(UC_ARM_REG_XPSR, kXpsrT);
  set_reg(UC_ARM_REG_PC, pc | 1u);
  initial_sp = min_sp = sp;
  resume_pc = pc & ~1u;
  resume_it = 0;
  active.clear();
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

// -------------------------------------------------------------- registers

std::uint32_t Machine::reg(int id) const {
  std::uint32_t v = 0;
  uc_reg_read(uc, id, &v);
  return v;
}

void Machine::set_reg(int id, std::uint32_t v) { uc_reg_write(uc, id, &v); }

}  // namespace vbsim::core

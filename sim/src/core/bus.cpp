// The address decoder: RAM and flash directly, the peripheral models and
// the SCS through their register interfaces, the two bit-band aliases, and
// what lies outside all of them (recorded, and a bus fault where nothing at
// all answers).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/machine.hpp"

namespace vbsim::core {

namespace {

bool timed_scs_offset(std::uint32_t offset) { return offset >= 0x010 && offset < 0x020; }  // SysTick

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// Where a bit-band alias access lands: the byte holding the bit, the access
// of the alias's width (at most a word) that covers it, and the bit's place
// within that access.
struct BitBandTarget {
  std::uint32_t byte;
  std::uint32_t aligned;
  unsigned width;
  unsigned shift;
};

BitBandTarget bitband_target(std::uint32_t target_base, std::uint32_t offset, unsigned size) {
  BitBandTarget t{};
  t.byte = target_base + (offset >> 5);
  t.width = size >= 4 ? 4 : size;
  t.aligned = t.byte & ~(t.width - 1);
  t.shift = 8 * (t.byte - t.aligned) + ((offset >> 2) & 7u);
  return t;
}

}  // namespace

std::uint8_t* Machine::host_ptr(std::uint32_t addr, std::uint32_t n) {
  return const_cast<std::uint8_t*>(static_cast<const Machine*>(this)->host_ptr(addr, n));
}

const std::uint8_t* Machine::host_ptr(std::uint32_t addr, std::uint32_t n) const {
  const std::uint64_t end = static_cast<std::uint64_t>(addr) + n;
  if (addr >= mem::kRamBase && end <= static_cast<std::uint64_t>(mem::kRamBase) + mem::kRamSize)
    return ram.data() + (addr - mem::kRamBase);
  if (addr >= mem::kFlashBase && end <= static_cast<std::uint64_t>(mem::kFlashBase) + mem::kFlashSize)
    return flash.data() + (addr - mem::kFlashBase);
  if (end <= mem::kFlashSize) return flash.data() + addr;
  return nullptr;
}

const Machine::Mapped* Machine::peripheral_at(std::uint32_t addr) const {
  auto it =
      std::upper_bound(mapped.begin(), mapped.end(), addr, [](std::uint32_t a, const Mapped& m) { return a < m.base; });
  if (it == mapped.begin()) return nullptr;
  --it;
  return addr < it->end ? &*it : nullptr;
}

std::uint32_t Machine::device_read(const Mapped& m, std::uint32_t offset, unsigned size) {
  if (!m.p->read_repeats(offset)) cpu.taint();
  if (offset >= m.p->size() || !m.p->claims(offset & ~3u)) {
    note_unmodelled(m.base + offset, size, false, false);
    return 0;
  }
  return m.p->read(offset, size);
}

void Machine::device_write(const Mapped& m, std::uint32_t offset, unsigned size, std::uint32_t value) {
  if (offset >= m.p->size() || !m.p->claims(offset & ~3u)) {
    note_unmodelled(m.base + offset, size, true, false);
    return;
  }
  m.p->write(offset, size, value);
}

std::uint32_t Machine::scs_read(std::uint32_t offset, unsigned size) {
  if (!scs.claims(offset)) {
    cpu.taint();
    note_unmodelled(kScsBase + offset, size, false, false);
    return 0;
  }
  // Only SysTick depends on the cycle count; finding it costs a decode.
  const auto r = scs.read(offset, size, timed_scs_offset(offset) ? current_cycles() : cycles);
  if (!r.stable) cpu.taint();
  return r.value;
}

void Machine::scs_write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  if (!scs.claims(offset)) {
    note_unmodelled(kScsBase + offset, size, true, false);
    return;
  }
  const bool trace_was_on = scs.trace_enabled();
  scs.write(offset, size, value, timed_scs_offset(offset) ? current_cycles() : cycles);
  if (scs.trace_enabled() != trace_was_on) dwt.trace_enable_changed(current_cycles(), trace_was_on);
  refresh_traps();  // CCR may have changed
}

bool Machine::bus_access(std::uint32_t addr, unsigned size, std::uint32_t& value, bool write) {
  if (std::uint8_t* p = host_ptr(addr, size)) {
    const bool is_flash = !(addr >= mem::kRamBase && addr < mem::kRamBase + mem::kRamSize);
    if (write) {
      if (is_flash) return false;
      std::memcpy(p, &value, size);
    } else {
      value = 0;
      std::memcpy(&value, p, size);
    }
    return true;
  }
  if (addr >= kScsBase && addr < kScsBase + kScsSize) {
    if (write) scs_write(addr - kScsBase, size, value);
    else value = scs_read(addr - kScsBase, size);
    return true;
  }
  if (const Mapped* m = peripheral_at(addr)) {
    if (write) device_write(*m, addr - m->base, size, value);
    else value = device_read(*m, addr - m->base, size);
    return true;
  }
  return false;
}

bool Machine::bitband_read(std::uint32_t target_base, std::uint32_t offset, unsigned size, std::uint32_t& value) {
  const BitBandTarget t = bitband_target(target_base, offset, size);
  std::uint32_t v = 0;
  if (!bus_access(t.aligned, t.width, v, false)) {
    note_unmodelled(t.byte, size, false, true);
    return false;
  }
  value = (v >> t.shift) & 1u;
  return true;
}

bool Machine::bitband_write(std::uint32_t target_base, std::uint32_t offset, unsigned size, std::uint32_t value) {
  const BitBandTarget t = bitband_target(target_base, offset, size);
  std::uint32_t v = 0;
  if (!bus_access(t.aligned, t.width, v, false)) {
    note_unmodelled(t.byte, size, true, true);
    return false;
  }
  const std::uint32_t mask = 1u << t.shift;
  v = (value & 1u) ? (v | mask) : (v & ~mask);
  bus_access(t.aligned, t.width, v, true);
  return true;
}

namespace {
bool in_ppb(std::uint32_t addr) {
  return (addr >= kScsBase && addr < kScsBase + kScsSize) || (addr >= Dwt::kBase && addr < Dwt::kBase + Dwt::kSize);
}
}  // namespace

// The processor's accesses outside RAM and flash. The private peripheral
// bus (SCS, DWT) refuses unprivileged code with a precise bus fault, STIR
// excepted when CCR.USERSETMPEND opens it. A load from nothing is a precise
// bus fault; a store to nothing (flash included) errors after it has left
// the write buffer: imprecise.
cpu::Access Machine::cpu_access(std::uint32_t addr, unsigned size, bool privileged, std::uint32_t& value, bool write) {
  const cpu::Access refused = write ? cpu::Access::kImpreciseFault : cpu::Access::kFault;
  if (!privileged && in_ppb(addr) && !(addr == kScsBase + 0xF00 && write && scs.user_set_mpend())) {
    note_unmodelled(addr, size, write, true);
    return cpu::Access::kFault;
  }
  if (addr >= kScsBase && addr < kScsBase + kScsSize) {
    if (write) scs_write(addr - kScsBase, size, value);
    else value = scs_read(addr - kScsBase, size);
    return cpu::Access::kOk;
  }
  if ((addr >= Dwt::kBase && addr < Dwt::kBase + Dwt::kSize) ||
      (addr >= Dbgmcu::kBase && addr < Dbgmcu::kBase + 0x1000)) {
    if (write) debug_write(addr, size, value);
    else value = debug_read(addr, size);
    return cpu::Access::kOk;
  }
  if (addr >= mem::kRamBitBand && addr < mem::kRamBitBand + mem::kRamSize * 32) {
    const std::uint32_t off = addr - mem::kRamBitBand;
    const bool ok =
        write ? bitband_write(mem::kRamBase, off, size, value) : bitband_read(mem::kRamBase, off, size, value);
    return ok ? cpu::Access::kOk : refused;
  }
  if (addr >= mem::kPeriphBitBand && addr < mem::kPeriphBitBand + mem::kPeriphBitBandSize) {
    const std::uint32_t off = addr - mem::kPeriphBitBand;
    const bool ok =
        write ? bitband_write(mem::kPeriphBase, off, size, value) : bitband_read(mem::kPeriphBase, off, size, value);
    return ok ? cpu::Access::kOk : refused;
  }
  if (const Mapped* m = peripheral_at(addr)) {
    if (write) device_write(*m, addr - m->base, size, value);
    else value = device_read(*m, addr - m->base, size);
    return cpu::Access::kOk;
  }
  note_unmodelled(addr, size, write, true);
  return refused;
}

cpu::Access MachineBus::read(std::uint32_t addr, unsigned size, bool privileged, std::uint32_t& value) {
  value = 0;
  return m_.cpu_access(addr, size, privileged, value, false);
}

cpu::Access MachineBus::write(std::uint32_t addr, unsigned size, bool privileged, std::uint32_t value) {
  return m_.cpu_access(addr, size, privileged, value, true);
}

void MachineBus::watched(std::uint32_t addr, unsigned size, bool write) {
  if (m_.debugger != nullptr) m_.debugger->accessed(addr, size, write);
}

std::uint32_t Machine::debug_read(std::uint32_t addr, unsigned size) {
  std::uint32_t v = 0;
  const std::uint32_t w = addr & ~3u;
  if (w >= Dwt::kBase && w < Dwt::kBase + Dwt::kSize) {
    v = dwt.read(w - Dwt::kBase, current_cycles(), scs.trace_enabled());
    if (w - Dwt::kBase == Dwt::CYCCNT) cpu.taint();
  } else if (w >= Dbgmcu::kBase && w < Dbgmcu::kBase + Dbgmcu::kSize) {
    v = dbgmcu.read(w - Dbgmcu::kBase);
  } else {
    note_unmodelled(addr, size, false, false);
  }
  const std::uint32_t shift = 8 * (addr & 3u);
  return size >= 4 ? v : (v >> shift) & ((1u << (8 * size)) - 1u);
}

void Machine::debug_write(std::uint32_t addr, unsigned size, std::uint32_t value) {
  const std::uint32_t w = addr & ~3u;
  if (size < 4) {
    // Narrow writes merge into the current word.
    const std::uint32_t shift = 8 * (addr & 3u);
    const std::uint32_t mask = ((1u << (8 * size)) - 1u) << shift;
    value = (debug_read(w, 4) & ~mask) | ((value << shift) & mask);
  }
  if (w >= Dwt::kBase && w < Dwt::kBase + Dwt::kSize)
    dwt.write(w - Dwt::kBase, value, current_cycles(), scs.trace_enabled());
  else if (w >= Dbgmcu::kBase && w < Dbgmcu::kBase + Dbgmcu::kSize) dbgmcu.write(w - Dbgmcu::kBase, value);
  else note_unmodelled(addr, size, true, false);
}

void Machine::note_unmodelled(std::uint32_t addr, unsigned size, bool write, bool faulted) {
  const std::uint32_t pc = this->pc();
  const Picos t = now();
  obs.unmodelled(t, pc, addr, size, write, faulted);
  obs.record(t, pc, "unmodelled", hex(addr), pc);
}

void Machine::record(std::string_view kind, std::string_view name, double value) {
  const Picos t = now();
  const bool summarised = Observers::summarised(kind);
  const std::uint32_t pc = summarised && run.active ? this->pc() : 0;
  obs.record(t, pc, summarised, kind, name, value);
}

// ------------------------------------------------------ the models' view

Picos ModelContext::now() const { return m_.now(); }
EventId ModelContext::schedule_at(Picos t, EventTarget target) { return m_.schedule_at(t, target); }
void ModelContext::cancel(EventId id) { m_.events.cancel(id); }
void ModelContext::set_irq_level(int irqn, bool high) { m_.scs.set_irq_level(irqn, high); }
const Clocks& ModelContext::clocks() const { return m_.clocks; }
void ModelContext::set_clocks(const Clocks& c) { m_.set_clocks(c); }
bool ModelContext::bus_read(std::uint32_t addr, unsigned size, std::uint32_t& value) {
  return m_.bus_access(addr, size, value, false);
}
bool ModelContext::bus_write(std::uint32_t addr, unsigned size, std::uint32_t value) {
  if (m_.debugger != nullptr) m_.debugger->dma_wrote(addr, size);  // only DMA writes come this way
  return m_.bus_access(addr, size, value, true);
}
void ModelContext::record(std::string_view kind, std::string_view name, double value) { m_.record(kind, name, value); }
void ModelContext::signal_event() { m_.st().event_register = true; }
void ModelContext::request_reset(ResetCause cause) {
  m_.reset_cause = cause;
  m_.reset_requested = true;
  m_.request_stop();
}

}  // namespace vbsim::core

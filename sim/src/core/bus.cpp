// The address decoder: RAM and flash directly, the peripheral models and
// the SCS through their register interfaces, the two bit-band aliases, and
// what lies outside all of them (recorded, and a bus fault where nothing at
// all answers).
#include "core/address_map.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

namespace vbsim::core {

namespace {

// Offsets 0x010 to 0x01F of the SCS, the SysTick registers; only these are handed
// clock_.current_cycles(), and every other SCS access gets the cheaper clock_.cycles().
bool timed_scs_offset(std::uint32_t offset) { return offset >= 0x010 && offset < 0x020; }  // SysTick

// Always eight upper-case hex digits after "0x", eleven characters with the terminator, so the
// 16-byte buffer never truncates.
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

// Each alias word stands for one bit, so 32 alias bytes cover one target byte. Example: RAM base,
// offset 0x64, size 4 gives byte 0x20000003, aligned 0x20000000, width 4 and shift 8*3 + (25 & 7)
// = 25. The width rounding assumes size is 1, 2 or 4.
BitBandTarget bitband_target(std::uint32_t target_base, std::uint32_t offset, unsigned size) {
  BitBandTarget t{};
  t.byte = target_base + (offset >> 5);
  t.width = size >= 4 ? 4 : size;
  t.aligned = t.byte & ~(t.width - 1);
  t.shift = 8 * (t.byte - t.aligned) + ((offset >> 2) & 7u);
  return t;
}

}  // namespace

// Flash starts erased (0xFF) and RAM zeroed until fill_ram() replaces it.
AddressMap::AddressMap(cpu::Cpu& cpu, Scs& scs, Dwt& dwt, Dbgmcu& dbgmcu, const Clock& clock, Recorder& rec)
    : cpu_(cpu), scs_(scs), dwt_(dwt), dbgmcu_(dbgmcu), clock_(clock), rec_(rec) {
  flash_.assign(mem::kFlashSize, 0xFF);
  ram_.assign(mem::kRamSize, 0);
}

// Both flash regions point at the one flash_ buffer, so a change to flash must be invalidated at
// both addresses, as flash_changed() does.
void AddressMap::map_memory() {
  const cpu::Region regions[] = {
      {.base = mem::kFlashBase, .size = mem::kFlashSize, .host = flash_.data(), .writable = false},
      {.base = 0, .size = mem::kFlashSize, .host = flash_.data(), .writable = false},
      {.base = mem::kRamBase, .size = mem::kRamSize, .host = ram_.data(), .writable = true},
  };
  cpu_.set_regions(regions);
}

// addr may name either view; below kFlashBase it is taken as already an offset. Example:
// 0x08000100 gives off 0x100, and both 0x08000100 and 0x100 are invalidated.
void AddressMap::flash_changed(std::uint32_t addr, std::uint32_t size) {
  const std::uint32_t off = addr >= mem::kFlashBase ? addr - mem::kFlashBase : addr;
  cpu_.invalidate(mem::kFlashBase + off, size);
  cpu_.invalidate(off, size);
}

void AddressMap::map_peripherals(std::span<Peripheral* const> peripherals) {
  for (Peripheral* p : peripherals) {
    const std::uint32_t base = p->base();
    // Rounds up to whole KiB: 0x400 stays 0x400, 0x401 becomes 0x800. A size of 0, or one that
    // wraps to 0, is rejected by the check below.
    const std::uint32_t size = (p->size() + 0x3FFu) & ~0x3FFu;
    if ((base & 0x3FFu) != 0 || size == 0)
      throw std::runtime_error("peripheral " + std::string(p->name()) + " is not on a 1 KiB boundary");
    mapped_.push_back(Mapped{base, base + size, p});
  }
  std::sort(mapped_.begin(), mapped_.end(), [](const Mapped& a, const Mapped& b) { return a.base < b.base; });
  // Sorted by base, a model can only overlap its neighbour, so adjacent pairs suffice;
  // peripheral_at() relies on this order and on no overlap. Models from an earlier call stay in
  // mapped_ and are checked with the new ones.
  for (std::size_t i = 0; i < mapped_.size(); ++i) {
    if (i > 0 && mapped_[i].base < mapped_[i - 1].end)
      throw std::runtime_error("peripherals " + std::string(mapped_[i - 1].p->name()) + " and " +
                               std::string(mapped_[i].p->name()) + " overlap");
  }
}

// Only flash is erased first; RAM keeps what fill_ram() left outside the segments. Segments are
// placed at their physical address, and one with no file bytes is skipped. Each must fit wholly
// inside flash or RAM, or loading throws.
void AddressMap::load_image(const ElfFile& elf, const std::string& path) {
  std::fill(flash_.begin(), flash_.end(), 0xFF);
  for (const auto& seg : elf.segments()) {
    if (seg.type != 1 /* PT_LOAD */ || seg.filesz == 0) continue;
    std::uint8_t* dst = host_ptr(seg.paddr, seg.filesz);
    if (dst == nullptr)
      throw std::runtime_error(path + ": segment at " + hex(seg.paddr) + " lies outside flash and RAM");
    std::memcpy(dst, seg.data.data(), seg.filesz);
  }
  flash_changed(mem::kFlashBase, mem::kFlashSize);
}

// kRandom draws eight bytes at a time from a generator seeded with fill.second, so the same seed
// gives the same RAM. The min() clips the last copy if the size is not a multiple of eight.
void AddressMap::fill_ram(std::pair<RamFill, std::uint64_t> fill) {
  switch (fill.first) {
    case RamFill::kZero: std::fill(ram_.begin(), ram_.end(), 0); break;
    case RamFill::kPattern: std::fill(ram_.begin(), ram_.end(), kRamFillPattern); break;
    case RamFill::kRandom: {
      std::mt19937_64 gen(fill.second);
      for (std::size_t i = 0; i < ram_.size(); i += 8) {
        const std::uint64_t v = gen();
        std::memcpy(ram_.data() + i, &v, std::min<std::size_t>(8, ram_.size() - i));
      }
      break;
    }
  }
}

std::uint8_t* AddressMap::host_ptr(std::uint32_t addr, std::uint32_t n) {
  return const_cast<std::uint8_t*>(static_cast<const AddressMap*>(this)->host_ptr(addr, n));
}

// end is 64-bit, so a range running past 0xFFFFFFFF cannot wrap into a match. A range must lie
// wholly inside RAM, flash, or the flash view at 0; one that straddles a boundary yields nullptr.
const std::uint8_t* AddressMap::host_ptr(std::uint32_t addr, std::uint32_t n) const {
  const std::uint64_t end = static_cast<std::uint64_t>(addr) + n;
  if (addr >= mem::kRamBase && end <= static_cast<std::uint64_t>(mem::kRamBase) + mem::kRamSize)
    return ram_.data() + (addr - mem::kRamBase);
  if (addr >= mem::kFlashBase && end <= static_cast<std::uint64_t>(mem::kFlashBase) + mem::kFlashSize)
    return flash_.data() + (addr - mem::kFlashBase);
  if (end <= mem::kFlashSize) return flash_.data() + addr;
  return nullptr;
}

// upper_bound finds the first model based above addr, and the step back gives the last one
// starting at or below it. Example: models at 0x40000000 to 0x40000400 and at 0x40000800; addr
// 0x40000500 falls back to the first, lies past its end, and gets nullptr.
const AddressMap::Mapped* AddressMap::peripheral_at(std::uint32_t addr) const {
  auto it = std::upper_bound(mapped_.begin(), mapped_.end(), addr,
                             [](std::uint32_t a, const Mapped& m) { return a < m.base; });
  if (it == mapped_.begin()) return nullptr;
  --it;
  return addr < it->end ? &*it : nullptr;
}

std::uint32_t AddressMap::device_read(const Mapped& m, std::uint32_t offset, unsigned size) {
  // Tainting comes before the claim check, so a non-repeating offset taints even when the read
  // goes unmodelled.
  if (!m.p->read_repeats(offset)) cpu_.taint();
  // Offsets in the padding past p->size(), or in words the model does not claim, read as 0 and are
  // recorded as unmodelled without a fault.
  if (offset >= m.p->size() || !m.p->claims(offset & ~3u)) {
    rec_.unmodelled(m.base + offset, size, false, false);
    return 0;
  }
  return m.p->read(offset, size);
}

void AddressMap::device_write(const Mapped& m, std::uint32_t offset, unsigned size, std::uint32_t value) {
  if (offset >= m.p->size() || !m.p->claims(offset & ~3u)) {
    rec_.unmodelled(m.base + offset, size, true, false);
    return;
  }
  m.p->write(offset, size, value);
}

// An unclaimed SCS read taints, is recorded as unmodelled and reads 0; a claimed read taints only
// when the SCS marks its result unstable.
std::uint32_t AddressMap::scs_read(std::uint32_t offset, unsigned size) {
  if (!scs_.claims(offset)) {
    cpu_.taint();
    rec_.unmodelled(kScsBase + offset, size, false, false);
    return 0;
  }
  // Only SysTick depends on the cycle count; finding it costs a decode.
  const auto r = scs_.read(offset, size, timed_scs_offset(offset) ? clock_.current_cycles() : clock_.cycles());
  if (!r.stable) cpu_.taint();
  return r.value;
}

void AddressMap::scs_write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  if (!scs_.claims(offset)) {
    rec_.unmodelled(kScsBase + offset, size, true, false);
    return;
  }
  // The trace enable is sampled before the write so the DWT learns of a change together with its
  // previous state.
  const bool trace_was_on = scs_.trace_enabled();
  scs_.write(offset, size, value, timed_scs_offset(offset) ? clock_.current_cycles() : clock_.cycles());
  if (scs_.trace_enabled() != trace_was_on) dwt_.trace_enable_changed(clock_.current_cycles(), trace_was_on);
  apply_traps(cpu_, scs_);  // CCR may have changed
}

// Unlike cpu_access(), there is no privilege check and no DWT, DBGMCU or bit-band decoding. Any
// write to flash or its view at 0 is refused. value is zeroed first so a narrow read leaves its
// upper bytes clear. false means nothing answered.
bool AddressMap::access(std::uint32_t addr, unsigned size, std::uint32_t& value, bool write) {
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

// The covering unit is read through access(), so a model's read side effects happen; a miss is
// recorded at the bit's byte as faulted.
bool AddressMap::bitband_read(std::uint32_t target_base, std::uint32_t offset, unsigned size, std::uint32_t& value) {
  const BitBandTarget t = bitband_target(target_base, offset, size);
  std::uint32_t v = 0;
  if (!access(t.aligned, t.width, v, false)) {
    rec_.unmodelled(t.byte, size, false, true);
    return false;
  }
  value = (v >> t.shift) & 1u;
  return true;
}

// Read-modify-write: the whole aligned unit is read, one bit changed, and the unit written back,
// so the model sees a write of full width carrying the other bits as just read.
bool AddressMap::bitband_write(std::uint32_t target_base, std::uint32_t offset, unsigned size, std::uint32_t value) {
  const BitBandTarget t = bitband_target(target_base, offset, size);
  std::uint32_t v = 0;
  if (!access(t.aligned, t.width, v, false)) {
    rec_.unmodelled(t.byte, size, true, true);
    return false;
  }
  const std::uint32_t mask = 1u << t.shift;
  v = (value & 1u) ? (v | mask) : (v & ~mask);
  access(t.aligned, t.width, v, true);
  return true;
}

namespace {
// DBGMCU is not in this range, so unprivileged code reaches it.
bool in_ppb(std::uint32_t addr) {
  return (addr >= kScsBase && addr < kScsBase + kScsSize) || (addr >= Dwt::kBase && addr < Dwt::kBase + Dwt::kSize);
}
}  // namespace

// The processor's accesses outside RAM and flash. The private peripheral
// bus (SCS, DWT) refuses unprivileged code with a precise bus fault, STIR
// excepted when CCR.USERSETMPEND opens it. A load from nothing is a precise
// bus fault; a store to nothing (flash included) errors after it has left
// the write buffer: imprecise.
cpu::Access AddressMap::cpu_access(std::uint32_t addr, unsigned size, bool privileged, std::uint32_t& value,
                                   bool write) {
  const cpu::Access refused = write ? cpu::Access::kImpreciseFault : cpu::Access::kFault;
  // Unprivileged refusals are always a precise kFault, even for stores.
  if (!privileged && in_ppb(addr) && !(addr == kScsBase + 0xF00 && write && scs_.user_set_mpend())) {
    rec_.unmodelled(addr, size, write, true);
    return cpu::Access::kFault;
  }
  if (addr >= kScsBase && addr < kScsBase + kScsSize) {
    if (write) scs_write(addr - kScsBase, size, value);
    else value = scs_read(addr - kScsBase, size);
    return cpu::Access::kOk;
  }
  // This window spans 0x1000 bytes from Dbgmcu::kBase, but debug_read/debug_write model only
  // Dbgmcu::kSize of it; the rest reads 0 and is recorded without a fault.
  if ((addr >= Dwt::kBase && addr < Dwt::kBase + Dwt::kSize) ||
      (addr >= Dbgmcu::kBase && addr < Dbgmcu::kBase + 0x1000)) {
    if (write) debug_write(addr, size, value);
    else value = debug_read(addr, size);
    return cpu::Access::kOk;
  }
  // The RAM alias spans kRamSize * 32, 2 MiB from 0x22000000.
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
  // Nothing answered: recorded as faulted, and the fault kind follows the direction.
  rec_.unmodelled(addr, size, write, true);
  return refused;
}

cpu::Access AddressMap::read(std::uint32_t addr, unsigned size, bool privileged, std::uint32_t& value) {
  // Paths that fail without setting value return 0 to the processor.
  value = 0;
  return cpu_access(addr, size, privileged, value, false);
}

cpu::Access AddressMap::write(std::uint32_t addr, unsigned size, bool privileged, std::uint32_t value) {
  return cpu_access(addr, size, privileged, value, true);
}

// Only forwards; with no watcher set the access is ignored.
void AddressMap::watched(std::uint32_t addr, unsigned size, bool write) {
  if (watcher_ != nullptr) watcher_->accessed(addr, size, write);
}

// Registers are read as whole words and narrowed. Example: addr 0xE0001006 with size 2 reads the
// word at 0xE0001004 and returns its upper half (shift 16, mask 0xFFFF). Reading CYCCNT taints.
std::uint32_t AddressMap::debug_read(std::uint32_t addr, unsigned size) {
  std::uint32_t v = 0;
  const std::uint32_t w = addr & ~3u;
  if (w >= Dwt::kBase && w < Dwt::kBase + Dwt::kSize) {
    v = dwt_.read(w - Dwt::kBase, clock_.current_cycles(), scs_.trace_enabled());
    if (w - Dwt::kBase == Dwt::CYCCNT) cpu_.taint();
  } else if (w >= Dbgmcu::kBase && w < Dbgmcu::kBase + Dbgmcu::kSize) {
    v = dbgmcu_.read(w - Dbgmcu::kBase);
  } else {
    rec_.unmodelled(addr, size, false, false);
  }
  const std::uint32_t shift = 8 * (addr & 3u);
  return size >= 4 ? v : (v >> shift) & ((1u << (8 * size)) - 1u);
}

void AddressMap::debug_write(std::uint32_t addr, unsigned size, std::uint32_t value) {
  const std::uint32_t w = addr & ~3u;
  if (size < 4) {
    // Narrow writes merge into the current word.
    const std::uint32_t shift = 8 * (addr & 3u);
    const std::uint32_t mask = ((1u << (8 * size)) - 1u) << shift;
    // The current word comes from debug_read(), with its taint and recording. Example: a byte at
    // word offset 1 uses shift 8 and mask 0xFF00.
    value = (debug_read(w, 4) & ~mask) | ((value << shift) & mask);
  }
  if (w >= Dwt::kBase && w < Dwt::kBase + Dwt::kSize)
    dwt_.write(w - Dwt::kBase, value, clock_.current_cycles(), scs_.trace_enabled());
  else if (w >= Dbgmcu::kBase && w < Dbgmcu::kBase + Dbgmcu::kSize) dbgmcu_.write(w - Dbgmcu::kBase, value);
  else rec_.unmodelled(addr, size, true, false);
}

}  // namespace vbsim::core

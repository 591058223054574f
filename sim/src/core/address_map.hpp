// The address map: flash and RAM (the processor's own host arrays), the
// peripheral models at their addresses, the SCS and debug blocks, the two
// bit-band aliases, and what lies outside all of them (recorded, and a bus
// fault where nothing at all answers). It is the processor's bus.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/debug_hooks.hpp"
#include "core/dwt.hpp"
#include "core/recorder.hpp"
#include "core/scs.hpp"
#include "vbsim/cpu/cpu.hpp"
#include "vbsim/device.hpp"
#include "vbsim/elf.hpp"
#include "vbsim/observations.hpp"

namespace vbsim::core {

namespace mem {
inline constexpr std::uint32_t kFlashBase = 0x08000000;
inline constexpr std::uint32_t kFlashSize = 512 * 1024;
inline constexpr std::uint32_t kRamBase = 0x20000000;
inline constexpr std::uint32_t kRamSize = 64 * 1024;
inline constexpr std::uint32_t kRamBitBand = 0x22000000;
inline constexpr std::uint32_t kPeriphBase = 0x40000000;
inline constexpr std::uint32_t kPeriphBitBand = 0x42000000;
inline constexpr std::uint32_t kPeriphBitBandSize = 0x00480000;  // covers 0x40000000-0x40023FFF
// Return address planted by call(): nothing is mapped there, so the
// function's return shows up as a fetch fault at this address.
inline constexpr std::uint32_t kCallReturn = 0xF0000000;
}  // namespace mem

// CCR's trap enables, as the processor checks them.
inline void apply_traps(cpu::Cpu& cpu, const Scs& scs) { cpu.set_traps(scs.unalign_trap(), scs.div0_trap()); }

class AddressMap final : public cpu::Bus {
 public:
  AddressMap(cpu::Cpu& cpu, Scs& scs, Dwt& dwt, Dbgmcu& dbgmcu, const Clock& clock, Recorder& rec);

  // RAM and flash (also seen at 0, booting from flash) become the
  // processor's regions; the models take their 1 KiB-aligned places.
  void map_memory();
  void map_peripherals(std::span<Peripheral* const> peripherals);

  [[nodiscard]] std::uint8_t* host_ptr(std::uint32_t addr, std::uint32_t n);
  [[nodiscard]] const std::uint8_t* host_ptr(std::uint32_t addr, std::uint32_t n) const;
  struct Mapped {
    std::uint32_t base, end;
    Peripheral* p;
  };
  [[nodiscard]] const Mapped* peripheral_at(std::uint32_t addr) const;
  // Side-effecting access through the address decoder (DMA, bit-band, API).
  bool access(std::uint32_t addr, unsigned size, std::uint32_t& value, bool write);

  [[nodiscard]] std::vector<std::uint8_t>& flash() { return flash_; }
  [[nodiscard]] const std::vector<std::uint8_t>& flash() const { return flash_; }
  [[nodiscard]] std::vector<std::uint8_t>& ram() { return ram_; }
  [[nodiscard]] const std::vector<std::uint8_t>& ram() const { return ram_; }
  // Flash written from outside the image load (the debugger's programming,
  // Board::write_bytes, restore) counts up, so a snapshot shares the last
  // one's copy of flash without comparing 512 KiB.
  void note_flash_written() { ++flash_writes_; }
  [[nodiscard]] std::uint64_t flash_writes() const { return flash_writes_; }
  // Flash changed from outside (programming, a restore): decoded code goes.
  void flash_changed(std::uint32_t addr, std::uint32_t size);
  // The image's loadable segments into a blank flash (and RAM).
  void load_image(const ElfFile& elf, const std::string& path);

  // RAM as power-up leaves it (--ram-fill): at power-on and when Standby loses it.
  void fill_ram(std::pair<RamFill, std::uint64_t> fill);

  // Data accesses the debugger watches go to it (nullptr: none).
  void set_watcher(DebugHooks* hooks) { watcher_ = hooks; }

  // cpu::Bus: the processor's accesses outside RAM and flash.
  cpu::Access read(std::uint32_t addr, unsigned size, bool privileged, std::uint32_t& value) override;
  cpu::Access write(std::uint32_t addr, unsigned size, bool privileged, std::uint32_t value) override;
  void watched(std::uint32_t addr, unsigned size, bool write) override;

 private:
  cpu::Access cpu_access(std::uint32_t addr, unsigned size, bool privileged, std::uint32_t& value, bool write);
  std::uint32_t device_read(const Mapped& m, std::uint32_t offset, unsigned size);
  void device_write(const Mapped& m, std::uint32_t offset, unsigned size, std::uint32_t value);
  std::uint32_t scs_read(std::uint32_t offset, unsigned size);
  void scs_write(std::uint32_t offset, unsigned size, std::uint32_t value);
  std::uint32_t debug_read(std::uint32_t addr, unsigned size);  // DWT, DBGMCU
  void debug_write(std::uint32_t addr, unsigned size, std::uint32_t value);
  bool bitband_read(std::uint32_t target_base, std::uint32_t offset, unsigned size, std::uint32_t& value);
  bool bitband_write(std::uint32_t target_base, std::uint32_t offset, unsigned size, std::uint32_t value);

  cpu::Cpu& cpu_;
  Scs& scs_;
  Dwt& dwt_;
  Dbgmcu& dbgmcu_;
  const Clock& clock_;
  Recorder& rec_;
  DebugHooks* watcher_ = nullptr;
  std::vector<std::uint8_t> flash_, ram_;
  std::vector<Mapped> mapped_;  // sorted by base
  std::uint64_t flash_writes_ = 0;
};

}  // namespace vbsim::core

// cpu-coremark: CoreMark on the bare processor (no board): flash and RAM as
// host arrays, a bus that answers the few peripherals the image polls
// (USART1 always ready to send, everything else reads 0), no interrupts.
// Prints the image's output, the instructions run, host seconds and MIPS.
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vbsim/cpu/cpu.hpp"

namespace {

using vbsim::cpu::Access;

// Flash and RAM windows; both load_image and the region table check against these bounds.
constexpr std::uint32_t kFlash = 0x08000000, kFlashSize = 512 * 1024;
constexpr std::uint32_t kRam = 0x20000000, kRamSize = 64 * 1024;
constexpr std::uint32_t kUsart1 = 0x40013800;

class BenchBus : public vbsim::cpu::Bus {
 public:
  std::string out;
  // Every read succeeds. It gives 0xC0 (TXE and TC) at USART1's status register, so the image's
  // send loop never waits, and 0 everywhere else.
  Access read(std::uint32_t addr, unsigned /*size*/, bool /*privileged*/, std::uint32_t& value) override {
    value = addr == kUsart1 ? 0xC0u : 0u;  // SR: TXE and TC
    return Access::kOk;
  }
  Access write(std::uint32_t addr, unsigned /*size*/, bool /*privileged*/, std::uint32_t value) override {
    // Offset 4 is USART1's data register. Each byte written there goes into `out`, where main
    // looks for the closing line, and is echoed to stdout.
    if (addr == kUsart1 + 4) {
      out.push_back(static_cast<char>(value));
      std::fputc(static_cast<int>(value & 0xFF), stdout);
    }
    return Access::kOk;
  }
};

// Copies the file bytes of each PT_LOAD segment to its physical (load) address, so initialised
// data lands in flash. Only p_filesz bytes are copied; the rest keep the fill. A segment outside
// both windows, running past its array or past the file fails the load.
bool load_image(const char* path, std::vector<std::uint8_t>& flash, std::vector<std::uint8_t>& ram) {
  if (elf_version(EV_CURRENT) == EV_NONE) return false;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  bool ok = elf != nullptr;
  std::size_t n = 0;
  if (ok && elf_getphdrnum(elf, &n) != 0) ok = false;
  std::size_t file_size = 0;
  const char* raw = ok ? elf_rawfile(elf, &file_size) : nullptr;
  for (std::size_t i = 0; ok && raw != nullptr && i < n; ++i) {
    GElf_Phdr ph;
    if (gelf_getphdr(elf, static_cast<int>(i), &ph) == nullptr || ph.p_type != PT_LOAD) continue;
    if (ph.p_offset + ph.p_filesz > file_size) {
      ok = false;
      break;
    }
    const auto addr = static_cast<std::uint32_t>(ph.p_paddr);
    std::vector<std::uint8_t>* dst = nullptr;
    std::uint32_t base = 0;
    // The unsigned subtraction wraps for addresses below the base, so one compare checks both
    // ends. For example, 0x07FFFFFF - 0x08000000 = 0xFFFFFFFF, which is not below the size.
    if (addr - kFlash < kFlashSize) {
      dst = &flash;
      base = kFlash;
    } else if (addr - kRam < kRamSize) {
      dst = &ram;
      base = kRam;
    }
    if (dst == nullptr || addr - base + ph.p_filesz > dst->size()) {
      ok = false;
      break;
    }
    std::memcpy(dst->data() + (addr - base), raw + ph.p_offset, ph.p_filesz);
  }
  if (elf != nullptr) elf_end(elf);
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : VB_COREMARK;
  // Flash starts as 0xFF, the erased state, and RAM as zeros.
  std::vector<std::uint8_t> flash(kFlashSize, 0xFF), ram(kRamSize, 0);
  if (!load_image(path, flash, ram)) {
    std::fprintf(stderr, "cpu-coremark: cannot load %s\n", path);
    return 1;
  }
  BenchBus bus;
  vbsim::cpu::Cpu cpu(bus);
  // The third region shows flash again at address 0, so reads there see the vector table.
  const vbsim::cpu::Region regions[] = {{kFlash, kFlashSize, flash.data(), false},
                                        {kRam, kRamSize, ram.data(), true},
                                        {0, kFlashSize, flash.data(), false}};
  cpu.set_regions(regions);
  auto& s = cpu.state();
  // The initial stack pointer comes from word 0 of the vector table and the entry address from
  // word 1. The Thumb bit is cleared so that r15 holds the plain address.
  std::memcpy(&s.r[13], flash.data(), 4);
  std::memcpy(&s.r[15], flash.data() + 4, 4);
  s.r[15] &= ~1u;
  s.r[14] = 0xFFFFFFFFu;

  std::uint64_t total = 0;
  const auto t0 = std::chrono::steady_clock::now();
  // An optional second argument caps the instruction count; the default is 4 000 000 000.
  const std::uint64_t cap = argc > 2 ? std::stoull(argv[2]) : 4'000'000'000ull;
  int rc = 0;
  // Runs in slices of at most 10 000 000 instructions and checks for the closing line between
  // slices. A fault or breakpoint ends the run with exit code 1; any other stop just continues.
  while (total < cap && bus.out.find("CoreMark port: done") == std::string::npos) {
    const vbsim::cpu::Exit e = cpu.run(std::min<std::uint64_t>(cap - total, 10'000'000));
    total += cpu.run_instructions();
    if (e.stop == vbsim::cpu::Stop::kFault || e.stop == vbsim::cpu::Stop::kBkpt) {
      std::fprintf(stderr, "cpu-coremark: stopped (%d, fault %d, value 0x%08x) at pc 0x%08x\n",
                   static_cast<int>(e.stop), static_cast<int>(e.fault), e.value, s.r[15]);
      rc = 1;
      break;
    }
  }
  // MIPS is instructions / seconds / 1e6: 2e9 instructions in 20 s gives 100.0.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("\ncpu-coremark: %llu instructions, %.3f s host, %.1f MIPS\n", static_cast<unsigned long long>(total),
              secs, static_cast<double>(total) / secs / 1e6);
  return rc;
}

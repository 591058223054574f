// What the installed Unicorn costs on its own, with no simulator around it:
// tiny Thumb loops on a bare Cortex-M3 engine, timed in processor time. It
// shows the limits the simulator's speed runs into:
//   - a store to RAM, however the RAM is mapped and with no hook at all;
//   - the per-instruction hook that an instruction count adds, and the
//     block hook;
//   - where Unicorn says the PC is inside a memory-mapped register's
//     callback and at a failed access, with and without that count: the
//     simulator needs the exact instruction there (time to the cycle, the
//     precise fault's return address).
//
// usage: unicorn-probe [--iterations N]
#include <unicorn/unicorn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kFlash = 0x08000000, kRam = 0x20000000, kRegs = 0x40000000, kSize = 0x10000;
constexpr std::uint32_t kStop = 0x0800000C;  // the "b ." after the loop

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Engine {
  uc_engine* uc = nullptr;
  std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(kSize), ram = std::vector<std::uint8_t>(kSize);
  explicit Engine(bool map_ptr) {
    if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc) != UC_ERR_OK) {
      std::fprintf(stderr, "unicorn-probe: cannot open an ARM engine\n");
      std::exit(1);
    }
    uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3);
    if (map_ptr) {
      uc_mem_map_ptr(uc, kFlash, kSize, UC_PROT_READ | UC_PROT_EXEC, flash.data());
      uc_mem_map_ptr(uc, kRam, kSize, UC_PROT_ALL, ram.data());
    } else {
      uc_mem_map(uc, kFlash, kSize, UC_PROT_READ | UC_PROT_EXEC);
      uc_mem_map(uc, kRam, kSize, UC_PROT_ALL);
    }
  }
  ~Engine() { uc_close(uc); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  void code(const std::vector<std::uint16_t>& hw) {
    std::vector<std::uint8_t> bytes;
    for (std::uint16_t h : hw) {
      bytes.push_back(static_cast<std::uint8_t>(h));
      bytes.push_back(static_cast<std::uint8_t>(h >> 8));
    }
    uc_mem_write(uc, kFlash, bytes.data(), bytes.size());
  }
  std::uint32_t reg(int id) {
    std::uint32_t v = 0;
    uc_reg_read(uc, id, &v);
    return v;
  }
};

// r0 = RAM, r1 = n; loop: two stores (or two nops), subs, bne; then b .
std::vector<std::uint16_t> loop(std::uint32_t n, bool stores) {
  return {0x4803,                                                // ldr r0, [pc, #12]
          0x4904,                                                // ldr r1, [pc, #16]
          static_cast<std::uint16_t>(stores ? 0x6001 : 0xBF00),  // str r1, [r0] / nop
          static_cast<std::uint16_t>(stores ? 0x6041 : 0xBF00),  // str r1, [r0, #4] / nop
          0x3901,                                                // subs r1, #1
          0xD1FB,                                                // bne to the first store
          0xE7FE,                                                // b .
          0xBF00,
          static_cast<std::uint16_t>(kRam),
          static_cast<std::uint16_t>(kRam >> 16),
          static_cast<std::uint16_t>(n),
          static_cast<std::uint16_t>(n >> 16)};
}

void block_cb(uc_engine*, std::uint64_t, std::uint32_t, void*) {}

// Nanoseconds per loop iteration.
double time_loop(std::uint32_t n, bool stores, bool map_ptr, bool block_hook, bool count) {
  Engine e(map_ptr);
  e.code(loop(n, stores));
  uc_hook h = 0;
  if (block_hook) uc_hook_add(e.uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(block_cb), nullptr, 1, 0);
  const double t0 = cpu_seconds();
  const uc_err err = uc_emu_start(e.uc, kFlash | 1u, kStop, 0, count ? 4ull * n + 16 : 0);
  const double t = cpu_seconds() - t0;
  if (err != UC_ERR_OK || e.reg(UC_ARM_REG_R1) != 0) {
    std::fprintf(stderr, "unicorn-probe: the loop did not run to its end (%s)\n", uc_strerror(err));
    std::exit(1);
  }
  return t / n * 1e9;
}

std::vector<std::uint32_t> g_seen_pc;

std::uint64_t mmio_read(uc_engine* uc, std::uint64_t, unsigned, void*) {
  std::uint32_t pc = 0;
  uc_reg_read(uc, UC_ARM_REG_PC, &pc);
  g_seen_pc.push_back(pc);
  return 0;
}
void mmio_write(uc_engine* uc, std::uint64_t, unsigned, std::uint64_t, void*) { mmio_read(uc, 0, 0, nullptr); }
bool invalid(uc_engine* uc, uc_mem_type, std::uint64_t, int, std::int64_t, void*) {
  mmio_read(uc, 0, 0, nullptr);
  return false;
}

// PCs seen by a register read at +4 and a write at +8 (block starts at +0),
// then by a failed read at +4.
std::vector<std::uint32_t> pc_in_callbacks(bool count) {
  g_seen_pc.clear();
  {
    Engine e(true);
    e.code({0x2400, 0x2400, 0x680D, 0x2400, 0x600D, 0xE7FE});  // movs; movs; ldr r5,[r1]; movs; str r5,[r1]; b .
    uc_mmio_map(e.uc, kRegs, 0x1000, mmio_read, nullptr, mmio_write, nullptr);
    std::uint32_t r1 = kRegs;
    uc_reg_write(e.uc, UC_ARM_REG_R1, &r1);
    uc_emu_start(e.uc, kFlash | 1u, kFlash + 10, 0, count ? 100 : 0);
  }
  {
    Engine e(true);
    e.code({0x2400, 0x2400, 0x680D, 0xE7FE});  // movs; movs; ldr r5,[r1] (nothing there); b .
    uc_hook h = 0;
    uc_hook_add(e.uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(invalid), nullptr, 1, 0);
    std::uint32_t r1 = 0x30000000;
    uc_reg_write(e.uc, UC_ARM_REG_R1, &r1);
    uc_emu_start(e.uc, kFlash | 1u, kFlash + 6, 0, count ? 100 : 0);
  }
  return g_seen_pc;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t n = 2'000'000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--iterations" && i + 1 < argc) {
      n = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: %s [--iterations N]\n", argv[0]);
      return 2;
    }
  }
  if (n == 0) n = 1;
  unsigned major = 0, minor = 0;
  uc_version(&major, &minor);
  std::printf("Unicorn %u.%u, bare Cortex-M3 engine, %u iterations of a 4-instruction loop\n", major, minor, n);
  std::printf("processor time per iteration (two stores or two nops, subs, bne):\n");
  struct Case {
    const char* what;
    bool stores, map_ptr, block_hook, count;
  };
  const Case cases[] = {
      {"nops, no hook", false, true, false, false},
      {"nops, block hook", false, true, true, false},
      {"nops, instruction count", false, true, false, true},
      {"nops, block hook and count", false, true, true, true},
      {"2 stores, RAM from uc_mem_map_ptr, no hook", true, true, false, false},
      {"2 stores, RAM from uc_mem_map, no hook", true, false, false, false},
  };
  double base = 0;
  for (const Case& c : cases) {
    const double ns = time_loop(n, c.stores, c.map_ptr, c.block_hook, c.count);
    if (base == 0) base = ns;
    std::printf("  %-44s %8.1f ns  (%5.1fx)\n", c.what, ns, ns / base);
  }
  for (const bool count : {false, true}) {
    const auto pcs = pc_in_callbacks(count);
    std::printf("PC seen %s an instruction count (exact: +4, +8; failed read +4):", count ? "with" : "without");
    for (std::uint32_t pc : pcs) std::printf(" +%u", pc - kFlash);
    std::printf("\n");
  }
  return 0;
}

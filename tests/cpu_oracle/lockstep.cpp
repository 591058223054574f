#include "lockstep.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <functional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "vbsim/debug.hpp"

namespace vbsim::lockstep {

namespace {

constexpr std::uint32_t kFlash = 0x08000000, kFlashSize = 512 * 1024;
constexpr std::uint32_t kRam = 0x20000000, kRamSize = 64 * 1024;
constexpr std::uint32_t kRamAlias = 0x22000000;  // bit-band alias of the RAM
constexpr std::uint32_t kFlagsMask = 0xF8000000u, kXpsrT = 1u << 24;
constexpr std::uint32_t kSpsel = 1u << 1;
// Whole RAM compared this often (steps): catches a store of ours that
// Unicorn does not make.
constexpr std::uint64_t kRamCheckEvery = 4096;
// Unicorn 2.0.1 is opened afresh this often (steps). Stepped one
// instruction at a time its memory keeps growing (about 1 GB after 17.5
// million steps of CoreMark) and there it crashed: a segfault inside its
// block chaining (tb_set_jmp_target, under uc_emu_start of one plain
// instruction, both sides agreeing up to there). A fresh engine every
// million steps stays small and never gets there.
constexpr std::uint64_t kReopenEvery = 1000000;
// Steps in a row without an instruction after which the board is taken to
// sleep for good (each such step waits out a stretch of virtual time).
constexpr std::uint64_t kIdleSteps = 200;

// Everything Unicorn cannot hold as plain memory: the RAM's bit-band alias
// (done here on the shadow RAM), peripherals and the system control space
// and private peripheral bus (reads see the board's peek, writes are only
// noted: the board's models take them).
struct IoRange {
  std::uint32_t base;
  std::uint32_t size;
};
constexpr IoRange kIoRanges[] = {
    {0x22000000, 0x02000000},
    {0x40000000, 0x20000000},
    {0xE0000000, 0x20000000},
};

struct Regs {
  std::array<std::uint32_t, 16> r{};
  std::uint32_t xpsr = 0, msp = 0, psp = 0, primask = 0, basepri = 0, faultmask = 0, control = 0;
};

constexpr const char* kRegNames[] = {"r0",   "r1",  "r2",  "r3",      "r4",      "r5",        "r6",     "r7",
                                     "r8",   "r9",  "r10", "r11",     "r12",     "sp",        "lr",     "pc",
                                     "xpsr", "msp", "psp", "primask", "basepri", "faultmask", "control"};

std::uint8_t it_of(std::uint32_t xpsr) {
  return static_cast<std::uint8_t>(((xpsr >> 25) & 0x03) | (((xpsr >> 10) & 0x3F) << 2));
}

bool is_32bit(std::uint16_t hw) { return (hw >> 11) >= 0x1D; }

std::string hex(std::uint32_t v, int width = 8) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*x", width, v);
  return buf;
}

// A fault of Unicorn's, from the manual: steps matching `matches` are not
// compared but counted under `name`.
struct KnownFault {
  const char* name;
  const char* rule;  // what the Architecture Reference Manual says
  bool (*matches)(std::uint16_t hw0, std::uint16_t hw1, const Regs& before);
};

const std::vector<KnownFault> kKnownFaults = {
    {"WFE ends the run with UC_ERR_INSN_INVALID",
     "WFE (A7.7.261, T1 BF20 and T2 F3AF 8002) is a hint every ARMv7-M processor executes: it waits for an event "
     "if the event register is clear, then execution goes on at the next instruction; it is not UNDEFINED",
     [](std::uint16_t hw0, std::uint16_t hw1, const Regs&) {
       return hw0 == 0xBF20 || (hw0 == 0xF3AF && hw1 == 0x8002);
     }},
};

}  // namespace

const char* resync_name(Resync r) {
  switch (r) {
    case Resync::kException: return "exception entry or return";
    case Resync::kNoInsn: return "no instruction (asleep)";
    case Resync::kIo: return "peripheral, SCS or bit-band access";
    case Resync::kDma: return "DMA wrote RAM";
    case Resync::kInsideIt: return "resumed inside an IT block";
    case Resync::kItBranch: return "IT block branching to itself";
    case Resync::kKnownFault: return "known Unicorn fault";
    case Resync::kCount: break;
  }
  return "?";
}

struct Lockstep::Impl {
  Board& board;
  DebugPort port;
  uc_engine* uc = nullptr;
  uc_context* fresh = nullptr;  // Unicorn's processor state when opened: privileged Thread mode
  std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(kFlashSize);
  std::vector<std::uint8_t> shadow = std::vector<std::uint8_t>(kRamSize);  // Unicorn's RAM
  std::vector<std::uint8_t> scratch = std::vector<std::uint8_t>(kRamSize);
  std::vector<std::pair<std::uint32_t, unsigned>> uc_writes;  // RAM writes of Unicorn's step
  bool io = false;                                            // Unicorn's step reached an I/O range
  bool exc_record = false;                                    // the board recorded an exception or fault
  std::string fault_name;                                     // the board's fault in this step, if any
  std::uint32_t fault_at = 0;                                 // and the address it gave
  std::uint64_t last_ram_check = 0;
  std::function<void(DebugPort&, std::uint64_t)> after_step;

  explicit Impl(Board& b) : board(b), port(b) {
    if (!port.read_memory(kFlash, flash)) throw std::runtime_error("lockstep: cannot read the flash");
    // Any DMA write to RAM ends the board's step, so the RAM is taken again.
    port.add_watchpoint(kRam, kRamSize, WatchKind::Write);
    board.on_record([this](Picos, std::string_view kind, std::string_view name, double value) {
      if (kind == "exc" || kind == "fault") exc_record = true;
      if (kind == "fault") {
        fault_name = name;
        fault_at = static_cast<std::uint32_t>(value);
      }
    });
    open_unicorn();
  }
  ~Impl() {
    board.on_record(nullptr);
    if (fresh != nullptr) uc_context_free(fresh);
    if (uc != nullptr) uc_close(uc);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  static void on_write(uc_engine*, uc_mem_type, std::uint64_t addr, int size, std::int64_t, void* self) {
    static_cast<Impl*>(self)->uc_writes.emplace_back(static_cast<std::uint32_t>(addr), static_cast<unsigned>(size));
  }
  static bool on_invalid(uc_engine*, uc_mem_type, std::uint64_t, int, std::int64_t, void* self) {
    static_cast<Impl*>(self)->io = true;  // unmapped, or a store to flash: the board decides
    return false;
  }
  // A read of a peripheral or system register gets what the board's
  // side-effect-free peek shows before the board's own step (Unicorn runs
  // first). Where the board's read then sees something else (a register
  // that changes on being read or with time) the step is resynchronised.
  template <std::uint32_t Base>
  static std::uint64_t io_read(uc_engine*, std::uint64_t offset, unsigned size, void* self) {
    auto* me = static_cast<Impl*>(self);
    const auto off = static_cast<std::uint32_t>(offset);
    if (Base == kRamAlias && off / 32 < kRamSize) {  // a bit of the shadow RAM, as the alias maps it
      return (me->shadow[off / 32] >> ((off / 4) % 8)) & 1u;
    }
    me->io = true;
    std::array<std::uint8_t, 4> b{};
    const auto addr = static_cast<std::uint32_t>(Base + offset);
    if (size > 4 || !me->port.read_memory(addr, std::span(b.data(), size))) return 0;
    return static_cast<std::uint64_t>(b[0]) | (static_cast<std::uint64_t>(b[1]) << 8) |
           (static_cast<std::uint64_t>(b[2]) << 16) | (static_cast<std::uint64_t>(b[3]) << 24);
  }
  template <std::uint32_t Base>
  static void io_write(uc_engine*, std::uint64_t offset, unsigned, std::uint64_t value, void* self) {
    auto* me = static_cast<Impl*>(self);
    const auto off = static_cast<std::uint32_t>(offset);
    if (Base == kRamAlias && off / 32 < kRamSize) {  // sets or clears one bit of the shadow RAM
      std::uint8_t& byte = me->shadow[off / 32];
      const auto bit = static_cast<std::uint8_t>(1u << ((off / 4) % 8));
      byte = static_cast<std::uint8_t>((value & 1) != 0 ? byte | bit : byte & ~bit);
      me->uc_writes.emplace_back(kRam + off / 32, 1);
      return;
    }
    me->io = true;
  }

  void open_unicorn() {
    if (uc != nullptr) uc_close(uc);
    uc = nullptr;
    if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc) != UC_ERR_OK ||
        uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3) != UC_ERR_OK)
      throw std::runtime_error("lockstep: cannot open Unicorn");
    // Flash at its address and at 0 (booting from flash), one host copy.
    uc_mem_map_ptr(uc, kFlash, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data());
    uc_mem_map_ptr(uc, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data());
    uc_mem_map_ptr(uc, kRam, kRamSize, UC_PROT_ALL, shadow.data());
    uc_mmio_map(uc, kIoRanges[0].base, kIoRanges[0].size, &io_read<kIoRanges[0].base>, this,
                &io_write<kIoRanges[0].base>, this);
    uc_mmio_map(uc, kIoRanges[1].base, kIoRanges[1].size, &io_read<kIoRanges[1].base>, this,
                &io_write<kIoRanges[1].base>, this);
    uc_mmio_map(uc, kIoRanges[2].base, kIoRanges[2].size, &io_read<kIoRanges[2].base>, this,
                &io_write<kIoRanges[2].base>, this);
    if (fresh != nullptr) uc_context_free(fresh);
    fresh = nullptr;
    uc_context_alloc(uc, &fresh);
    uc_context_save(uc, fresh);
    uc_hook h{};
    uc_hook_add(uc, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&on_write), this, kRam, kRam + kRamSize - 1);
    uc_hook_add(uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&on_invalid), this, 1, 0);
  }

  [[nodiscard]] Regs board_regs() const {
    Regs g;
    for (int i = 0; i < 16; ++i) g.r[static_cast<std::size_t>(i)] = port.read_register(i);
    g.xpsr = port.read_register(DebugPort::kXpsr);
    g.msp = port.read_register(DebugPort::kMsp);
    g.psp = port.read_register(DebugPort::kPsp);
    g.primask = port.read_register(DebugPort::kPrimask);
    g.basepri = port.read_register(DebugPort::kBasepri);
    g.faultmask = port.read_register(DebugPort::kFaultmask);
    g.control = port.read_register(DebugPort::kControl);
    return g;
  }

  static constexpr int kUcCore[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                    UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                    UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC};

  [[nodiscard]] Regs uc_regs() const {
    Regs g;
    for (std::size_t i = 0; i < 16; ++i) uc_reg_read(uc, kUcCore[i], &g.r[i]);
    uc_reg_read(uc, UC_ARM_REG_XPSR, &g.xpsr);
    uc_reg_read(uc, UC_ARM_REG_MSP, &g.msp);
    uc_reg_read(uc, UC_ARM_REG_PSP, &g.psp);
    uc_reg_read(uc, UC_ARM_REG_PRIMASK, &g.primask);
    uc_reg_read(uc, UC_ARM_REG_BASEPRI, &g.basepri);
    uc_reg_read(uc, UC_ARM_REG_FAULTMASK, &g.faultmask);
    uc_reg_read(uc, UC_ARM_REG_CONTROL, &g.control);
    return g;
  }

  [[nodiscard]] std::uint32_t uc_ipsr() const {
    std::uint32_t ipsr = 0;
    uc_reg_read(uc, UC_ARM_REG_IPSR, &ipsr);
    return ipsr & 0x1FF;
  }

  // Unicorn's registers from the board's. Unicorn always runs in Thread
  // mode (it has no exception engine of ours): a handler of the board runs
  // there privileged on the main stack, which is what Handler mode is to
  // every instruction but MRS of IPSR and exception returns (both never
  // compared: the return is the board's, see step()).
  //
  // Unicorn writes its special registers only while privileged, as MSR
  // would: when it is unprivileged its processor state goes back to that
  // of a fresh start, and CONTROL is written last.
  void set_uc_regs(const Regs& g) {
    const bool handler = (g.xpsr & 0x1FF) != 0;
    const std::uint32_t control = handler ? 0 : g.control & 3;
    std::uint32_t theirs = 0;
    uc_reg_read(uc, UC_ARM_REG_CONTROL, &theirs);
    if ((theirs & 1) != 0) uc_context_restore(uc, fresh);
    uc_reg_write(uc, UC_ARM_REG_MSP, &g.msp);
    uc_reg_write(uc, UC_ARM_REG_PSP, &g.psp);
    uc_reg_write(uc, UC_ARM_REG_CONTROL, &control);
    for (std::size_t i = 0; i < 15; ++i) uc_reg_write(uc, kUcCore[i], &g.r[i]);
    // Flags and T only: IT state is never carried (steps never begin inside a block).
    const std::uint32_t xpsr = (g.xpsr & kFlagsMask) | kXpsrT;
    uc_reg_write(uc, UC_ARM_REG_XPSR, &xpsr);
    uc_reg_write(uc, UC_ARM_REG_PRIMASK, &g.primask);
    uc_reg_write(uc, UC_ARM_REG_BASEPRI, &g.basepri);
    uc_reg_write(uc, UC_ARM_REG_FAULTMASK, &g.faultmask);
  }

  void take_ram(std::uint32_t addr, std::uint32_t n) {
    if (addr < kRam || addr - kRam >= kRamSize) return;
    n = std::min(n, kRam + kRamSize - addr);
    (void)port.read_memory(addr, std::span(shadow.data() + (addr - kRam), n));
  }

  // Unicorn set again from the board: registers always; the RAM Unicorn
  // wrote, or all of it when the board may have written where Unicorn did
  // not (exception frames, DMA, bit-band writes).
  void resync(bool whole_ram) {
    if (uc_ipsr() != 0) open_unicorn();  // Unicorn took an exception of its own: start afresh
    if (whole_ram) {
      take_ram(kRam, kRamSize);
    } else {
      for (const auto& [a, n] : uc_writes) take_ram(a, n);
    }
    set_uc_regs(board_regs());
  }

  struct BoardStep {
    bool plain = false;  // exactly one instruction, no exception, no DMA
    Resync why = Resync::kCount;
  };
  BoardStep step_board(std::uint64_t step_no) {
    exc_record = false;
    fault_name.clear();
    const std::uint64_t insns = board.instructions();
    const DebugStop stop = port.step();
    if (after_step) after_step(port, step_no);
    const std::uint64_t done = board.instructions() - insns;
    BoardStep s;
    if (exc_record) {
      s.why = Resync::kException;
    } else if (stop.by_dma) {
      s.why = Resync::kDma;
    } else if (done != 1) {
      s.why = Resync::kNoInsn;
    } else {
      s.plain = true;
    }
    return s;
  }

  [[nodiscard]] std::uint16_t half(std::uint32_t addr) const {
    const std::uint32_t off = addr >= kFlash ? addr - kFlash : addr;
    if (off + 2 > kFlashSize) {
      std::uint16_t v = 0;
      std::array<std::uint8_t, 2> b{};
      if (port.read_memory(addr, b)) v = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
      return v;
    }
    return static_cast<std::uint16_t>(flash[off] | (flash[off + 1] << 8));
  }

  std::string describe(const Result& res, std::uint32_t pc, unsigned n_insns, const Regs& before, const Regs& ours,
                       const Regs& theirs, const std::string& what) const {
    std::string s = "first divergence: " + what + "\n";
    s += "  after " + std::to_string(res.compared) + " instructions compared, board step " + std::to_string(res.steps) +
         ", board instruction count " + std::to_string(board.instructions()) + "\n";
    s += "  pc " + hex(pc) + ":";
    std::uint32_t a = pc;
    for (unsigned i = 0; i < n_insns; ++i) {
      const std::uint16_t h = half(a);
      s += " " + hex(h, 4);
      if (is_32bit(h)) s += hex(half(a + 2), 4);
      a += is_32bit(h) ? 4 : 2;
    }
    s += n_insns > 1 ? " (an IT block, compared at its end)\n" : "\n";
    s += "  register     before      board    unicorn\n";
    const auto row = [&](const char* name, std::uint32_t b, std::uint32_t o, std::uint32_t t) {
      char line[96];
      std::snprintf(line, sizeof line, "  %-9s  %08x   %08x   %08x%s\n", name, b, o, t, o != t ? "   <--" : "");
      s += line;
    };
    for (std::size_t i = 0; i < 16; ++i) row(kRegNames[i], before.r[i], ours.r[i], theirs.r[i]);
    row("xpsr", before.xpsr, ours.xpsr, theirs.xpsr);
    row("msp", before.msp, ours.msp, theirs.msp);
    row("psp", before.psp, ours.psp, theirs.psp);
    row("primask", before.primask, ours.primask, theirs.primask);
    row("basepri", before.basepri, ours.basepri, theirs.basepri);
    row("faultmask", before.faultmask, ours.faultmask, theirs.faultmask);
    row("control", before.control, ours.control, theirs.control);
    return s;
  }

  // Registers that must agree after an instruction: the core registers,
  // the flags, both stack pointers and the masks; CONTROL in Thread mode
  // (in Handler mode Unicorn holds what set_uc_regs gave it).
  static bool same(const Regs& ours, const Regs& theirs) {
    if (ours.r != theirs.r) return false;
    if ((ours.xpsr & kFlagsMask) != (theirs.xpsr & kFlagsMask) || it_of(ours.xpsr) != it_of(theirs.xpsr)) return false;
    // Unicorn shows MSP and PSP only while privileged (as MRS reads them);
    // the one in use is r13 anyway.
    if ((theirs.control & 1) == 0 && (ours.msp != theirs.msp || ours.psp != theirs.psp)) return false;
    if ((ours.primask & 1) != (theirs.primask & 1) || (ours.faultmask & 1) != (theirs.faultmask & 1) ||
        (ours.basepri & 0xFF) != (theirs.basepri & 0xFF))
      return false;
    const bool handler = (ours.xpsr & 0x1FF) != 0;
    return handler || (ours.control & 3) == (theirs.control & 3);
  }

  // Unicorn runs a handler of the board's in Thread mode (set_uc_regs), so
  // what MRS reads of IPSR and of CONTROL.nPRIV there is put right on
  // Unicorn's side: the xPSR views that include IPSR (SYSm 1, 3, 5, 7) read
  // the exception number, and CONTROL keeps nPRIV while SPSEL reads 0 in
  // Handler mode.
  //
  // MSR CONTROL in Handler mode writes nPRIV only (SPSEL is written in
  // Thread mode alone); Unicorn, in Thread mode, switches its stack too. Its
  // stack pointers and CONTROL are taken as the rule gives them from the
  // state before, and set again after the comparison (returns true).
  bool handler_mode_fixups(std::uint16_t hw0, std::uint16_t hw1, const Regs& before, Regs& theirs) {
    const std::uint32_t ipsr = before.xpsr & 0x1FF;
    if (ipsr == 0) return false;
    if ((hw0 & 0xFFF0) == 0xF380 && (hw1 & 0xFFFF) == 0x8814) {
      const std::uint32_t rn = hw0 & 0xF;
      theirs.r[13] = before.r[13];
      theirs.msp = before.msp;
      theirs.psp = before.psp;
      theirs.control = (before.control & ~1u) | (before.r[rn] & 1u);
      return true;
    }
    if (hw0 != 0xF3EF || (hw1 & 0xF000) != 0x8000) return false;
    const unsigned rd = (hw1 >> 8) & 0xF, sysm = hw1 & 0xFF;
    if (rd >= 13) return false;
    if (sysm <= 7 && (sysm & 1) != 0) theirs.r[rd] |= ipsr;
    if (sysm == 20) theirs.r[rd] |= before.control & 1;
    uc_reg_write(uc, kUcCore[rd], &theirs.r[rd]);
    return false;
  }

  // The RAM Unicorn wrote must read the same on the board.
  std::string memory_mismatch() {
    std::string out;
    for (const auto& [a, n] : uc_writes) {
      std::array<std::uint8_t, 8> b{};
      const unsigned len = std::min<unsigned>(n, 8);
      if (!port.read_memory(a, std::span(b.data(), len))) continue;
      if (std::memcmp(b.data(), shadow.data() + (a - kRam), len) != 0) {
        out += "  memory write at " + hex(a) + " (" + std::to_string(n) + " bytes): board";
        for (unsigned i = 0; i < len; ++i) out += " " + hex(b[i], 2);
        out += ", unicorn";
        for (unsigned i = 0; i < len; ++i) out += " " + hex(shadow[a - kRam + i], 2);
        out += "\n";
      }
    }
    return out;
  }

  std::string whole_ram_mismatch(const Result& res) {
    if (!port.read_memory(kRam, scratch)) return {};
    if (std::memcmp(scratch.data(), shadow.data(), kRamSize) == 0) return {};
    std::string out = "first divergence: RAM differs where Unicorn did not write, between board steps " +
                      std::to_string(last_ram_check) + " and " + std::to_string(res.steps) + "\n";
    int shown = 0;
    for (std::uint32_t i = 0; i < kRamSize && shown < 16; ++i) {
      if (scratch[i] == shadow[i]) continue;
      out += "  " + hex(kRam + i) + ": board " + hex(scratch[i], 2) + ", unicorn " + hex(shadow[i], 2) + "\n";
      ++shown;
    }
    return out;
  }

  Result run(std::uint64_t max_steps) {
    Result res;
    uc_writes.clear();
    resync(true);
    last_ram_check = 0;
    const auto note = [&](Resync r) { ++res.resyncs[static_cast<std::size_t>(r)]; };
    std::uint64_t idle = 0;
    std::uint64_t opened_at = 0;
    while (res.steps < max_steps) {
      if (board.locked_up()) {
        res.stopped_early = true;
        break;
      }
      if (res.steps - opened_at >= kReopenEvery) {
        open_unicorn();
        uc_writes.clear();
        resync(true);
        opened_at = res.steps;
        ++res.reopens;
      }
      const Regs before = board_regs();
      const std::uint32_t pc = before.r[15];
      uc_writes.clear();
      io = false;
      if (it_of(before.xpsr) != 0) {
        // Back from an exception into the middle of an IT block: Unicorn
        // cannot begin there (it does not take ITSTATE from xPSR).
        ++res.steps;
        (void)step_board(res.steps);
        note(Resync::kInsideIt);
        resync(true);
        continue;
      }
      const std::uint16_t hw0 = half(pc), hw1 = half(pc + 2);
      // Unicorn drops ITSTATE when a run stops inside an IT block, and its
      // instruction count takes IT with the first instruction and skips
      // those whose condition fails: a whole block runs in one go, up to
      // where the board's block ended (the board goes first here), and is
      // compared at its end.
      unsigned block = 0;
      if ((hw0 & 0xFF00) == 0xBF00 && (hw0 & 0x000F) != 0)
        block = 4 - static_cast<unsigned>(std::countr_zero(static_cast<unsigned>(hw0 & 0xF)));
      uc_err err = block == 0 ? uc_emu_start(uc, pc | 1, 0xFFFFFFFF, 0, 1) : UC_ERR_OK;

      // The board: one step, or the whole block, as long as each step is a
      // plain instruction.
      BoardStep bs;
      for (unsigned i = 0; i < block + 1; ++i) {
        ++res.steps;
        bs = step_board(res.steps);
        if (!bs.plain) break;
      }
      idle = bs.why == Resync::kNoInsn ? idle + 1 : 0;
      if (idle >= kIdleSteps) {  // asleep with nothing to wake it: nothing more to compare
        note(bs.why);
        res.stopped_asleep = true;
        break;
      }
      std::optional<Resync> why;
      if (!bs.plain) why = bs.why;
      if (!why && block != 0) {
        // The count is only a bound for a Unicorn that goes elsewhere. A
        // block branching back to its own IT cannot be stopped by address.
        const std::uint32_t to = port.read_register(DebugPort::kPc);
        if (to == pc) why = Resync::kItBranch;
        else err = uc_emu_start(uc, pc | 1, to, 0, block + 2);
      }
      if (!why) {
        for (const KnownFault& k : kKnownFaults) {
          if (k.matches(hw0, hw1, before)) {
            ++res.known_faults[k.name];
            why = Resync::kKnownFault;
            break;
          }
        }
      }
      const Regs ours = board_regs();
      Regs theirs = uc_regs();
      const bool reset_after = !why && block == 0 && handler_mode_fixups(hw0, hw1, before, theirs);
      std::string what;
      if (!why) {
        if (err != UC_ERR_OK) {
          what = std::string("Unicorn stopped: ") + uc_strerror(err);
        } else if (uc_ipsr() != 0) {
          what = "Unicorn took exception " + std::to_string(uc_ipsr()) + ", the board did not";
        } else if (!same(ours, theirs) || (reset_after && (ours.control & 3) != (theirs.control & 3))) {
          what = "registers differ";
        }
      }
      // A peripheral read whose value the board saw differently from the
      // peek, and anything else of that instruction, is the board's to say.
      if (!why && io && !what.empty()) why = Resync::kIo;
      // A fault of the board's at this instruction where Unicorn ran it
      // through is a divergence too (its resync would hide a wrong fault).
      const bool board_fault = why == Resync::kException && block == 0 && !fault_name.empty() && fault_at == pc;
      if (board_fault) {
        std::string what_uc = err != UC_ERR_OK ? std::string("Unicorn stopped: ") + uc_strerror(err)
                              : uc_ipsr() != 0 ? "Unicorn took exception " + std::to_string(uc_ipsr())
                                               : std::string("Unicorn ran it");
        ++res.faults[fault_name + (io ? " (I/O)" : "") + " / " + what_uc];
      }
      if (board_fault && !io && err == UC_ERR_OK && uc_ipsr() == 0 && theirs.r[15] != pc) {
        res.divergence = describe(res, pc, 1, before, ours, theirs,
                                  "the board took a " + fault_name + " at the instruction, Unicorn executed it");
        return res;
      }
      if (why) {
        note(*why);
        // Exception frames, sleeps and DMA may have written anywhere: the
        // whole RAM is taken again; otherwise where either side wrote.
        resync(*why != Resync::kIo && *why != Resync::kKnownFault);
        continue;
      }
      if (io) res.io_compared += block + 1;
      if (reset_after) set_uc_regs(ours);
      const std::string mem = memory_mismatch();
      if (what.empty() && !mem.empty()) {
        if (io) {  // a store of a value read from a peripheral
          note(Resync::kIo);
          resync(false);
          continue;
        }
        what = "memory written differs";
      }
      if (!what.empty()) {
        res.divergence = describe(res, pc, block + 1, before, ours, theirs, what) + mem;
        return res;
      }
      res.compared += block + 1;
      if (res.steps - last_ram_check >= kRamCheckEvery) {
        ++res.ram_checks;
        const std::string ram = whole_ram_mismatch(res);
        if (!ram.empty()) {
          res.divergence = ram;
          return res;
        }
        last_ram_check = res.steps;
      }
    }
    ++res.ram_checks;
    const std::string ram = whole_ram_mismatch(res);
    if (!ram.empty()) res.divergence = ram;
    return res;
  }
};

Lockstep::Lockstep(Board& board) : impl_(std::make_unique<Impl>(board)) {}
Lockstep::~Lockstep() = default;
Result Lockstep::run(std::uint64_t max_steps) { return impl_->run(max_steps); }
void Lockstep::after_board_step(std::function<void(DebugPort&, std::uint64_t)> fn) {
  impl_->after_step = std::move(fn);
}

}  // namespace vbsim::lockstep

// The debugger's side of the board. Breakpoints are Unicorn code hooks
// bounded to their one address (translated code elsewhere stays as it is);
// watchpoints are bounded memory hooks plus, while any is set, a code hook
// on every instruction that stops the run just after the accessing one.
#include "vbsim/debug.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <vector>

#include "core/machine.hpp"

namespace vbsim {

using core::Machine;
namespace mem = core::mem;
using core::kXpsrFlags;
using core::kXpsrT;

namespace {
constexpr std::uint64_t kMaxSleepStep = 1 * kPicosPerSecond;

// r0..r12, sp, lr in the debugger's numbering (Unicorn's ids do not follow each other).
constexpr int kCoreIds[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
                            UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
                            UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};

bool overlaps(std::uint32_t a, std::uint32_t alen, std::uint32_t b, std::uint32_t blen) {
  return static_cast<std::uint64_t>(a) < static_cast<std::uint64_t>(b) + blen &&
         static_cast<std::uint64_t>(b) < static_cast<std::uint64_t>(a) + alen;
}

}  // namespace

struct DebugPort::State {
  Board& board;
  Machine& m;
  DebugStop stop;

  struct Watch {
    std::uint32_t addr, len;
    WatchKind kind;
    uc_hook hook;
  };
  std::map<std::uint32_t, uc_hook> breakpoints;
  std::vector<Watch> watches;
  uc_hook every_insn = 0;
  bool have_every_insn = false;

  // A breakpoint at the resume point does not stop the first instruction.
  std::uint32_t skip_addr = 1;  // odd: never a PC
  std::uint64_t skip_cycles = 0;

  // Flash range changed by programming, invalidated at flash_done().
  std::uint32_t dirty_lo = UINT32_MAX, dirty_hi = 0;

  State(Board& b, Machine& impl) : board(b), m(impl) {}

  void halt_with(DebugStop s) {
    stop = std::move(s);
    m.debug_halt = true;
    if (m.run.active) {
      m.run.stop_requested = true;  // not taken for a sleep instruction's end
      uc_emu_stop(m.uc);
    }
  }

  void on_code(std::uint32_t addr) {
    if (m.debug_halt) {  // a watchpoint hit by the instruction before
      m.run.stop_requested = true;
      uc_emu_stop(m.uc);
      return;
    }
    if (!breakpoints.contains(addr)) return;
    if (addr == skip_addr && m.current_cycles() == skip_cycles) return;
    halt_with(DebugStop{DebugStop::Kind::Breakpoint, addr});
  }

  void on_mem(bool write, std::uint32_t addr, unsigned size) {
    if (m.debug_halt) return;
    for (const Watch& w : watches) {
      const bool kind_ok = w.kind == WatchKind::Access || (w.kind == WatchKind::Write) == write;
      if (!kind_ok || !overlaps(addr, size, w.addr, w.len)) continue;
      stop = DebugStop{DebugStop::Kind::Watchpoint, w.addr, w.kind};
      // The run goes on to the end of this instruction; on_code stops it.
      m.debug_halt = true;
      return;
    }
  }

  void on_dma_write(std::uint32_t addr, unsigned size) {
    if (m.debug_halt) return;
    for (const Watch& w : watches) {
      if (w.kind == WatchKind::Read || !overlaps(addr, size, w.addr, w.len)) continue;
      DebugStop s{DebugStop::Kind::Watchpoint, w.addr, w.kind};
      s.by_dma = true;
      s.master = "DMA";
      halt_with(std::move(s));
      return;
    }
  }

  void arm_skip() {
    skip_addr = m.reg(UC_ARM_REG_PC) & ~1u;
    skip_cycles = m.cycles;
  }

  void update_every_insn_hook();
  void remove_cache(std::uint32_t addr, std::uint32_t len) {
    uc_ctl_remove_cache(m.uc, addr, static_cast<std::uint64_t>(addr) + len);
    if (addr < mem::kFlashSize)  // flash is also seen at 0
      uc_ctl_remove_cache(m.uc, addr | mem::kFlashBase, static_cast<std::uint64_t>(addr | mem::kFlashBase) + len);
  }
};

namespace {

void code_hook(uc_engine*, std::uint64_t addr, std::uint32_t, void* ud) {
  static_cast<DebugPort::State*>(ud)->on_code(static_cast<std::uint32_t>(addr));
}

void mem_hook(uc_engine*, uc_mem_type type, std::uint64_t addr, int size, std::int64_t, void* ud) {
  static_cast<DebugPort::State*>(ud)->on_mem(type == UC_MEM_WRITE, static_cast<std::uint32_t>(addr),
                                             static_cast<unsigned>(size));
}

void check(uc_err e, const char* what) {
  if (e != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(e));
}

}  // namespace

void DebugPort::State::update_every_insn_hook() {
  const bool want = !watches.empty();
  if (want == have_every_insn) return;
  if (want) {
    check(uc_hook_add(m.uc, &every_insn, UC_HOOK_CODE, reinterpret_cast<void*>(code_hook), this, 1, 0), "watch hook");
  } else {
    uc_hook_del(m.uc, every_insn);
  }
  have_every_insn = want;
  // Code translated before carries no call to the new hook (or a stale one).
  uc_ctl_remove_cache(m.uc, 0, 0xFFFFFFFFull);
}

DebugPort::DebugPort(Board& board) : s_(std::make_unique<State>(board, *board.impl_)) {
  Machine& m = s_->m;
  if (m.run.active) throw std::logic_error("a debugger cannot attach from inside a run");
  if (m.debug_bkpt) throw std::logic_error("the board already has a debugger attached");
  State* s = s_.get();
  m.debug_bkpt = [s](std::uint32_t pc) {
    s->halt_with(DebugStop{DebugStop::Kind::Bkpt, pc});
    return true;
  };
  m.debug_dma_write = [s](std::uint32_t addr, unsigned size) { s->on_dma_write(addr, size); };
  s->stop = DebugStop{DebugStop::Kind::Halted};
  m.debug_halt = true;
}

DebugPort::~DebugPort() {
  clear_breakpoints_and_watchpoints();
  Machine& m = s_->m;
  m.debug_bkpt = nullptr;
  m.debug_dma_write = nullptr;
  m.debug_halt = false;
}

bool DebugPort::halted() const { return s_->m.debug_halt; }

void DebugPort::halt() {
  if (s_->m.debug_halt) return;
  s_->halt_with(DebugStop{DebugStop::Kind::Halted});
}

void DebugPort::resume() {
  s_->arm_skip();
  s_->stop = DebugStop{};
  s_->m.debug_halt = false;
}

DebugStop DebugPort::last_stop() const {
  DebugStop s = s_->stop;
  if (s.kind == DebugStop::Kind::Breakpoint && read_register(kPc) != s.addr) s = DebugStop{DebugStop::Kind::Step};
  return s;
}

DebugStop DebugPort::step() {
  State& s = *s_;
  Machine& m = s.m;
  s.arm_skip();
  s.stop = DebugStop{DebugStop::Kind::Step};
  m.debug_halt = false;
  const Picos sleep_limit = m.now() + kMaxSleepStep;
  for (;;) {
    m.settle();
    if (m.reset_requested) {
      m.reset_requested = false;
      m.system_reset();
      break;
    }
    if (m.debug_halt || m.locked) break;  // a DMA write hit a watchpoint; or nothing executes
    if (m.clock_off()) m.poll_low_power();
    const std::uint64_t before = m.cycles;
    if (!m.clock_off()) m.take_exceptions();
    if (m.cycles != before) break;  // stepped into a handler: stop on its first instruction
    std::uint64_t target = m.vtime.cycles_for(m.events.next_time());
    target = std::min(target, m.clock_off() ? m.low_power_due() : m.scs.next_tick_cycle());
    if (target <= m.cycles) continue;
    if (m.sleeping && m.wakes_from_sleep()) m.sleeping = false;
    if (m.sleeping) {
      // Asleep: the step is the wait for the wake-up (bounded, the
      // debugger waits on it).
      if (m.vtime.time_of(target) > sleep_limit) break;
      m.cycles = target;
      continue;
    }
    const std::uint32_t pc = m.reg(UC_ARM_REG_PC) & ~1u;
    const std::size_t depth = m.active.size();
    m.run_cpu(1);
    // A run ended by its count never looks for a sleep instruction.
    std::uint16_t insn = 0;
    if (!m.sleeping && m.active.size() == depth && (m.reg(UC_ARM_REG_PC) & ~1u) == pc + 2 && m.fetch16(pc, insn) &&
        (insn == 0xBF30 || insn == 0xBF20))
      m.enter_sleep(insn == 0xBF20);  // deep sleep too
    break;
  }
  if (s.stop.kind == DebugStop::Kind::None) s.stop = DebugStop{DebugStop::Kind::Step};
  m.debug_halt = true;
  return s.stop;
}

DebugStop DebugPort::run_to(std::uint64_t cycle, bool skip_here) {
  State& s = *s_;
  Machine& m = s.m;
  if (skip_here) {
    s.arm_skip();
  } else {
    s.skip_addr = 1;
  }
  s.stop = DebugStop{};
  m.debug_halt = false;
  // The run is bounded in time: a change of HCLK on the way moves the time
  // the cycle falls at, so each turn ends there and the next one aims again.
  while (!m.debug_halt && m.cycles < cycle) {
    const core::VirtualTime before = m.vtime;
    const std::function<bool()> rebased = [&m, &before] {
      return m.vtime.hclk != before.hclk || m.vtime.cycle_base != before.cycle_base;
    };
    m.advance(m.vtime.time_of(cycle), &rebased);
  }
  if (!m.debug_halt) s.stop = DebugStop{DebugStop::Kind::Step};
  m.debug_halt = true;
  return s.stop;
}

void DebugPort::add_breakpoint(std::uint32_t addr) {
  State& s = *s_;
  addr &= ~1u;
  if (s.breakpoints.contains(addr)) return;
  uc_hook h = 0;
  check(uc_hook_add(s.m.uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(code_hook), &s, addr, addr), "breakpoint");
  s.breakpoints.emplace(addr, h);
  s.remove_cache(addr, 2);
}

bool DebugPort::remove_breakpoint(std::uint32_t addr) {
  State& s = *s_;
  addr &= ~1u;
  auto it = s.breakpoints.find(addr);
  if (it == s.breakpoints.end()) return false;
  uc_hook_del(s.m.uc, it->second);
  s.breakpoints.erase(it);
  s.remove_cache(addr, 2);
  return true;
}

void DebugPort::add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
  State& s = *s_;
  if (len == 0) throw std::invalid_argument("watchpoint of no bytes");
  const int type = kind == WatchKind::Write  ? UC_HOOK_MEM_WRITE
                   : kind == WatchKind::Read ? UC_HOOK_MEM_READ
                                             : (UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE);
  uc_hook h = 0;
  check(uc_hook_add(s.m.uc, &h, type, reinterpret_cast<void*>(mem_hook), &s, addr,
                    static_cast<std::uint64_t>(addr) + len - 1),
        "watchpoint");
  s.watches.push_back(State::Watch{addr, len, kind, h});
  s.update_every_insn_hook();
}

bool DebugPort::remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
  State& s = *s_;
  auto it = std::find_if(s.watches.begin(), s.watches.end(),
                         [&](const State::Watch& w) { return w.addr == addr && w.len == len && w.kind == kind; });
  if (it == s.watches.end()) return false;
  uc_hook_del(s.m.uc, it->hook);
  s.watches.erase(it);
  s.update_every_insn_hook();
  return true;
}

void DebugPort::clear_breakpoints_and_watchpoints() {
  State& s = *s_;
  while (!s.breakpoints.empty()) remove_breakpoint(s.breakpoints.begin()->first);
  while (!s.watches.empty()) {
    const auto w = s.watches.back();
    remove_watchpoint(w.addr, w.len, w.kind);
  }
}

// -------------------------------------------------------------- registers

std::uint32_t DebugPort::read_register(int n) const {
  const Machine& m = s_->m;
  if (n >= kR0 && n <= kLr) return m.reg(kCoreIds[n]);
  switch (n) {
    case kPc: return m.reg(UC_ARM_REG_PC) & ~1u;
    case kXpsr:
      // The model's view: IPSR and the IT state that Unicorn does not keep.
      return (m.reg(UC_ARM_REG_XPSR) & kXpsrFlags) | kXpsrT | thumb::it_to_xpsr(m.resume_it_at_pc()) |
             static_cast<std::uint32_t>(m.current_exception());
    case kMsp: return m.reg(UC_ARM_REG_SP);  // the process stack is not modelled: SP is always MSP
    case kPsp: return m.reg(UC_ARM_REG_PSP);
    case kPrimask: return m.reg(UC_ARM_REG_PRIMASK) & 1u;
    case kBasepri: return m.reg(UC_ARM_REG_BASEPRI) & 0xFFu;
    case kFaultmask: return m.reg(UC_ARM_REG_FAULTMASK) & 1u;
    case kControl: return m.reg(UC_ARM_REG_CONTROL) & 3u;
    default: throw std::out_of_range("no register " + std::to_string(n));
  }
}

void DebugPort::write_register(int n, std::uint32_t v) {
  Machine& m = s_->m;
  if (n >= kR0 && n <= kLr) {
    m.set_reg(kCoreIds[n], v);
    if (n == kSp && v < m.min_sp) m.min_sp = v;
    return;
  }
  switch (n) {
    case kPc:
      m.set_reg(UC_ARM_REG_PC, v | 1u);
      m.resume_pc = v & ~1u;
      m.resume_it = 0;
      m.sleeping = false;
      return;
    case kXpsr:
      // Flags only: the exception number is the model's, and an IT state
      // set from outside would not survive Unicorn.
      m.set_reg(UC_ARM_REG_XPSR, (v & kXpsrFlags) | kXpsrT);
      return;
    case kMsp: m.set_reg(UC_ARM_REG_SP, v); return;
    case kPsp: m.set_reg(UC_ARM_REG_PSP, v); return;
    case kPrimask: m.set_reg(UC_ARM_REG_PRIMASK, v & 1u); return;
    case kBasepri: m.set_reg(UC_ARM_REG_BASEPRI, v & 0xFFu); return;
    case kFaultmask: m.set_reg(UC_ARM_REG_FAULTMASK, v & 1u); return;
    case kControl: m.set_reg(UC_ARM_REG_CONTROL, v & 3u); return;
    default: throw std::out_of_range("no register " + std::to_string(n));
  }
}

// ----------------------------------------------------------------- memory

bool DebugPort::read_memory(std::uint32_t addr, std::span<std::uint8_t> out) const {
  const Machine& m = s_->m;
  for (std::size_t i = 0; i < out.size();) {
    const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
    if (const std::uint8_t* p = m.host_ptr(a, 1)) {
      out[i++] = *p;
      continue;
    }
    std::uint32_t word = 0;
    const std::uint32_t aligned = a & ~3u;
    if (a >= mem::kRamBitBand && a < mem::kRamBitBand + mem::kRamSize * 32) {
      const std::uint32_t off = aligned - mem::kRamBitBand;
      word = (m.ram[off >> 5] >> ((off >> 2) & 7u)) & 1u;
    } else if (a >= mem::kPeriphBitBand && a < mem::kPeriphBitBand + mem::kPeriphBitBandSize) {
      const std::uint32_t off = aligned - mem::kPeriphBitBand;
      const std::uint32_t target = mem::kPeriphBase + (off >> 5);
      try {
        word = (s_->board.peek(target & ~3u) >> (8 * (target & 3u) + ((off >> 2) & 7u))) & 1u;
      } catch (const std::out_of_range&) {
        return false;
      }
    } else {
      try {
        word = s_->board.peek(aligned);
      } catch (const std::out_of_range&) {
        return false;
      }
    }
    for (; i < out.size() && ((addr + i) & ~3u) == aligned; ++i)
      out[i] = static_cast<std::uint8_t>(word >> (8 * ((addr + i) & 3u)));
  }
  return true;
}

bool DebugPort::write_memory(std::uint32_t addr, std::span<const std::uint8_t> in) {
  Machine& m = s_->m;
  std::size_t i = 0;
  while (i < in.size()) {
    const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
    if (m.host_ptr(a, 1) != nullptr) {
      if (a < mem::kRamBase || a >= mem::kRamBase + mem::kRamSize) return false;  // flash
      m.ram[a - mem::kRamBase] = in[i++];
      continue;
    }
    // Registers: the widest aligned access that fits, as a processor would.
    unsigned size = 1;
    if ((a & 3u) == 0 && in.size() - i >= 4) size = 4;
    else if ((a & 1u) == 0 && in.size() - i >= 2) size = 2;
    std::uint32_t v = 0;
    std::memcpy(&v, in.data() + i, size);
    if (!m.bus_access(a, size, v, true)) return false;
    i += size;
  }
  return true;
}

namespace {

bool in_flash(std::uint32_t addr, std::uint64_t len) {
  return addr >= mem::kFlashBase && addr - mem::kFlashBase + len <= mem::kFlashSize;
}

}  // namespace

bool DebugPort::erase_flash(std::uint32_t addr, std::uint32_t len) {
  State& s = *s_;
  if (!in_flash(addr, len)) return false;
  std::fill_n(s.m.flash.begin() + (addr - mem::kFlashBase), len, std::uint8_t{0xFF});
  ++s.m.flash_writes;
  s.dirty_lo = std::min(s.dirty_lo, addr);
  s.dirty_hi = std::max(s.dirty_hi, addr + len);
  return true;
}

bool DebugPort::program_flash(std::uint32_t addr, std::span<const std::uint8_t> data) {
  State& s = *s_;
  if (!in_flash(addr, data.size())) return false;
  std::copy(data.begin(), data.end(), s.m.flash.begin() + (addr - mem::kFlashBase));
  ++s.m.flash_writes;
  s.dirty_lo = std::min(s.dirty_lo, addr);
  s.dirty_hi = std::max<std::uint32_t>(s.dirty_hi, addr + static_cast<std::uint32_t>(data.size()));
  return true;
}

void DebugPort::flash_done() {
  State& s = *s_;
  if (s.dirty_lo >= s.dirty_hi) return;
  // Code translated or analysed from the old contents is stale.
  s.remove_cache(s.dirty_lo, s.dirty_hi - s.dirty_lo);
  s.remove_cache(s.dirty_lo - mem::kFlashBase, s.dirty_hi - s.dirty_lo);
  std::fill(s.m.flash_blocks.begin(), s.m.flash_blocks.end(), Machine::BlockInfo{});
  s.dirty_lo = UINT32_MAX;
  s.dirty_hi = 0;
}

void DebugPort::reset() {
  Machine& m = s_->m;
  m.reset_requested = false;
  m.system_reset();
  s_->stop = DebugStop{DebugStop::Kind::Reset};
  m.debug_halt = true;
}

}  // namespace vbsim

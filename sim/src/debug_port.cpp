// The debugger's side of the board. Breakpoints are the processor's own
// (checked before an instruction runs); watchpoints watch every data access
// while any is set and stop the run just after the accessing instruction.
#include "vbsim/debug.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <vector>

#include "core/machine.hpp"

namespace vbsim {

using core::Machine;
namespace mem = core::mem;
using core::kXpsrFlags;

namespace {
constexpr std::uint64_t kMaxSleepStep = 1 * kPicosPerSecond;

bool overlaps(std::uint32_t a, std::uint32_t alen, std::uint32_t b, std::uint32_t blen) {
  return static_cast<std::uint64_t>(a) < static_cast<std::uint64_t>(b) + blen &&
         static_cast<std::uint64_t>(b) < static_cast<std::uint64_t>(a) + alen;
}

}  // namespace

struct DebugPort::State final : core::DebugHooks {
  Board& board;
  Machine& m;
  DebugStop stop;

  struct Watch {
    std::uint32_t addr, len;
    WatchKind kind;
  };
  std::set<std::uint32_t> breakpoints;
  std::vector<Watch> watches;

  // Flash range changed by programming, invalidated at flash_done().
  std::uint32_t dirty_lo = UINT32_MAX, dirty_hi = 0;

  State(Board& b, Machine& impl) : board(b), m(impl) {}

  void halt_with(DebugStop s) {
    stop = std::move(s);
    m.halt();
  }

  bool bkpt(std::uint32_t pc) override {
    halt_with(DebugStop{DebugStop::Kind::Bkpt, pc});
    return true;
  }
  void breakpoint(std::uint32_t pc) override { halt_with(DebugStop{DebugStop::Kind::Breakpoint, pc}); }

  // The instruction completes; the run stops right after it.
  void accessed(std::uint32_t addr, unsigned size, bool write) override {
    if (m.halted()) return;
    for (const Watch& w : watches) {
      const bool kind_ok = w.kind == WatchKind::Access || (w.kind == WatchKind::Write) == write;
      if (!kind_ok || !overlaps(addr, size, w.addr, w.len)) continue;
      halt_with(DebugStop{DebugStop::Kind::Watchpoint, w.addr, w.kind});
      return;
    }
  }

  void dma_wrote(std::uint32_t addr, unsigned size) override {
    if (m.halted()) return;
    for (const Watch& w : watches) {
      if (w.kind == WatchKind::Read || !overlaps(addr, size, w.addr, w.len)) continue;
      DebugStop s{DebugStop::Kind::Watchpoint, w.addr, w.kind};
      s.by_dma = true;
      s.master = "DMA";
      halt_with(std::move(s));
      return;
    }
  }

  // A breakpoint at the resume point does not stop the first instruction.
  void arm_skip() { m.cpu.skip_breakpoint_once(m.pc()); }
};

DebugPort::DebugPort(Board& board) : s_(std::make_unique<State>(board, *board.impl_)) {
  Machine& m = s_->m;
  if (m.clock.running()) throw std::logic_error("a debugger cannot attach from inside a run");
  if (m.debugger() != nullptr) throw std::logic_error("the board already has a debugger attached");
  s_->stop = DebugStop{DebugStop::Kind::Halted};
  m.attach_debugger(s_.get());
}

DebugPort::~DebugPort() {
  clear_breakpoints_and_watchpoints();
  s_->m.attach_debugger(nullptr);
}

bool DebugPort::halted() const { return s_->m.halted(); }

void DebugPort::halt() {
  if (s_->m.halted()) return;
  s_->halt_with(DebugStop{DebugStop::Kind::Halted});
}

void DebugPort::resume() {
  s_->arm_skip();
  s_->stop = DebugStop{};
  s_->m.resume();
}

DebugStop DebugPort::last_stop() const {
  DebugStop s = s_->stop;
  if (s.kind == DebugStop::Kind::Breakpoint && read_register(kPc) != s.addr) s = DebugStop{DebugStop::Kind::Step};
  return s;
}

DebugStop DebugPort::step() {
  State& s = *s_;
  s.arm_skip();
  s.stop = DebugStop{DebugStop::Kind::Step};
  s.m.step(s.m.clock.now() + kMaxSleepStep);
  if (s.stop.kind == DebugStop::Kind::None) s.stop = DebugStop{DebugStop::Kind::Step};
  return s.stop;
}

DebugStop DebugPort::run_to(std::uint64_t cycle, bool skip_here) {
  State& s = *s_;
  Machine& m = s.m;
  if (skip_here) s.arm_skip();
  else m.cpu.skip_breakpoint_once(1);  // odd: never a PC
  s.stop = DebugStop{};
  m.resume();
  // The run is bounded in time: a change of HCLK on the way moves the time
  // the cycle falls at, so each turn ends there and the next one aims again.
  while (!m.halted() && m.clock.cycles() < cycle) {
    const core::VirtualTime before = m.clock.vtime();
    const std::function<bool()> rebased = [&m, &before] {
      return m.clock.vtime().hclk != before.hclk || m.clock.vtime().cycle_base != before.cycle_base;
    };
    m.advance(m.clock.time_of(cycle), &rebased);
  }
  if (!m.halted()) s.stop = DebugStop{DebugStop::Kind::Step};
  m.halt();
  return s.stop;
}

void DebugPort::add_breakpoint(std::uint32_t addr) {
  addr &= ~1u;
  if (s_->breakpoints.insert(addr).second) s_->m.cpu.set_breakpoint(addr, true);
}

bool DebugPort::remove_breakpoint(std::uint32_t addr) {
  addr &= ~1u;
  if (s_->breakpoints.erase(addr) == 0) return false;
  s_->m.cpu.set_breakpoint(addr, false);
  return true;
}

void DebugPort::add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
  State& s = *s_;
  if (len == 0) throw std::invalid_argument("watchpoint of no bytes");
  s.watches.push_back(State::Watch{addr, len, kind});
  s.m.cpu.watch_data(true);
}

bool DebugPort::remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
  State& s = *s_;
  auto it = std::find_if(s.watches.begin(), s.watches.end(),
                         [&](const State::Watch& w) { return w.addr == addr && w.len == len && w.kind == kind; });
  if (it == s.watches.end()) return false;
  s.watches.erase(it);
  s.m.cpu.watch_data(!s.watches.empty());
  return true;
}

void DebugPort::clear_breakpoints_and_watchpoints() {
  State& s = *s_;
  while (!s.breakpoints.empty()) remove_breakpoint(*s.breakpoints.begin());
  s.watches.clear();
  s.m.cpu.watch_data(false);
}

// -------------------------------------------------------------- registers

std::uint32_t DebugPort::read_register(int n) const {
  const cpu::State& st = s_->m.st();
  if (n >= kR0 && n <= kLr) return st.r[static_cast<std::size_t>(n - kR0)];
  switch (n) {
    case kPc: return st.r[cpu::kPc];
    case kXpsr: return st.xpsr();
    case kMsp: return st.msp();
    case kPsp: return st.psp();
    case kPrimask: return st.primask & 1u;
    case kBasepri: return st.basepri;
    case kFaultmask: return st.faultmask & 1u;
    case kControl: return st.control & 3u;
    default: throw std::out_of_range("no register " + std::to_string(n));
  }
}

void DebugPort::write_register(int n, std::uint32_t v) {
  Machine& m = s_->m;
  cpu::State& st = m.st();
  if (n >= kR0 && n <= kLr) {
    st.r[static_cast<std::size_t>(n - kR0)] = n == kSp ? v & ~3u : v;
    if (n == kSp) m.exceptions.note_sp(v);
    return;
  }
  switch (n) {
    case kPc:
      st.r[cpu::kPc] = v & ~1u;
      st.it = 0;
      m.power.set_sleeping(false);
      return;
    case kXpsr:
      // Flags and the IT state; the exception number is the model's.
      st.apsr = v & kXpsrFlags;
      st.it = cpu::it_from_xpsr(v);
      return;
    case kMsp: st.set_msp(v); return;
    case kPsp: st.set_psp(v); return;
    case kPrimask: st.primask = v & 1u; return;
    case kBasepri: st.basepri = static_cast<std::uint8_t>(v); return;
    case kFaultmask: st.faultmask = v & 1u; return;
    case kControl:
      // SPSEL belongs to the thread: in a handler the main stack stays in use.
      st.set_mode(st.ipsr, static_cast<std::uint8_t>(st.handler_mode() ? (v & 1u) : (v & 3u)));
      return;
    default: throw std::out_of_range("no register " + std::to_string(n));
  }
}

// ----------------------------------------------------------------- memory

bool DebugPort::read_memory(std::uint32_t addr, std::span<std::uint8_t> out) const {
  const Machine& m = s_->m;
  for (std::size_t i = 0; i < out.size();) {
    const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
    if (const std::uint8_t* p = m.map.host_ptr(a, 1)) {
      out[i++] = *p;
      continue;
    }
    std::uint32_t word = 0;
    const std::uint32_t aligned = a & ~3u;
    if (a >= mem::kRamBitBand && a < mem::kRamBitBand + mem::kRamSize * 32) {
      const std::uint32_t off = aligned - mem::kRamBitBand;
      word = (m.map.ram()[off >> 5] >> ((off >> 2) & 7u)) & 1u;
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
    if (m.map.host_ptr(a, 1) != nullptr) {
      if (a < mem::kRamBase || a >= mem::kRamBase + mem::kRamSize) return false;  // flash
      m.map.ram()[a - mem::kRamBase] = in[i++];
      continue;
    }
    // Registers: the widest aligned access that fits, as a processor would.
    unsigned size = 1;
    if ((a & 3u) == 0 && in.size() - i >= 4) size = 4;
    else if ((a & 1u) == 0 && in.size() - i >= 2) size = 2;
    std::uint32_t v = 0;
    std::memcpy(&v, in.data() + i, size);
    if (!m.map.access(a, size, v, true)) return false;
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
  std::fill_n(s.m.map.flash().begin() + (addr - mem::kFlashBase), len, std::uint8_t{0xFF});
  s.m.map.note_flash_written();
  s.dirty_lo = std::min(s.dirty_lo, addr);
  s.dirty_hi = std::max(s.dirty_hi, addr + len);
  return true;
}

bool DebugPort::program_flash(std::uint32_t addr, std::span<const std::uint8_t> data) {
  State& s = *s_;
  if (!in_flash(addr, data.size())) return false;
  std::copy(data.begin(), data.end(), s.m.map.flash().begin() + (addr - mem::kFlashBase));
  s.m.map.note_flash_written();
  s.dirty_lo = std::min(s.dirty_lo, addr);
  s.dirty_hi = std::max<std::uint32_t>(s.dirty_hi, addr + static_cast<std::uint32_t>(data.size()));
  return true;
}

void DebugPort::flash_done() {
  State& s = *s_;
  if (s.dirty_lo >= s.dirty_hi) return;
  s.m.map.flash_changed(s.dirty_lo, s.dirty_hi - s.dirty_lo);  // code decoded from the old contents
  s.dirty_lo = UINT32_MAX;
  s.dirty_hi = 0;
}

void DebugPort::reset() {
  Machine& m = s_->m;
  m.cancel_reset_request();
  m.system_reset();
  s_->stop = DebugStop{DebugStop::Kind::Reset};
  m.halt();
}

}  // namespace vbsim

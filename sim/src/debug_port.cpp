// The debugger's side of the board: the run is driven through its
// RunControl (halt, steps, breakpoints, watchpoints); registers and memory
// are read and written here the way a debug port sees them.
#include "vbsim/debug.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/machine.hpp"

namespace vbsim {

using core::Machine;
namespace mem = core::mem;
using core::kXpsrFlags;

// dirty_lo = UINT32_MAX with dirty_hi = 0 means no flash range is pending. The range is half-open.
struct DebugPort::State {
  Board& board;
  Machine& m;
  core::RunControl& run;

  // Flash range changed by programming, invalidated at flash_done().
  std::uint32_t dirty_lo = UINT32_MAX, dirty_hi = 0;

  State(Board& b, Machine& impl) : board(b), m(impl), run(impl.run_control()) {}
};

// Attaches to the run control for the port's lifetime; the destructor detaches.
DebugPort::DebugPort(Board& board) : s_(std::make_unique<State>(board, *board.impl_)) { s_->run.attach(); }

DebugPort::~DebugPort() { s_->run.detach(); }

bool DebugPort::halted() const { return s_->run.halted(); }

void DebugPort::halt() {
  // Not called when already halted, so the stop recorded earlier is not replaced by a Halted one.
  if (!s_->run.halted()) s_->run.halt(DebugStop{DebugStop::Kind::Halted});
}

void DebugPort::resume() { s_->run.resume(); }

DebugStop DebugPort::last_stop() const { return s_->run.last_stop(); }

DebugStop DebugPort::step() { return s_->run.step(); }

DebugStop DebugPort::run_to(std::uint64_t cycle, bool skip_here) { return s_->run.run_to(cycle, skip_here); }

void DebugPort::add_breakpoint(std::uint32_t addr) { s_->run.add_breakpoint(addr); }

bool DebugPort::remove_breakpoint(std::uint32_t addr) { return s_->run.remove_breakpoint(addr); }

void DebugPort::add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
  s_->run.add_watchpoint(addr, len, kind);
}

bool DebugPort::remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
  return s_->run.remove_watchpoint(addr, len, kind);
}

void DebugPort::clear_breakpoints_and_watchpoints() { s_->run.clear_breakpoints_and_watchpoints(); }

// -------------------------------------------------------------- registers

std::uint32_t DebugPort::read_register(int n) const {
  const cpu::State& st = s_->m.st();
  // R0..LR are taken as contiguous ids, indexed by their distance from kR0.
  if (n >= kR0 && n <= kLr) return st.r[static_cast<std::size_t>(n - kR0)];
  switch (n) {
    case kPc: return st.r[cpu::kPc];
    case kXpsr: return st.xpsr();
    case kMsp: return st.msp();
    case kPsp: return st.psp();
    // PRIMASK, FAULTMASK and CONTROL are reported masked to their defined bits.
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
    // SP is stored rounded down to a word, so 0x20000FFE reads back as 0x20000FFC.
    st.r[static_cast<std::size_t>(n - kR0)] = n == kSp ? v & ~3u : v;
    if (n == kSp) m.exceptions.note_sp(v);
    return;
  }
  switch (n) {
    case kPc:
      // The Thumb bit is dropped, so 0x08000101 becomes 0x08000100. The IT state is cleared and
      // sleep ended, so the core runs from the new PC.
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
    // Memory backed by the host is read byte by byte; everything else is read a whole aligned word
    // at a time.
    if (const std::uint8_t* p = m.map.host_ptr(a, 1)) {
      out[i++] = *p;
      continue;
    }
    std::uint32_t word = 0;
    const std::uint32_t aligned = a & ~3u;
    if (a >= mem::kRamBitBand && a < mem::kRamBitBand + mem::kRamSize * 32) {
      const std::uint32_t off = aligned - mem::kRamBitBand;
      // Each word of the RAM bit-band alias maps one bit: off >> 5 is the byte and bits 2..4 of
      // off give the bit. Offset 0x24 gives byte 1, bit 1. The word is 0 or 1.
      word = (m.map.ram()[off >> 5] >> ((off >> 2) & 7u)) & 1u;
    } else if (a >= mem::kPeriphBitBand && a < mem::kPeriphBitBand + mem::kPeriphBitBandSize) {
      const std::uint32_t off = aligned - mem::kPeriphBitBand;
      const std::uint32_t target = mem::kPeriphBase + (off >> 5);
      try {
        // The target byte is reached through the aligned word that holds it, shifted by its byte
        // lane and then by the bit.
        word = (s_->board.peek(target & ~3u) >> (8 * (target & 3u) + ((off >> 2) & 7u))) & 1u;
      } catch (const std::out_of_range&) {
        // Bytes before the failing address have already been stored in out.
        return false;
      }
    } else {
      try {
        word = s_->board.peek(aligned);
      } catch (const std::out_of_range&) {
        return false;
      }
    }
    // One peeked word serves every requested byte inside it.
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
      // Host memory outside RAM is flash, which changes only through erase_flash and
      // program_flash. Earlier bytes stay written.
      if (a < mem::kRamBase || a >= mem::kRamBase + mem::kRamSize) return false;  // flash
      m.map.ram()[a - mem::kRamBase] = in[i++];
      continue;
    }
    // Registers: the widest aligned access that fits, as a processor would.
    unsigned size = 1;
    // For example, 6 bytes at 0x40010002 give one halfword access, then one word access.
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
  // len is 64-bit, so the sum cannot wrap. The subtraction happens only once addr is at or above
  // the base.
  return addr >= mem::kFlashBase && addr - mem::kFlashBase + len <= mem::kFlashSize;
}

}  // namespace

bool DebugPort::erase_flash(std::uint32_t addr, std::uint32_t len) {
  State& s = *s_;
  if (!in_flash(addr, len)) return false;
  std::fill_n(s.m.map.flash().begin() + (addr - mem::kFlashBase), len, std::uint8_t{0xFF});
  s.m.map.note_flash_written();
  s.dirty_lo = std::min(s.dirty_lo, addr);
  // The dirty range grows to cover every change until flash_done.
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
  // Nothing was changed since the last call, so there is nothing to invalidate.
  if (s.dirty_lo >= s.dirty_hi) return;
  s.m.map.flash_changed(s.dirty_lo, s.dirty_hi - s.dirty_lo);  // code decoded from the old contents
  s.dirty_lo = UINT32_MAX;
  s.dirty_hi = 0;
}

void DebugPort::reset() {
  Machine& m = s_->m;
  // Any pending reset request is dropped before the reset, and the core is left halted with a
  // Reset stop.
  m.cancel_reset_request();
  m.system_reset();
  s_->run.halt(DebugStop{DebugStop::Kind::Reset});
}

}  // namespace vbsim

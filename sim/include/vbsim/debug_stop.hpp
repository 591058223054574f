// Why a board under a debugger stopped, and the kinds of data access a
// watchpoint watches. Shared by the run that decides it (the core) and the
// debug port that reports it (vbsim/debug.hpp).
#pragma once

#include <cstdint>
#include <string>

namespace vbsim {

enum class WatchKind { Write, Read, Access };

struct DebugStop {
  enum class Kind {
    None,
    Halted,      // asked to halt (attach, interrupt)
    Step,        // a single step ended
    Breakpoint,  // addr = the breakpoint
    Watchpoint,  // addr = start of the watched range, access = its kind
    Bkpt,        // a BKPT instruction at addr
    Reset,       // held at the reset vector
  };
  DebugStop() = default;
  explicit DebugStop(Kind k, std::uint32_t a = 0, WatchKind w = WatchKind::Write) : kind(k), addr(a), access(w) {}
  Kind kind = Kind::None;
  std::uint32_t addr = 0;
  WatchKind access = WatchKind::Write;
  // Watchpoint hit by a DMA write rather than the processor; master names it.
  bool by_dma = false;
  std::string master;
};

}  // namespace vbsim

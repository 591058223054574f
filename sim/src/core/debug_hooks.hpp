// What the run tells its debugging state (debugging.hpp) of hits.
#pragma once

#include <cstdint>

namespace vbsim::core {

class DebugHooks {
 public:
  DebugHooks() = default;
  DebugHooks(const DebugHooks&) = delete;
  DebugHooks& operator=(const DebugHooks&) = delete;
  virtual ~DebugHooks() = default;
  // A BKPT instruction at pc: true if the debugger takes it (the board halts).
  virtual bool bkpt(std::uint32_t pc) = 0;
  // About to run the instruction at a breakpoint.
  virtual void breakpoint(std::uint32_t pc) = 0;
  // A data access by the processor (while watching) or a write by DMA.
  virtual void accessed(std::uint32_t addr, unsigned size, bool write) = 0;
  virtual void dma_wrote(std::uint32_t addr, unsigned size) = 0;
};

}  // namespace vbsim::core

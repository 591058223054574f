// The run's debugging state: whether a debugger is attached and holds the
// board halted, why it stopped, the breakpoints and the watchpoints. The
// debugger drives it through RunControl; the run loop hears from it only
// whether it may run, and tells it of the hits (DebugHooks).
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "core/debug_hooks.hpp"
#include "core/run_control.hpp"

namespace vbsim::core {

class Machine;

class Debugging final : public RunControl, public DebugHooks {
 public:
  explicit Debugging(Machine& m) : m_(m) {}

  // RunControl
  void attach() override;
  void detach() override;
  [[nodiscard]] bool halted() const override { return halted_; }
  void halt(const DebugStop& why) override;
  void resume() override;
  DebugStop step() override;
  DebugStop run_to(std::uint64_t cycle, bool skip_here) override;
  [[nodiscard]] DebugStop last_stop() const override;
  void add_breakpoint(std::uint32_t addr) override;
  bool remove_breakpoint(std::uint32_t addr) override;
  void add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) override;
  bool remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) override;
  void clear_breakpoints_and_watchpoints() override;

  // DebugHooks: the run's side.
  bool bkpt(std::uint32_t pc) override;
  void breakpoint(std::uint32_t pc) override;
  void accessed(std::uint32_t addr, unsigned size, bool write) override;
  void dma_wrote(std::uint32_t addr, unsigned size) override;
  // Whether any watchpoint is set (a DMA write need not be told otherwise).
  [[nodiscard]] bool watching() const { return !watches_.empty(); }

 private:
  struct Watch {
    std::uint32_t addr, len;
    WatchKind kind;
  };
  void arm_skip();

  Machine& m_;
  bool attached_ = false;
  bool halted_ = false;  // a halted board runs nothing
  DebugStop stop_;
  std::set<std::uint32_t> breakpoints_;
  std::vector<Watch> watches_;
};

}  // namespace vbsim::core

// The board as the GDB protocol's target: registers and memory through the
// debug port, breakpoints and watchpoints, continue, step, range stepping,
// going back through the recorded history, monitor commands, and a lockup
// halted and reported to the debugger. The debug port exists while a
// client is attached. The GDB server (gdb_run.cpp) serves it one turn at a
// time between slices of the board's run; the rsp fuzz target drives it the
// same way.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "gdb/target.hpp"
#include "session.hpp"
#include "vbsim/debug.hpp"
#include "vbsim/timeline.hpp"

namespace vbsim::cli {

class BoardTarget final : public gdb::Target {
 public:
  BoardTarget(Session& session, Timeline& timeline) : session_(session), board_(session.board()), timeline_(timeline) {}

  // A debugger comes (the board halts) and goes (the board runs on without
  // its breakpoints and watchpoints).
  void attach();
  void release();
  [[nodiscard]] bool attached() const { return port_ != nullptr; }
  [[nodiscard]] bool halted() const { return port_ && port_->halted(); }
  [[nodiscard]] bool range_stepping() const { return range_; }
  [[nodiscard]] bool replaying() const { return replay_; }
  [[nodiscard]] bool killed() const { return killed_; }

  // The target's share of one turn while the protocol says the debugger
  // let it run: a lockup halts it and is reported (once); a range step or a
  // replay through history goes a slice further; a breakpoint or watchpoint
  // that halted the board is reported. Between turns the board runs unless
  // halted(), range_stepping() or replaying().
  void turn(bool running);

  // Where stops are reported (to the protocol).
  std::function<void(const gdb::StopInfo&)> report;

  // gdb::Target
  std::uint32_t read_register(int n) override;
  bool write_register(int n, std::uint32_t v) override;
  bool read_memory(std::uint32_t addr, std::span<std::uint8_t> out) override;
  bool write_memory(std::uint32_t addr, std::span<const std::uint8_t> in) override;
  bool flash_erase(std::uint32_t addr, std::uint32_t len) override;
  bool flash_write(std::uint32_t addr, std::span<const std::uint8_t> data) override;
  void flash_done() override;
  bool insert_break(gdb::BreakType type, std::uint32_t addr, std::uint32_t len) override;
  bool remove_break(gdb::BreakType type, std::uint32_t addr, std::uint32_t len) override;
  void resume(const gdb::Resume& how) override;
  void interrupt() override;
  std::string monitor(std::string_view command) override;
  void detach() override { release(); }
  void kill() override;

 private:
  bool halt_on_lockup(bool running);
  void replay();
  void step_range();
  [[nodiscard]] gdb::StopInfo last_stop() const;
  [[nodiscard]] bool breakpoint_at(std::uint32_t pc) const { return kinds_.contains(pc); }
  // A debugger's write, made now and on every replay through this point.
  template <typename F>
  bool record(F fn);
  [[nodiscard]] std::string describe(const Stimulus& s) const;

  Session& session_;
  Board& board_;
  Timeline& timeline_;
  std::unique_ptr<DebugPort> port_;
  std::map<std::uint32_t, gdb::BreakType> kinds_;
  bool range_ = false;
  bool replay_ = false;
  bool replay_first_ = false;
  std::uint32_t range_start_ = 0, range_end_ = 0;
  bool killed_ = false;
  bool lockup_told_ = false;
};

}  // namespace vbsim::cli

// What the protocol needs of the thing being debugged. The simulator
// implements it over the board; tests implement it with a small fake.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vbsim::gdb {

// Register numbers of the target description (target_xml()).
inline constexpr int kNumRegisters = 23;  // r0-r12 sp lr pc xpsr msp psp primask basepri faultmask control

enum class BreakType { Software = 0, Hardware = 1, Write = 2, Read = 3, Access = 4 };

struct StopInfo {
  enum class Reason { Signal, Breakpoint, Watchpoint, Exited };
  StopInfo() = default;
  explicit StopInfo(Reason r) : reason(r) {}
  Reason reason = Reason::Signal;
  int signal = 5;                        // SIGTRAP, or SIGINT (2) for an interrupt
  BreakType type = BreakType::Software;  // Breakpoint: Software/Hardware; Watchpoint: Write/Read/Access
  std::uint32_t addr = 0;                // Watchpoint: the watched address
  std::string note;                      // said to the user before the stop (e.g. who wrote)
  int exit_code = 0;                     // Exited
  bool history_begin = false;            // going back, the start of the recorded history was reached
};

// How the target should run after a resume.
struct Resume {
  enum class Mode { Continue, Step, Range, ReverseStep, ReverseContinue };
  Mode mode = Mode::Continue;
  std::uint32_t start = 0, end = 0;  // Range: step while start <= pc < end
};

class Target {
 public:
  virtual ~Target() = default;

  [[nodiscard]] virtual std::uint32_t read_register(int n) = 0;
  virtual bool write_register(int n, std::uint32_t value) = 0;
  // False if some byte cannot be read or written.
  virtual bool read_memory(std::uint32_t addr, std::span<std::uint8_t> out) = 0;
  virtual bool write_memory(std::uint32_t addr, std::span<const std::uint8_t> in) = 0;
  virtual bool flash_erase(std::uint32_t addr, std::uint32_t len) = 0;
  virtual bool flash_write(std::uint32_t addr, std::span<const std::uint8_t> data) = 0;
  virtual void flash_done() = 0;

  // False if the type is not supported or the address is unusable.
  virtual bool insert_break(BreakType type, std::uint32_t addr, std::uint32_t len) = 0;
  virtual bool remove_break(BreakType type, std::uint32_t addr, std::uint32_t len) = 0;

  // Starts running; the stop is reported later through Protocol::stopped().
  virtual void resume(const Resume& how) = 0;
  // Asks a running target to halt (Protocol::stopped() follows).
  virtual void interrupt() = 0;

  // A monitor command; returns the text to show. Throws std::runtime_error
  // with a one-line reason for a command it does not accept.
  virtual std::string monitor(std::string_view command) = 0;

  // The debugger leaves: breakpoints and watchpoints go, the target runs on.
  virtual void detach() = 0;
  // The debugger ends the target.
  virtual void kill() = 0;
};

}  // namespace vbsim::gdb

// GDB remote-protocol bytes against a board: the packet reader and the
// server's packet handling (registers, memory, breakpoints, vCont, monitor,
// flash) on core_console.elf through the board's debug port. A resume runs
// at most 1 ms of board time and at most kResumes resumes count per input.
// What must hold: every packet gets its reply (a well-formed, correctly
// summed packet), never silence; nothing else crashes or leaks.
#include <memory>
#include <stdexcept>

#include "fuzz.hpp"
#include "gdb/monitor.hpp"
#include "gdb/protocol.hpp"
#include "gdb/rsp.hpp"
#include "vbsim/board.hpp"
#include "vbsim/debug.hpp"

using namespace vbsim;

namespace {

constexpr Picos kSlice = 1'000'000'000;  // 1 ms of board time per resume
constexpr int kResumes = 20;

class BoardTarget final : public gdb::Target {
 public:
  explicit BoardTarget(Board& b) : board_(b), port_(std::make_unique<DebugPort>(b)) {}

  std::uint32_t read_register(int n) override { return port_->read_register(n); }
  bool write_register(int n, std::uint32_t v) override {
    port_->write_register(n, v);
    return true;
  }
  bool read_memory(std::uint32_t addr, std::span<std::uint8_t> out) override { return port_->read_memory(addr, out); }
  bool write_memory(std::uint32_t addr, std::span<const std::uint8_t> in) override {
    return port_->write_memory(addr, in);
  }
  bool flash_erase(std::uint32_t addr, std::uint32_t len) override { return port_->erase_flash(addr, len); }
  bool flash_write(std::uint32_t addr, std::span<const std::uint8_t> d) override {
    return port_->program_flash(addr, d);
  }
  void flash_done() override { port_->flash_done(); }
  bool insert_break(gdb::BreakType type, std::uint32_t addr, std::uint32_t len) override {
    if (type == gdb::BreakType::Software || type == gdb::BreakType::Hardware) {
      port_->add_breakpoint(addr);
      return true;
    }
    if (len == 0) return false;
    port_->add_watchpoint(addr, len, kind(type));
    return true;
  }
  bool remove_break(gdb::BreakType type, std::uint32_t addr, std::uint32_t len) override {
    if (type == gdb::BreakType::Software || type == gdb::BreakType::Hardware) return port_->remove_breakpoint(addr);
    return port_->remove_watchpoint(addr, len, kind(type));
  }
  void resume(const gdb::Resume& how) override {
    switch (how.mode) {
      case gdb::Resume::Mode::Continue: port_->resume(); break;
      case gdb::Resume::Mode::Range:
        for (int i = 0; i < 1000; ++i) {
          (void)port_->step();
          const std::uint32_t pc = port_->read_register(DebugPort::kPc);
          if (pc < how.start || pc >= how.end) break;
        }
        report(gdb::StopInfo{});
        break;
      case gdb::Resume::Mode::Step:
        (void)port_->step();
        report(gdb::StopInfo{});
        break;
      case gdb::Resume::Mode::ReverseStep:
      case gdb::Resume::Mode::ReverseContinue: {
        gdb::StopInfo info;
        info.history_begin = true;
        report(info);
        break;
      }
    }
  }
  void interrupt() override {
    port_->halt();
    report(gdb::StopInfo{});
  }
  std::string monitor(std::string_view command) override {
    const gdb::MonitorCommand cmd = gdb::parse_monitor(command);
    if (cmd.kind == gdb::MonitorCommand::Kind::Reset || cmd.kind == gdb::MonitorCommand::Kind::ResetHalt) {
      port_->reset();
    }
    return "done";
  }
  void detach() override {}
  void kill() override {}

  // The board's share of a resume: a bounded run, then halted.
  void run_slice(bool allowed) {
    if (!port_->halted() && allowed) board_.run_for(kSlice);
    if (!port_->halted()) port_->halt();
    report(gdb::StopInfo{});
  }

  std::function<void(const gdb::StopInfo&)> report;

 private:
  static WatchKind kind(gdb::BreakType t) {
    return t == gdb::BreakType::Read     ? WatchKind::Read
           : t == gdb::BreakType::Access ? WatchKind::Access
                                         : WatchKind::Write;
  }
  Board& board_;
  std::unique_ptr<DebugPort> port_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One board for every input, powered on afresh (image, RAM, time, models).
  static Board board(vbfuzz::image("core_console.elf"));
  board.reset();
  BoardTarget target(board);
  std::string out;
  gdb::Protocol protocol(target, [&](std::string_view bytes) { out += bytes; });
  target.report = [&](const gdb::StopInfo& s) { protocol.stopped(s); };

  gdb::PacketReader mirror(gdb::Protocol::kPacketSize);  // what the server was asked
  std::vector<gdb::Frame> asked;
  int resumes = 0;
  for (std::size_t i = 0; i < size && !protocol.finished(); ++i) {
    const std::size_t before = out.size();
    const std::string_view byte = vbfuzz::text(data + i, 1);
    asked.clear();
    mirror.feed(byte, asked);
    protocol.feed(byte);
    if (protocol.running()) target.run_slice(resumes++ < kResumes);
    for (const gdb::Frame& f : asked) {
      if (f.kind != gdb::Frame::Kind::Packet && f.kind != gdb::Frame::Kind::TooLong) continue;
      if (protocol.finished()) continue;  // a detach or kill may close without more
      FUZZ_CHECK(out.find('$', before) != std::string::npos, "a packet without a reply: " + f.payload.substr(0, 80));
    }
  }
  // Everything sent is acknowledgements and well-formed packets.
  gdb::PacketReader check(1 << 20);
  std::vector<gdb::Frame> sent;
  check.feed(out, sent);
  FUZZ_CHECK(!check.mid_packet(), out.substr(out.size() > 80 ? out.size() - 80 : 0));
  for (const gdb::Frame& f : sent) {
    FUZZ_CHECK(
        f.kind == gdb::Frame::Kind::Packet || f.kind == gdb::Frame::Kind::Ack || f.kind == gdb::Frame::Kind::Nack,
        f.payload.substr(0, 80));
  }
  return 0;
}

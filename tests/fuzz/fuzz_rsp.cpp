// GDB remote-protocol bytes against a board: the packet reader, the
// server's packet handling and the simulator's own board target (registers,
// memory, breakpoints and watchpoints, vCont and range stepping, reverse
// execution through the recorded history, monitor commands, flash) on
// core_console.elf, served turn by turn as the GDB server serves it. A
// resumed board runs in slices of kSlice, at most kBudget of board time and
// kTurns turns per input; past either, the client interrupts it (Ctrl-C)
// as a user would.
// What must hold: every packet gets its reply (a well-formed, correctly
// summed packet), a resume its stop reply, never silence; nothing else
// crashes, hangs or leaks.
#include <string>
#include <vector>

#include "fuzz.hpp"
#include "gdb/protocol.hpp"
#include "gdb/rsp.hpp"
#include "gdb_target.hpp"
#include "session.hpp"
#include "vbsim/board.hpp"
#include "vbsim/timeline.hpp"

using namespace vbsim;
using namespace vbsim::cli;

namespace {

constexpr Picos kSlice = kPicosPerMilli;        // board time between turns
constexpr Picos kBudget = 10 * kPicosPerMilli;  // board time one input may use
constexpr int kTurns = 64;                      // turns one input may use
// Snapshots often enough that going back has several to choose from.
constexpr Picos kHistoryInterval = 2 * kPicosPerMilli;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One board for every input, powered on afresh (image, RAM, time, models).
  static Board board(vbfuzz::image("core_console.elf"));
  board.reset();
  Session session(board, SessionFiles{}, -1);
  Timeline timeline(board, kHistoryInterval);
  BoardTarget target(session, timeline);
  std::string out;
  gdb::Protocol protocol(target, [&](std::string_view bytes) { out += bytes; });
  target.report = [&](const gdb::StopInfo& s) { protocol.stopped(s); };
  target.attach();
  // As under the server: the board does not run while the debugger holds it.
  session.set_hold([&] { return target.halted() || target.range_stepping() || target.replaying(); });
  const Picos end = board.now() + kBudget;
  int turns = 0;

  gdb::PacketReader mirror(gdb::Protocol::kPacketSize);  // what the server was asked
  std::vector<gdb::Frame> asked;
  for (std::size_t i = 0; i < size && !protocol.finished(); ++i) {
    const std::size_t before = out.size();
    const std::string_view byte = vbfuzz::text(data + i, 1);
    asked.clear();
    mirror.feed(byte, asked);
    protocol.feed(byte);
    // The server's turns until the board stops again.
    while (!protocol.finished()) {
      timeline.tick();
      target.turn(protocol.running());
      if (!protocol.running()) break;
      if (++turns > kTurns || board.now() >= end) {
        protocol.feed("\x03");
        continue;
      }
      if (!target.halted() && !target.range_stepping() && !target.replaying()) {
        session.run_to(std::min(end, board.now() + kSlice));
      }
    }
    for (const gdb::Frame& f : asked) {
      if (f.kind != gdb::Frame::Kind::Packet && f.kind != gdb::Frame::Kind::TooLong) continue;
      if (protocol.finished()) continue;  // a detach or kill may close without more
      FUZZ_CHECK(out.find('$', before) != std::string::npos, "a packet without a reply: " + f.payload.substr(0, 80));
    }
  }
  if (target.attached()) target.release();
  session.set_hold(nullptr);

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

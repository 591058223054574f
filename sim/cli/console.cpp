#include "console.hpp"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "console_input.hpp"
#include "held_input.hpp"
#include "stop.hpp"

namespace vbsim::cli {

namespace {

// Raw mode for the life of the object: every key goes to the board as
// typed (Ctrl-C included), nothing echoed locally.
class RawTerminal {
 public:
  explicit RawTerminal(int fd) : fd_(fd) {
    if (!isatty(fd_) || tcgetattr(fd_, &saved_) != 0) return;
    termios raw = saved_;
    cfmakeraw(&raw);  // output unaltered too: the board sends its own CR LF
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(fd_, TCSANOW, &raw) == 0;
  }
  ~RawTerminal() {
    if (active_) tcsetattr(fd_, TCSANOW, &saved_);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

void note(const std::string& text) {
  const std::string line = "\r\n[" + text + "]\r\n";
  (void)!write(2, line.data(), line.size());
}

// Wall-clock pacing: how much virtual time one step may cover at most, so
// keys stay responsive even when the board runs slower than real time.
constexpr Picos kMaxStep = 20 * kPicosPerMilli;
constexpr auto kPoll = std::chrono::milliseconds(5);
constexpr int kAdcStepMillivolts = 100;

}  // namespace

int run_interactive(Session& session) {
  Board& board = session.board();
  catch_stop_signals();

  RawTerminal raw(0);
  const bool piped = !isatty(0);
  HeldInput held;
  if (!piped) {
    (void)!write(2, kConsoleHelp.data(), kConsoleHelp.size());
    (void)!write(2, "\r\n", 2);
  } else {
    // No keyboard: stdin bytes are the console input, as they come.
    static constexpr std::string_view kPiped =
        "voltbench-sim: console input from stdin, held until USART1 receives, running in real time until "
        "interrupted\n";
    (void)!write(2, kPiped.data(), kPiped.size());
  }

  ConsoleInput input;
  bool stdin_open = true;
  int adc_mv = static_cast<int>(std::lround(session.adc_volts() * 1000));
  const auto wall_start = std::chrono::steady_clock::now();
  const Picos virtual_start = board.now();

  const auto send = [&](const std::string& bytes) {
    if (bytes.empty()) return;
    if (piped) {
      held.add(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    } else {
      board.send(bytes);
    }
  };

  for (;;) {
    if (stop_signal() != 0) return 128 + stop_signal();
    if (board.locked_up()) return 0;  // the caller says so once the terminal is back

    // Catch up with the wall clock, a bounded step at a time.
    const auto elapsed = std::chrono::steady_clock::now() - wall_start;
    const Picos wall = virtual_start +
        static_cast<Picos>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) * 1000;
    if (wall > board.now()) {
      const Picos step_end = std::min(wall, board.now() + kMaxStep);
      held.pump(board, step_end);
      session.run_to(step_end);
    }

    pollfd pfd{0, POLLIN, 0};
    const int timeout = board.now() >= wall ? static_cast<int>(kPoll.count()) : 0;
    const bool can_read = stdin_open && held.wants_more();
    if (!can_read || poll(&pfd, 1, timeout) <= 0) {
      if (!can_read) usleep(static_cast<useconds_t>(timeout) * 1000);
      continue;
    }
    std::uint8_t buf[256];
    const ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) {
      stdin_open = false;  // keep the board running until a signal
      continue;
    }
    std::string to_board;
    for (ssize_t i = 0; i < n; ++i) {
      const auto cmd = input.feed(buf[i]);
      if (!cmd) continue;
      using K = ConsoleCommand::Kind;
      if (cmd->kind != K::Send && !to_board.empty()) {
        send(to_board);
        to_board.clear();
      }
      switch (cmd->kind) {
        case K::Send:
          to_board += static_cast<char>(cmd->byte);
          break;
        case K::Key1:
        case K::Key2: {
          Stimulus s;
          s.key = cmd->kind == K::Key1 ? 1 : 2;
          s.kind = Stimulus::Kind::KeyDown;
          s.at = board.now();
          session.apply(s);
          s.kind = Stimulus::Kind::KeyUp;
          s.at += kClickHold;
          session.schedule(s);
          note("KEY" + std::to_string(s.key) + " click");
          break;
        }
        case K::AdcUp:
        case K::AdcDown: {
          adc_mv += cmd->kind == K::AdcUp ? kAdcStepMillivolts : -kAdcStepMillivolts;
          adc_mv = std::clamp(adc_mv, 0, static_cast<int>(std::lround(kAdcMaxVolts * 1000)));
          Stimulus s;
          s.kind = Stimulus::Kind::Adc;
          s.volts = adc_mv / 1000.0;
          s.at = board.now();
          session.apply(s);
          char text[48];
          std::snprintf(text, sizeof text, "PC1 = %.2f V", s.volts);
          note(text);
          break;
        }
        case K::Quit:
          send(to_board);
          return 0;
        case K::Help:
          note(std::string(kConsoleHelp));
          break;
      }
    }
    send(to_board);
  }
}

}  // namespace vbsim::cli

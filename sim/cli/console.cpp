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

namespace vbsim::cli {

namespace {

volatile sig_atomic_t g_signal = 0;

extern "C" void on_signal(int sig) { g_signal = sig; }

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

int run_interactive(Session& session, const std::function<bool(int)>& serve) {
  Board& board = session.board();
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);

  RawTerminal raw(0);
  if (isatty(0)) {
    (void)!write(2, kConsoleHelp.data(), kConsoleHelp.size());
    (void)!write(2, "\r\n", 2);
  } else {
    // No keyboard: stdin bytes are the console input, as they come.
    static constexpr std::string_view kPiped =
        "voltbench-sim: console input from stdin, running in real time until interrupted\n";
    (void)!write(2, kPiped.data(), kPiped.size());
  }

  ConsoleInput input;
  bool stdin_open = true;
  int adc_mv = static_cast<int>(std::lround(session.adc_volts() * 1000));
  auto wall_start = std::chrono::steady_clock::now();
  Picos virtual_start = board.now();

  for (;;) {
    if (g_signal != 0) return 128 + g_signal;
    if (serve && serve(0)) {
      // Held (by a debugger): virtual time stands still, then follows the
      // wall clock again from where it stood.
      while (g_signal == 0 && serve(50)) {
      }
      wall_start = std::chrono::steady_clock::now();
      virtual_start = board.now();
      continue;
    }

    // Catch up with the wall clock, a bounded step at a time.
    const auto elapsed = std::chrono::steady_clock::now() - wall_start;
    const Picos wall = virtual_start +
        static_cast<Picos>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) * 1000;
    if (wall > board.now()) session.run_to(std::min(wall, board.now() + kMaxStep));

    pollfd pfd{0, POLLIN, 0};
    const int timeout = board.now() >= wall ? static_cast<int>(kPoll.count()) : 0;
    if (!stdin_open || poll(&pfd, 1, timeout) <= 0) {
      if (!stdin_open) usleep(static_cast<useconds_t>(timeout) * 1000);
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
        board.send(to_board);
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
          if (!to_board.empty()) board.send(to_board);
          return 0;
        case K::Help:
          note(std::string(kConsoleHelp));
          break;
      }
    }
    if (!to_board.empty()) board.send(to_board);
  }
}

}  // namespace vbsim::cli

#include "live.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "console_input.hpp"
#include "control_commands.hpp"
#include "control_server.hpp"
#include "duration.hpp"
#include "history.hpp"
#include "pacer.hpp"
#include "serial_link.hpp"
#include "serial_port.hpp"
#include "status_line.hpp"
#include "vbsim/devices.hpp"
#include "web_server.hpp"

namespace vbsim::cli {

namespace {

using json = nlohmann::json;

volatile sig_atomic_t g_signal = 0;
extern "C" void on_live_signal(int sig) { g_signal = sig; }

// Longest virtual step between two looks at the outside world: keys and
// sockets stay responsive even when the board runs slower than real time.
constexpr Picos kPacedStep = 20 * kPicosPerMilli;
constexpr Picos kFastStep = 50 * kPicosPerMilli;
// While console bytes wait for the receiver, look at it this often.
constexpr Picos kHeldStep = kPicosPerMilli;
// Console input waiting for the board: past this, clients are not read
// (their own flow control holds them back) and control sends are refused.
constexpr std::size_t kHeldCapacity = 64 * 1024;
// Virtual time the board may run ahead of the wall before the loop sleeps.
constexpr Picos kAhead = kPicosPerMilli;
constexpr int kIdlePollMs = 20;
constexpr int kAdcStepMillivolts = 100;

// What a late client can ask for from before it came (what the panel's
// console and scope show).
bool kept_in_history(const std::string& category) {
  return category == "pin" || category == "led" || category == "dac" || category == "analog" || category == "console" ||
         category == "serial";
}

WallNanos wall_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double seconds_of(Picos t) { return static_cast<double>(t) / static_cast<double>(kPicosPerSecond); }

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t w = ::write(fd, s.data(), s.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // reader gone: the run goes on
    }
    s.remove_prefix(static_cast<std::size_t>(w));
  }
}

void note(const std::string& text) { write_all(2, "\r\n[" + text + "]\r\n"); }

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

class Live final : public LiveLoop {
 public:
  Live(Session& session, const LiveConfig& config)
      : session_(session), board_(session.board()), config_(config), pacer_(config.speed) {}

  int run();

  // What the control commands ask of the loop.
  [[nodiscard]] std::size_t serial_held(std::string_view port) const override {
    const SerialLink* l = link(port);
    return l != nullptr ? l->held() : 0;
  }
  bool queue_serial(std::string_view port, std::string_view bytes) override {
    SerialLink* l = link(port);
    if (l == nullptr) throw std::invalid_argument("no serial port " + std::string(port));
    l->hold(bytes);
    return l->receiver_ready();
  }
  void pause() override { paused_ = true; }
  void resume() override {
    if (free_running()) return;
    paused_ = waiting_ = false;
    start_clock();
  }
  void run_for(ControlServer::ClientId client, const json& request, Picos duration) override {
    runs_.push_back({client, request, board_.now() + duration});
  }
  void flush_events() override { after_step(); }
  void set_speed(std::optional<double> speed) override {
    pacer_.set_speed(speed);
    start_clock();
  }
  void quit() override { quit_ = true; }
  void add_state(json& s) const override;
  [[nodiscard]] const EventHistory& history() const override { return history_; }

 private:
  struct PendingRun {
    ControlServer::ClientId client;
    json request;
    Picos end;
  };

  [[nodiscard]] bool free_running() const { return !paused_ && !waiting_; }
  void start_clock() { pacer_.anchor(board_.now(), wall_now()); }
  void step();
  void after_step();
  void io(int timeout_ms);
  void read_keyboard();
  void on_record(Picos t, std::string_view kind, std::string_view name, double value);
  void event(const std::string& category, json e);
  SerialLink& console() { return links_.front(); }
  [[nodiscard]] const SerialLink& console() const { return links_.front(); }
  SerialLink* link(std::string_view port);
  [[nodiscard]] const SerialLink* link(std::string_view port) const;
  [[nodiscard]] bool clients_missing() const;
  void publish_serial();
  json hello() const;
  std::vector<std::pair<std::string, std::string>> extra_state() const;
  void note_lag() const;
  void report_lag();

  Session& session_;
  Board& board_;
  LiveConfig config_;
  Pacer pacer_;
  std::vector<SerialLink> links_;  // USART1 (the console) first, then every other serial port
  std::unique_ptr<ControlServer> control_;
  std::unique_ptr<ControlCommands> commands_;
  std::unique_ptr<WebServer> web_;  // after control_: gone before it
  std::unique_ptr<DisplayDecoder> decoder_;
  ConsoleInput keys_;
  bool stdin_open_ = true;

  bool paused_ = false;
  bool waiting_ = false;  // for the first serial client
  bool quit_ = false;
  bool lockup_told_ = false;
  std::vector<PendingRun> runs_;
  std::vector<std::pair<std::string, json>> events_;
  EventHistory history_;
  // Bytes on a port's wire since the last turn, grouped into one event
  // each way ("console" for USART1, "serial" for the others).
  struct ConsoleGroup {
    std::string port;
    bool out = true;
    Picos t = 0;
    std::string bytes;
  };
  std::vector<ConsoleGroup> groups_;

  std::uint64_t stalls_told_ = 0;
  WallNanos lag_told_at_ = 0;
  Picos lag_told_ = 0;
};

SerialLink* Live::link(std::string_view port) {
  for (SerialLink& l : links_) {
    if (l.port() == port) return &l;
  }
  return nullptr;
}

const SerialLink* Live::link(std::string_view port) const {
  for (const SerialLink& l : links_) {
    if (l.port() == port) return &l;
  }
  return nullptr;
}

// The board waits for a client on every port opened to one, so nothing
// any of them says at start-up is lost.
bool Live::clients_missing() const {
  return std::any_of(links_.begin(), links_.end(),
                     [](const SerialLink& l) { return l.far_end() && !l.far_end()->connected(); });
}

int Live::run() {
  struct sigaction sa {};
  sa.sa_handler = on_live_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);

  session_.set_listener(
      [this](Picos t, std::string_view kind, std::string_view name, double value) { on_record(t, kind, name, value); });
  session_.set_extra_state([this] { return extra_state(); });

  for (const std::string_view port : Devices::serial_ports()) {
    std::unique_ptr<SerialPort> far;
    if (port == "USART1" && config_.serial.kind != Endpoint::Kind::Stdio) {
      far = SerialPort::open(config_.serial);
      std::fprintf(stderr, "voltbench-sim: serial: %s\n", far->name().c_str());
    }
    for (const UartEndpoint& u : config_.uarts) {
      if (u.port != port) continue;
      far = SerialPort::open(u.where);
      std::fprintf(stderr, "voltbench-sim: %s: %s\n", u.port.c_str(), far->name().c_str());
    }
    links_.emplace_back(board_, std::string(port), std::move(far));
  }
  if (!console().far_end() && config_.display != ConsoleEncoding::Raw) {
    decoder_ = std::make_unique<DisplayDecoder>(config_.display, terminal_charset());
  }
  if (config_.control) {
    control_ = std::make_unique<ControlServer>(
        *config_.control, [this](ControlServer::ClientId c, const json& r) { commands_->handle(c, r); },
        [this] { return hello(); });
    commands_ = std::make_unique<ControlCommands>(session_, *this, *control_);
    std::fprintf(stderr, "voltbench-sim: control: %s\n", control_->name().c_str());
  }
  if (config_.web && control_) {
    web_ = std::make_unique<WebServer>(*config_.web, default_web_root(), control_->endpoint());
    std::fprintf(stderr, "voltbench-sim: web: %s\n", web_->url().c_str());
  }
  paused_ = config_.start_paused;
  // A page that opens later would miss the boot lines: with --web the board
  // waits for the first page (it resumes it) unless a serial client comes first.
  std::vector<std::string> awaited;
  for (const SerialLink& l : links_) {
    if (l.far_end() && !l.far_end()->connected()) awaited.push_back(l.far_end()->name());
  }
  waiting_ = (!awaited.empty() || web_) && config_.wait_for_client && !paused_;
  if (paused_) {
    std::fprintf(stderr, "voltbench-sim: paused at start; a control client resumes the board\n");
  } else if (waiting_ && awaited.empty()) {
    std::fprintf(stderr, "voltbench-sim: the board starts when the panel is opened\n");
  } else if (waiting_ && awaited.size() == 1) {
    std::fprintf(stderr, "voltbench-sim: the board starts when a client connects to %s\n", awaited[0].c_str());
  } else if (waiting_) {
    std::string all;
    for (const std::string& a : awaited) all += (all.empty() ? "" : ", ") + a;
    std::fprintf(stderr, "voltbench-sim: the board starts when a client has connected to each of %s\n", all.c_str());
  }

  std::optional<RawTerminal> raw;
  if (config_.keyboard) {
    raw.emplace(0);
    if (isatty(0)) {
      write_all(2, std::string(kConsoleHelp) + "\r\n");
    } else if (config_.until) {
      write_all(2, "voltbench-sim: console input from stdin, held until USART1 receives\n");
    } else {
      write_all(2, "voltbench-sim: console input from stdin, running until interrupted\n");
    }
  }
  std::fflush(stderr);
  start_clock();

  int status = 0;
  for (;;) {
    if (g_signal != 0) {
      status = 128 + g_signal;
      break;
    }
    if (quit_) break;
    if (config_.until && board_.now() >= *config_.until) break;
    if (board_.locked_up() && !lockup_told_) {
      lockup_told_ = true;
      const std::string text = "the processor locked up at " + format_seconds(board_.now()) + " s";
      if (!control_ && config_.serve) {
        // The GDB server's: it halts the board there for an attached debugger.
        write_all(2, "voltbench-sim: " + text + "; it stays locked for the debugger (a reset brings it back)\n");
      } else if (!control_) {
        // Nothing can bring it back from here: end the run at that moment.
        write_all(2, "voltbench-sim: " + text + "; the run ends here\n");
        break;
      } else {
        // A control client may still look at the board, reset it or quit.
        write_all(2, "voltbench-sim: " + text + "; paused (a control client may reset or quit)\n");
        paused_ = true;
      }
    }
    if (!board_.locked_up()) lockup_told_ = false;
    if (config_.serve && config_.serve(0)) {
      while (g_signal == 0 && config_.serve(kIdlePollMs)) {
      }
      start_clock();  // the wall clock went on; the board did not
      continue;
    }
    step();
    after_step();

    int timeout = kIdlePollMs;
    if (free_running()) {
      if (!pacer_.paced()) {
        timeout = 0;
      } else {
        const WallNanos wait = pacer_.due(board_.now() + kAhead) - wall_now();
        timeout = static_cast<int>(std::clamp<WallNanos>((wait + 999'999) / 1'000'000, 0, kIdlePollMs));
      }
    } else if (!runs_.empty()) {
      timeout = 0;
    }
    io(timeout);
  }

  after_step();
  if (decoder_) write_all(1, decoder_->flush());
  for (const auto& r : runs_) {
    if (control_) control_->error(r.client, r.request, "the simulator is ending");
  }
  runs_.clear();
  if (control_) control_->drain(500);
  note_lag();
  // The state file is written after this object is gone: leave it values.
  session_.set_listener(nullptr);
  session_.set_extra_state([extra = extra_state()] { return extra; });
  return status;
}

void Live::step() {
  const Picos now = board_.now();
  Picos target = now;
  Picos earliest_run = std::numeric_limits<Picos>::max();
  for (const auto& r : runs_) earliest_run = std::min(earliest_run, r.end);
  if (free_running()) {
    target = pacer_.paced() ? std::min(pacer_.target(wall_now(), now), now + kPacedStep) : now + kFastStep;
    if (pacer_.stalls() != stalls_told_) report_lag();
    target = std::min(target, earliest_run);
  } else if (!runs_.empty()) {
    // A "run" while paused goes as fast as it can, and stays paused after.
    target = std::min(earliest_run, now + kFastStep);
  }
  if (config_.until) target = std::min(target, *config_.until);
  for (SerialLink& l : links_) {
    if (l.held() != 0 && !l.receiver_ready()) target = std::min(target, now + kHeldStep);
  }
  for (SerialLink& l : links_) l.pump(target);
  if (target > now) session_.run_to(target);
}

void Live::after_step() {
  if (!console().far_end()) {
    const std::string out = console().take_output();
    if (!out.empty()) write_all(1, decoder_ ? decoder_->feed(out) : out);
  }
  for (SerialLink& l : links_) {
    l.flush();
    l.check_settings();
  }
  if (control_) {
    publish_serial();
    for (auto& [category, e] : events_) {
      control_->publish(category, e);
      if (kept_in_history(category)) history_.add(std::move(e));
    }
  }
  events_.clear();
  // After the events: a client sees everything up to the end of its run
  // before the reply.
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (board_.now() >= it->end) {
      if (control_) control_->reply(it->client, it->request, {{"ok", true}, {"t", board_.seconds()}});
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
}

// A group per port and direction, in the order the bytes came.
void Live::publish_serial() {
  for (ConsoleGroup& g : groups_) {
    const bool console = g.port == "USART1";
    json e = {{"event", console ? "console" : "serial"}};
    if (!console) e["port"] = g.port;
    e["t"] = seconds_of(g.t);
    e["dir"] = g.out ? "out" : "in";
    e["data"] = bytes_to_utf8_latin1(g.bytes);
    control_->publish(console ? "console" : "serial", e);
    history_.add(std::move(e));
  }
  groups_.clear();
}

void Live::on_record(Picos t, std::string_view kind, std::string_view name, double value) {
  // Called inside the board's run: only note things down here.
  if (kind == "exc") return;  // the most frequent record, and nobody here wants it
  const bool tx = kind == "uart_tx";
  if (tx || kind == "uart_rx") {
    SerialLink* l = link(name);
    if (l == nullptr) return;
    const auto byte = static_cast<std::uint8_t>(value);  // a 9-bit character goes out as its low eight
    if (tx) l->board_sent(byte);
    else l->board_received();
    if (!control_) return;
    // Consecutive bytes one way on one port make one event.
    if (groups_.empty() || groups_.back().port != name || groups_.back().out != tx) {
      groups_.push_back({std::string(name), tx, t, {}});
    }
    groups_.back().bytes += static_cast<char>(byte);
    return;
  }
  if (!control_) return;
  if (kind == "pin") {
    const int level = value > 0.5 ? 1 : 0;
    event("pin", {{"event", "pin"}, {"t", seconds_of(t)}, {"name", name}, {"value", level}});
  } else if (kind == "led") {
    event("led", {{"event", "led"}, {"t", seconds_of(t)}, {"name", name}, {"lit", value > 0.5}});
  } else if (kind == "dac" || kind == "dac_enable") {
    if (name == "DAC1") {
      event("dac", {{"event", "dac"},
                    {"t", seconds_of(t)},
                    {"name", name},
                    {"code", board_.dac_code()},
                    {"volts", board_.dac_volts()}});
    }
  } else if (kind == "adc_in") {
    event("analog", {{"event", "analog"}, {"t", seconds_of(t)}, {"name", name}, {"volts", value}});
  } else if (kind == "fault" || kind == "lockup") {
    event("fault", {{"event", "fault"}, {"t", seconds_of(t)}, {"kind", kind}, {"cause", name}});
  } else if (kind == "warning" || kind == "baud_mismatch" || kind == "format_mismatch" || kind == "rx_dropped" ||
             kind == "rx_overrun" || kind == "lost_tx" || kind == "serial_settings_mismatch") {
    event("warning", {{"event", "warning"}, {"t", seconds_of(t)}, {"kind", kind}, {"name", name}, {"value", value}});
  }
}

void Live::event(const std::string& category, json e) {
  if (kept_in_history(category) || control_->anyone_subscribed(category)) events_.emplace_back(category, std::move(e));
}

void Live::io(int timeout_ms) {
  PollSet polls;
  const bool take_input = console().held() < kHeldCapacity;
  const std::size_t stdin_index = config_.keyboard && stdin_open_ && take_input ? polls.add(0, POLLIN) : kNoFd;
  for (SerialLink& l : links_) {
    if (l.far_end()) l.far_end()->prepare(polls, l.held() < kHeldCapacity);
  }
  if (control_) control_->prepare(polls);
  polls.wait(timeout_ms);
  if (stdin_index != kNoFd && (polls.revents(stdin_index) & (POLLIN | POLLHUP | POLLERR))) read_keyboard();
  bool any_far_end = false;
  for (SerialLink& l : links_) {
    if (!l.far_end()) continue;
    any_far_end = true;
    std::string from_client;
    l.far_end()->dispatch(polls, from_client);
    l.hold(from_client);
  }
  if (waiting_ && any_far_end && !clients_missing()) {
    waiting_ = false;
    start_clock();
  }
  if (control_) control_->dispatch(polls);
}

void Live::read_keyboard() {
  std::uint8_t buf[256];
  const ssize_t n = ::read(0, buf, sizeof buf);
  if (n <= 0) {
    if (n < 0 && errno == EINTR) return;
    stdin_open_ = false;  // keep the board running until quit or a signal
    return;
  }
  for (ssize_t i = 0; i < n; ++i) {
    const auto cmd = keys_.feed(buf[i]);
    if (!cmd) continue;
    using K = ConsoleCommand::Kind;
    switch (cmd->kind) {
      case K::Send: console().hold(std::string(1, static_cast<char>(cmd->byte))); break;
      case K::Key1:
      case K::Key2: {
        Stimulus s;
        s.key = cmd->kind == K::Key1 ? 1 : 2;
        s.kind = Stimulus::Kind::KeyDown;
        s.at = board_.now();
        session_.apply(s);
        s.kind = Stimulus::Kind::KeyUp;
        s.at += kClickHold;
        session_.schedule(s);
        note("KEY" + std::to_string(s.key) + " click");
        break;
      }
      case K::AdcUp:
      case K::AdcDown: {
        // From PC1's level as last set, by a key, a control client or the script.
        int mv = static_cast<int>(std::lround(session_.adc_volts() * 1000));
        mv += cmd->kind == K::AdcUp ? kAdcStepMillivolts : -kAdcStepMillivolts;
        mv = std::clamp(mv, 0, static_cast<int>(std::lround(kAdcMaxVolts * 1000)));
        Stimulus s;
        s.kind = Stimulus::Kind::Adc;
        s.volts = mv / 1000.0;
        s.at = board_.now();
        session_.apply(s);
        char text[48];
        std::snprintf(text, sizeof text, "PC1 = %.2f V", s.volts);
        note(text);
        break;
      }
      case K::Status: note(status_line(session_)); break;
      case K::Quit: quit_ = true; return;
      case K::Help: note(std::string(kConsoleHelp)); break;
    }
  }
}

json Live::hello() const {
  json h = {{"hello", "voltbench-sim"}, {"protocol", kControlProtocol},   {"t", board_.seconds()},
            {"paused", paused_},        {"waiting_for_client", waiting_}, {"serial", console().where()}};
  json ports = json::object();
  for (const SerialLink& l : links_) {
    if (l.far_end() && l.port() != "USART1") ports[l.port()] = l.where();
  }
  if (!ports.empty()) h["uarts"] = std::move(ports);
  return h;
}

void Live::add_state(json& s) const {
  s["paused"] = paused_;
  s["waiting_for_client"] = waiting_;
  s["console_held_bytes"] = console().held();
  if (!pacer_.speed()) {
    s["speed"] = "max";
  } else {
    s["speed"] = *pacer_.speed();
  }
}

std::vector<std::pair<std::string, std::string>> Live::extra_state() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("serial", json(console().where()).dump());
  if (const SerialPort* far = console().far_end()) {
    out.emplace_back("serial_connected", far->connected() ? "true" : "false");
    out.emplace_back("serial_settings_mismatch", console().mismatch() ? "true" : "false");
    out.emplace_back("serial_bytes_dropped", std::to_string(far->overflowed()));
  }
  json uarts = json::object();
  for (const SerialLink& l : links_) {
    const SerialPort* far = l.far_end();
    if (!far || l.port() == "USART1") continue;
    uarts[l.port()] = {{"where", far->name()},
                       {"connected", far->connected()},
                       {"settings_mismatch", l.mismatch()},
                       {"bytes_dropped", far->overflowed()},
                       {"held_bytes", l.held()}};
  }
  if (!uarts.empty()) out.emplace_back("uarts", uarts.dump());
  if (pacer_.paced()) out.emplace_back("realtime_lag_s", json(seconds_of(pacer_.dropped_lag())).dump());
  return out;
}

void Live::report_lag() {
  // Told as it happens, at most every 10 s, so a loaded machine does not
  // flood the console.
  constexpr WallNanos kQuiet = 10'000'000'000;
  const WallNanos now = wall_now();
  if (lag_told_at_ != 0 && now - lag_told_at_ < kQuiet) return;
  const std::string text =
      "voltbench-sim: behind real time: " + std::to_string((pacer_.dropped_lag() - lag_told_) / kPicosPerMilli) +
      " ms of lag dropped (catching up at most 100 ms)";
  if (config_.keyboard && isatty(0)) {
    note(text);
  } else {
    write_all(2, text + "\n");
  }
  stalls_told_ = pacer_.stalls();
  lag_told_ = pacer_.dropped_lag();
  lag_told_at_ = now;
}

void Live::note_lag() const {
  if (pacer_.stalls() == 0) return;
  std::fprintf(stderr,
               "voltbench-sim: note: the board fell behind real time %llu times, %.3f s in all (it catches up "
               "at most %.0f ms at a time)\n",
               static_cast<unsigned long long>(pacer_.stalls()), seconds_of(pacer_.dropped_lag()),
               seconds_of(Pacer::kMaxCatchUp) * 1000);
}

}  // namespace

int run_live(Session& session, const LiveConfig& config) {
  g_signal = 0;
  Live live(session, config);
  try {
    return live.run();
  } catch (...) {
    session.set_listener(nullptr);
    session.set_extra_state(nullptr);
    throw;
  }
}

}  // namespace vbsim::cli

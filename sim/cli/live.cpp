#include "live.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "console_input.hpp"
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
constexpr std::size_t kHeldLimit = 1 << 20;
// Virtual time the board may run ahead of the wall before the loop sleeps.
constexpr Picos kAhead = kPicosPerMilli;
constexpr int kIdlePollMs = 20;
constexpr int kAdcStepMillivolts = 100;

// AIRCR with its key and SYSRESETREQ: the reset a debugger asks for.
constexpr std::uint32_t kAircr = 0xE000ED0C, kAircrSysReset = 0x05FA0004;

const std::vector<std::string> kCategories = {"pin", "led", "dac", "analog", "console", "serial", "fault", "warning"};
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

// A request that cannot be carried out; the message goes back to the client.
struct RequestError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Picos duration_field(const json& req, const char* key, std::optional<Picos> fallback) {
  const auto it = req.find(key);
  if (it == req.end()) {
    if (fallback) return *fallback;
    throw RequestError(std::string("\"") + key + "\" is missing (a duration such as \"1.5s\" or a number of seconds)");
  }
  if (it->is_string()) {
    try {
      return parse_duration(it->get<std::string>());
    } catch (const ParseError& e) {
      throw RequestError(std::string("\"") + key + "\": " + e.what());
    }
  }
  if (it->is_number()) {
    const double s = it->get<double>();
    if (std::isfinite(s) && s >= 0 && s <= 1e6) return static_cast<Picos>(std::llround(s * 1e12));
  }
  throw RequestError(std::string("\"") + key +
                     "\" must be a duration such as \"1.5s\" or a number of seconds (0 to 1e6)");
}

int key_field(const json& req) {
  const auto it = req.find("key");
  if (it != req.end()) {
    // NOLINTNEXTLINE(misc-redundant-expression): two comparisons of json with numbers, not one twice
    if (it->is_number_integer() && (*it == 1 || *it == 2)) return it->get<int>();
    if (it->is_string()) {
      std::string k = it->get<std::string>();
      std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      if (k == "KEY1" || k == "1") return 1;
      if (k == "KEY2" || k == "2") return 2;
    }
  }
  throw RequestError("\"key\" must be \"KEY1\" or \"KEY2\" (or 1, 2)");
}

class Live {
 public:
  Live(Session& session, const LiveConfig& config)
      : session_(session), board_(session.board()), config_(config), pacer_(config.speed) {}

  int run();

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
  [[nodiscard]] bool clients_missing() const;
  void publish_serial();
  void handle(ControlServer::ClientId client, const json& req);
  json hello() const;
  json read_memory(const json& req) const;
  json read_part(const json& req) const;
  json state() const;
  std::vector<std::pair<std::string, std::string>> extra_state() const;
  void note_lag() const;
  void report_lag();

  Session& session_;
  Board& board_;
  LiveConfig config_;
  Pacer pacer_;
  std::vector<SerialLink> links_;  // USART1 (the console) first, then every other serial port
  std::unique_ptr<ControlServer> control_;
  std::unique_ptr<WebServer> web_;  // after control_: gone before it
  std::unique_ptr<DisplayDecoder> decoder_;
  ConsoleInput keys_;
  bool stdin_open_ = true;
  int adc_mv_ = 0;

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
  adc_mv_ = static_cast<int>(std::lround(session_.adc_volts() * 1000));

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
        *config_.control, [this](ControlServer::ClientId c, const json& r) { handle(c, r); },
        [this] { return hello(); });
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
        adc_mv_ += cmd->kind == K::AdcUp ? kAdcStepMillivolts : -kAdcStepMillivolts;
        adc_mv_ = std::clamp(adc_mv_, 0, static_cast<int>(std::lround(kAdcMaxVolts * 1000)));
        Stimulus s;
        s.kind = Stimulus::Kind::Adc;
        s.volts = adc_mv_ / 1000.0;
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

// A value in the board's memory, by symbol or address: what a panel shows
// of the firmware's variables.
json Live::read_memory(const json& req) const {
  std::uint32_t size = 4;
  if (const auto it = req.find("size"); it != req.end()) {
    if (!it->is_number_integer() || (*it != 1 && *it != 2 && *it != 4)) {
      throw RequestError("\"size\" must be 1, 2 or 4 (bytes)");
    }
    size = it->get<std::uint32_t>();
  }
  const auto sym = req.find("symbol");
  const auto addr = req.find("address");
  if ((sym == req.end()) == (addr == req.end())) {
    throw RequestError("read needs exactly one of \"symbol\" (a name) or \"address\" (a number)");
  }
  std::uint32_t at = 0;
  json out = json::object();
  if (sym != req.end()) {
    if (!sym->is_string()) throw RequestError("\"symbol\" must be a string");
    const auto found = board_.symbol_address(sym->get<std::string>());
    if (!found) throw RequestError("no symbol '" + sym->get<std::string>() + "' in the image");
    at = *found;
    out["symbol"] = *sym;
  } else {
    if (!addr->is_number_unsigned() || addr->get<std::uint64_t>() > 0xFFFFFFFFull) {
      throw RequestError("\"address\" must be a number from 0 to 0xFFFFFFFF");
    }
    at = addr->get<std::uint32_t>();
  }
  if (at % size != 0)
    throw RequestError("address " + std::to_string(at) + " is not aligned to " + std::to_string(size));
  std::uint32_t value = 0;
  try {
    value = size == 1 ? board_.read8(at) : size == 2 ? board_.read16(at) : board_.read32(at);
  } catch (const std::exception&) {
    throw RequestError("address " + std::to_string(at) + " is not readable memory");
  }
  out["address"] = at;
  out["size"] = size;
  out["value"] = value;
  return out;
}

// A range of a part's contents (the NOR flash's array, the EEPROM's):
// what a test or a panel checks the firmware wrote.
json Live::read_part(const json& req) const {
  const auto bus_it = req.find("bus");
  if (bus_it == req.end() || !bus_it->is_string()) throw RequestError("\"bus\" must name a bus, e.g. \"SPI1\"");
  std::string bus = bus_it->get<std::string>();
  std::transform(bus.begin(), bus.end(), bus.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::string kind;
  if (const auto it = req.find("kind"); it != req.end()) {
    if (!it->is_string()) throw RequestError("\"kind\" must be a part's kind, e.g. \"eeprom\"");
    kind = it->get<std::string>();
  }
  const auto number = [&](const char* key, std::uint64_t fallback) -> std::uint64_t {
    const auto it = req.find(key);
    if (it == req.end()) return fallback;
    if (!it->is_number_unsigned()) throw RequestError(std::string("\"") + key + "\" must be a number from 0");
    return it->get<std::uint64_t>();
  };
  constexpr std::uint64_t kMaxRead = 65536;
  const std::uint64_t from = number("from", 0);
  const std::uint64_t length = number("length", 256);
  if (length > kMaxRead) throw RequestError("\"length\" is at most 65536 bytes a request");
  for (const auto& p : board_.devices().parts()) {
    if (p.bus != bus || p.contents.empty() || (!kind.empty() && p.kind != kind)) continue;
    if (from > p.contents.size() || length > p.contents.size() - from) {
      throw RequestError("the " + std::string(p.kind) + " on " + bus + " holds " + std::to_string(p.contents.size()) +
                         " bytes; " + std::to_string(from) + "+" + std::to_string(length) + " is past its end");
    }
    const auto range = p.contents.subspan(from, length);
    return {{"bus", p.bus},
            {"kind", p.kind},
            {"size", p.contents.size()},
            {"from", from},
            {"bytes", std::vector<int>(range.begin(), range.end())}};
  }
  throw RequestError("no part with contents on " + bus + (kind.empty() ? "" : " of kind " + kind) +
                     " (see the parts command)");
}

json Live::state() const {
  json s = json::parse(session_.state_json());
  s["paused"] = paused_;
  s["waiting_for_client"] = waiting_;
  s["console_held_bytes"] = console().held();
  s["status"] = status_line(session_);
  if (!pacer_.speed()) {
    s["speed"] = "max";
  } else {
    s["speed"] = *pacer_.speed();
  }
  return s;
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

void Live::handle(ControlServer::ClientId client, const json& req) {
  const std::string cmd = req["cmd"].get<std::string>();
  ControlServer& ctl = *control_;
  const auto ok = [&](json extra = json::object()) {
    extra["ok"] = true;
    if (!extra.contains("t")) extra["t"] = board_.seconds();
    ctl.reply(client, req, std::move(extra));
  };
  try {
    if (cmd == "press" || cmd == "release" || cmd == "click") {
      const int key = key_field(req);
      Stimulus s;
      s.key = key;
      s.at = board_.now();
      s.kind = cmd == "release" ? Stimulus::Kind::KeyUp : Stimulus::Kind::KeyDown;
      const Picos hold = cmd == "click" ? duration_field(req, "hold", kClickHold) : 0;
      session_.apply(s);
      if (cmd == "click") {
        s.kind = Stimulus::Kind::KeyUp;
        s.at += hold;
        session_.schedule(s);
      }
      ok();
    } else if (cmd == "analog") {
      std::string pin = "PC1";
      if (const auto it = req.find("pin"); it != req.end()) {
        if (!it->is_string()) throw RequestError("\"pin\" must be a pin name such as \"PC1\"");
        pin = it->get<std::string>();
        std::transform(pin.begin(), pin.end(), pin.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      }
      static const std::regex kPin("P[A-G]([0-9]|1[0-5])");
      if (!std::regex_match(pin, kPin)) throw RequestError("unknown pin '" + pin + "' (PA0..PG15)");
      try {
        (void)Devices::analog_pin(pin);
      } catch (const std::invalid_argument& e) {
        throw RequestError(e.what());
      }
      const auto v = req.find("volts");
      if (v == req.end() || !v->is_number() || !std::isfinite(v->get<double>()) || v->get<double>() < 0 ||
          v->get<double>() > kAdcMaxVolts) {
        throw RequestError("\"volts\" must be a number from 0 to 3.3");
      }
      Stimulus s;
      s.kind = Stimulus::Kind::Adc;
      s.volts = v->get<double>();
      s.pin = pin;
      s.at = board_.now();
      session_.apply(s);
      if (pin == "PC1") adc_mv_ = static_cast<int>(std::lround(s.volts * 1000));
      ok();
    } else if (cmd == "send") {
      std::string bytes;
      int given = 0;
      if (const auto it = req.find("data"); it != req.end()) {
        ++given;
        if (!it->is_string()) throw RequestError("\"data\" must be a string (one character per byte)");
        try {
          bytes = utf8_latin1_to_bytes(it->get_ref<const std::string&>());
        } catch (const std::invalid_argument& e) {
          throw RequestError(std::string("\"data\" ") + e.what());
        }
      }
      if (const auto it = req.find("bytes"); it != req.end()) {
        ++given;
        if (!it->is_array()) throw RequestError("\"bytes\" must be an array of numbers 0 to 255");
        for (const auto& b : *it) {
          if (!b.is_number_integer() || b.get<int>() < 0 || b.get<int>() > 255) {
            throw RequestError("\"bytes\" must be an array of numbers 0 to 255");
          }
          bytes += static_cast<char>(b.get<int>());
        }
      }
      if (given != 1) throw RequestError("send needs exactly one of \"data\" (a string) or \"bytes\" (numbers)");
      SerialLink* to = &console();
      if (const auto it = req.find("port"); it != req.end()) {
        std::string port = it->is_string() ? it->get<std::string>() : std::string();
        std::transform(port.begin(), port.end(), port.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        to = link(port);
        if (to == nullptr) throw RequestError("\"port\" must be USART1, USART2, USART3, UART4 or UART5");
      }
      const std::string what = to == &console() ? "console" : to->port();
      if (to->held() + bytes.size() > kHeldLimit) {
        throw RequestError(what + " input queue full: " + std::to_string(to->held()) +
                           " bytes are still waiting for the board; send again later");
      }
      to->hold(bytes);
      ok({{"queued", bytes.size()}, {"held", !to->receiver_ready()}});
    } else if (cmd == "state") {
      ok({{"state", state()}});
    } else if (cmd == "subscribe" || cmd == "unsubscribe") {
      std::set<std::string> wanted(kCategories.begin(), kCategories.end());
      if (const auto it = req.find("events"); it != req.end()) {
        if (!it->is_array()) throw RequestError("\"events\" must be an array of event names");
        wanted.clear();
        for (const auto& e : *it) {
          if (!e.is_string() ||
              std::find(kCategories.begin(), kCategories.end(), e.get<std::string>()) == kCategories.end()) {
            throw RequestError("unknown event name " + e.dump() + " (pin, led, dac, analog, console, fault, warning)");
          }
          wanted.insert(e.get<std::string>());
        }
      }
      if (cmd == "subscribe") {
        ctl.subscribe(client, wanted);
      } else {
        ctl.unsubscribe(client, wanted);
      }
      const auto& now = ctl.subscriptions(client);
      json reply = {{"events", std::vector<std::string>(now.begin(), now.end())}};
      // With the history in the same reply, nothing falls between the two.
      if (const auto it = req.find("history"); it != req.end()) {
        if (!it->is_boolean()) throw RequestError("\"history\" must be true or false");
        if (it->get<bool>() && cmd == "subscribe") reply["history"] = history_.to_json();
      }
      ok(std::move(reply));
    } else if (cmd == "history") {
      ok(history_.to_json());
    } else if (cmd == "pause") {
      paused_ = true;
      ok();
    } else if (cmd == "resume") {
      if (!free_running()) {
        paused_ = waiting_ = false;
        start_clock();
      }
      ok();
    } else if (cmd == "run") {
      const Picos d = duration_field(req, "for", std::nullopt);
      // Answered when the board gets there: at once while paused, at the
      // pace of the clock while running.
      runs_.push_back({client, req, board_.now() + d});
    } else if (cmd == "reset") {
      board_.write32(kAircr, kAircrSysReset);
      board_.run_for(0);  // the reset takes effect now, not at the next step
      after_step();
      ok();
    } else if (cmd == "read") {
      ok(read_memory(req));
    } else if (cmd == "parts") {
      json list = json::array();
      for (const auto& p : board_.devices().parts())
        list.push_back({{"bus", p.bus}, {"kind", p.kind}, {"size", p.contents.size()}});
      ok({{"parts", std::move(list)}});
    } else if (cmd == "read_part") {
      ok(read_part(req));
    } else if (cmd == "speed") {
      const auto it = req.find("speed");
      std::optional<double> speed;
      if (it != req.end() && it->is_string() && it->get<std::string>() == "max") {
        speed = std::nullopt;
      } else if (it != req.end() && it->is_number() && std::isfinite(it->get<double>()) && it->get<double>() > 0 &&
                 it->get<double>() <= 1e6) {
        speed = it->get<double>();
      } else {
        throw RequestError("\"speed\" must be virtual seconds per wall second (e.g. 1, 10) or \"max\"");
      }
      pacer_.set_speed(speed);
      start_clock();
      ok({{"speed", speed ? json(*speed) : json("max")}});
    } else if (cmd == "quit") {
      quit_ = true;
      ok();
    } else {
      throw RequestError("unknown command '" + cmd +
                         "' (press, release, click, analog, send, state, subscribe, unsubscribe, history, pause, "
                         "resume, run, reset, read, parts, read_part, speed, quit)");
    }
  } catch (const RequestError& e) {
    ctl.error(client, req, e.what());
  } catch (const json::exception& e) {
    ctl.error(client, req, std::string("bad request: ") + e.what());
  }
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

// Control-socket request lines (and the web panel's WebSocket messages,
// which become such lines) against a board running the firmware: each line
// through the server's own line handling and the protocol's commands, as
// the live loop calls them, from the firmware's running state. The loop's
// part (pacing, the console queue, runs answered later) is a small
// stand-in here that runs the board at most kBudget of board time per
// input.
// What must hold: every request gets exactly one answer, an error message
// of one line or a reply, each going out as one line of JSON that reads
// back; nothing crashes, hangs or leaks.
#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "control_commands.hpp"
#include "control_server.hpp"
#include "fuzz.hpp"
#include "session.hpp"
#include "vbsim/board.hpp"
#include "vbsim/devices.hpp"

using namespace vbsim;
using namespace vbsim::cli;
using json = nlohmann::json;

namespace {

constexpr Picos kBudget = 20 * kPicosPerMilli;  // board time one input may use
constexpr Picos kBoot = 50 * kPicosPerMilli;    // past the start-up lines, into the main loop
constexpr ControlClients::ClientId kClient = 1;

// The answers, as the server would send them.
class Clients final : public ControlClients {
 public:
  void reply(ClientId client, const json& request, json body) override {
    FUZZ_CHECK(client == kClient, "a reply to a client that asked nothing");
    FUZZ_CHECK(body.is_object() && body.contains("ok") && body["ok"].is_boolean(), body.dump());
    if (request.is_object()) {
      if (const auto id = request.find("id"); id != request.end()) body["id"] = *id;
    }
    const std::string line = wire_line(body);
    FUZZ_CHECK(line.find('\n') == line.size() - 1, line);
    FUZZ_CHECK(json::accept(line), line);
    ++answers;
  }
  void error(ClientId client, const json& request, const std::string& message) override {
    FUZZ_CHECK(vbfuzz::one_line(message), message);
    reply(client, request, {{"ok", false}, {"error", message}});
  }
  void subscribe(ClientId /*client*/, std::set<std::string> categories) override { subscribed.merge(categories); }
  void unsubscribe(ClientId /*client*/, const std::set<std::string>& categories) override {
    for (const auto& c : categories) subscribed.erase(c);
  }
  [[nodiscard]] const std::set<std::string>& subscriptions(ClientId /*client*/) const override { return subscribed; }

  int answers = 0;
  std::set<std::string> subscribed;
};

// The live loop's part, kept to what the commands can observe.
class Loop final : public LiveLoop {
 public:
  Loop(Session& session, Clients& clients) : session_(session), board_(session.board()), clients_(clients) {}

  [[nodiscard]] std::size_t serial_held(std::string_view port) const override {
    const auto it = held_.find(std::string(port));
    return it != held_.end() ? it->second.size() : 0;
  }
  bool queue_serial(std::string_view port, std::string_view bytes) override {
    const auto ports = Devices::serial_ports();
    FUZZ_CHECK(std::find(ports.begin(), ports.end(), port) != ports.end(), std::string(port));
    held_[std::string(port)] += bytes;
    return receiver_ready(port);
  }
  void pause() override { paused_ = true; }
  void resume() override { paused_ = false; }
  void run_for(ControlClients::ClientId client, const json& request, Picos duration) override {
    runs_.push_back({client, request, board_.now() + duration});
    ++later;
  }
  void flush_events() override {}
  void set_speed(std::optional<double> speed) override { speed_ = speed; }
  void quit() override { quit_ = true; }
  void add_state(json& s) const override {
    s["paused"] = paused_;
    s["console_held_bytes"] = serial_held("USART1");
    s["speed"] = speed_ ? json(*speed_) : json("max");
  }
  [[nodiscard]] const EventHistory& history() const override { return history_; }

  // Between requests: the board runs to the end of the runs asked for (as
  // far as the budget goes), taking console input when it can.
  void advance(Picos end_of_budget) {
    for (auto& r : runs_) {
      const Picos to = std::min(r.end, end_of_budget);
      if (to > board_.now()) {
        for (auto& [port, bytes] : held_) {
          if (bytes.empty() || !receiver_ready(port)) continue;
          if (port == "USART1") {
            board_.send(bytes);
          } else {
            board_.send_serial(port, bytes);
          }
          bytes.clear();
        }
        session_.run_to(to);
      }
      clients_.reply(r.client, r.request, {{"ok", true}, {"t", board_.seconds()}});
    }
    runs_.clear();
  }
  [[nodiscard]] bool quitting() const { return quit_; }
  int later = 0;

 private:
  struct Run {
    ControlClients::ClientId client;
    json request;
    Picos end;
  };
  [[nodiscard]] bool receiver_ready(std::string_view port) const { return board_.devices().serial_line(port).receiver; }

  Session& session_;
  Board& board_;
  Clients& clients_;
  std::map<std::string, std::string, std::less<>> held_;  // by serial port
  bool paused_ = false;
  bool quit_ = false;
  std::optional<double> speed_ = 1.0;
  std::vector<Run> runs_;
  EventHistory history_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One board for every input, each time as it was once booted: the start-up
  // lines out and the firmware in its main loop, where a client's requests
  // find it, so an input's short budget goes on what it asks for.
  static Board board(VB_FIRMWARE);
  static const Snapshot booted = [] {
    board.run_for(kBoot);
    return board.snapshot();
  }();
  board.restore(booted);
  Session session(board, SessionFiles{}, -1);
  Clients clients;
  Loop loop(session, clients);
  ControlCommands commands(session, loop, clients);
  const ControlServer::Handler handler = [&](ControlClients::ClientId c, const json& r) {
    const auto cmd = r.find("cmd");
    FUZZ_CHECK(r.is_object() && cmd != r.end() && cmd->is_string(), r.dump());
    commands.handle(c, r);
  };
  const Picos end = board.now() + kBudget;

  int asked = 0;
  std::string_view in = vbfuzz::text(data, size);
  while (!in.empty() && !loop.quitting()) {
    const std::size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

    const int before = clients.answers + loop.later;
    answer_line(clients, kClient, line, handler);
    std::string_view bare = line;
    if (!bare.empty() && bare.back() == '\r') bare.remove_suffix(1);
    const bool blank = bare.find_first_not_of(" \t") == std::string_view::npos;
    FUZZ_CHECK(clients.answers + loop.later == before + (blank ? 0 : 1), line);
    if (!blank) ++asked;
    loop.advance(end);
    FUZZ_CHECK(clients.answers == asked, line);  // a run's answer too, at its end

    // The latin-1 bytes of "send" round-trip.
    const ParsedRequest parsed = parse_request(bare);
    if (parsed.error.empty()) {
      if (const auto d = parsed.request.find("data"); d != parsed.request.end() && d->is_string()) {
        try {
          const std::string bytes = utf8_latin1_to_bytes(d->get_ref<const std::string&>());
          FUZZ_CHECK(bytes_to_utf8_latin1(bytes) == d->get_ref<const std::string&>(), "latin-1 round trip");
        } catch (const std::invalid_argument& e) {
          FUZZ_CHECK(vbfuzz::one_line(e.what()), e.what());
        }
      }
    }
  }
  return 0;
}

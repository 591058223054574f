// The control protocol's commands: each request object a client sends
// (through the control socket, or the web panel's WebSocket relayed to it)
// checked and carried out on the board, and answered. What belongs to the
// loop that runs the board (pacing, pause, the console input queue, runs
// answered when the board gets there) is asked of a LiveLoop; replies and
// subscriptions go through ControlClients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "history.hpp"
#include "session.hpp"

namespace vbsim::cli {

// The clients' side: where the answers go (ControlServer, or a test's fake).
class ControlClients {
 public:
  using ClientId = std::uint64_t;
  virtual ~ControlClients() = default;

  // A reply to one request: the request's "id" (if any) is copied in.
  virtual void reply(ClientId client, const nlohmann::json& request, nlohmann::json body) = 0;
  virtual void error(ClientId client, const nlohmann::json& request, const std::string& message) = 0;
  virtual void subscribe(ClientId client, std::set<std::string> categories) = 0;
  virtual void unsubscribe(ClientId client, const std::set<std::string>& categories) = 0;
  [[nodiscard]] virtual const std::set<std::string>& subscriptions(ClientId client) const = 0;
};

// What the commands ask of the loop that runs the board.
class LiveLoop {
 public:
  virtual ~LiveLoop() = default;

  // Input waiting for a serial port's receiver, in bytes (USART1's is the
  // console's); `port` is one of Devices::serial_ports().
  [[nodiscard]] virtual std::size_t serial_held(std::string_view port) const = 0;
  // Queues input for a port; returns whether its receiver takes it now.
  virtual bool queue_serial(std::string_view port, std::string_view bytes) = 0;
  virtual void pause() = 0;
  // Runs the board again (waiting for a client ends too); nothing if it runs.
  virtual void resume() = 0;
  // Answers `request` once the board has run `duration` further (at the
  // pace of the clock, or as fast as it goes while paused).
  virtual void run_for(ControlClients::ClientId client, const nlohmann::json& request, Picos duration) = 0;
  // Hands out the events the board has just recorded (before a reply that
  // follows them).
  virtual void flush_events() = 0;
  // nullopt: as fast as it goes.
  virtual void set_speed(std::optional<double> speed) = 0;
  virtual void quit() = 0;
  // The loop's fields of the "state" reply (paused, speed, ...).
  virtual void add_state(nlohmann::json& state) const = 0;
  [[nodiscard]] virtual const EventHistory& history() const = 0;
};

class ControlCommands {
 public:
  // Input a client may have waiting for one of the board's serial ports.
  static constexpr std::size_t kSerialQueueLimit = 1 << 20;

  ControlCommands(Session& session, LiveLoop& loop, ControlClients& clients)
      : session_(session), board_(session.board()), loop_(loop), clients_(clients) {}

  // One request object with a string "cmd" (parse_request's): answered
  // through the clients with a reply or an error, now or (a run) later.
  // A value the JSON library cannot convert is an error reply too; any
  // other exception is the caller's to answer (the server says the request
  // failed).
  void handle(ControlClients::ClientId client, const nlohmann::json& request);

 private:
  [[nodiscard]] nlohmann::json read_memory(const nlohmann::json& request) const;
  [[nodiscard]] nlohmann::json read_part(const nlohmann::json& request) const;
  [[nodiscard]] nlohmann::json state() const;

  Session& session_;
  Board& board_;
  LiveLoop& loop_;
  ControlClients& clients_;
};

}  // namespace vbsim::cli

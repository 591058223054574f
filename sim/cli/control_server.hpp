// The control socket's transport: clients on TCP or a Unix socket, one JSON
// object per line each way. Requests go to a handler; malformed lines get an
// error reply here and the connection stays open. Events go only to the
// clients subscribed to their category.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "control_commands.hpp"
#include "live_options.hpp"
#include "net.hpp"

namespace vbsim::cli {

inline constexpr int kControlProtocol = 1;
// Arrays and objects inside one request nest at most this deep.
inline constexpr int kMaxRequestDepth = 64;

// One request line read as JSON: the request object, or why it is not one
// (then `request` holds whatever of it can carry an "id" back: an object, or
// null).
struct ParsedRequest {
  nlohmann::json request;
  std::string error;
};
[[nodiscard]] ParsedRequest parse_request(std::string_view line);

class ControlServer final : public ControlClients {
 public:
  // Called for every well-formed request object (it has a string "cmd").
  using Handler = std::function<void(ClientId, const nlohmann::json& request)>;
  // Called for each new client; returns the hello object it is greeted with.
  using Greeter = std::function<nlohmann::json()>;

  ControlServer(const Endpoint& where, Handler handler, Greeter greeter);
  ~ControlServer() override;
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // "tcp:127.0.0.1:PORT" or "unix:PATH".
  [[nodiscard]] std::string name() const;
  // Where it listens, with the port a port 0 was given.
  [[nodiscard]] const Endpoint& endpoint() const { return where_; }

  void prepare(PollSet& polls);
  void dispatch(const PollSet& polls);

  // A reply to one request: the request's "id" (if any) is copied in.
  void reply(ClientId client, const nlohmann::json& request, nlohmann::json body) override;
  void error(ClientId client, const nlohmann::json& request, const std::string& message) override;
  // An event for every client subscribed to `category`.
  void publish(const std::string& category, const nlohmann::json& event);
  [[nodiscard]] bool anyone_subscribed(const std::string& category) const;
  void subscribe(ClientId client, std::set<std::string> categories) override;
  void unsubscribe(ClientId client, const std::set<std::string>& categories) override;
  [[nodiscard]] const std::set<std::string>& subscriptions(ClientId client) const override;

  // Tries to hand out what is queued, waiting at most timeout_ms (for the
  // last replies before the program ends).
  void drain(int timeout_ms);

 private:
  struct Client {
    int fd = -1;
    std::string in;
    std::string out;
    bool discarding = false;  // inside a line that was too long
    std::uint64_t lost = 0;   // events not queued while the client did not read
    std::set<std::string> subscribed;
  };

  void accept_clients();
  void read_client(ClientId id, Client& c);
  void send_line(Client& c, const nlohmann::json& j, bool droppable);
  void flush(Client& c);

  Endpoint where_;
  Handler handler_;
  Greeter greeter_;
  int listen_ = -1;
  std::size_t listen_index_ = kNoFd;
  std::map<ClientId, Client> clients_;
  std::map<ClientId, std::size_t> indices_;
  ClientId next_id_ = 1;
};

// One line from a client: a blank one is passed over, a malformed one is
// answered with an error, a request goes to the handler (whatever it throws
// is answered as a failed request).
void answer_line(ControlClients& clients, ControlClients::ClientId client, std::string_view line,
                 const ControlServer::Handler& handler);
// A message as it goes out: one line of JSON, invalid UTF-8 replaced.
[[nodiscard]] std::string wire_line(const nlohmann::json& message);

// Console bytes in JSON strings: one character per byte, U+0000..U+00FF,
// so any byte sequence round-trips (Python: s.encode("latin-1")).
[[nodiscard]] std::string bytes_to_utf8_latin1(std::string_view bytes);
// The reverse; throws std::invalid_argument for a character above U+00FF.
[[nodiscard]] std::string utf8_latin1_to_bytes(std::string_view text);

}  // namespace vbsim::cli

// The TCP side of the GDB server: one listening socket, one client at a
// time. A second client is told why in a protocol error reply and closed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vbsim::gdb {

struct Endpoint {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
};

// "[HOST:]PORT" -> endpoint; loopback when no host is given. Throws
// std::invalid_argument with a one-line reason.
[[nodiscard]] Endpoint parse_endpoint(std::string_view text);

class Server {
 public:
  struct Callbacks {
    std::function<void(const std::string& peer)> connected;
    std::function<void(std::string_view bytes)> received;
    std::function<void()> disconnected;  // the client went away (not after close_client())
  };

  // Binds and listens; throws std::runtime_error with the reason.
  Server(const Endpoint& where, Callbacks callbacks);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::string& host() const { return host_; }
  [[nodiscard]] bool has_client() const { return client_ >= 0; }

  // Waits up to wait_ms (0: just looks) for connections and bytes, and
  // hands them to the callbacks.
  void poll(int wait_ms);
  // To the client; a client that stops reading for long is dropped.
  void send(std::string_view bytes);
  // Closes the client's connection (after a detach or kill).
  void close_client();

 private:
  void refuse(int fd);
  void drop_client(bool notify);

  Callbacks cb_;
  std::string host_;
  std::uint16_t port_ = 0;
  int listen_ = -1;
  int client_ = -1;
  struct Refused {
    int fd;
    std::int64_t until_ms;
  };
  std::vector<Refused> refused_;
};

}  // namespace vbsim::gdb

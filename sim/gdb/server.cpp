/*
 * Runs a TCP listener for one debugger client alongside the simulation. poll() waits on the
 * listening socket, the client and any refused connections. It hands received bytes to the
 * received callback and accepts a new client, or refuses it when one is already attached. send()
 * writes with a deadline and drops a client that stops reading. Drops report through the
 * disconnected callback, except when the caller closes the client itself. The listener is
 * non-blocking and client I/O uses MSG_DONTWAIT, so waiting happens only in poll calls.
 */
#include "server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "rsp.hpp"

namespace vbsim::gdb {

namespace {

constexpr int kSendTimeoutMs = 10000;
constexpr std::int64_t kRefuseLingerMs = 2000;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string peer_name(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "?";
  std::uint16_t port = 0;
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    port = ntohs(a.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    port = ntohs(a.sin6_port);
  }
  // Formats "host:port" with IPv6 addresses unbracketed. An unknown family gives "?:0".
  return std::string(host) + ":" + std::to_string(port);
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

Endpoint parse_endpoint(std::string_view text) {
  Endpoint e;
  std::string_view port = text;
  // rfind takes the last colon, so "[::1]:1234" splits before the port and the brackets are then
  // removed. Text with no colon is a bare port, and the host keeps its default value.
  const auto colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) throw std::invalid_argument("no host before ':' in '" + std::string(text) + "'");
    e.host = std::string(host);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars must consume the whole port, so "12a" and "" fail, as does any value above 65535.
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535)
    throw std::invalid_argument("bad port '" + std::string(port) + "' (expected 0 to 65535, 0 for any free port)");
  e.port = static_cast<std::uint16_t>(value);
  return e;
}

Server::Server(const Endpoint& where, Callbacks callbacks) : cb_(std::move(callbacks)) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(where.port);
  if (const int rc = getaddrinfo(where.host.c_str(), port.c_str(), &hints, &res); rc != 0)
    throw std::runtime_error("GDB server: cannot resolve '" + where.host + "': " + gai_strerror(rc));
  std::string why = "no address";
  // Tries each resolved address until one binds and listens. why keeps the last error for the
  // message.
  for (addrinfo* ai = res; ai != nullptr && listen_ < 0; ai = ai->ai_next) {
    const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    const int one = 1;
    // SO_REUSEADDR lets a restarted server bind the port while old connections linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 4) != 0) {
      why = std::strerror(errno);
      close(fd);
      continue;
    }
    listen_ = fd;
  }
  freeaddrinfo(res);
  if (listen_ < 0) throw std::runtime_error("GDB server: cannot listen on " + where.host + ":" + port + ": " + why);
  set_nonblocking(listen_);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(listen_, reinterpret_cast<sockaddr*>(&ss), &len);
  const std::string name = peer_name(ss);
  // The port is read back from the bound address, so port 0 yields the one the system chose. It is
  // parsed from after the last ':' of the formatted name.
  port_ = static_cast<std::uint16_t>(std::stoul(name.substr(name.rfind(':') + 1)));
  host_ = where.host;
}

Server::~Server() {
  for (const Refused& r : refused_) close(r.fd);
  if (client_ >= 0) close(client_);
  if (listen_ >= 0) close(listen_);
}

void Server::refuse(int fd) {
  // Told in an error reply to whatever it asks first, then closed once it
  // has had time to read it (closing with its request unread would reset
  // the connection and lose the reply).
  static const std::string kRefusal =
      "+" + frame_packet("E.voltbench-sim: another debugger is already attached; one client at a time");
  (void)!::send(fd, kRefusal.data(), kRefusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // Shutting down only the write side sends the end of stream after the refusal while still
  // letting the peer's request be drained.
  shutdown(fd, SHUT_WR);
  refused_.push_back({fd, now_ms() + kRefuseLingerMs});
}

void Server::poll(int wait_ms) {
  std::vector<pollfd> fds;
  fds.push_back({listen_, POLLIN, 0});
  if (client_ >= 0) fds.push_back({client_, POLLIN, 0});
  const std::size_t first_refused = fds.size();
  for (const Refused& r : refused_) fds.push_back({r.fd, POLLIN, 0});
  // While refusals are pending, the wait is capped at 100 ms so their deadlines are checked
  // promptly.
  if (!refused_.empty() && wait_ms > 100) wait_ms = 100;
  const int n = ::poll(fds.data(), fds.size(), wait_ms);
  // On a poll failure nothing is read or accepted in this round.
  if (n < 0) return;  // a signal: the caller looks at it

  // Refused connections: drain until they close or their time is up.
  const std::int64_t t = now_ms();
  // Walks backwards so erasing index i never shifts entries still to be visited. fds was built
  // before any erase, so index first_refused + i still matches.
  for (std::size_t i = refused_.size(); i-- > 0;) {
    bool done = t >= refused_[i].until_ms;
    if (fds[first_refused + i].revents != 0) {
      char buf[512];
      const ssize_t r = recv(refused_[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) done = true;
    }
    if (done) {
      close(refused_[i].fd);
      refused_.erase(refused_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  // fds[1] is the client only because it is pushed right after the listener when client_ >= 0.
  // Hang-up or error also leads to recv, whose 0 or failure drops the client.
  if (client_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    char buf[4096];
    const ssize_t r = recv(client_, buf, sizeof buf, MSG_DONTWAIT);
    if (r > 0) {
      if (cb_.received) cb_.received(std::string_view(buf, static_cast<std::size_t>(r)));
    } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
      drop_client(true);
    }
  }

  // Accepting comes after the client read, so a client dropped in this round frees the slot and a
  // waiting connection is taken instead of refused.
  if ((fds[0].revents & POLLIN) != 0) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd = accept4(listen_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      if (client_ >= 0) {
        refuse(fd);
      } else {
        client_ = fd;
        const int one = 1;
        // TCP_NODELAY makes small replies leave at once instead of being held back to coalesce.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (cb_.connected) cb_.connected(peer_name(ss));
      }
    }
  }
}

void Server::send(std::string_view bytes) {
  const std::int64_t deadline = now_ms() + kSendTimeoutMs;
  while (client_ >= 0 && !bytes.empty()) {
    const ssize_t w = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(w));
      continue;
    }
    // A full send buffer waits for room, but only until 10 s after this call began.
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
      const std::int64_t left = deadline - now_ms();
      if (left <= 0) {
        drop_client(true);  // not reading at all: let the board go on
        return;
      }
      pollfd p{client_, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left));
      continue;
    }
    // A zero return or any other error drops the client.
    drop_client(true);
    return;
  }
}

// Called deliberately by the owner, so the disconnected callback is not invoked.
void Server::close_client() { drop_client(false); }

void Server::drop_client(bool notify) {
  if (client_ < 0) return;
  close(client_);
  client_ = -1;
  if (notify && cb_.disconnected) cb_.disconnected();
}

}  // namespace vbsim::gdb

/*
 * POSIX helpers for the live run's endpoints: a poll set, non-blocking close-on-exec descriptors,
 * listening TCP and Unix sockets, and a writer that drains a byte queue without blocking on a
 * socket. Both listeners return descriptors already non-blocking. write_some leaves whatever the
 * descriptor would not take at the front of the queue, for a later round once poll reports the
 * descriptor writable. Listener failures throw std::runtime_error; write failures show only in
 * write_some's return value.
 */
#include "net.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vbsim::cli {

void PollSet::wait(int timeout_ms) {
  // Cleared before the call, and again if poll fails (EINTR included), so callers never see stale
  // readiness.
  for (auto& p : fds_) p.revents = 0;
  if (::poll(fds_.data(), fds_.size(), timeout_ms) < 0) {
    for (auto& p : fds_) p.revents = 0;
  }
}

void set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // Set whether or not F_GETFL worked; F_SETFD replaces the descriptor flags, and close-on-exec is
  // the only standard one.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

int listen_tcp(const std::string& host, std::uint16_t& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // host is always a string here, so it is resolved, and AI_PASSIVE matters only if it is empty;
  // port 0 becomes service "0".
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) throw std::runtime_error("cannot resolve '" + host + "': " + gai_strerror(rc));
  std::string why = "no address";
  int fd = -1;
  // Each resolved address is tried in turn and the first that binds and listens is kept; why holds
  // the last error for the message.
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    const int one = 1;
    // Lets a port left in TIME_WAIT by a run that just ended be bound again at once.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 4) == 0) break;
    why = std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(list);
  if (fd < 0) throw std::runtime_error("cannot listen on " + host + ":" + service + ": " + why);
  set_nonblocking(fd);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // Reads back the port actually bound, so 0 becomes the chosen one; if getsockname fails, port
  // stays as it was given.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    if (addr.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  }
  return fd;
}

int listen_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: '" + path + "'");
  // size + 1 copies the terminating NUL, which the length check above keeps inside sun_path.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  struct stat st {};
  // lstat does not follow a symlink, so a link at path is refused as not a socket. The probe
  // connects only if something listens there; otherwise the file is stale and is unlinked.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw std::runtime_error("'" + path + "' exists and is not a socket");
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (live) throw std::runtime_error("'" + path + "' is in use by another program");
    ::unlink(path.c_str());  // left behind by a run that was killed
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("cannot create a socket: ") + std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("cannot listen on '" + path + "': " + why);
  }
  set_nonblocking(fd);
  return fd;
}

bool write_some(int fd, std::string& queue) {
  while (!queue.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of SIGPIPE. ENOTSOCK means a pty, pipe
    // or file, which falls back to write(). EAGAIN and EINTR mean "try later" (true); any other
    // error means the peer is gone (false).
    const ssize_t w = ::send(fd, queue.data(), queue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno == ENOTSOCK) {
      const ssize_t v = ::write(fd, queue.data(), queue.size());
      if (v < 0) return errno == EAGAIN || errno == EINTR;
      queue.erase(0, static_cast<std::size_t>(v));
      continue;
    }
    if (w < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    queue.erase(0, static_cast<std::size_t>(w));
  }
  return true;
}

}  // namespace vbsim::cli

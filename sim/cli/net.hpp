// Small helpers around sockets and poll() for the live run's endpoints.
#pragma once

#include <poll.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vbsim::cli {

// One poll() round over every endpoint's descriptors.
class PollSet {
 public:
  // Index to ask revents() with after wait().
  std::size_t add(int fd, short events) {
    fds_.push_back(pollfd{fd, events, 0});
    return fds_.size() - 1;
  }
  [[nodiscard]] short revents(std::size_t index) const { return index < fds_.size() ? fds_[index].revents : short{0}; }
  // Waits at most timeout_ms (0: just look); EINTR counts as "nothing".
  void wait(int timeout_ms);
  void clear() { fds_.clear(); }

 private:
  std::vector<pollfd> fds_;
};

inline constexpr std::size_t kNoFd = static_cast<std::size_t>(-1);

void set_nonblocking(int fd);

// Listening TCP socket on host:port (port 0: a free one, written back).
// Throws std::runtime_error with the reason.
[[nodiscard]] int listen_tcp(const std::string& host, std::uint16_t& port);
// Listening Unix-domain socket at path. A stale socket file nobody listens
// on is replaced; any other existing file is refused.
[[nodiscard]] int listen_unix(const std::string& path);

// Writes as much of `queue` as the descriptor takes without blocking and
// removes it from the front. False when the peer is gone.
bool write_some(int fd, std::string& queue);

}  // namespace vbsim::cli

/*
 * Serial far ends behind the SerialPort interface: a pseudo-terminal, a single-client TCP listener
 * and an output-only file. On each turn of the caller's poll loop, prepare registers descriptors
 * in a PollSet, then dispatch reads client bytes and pushes queued output. write queues board
 * bytes up to kMaxQueued and counts the excess as overflowed. The free functions convert termios
 * into LineSettings and decide whether a client's settings are close enough to the board's.
 */
#include "serial_port.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vbsim::cli {

namespace {

// Maps a termios speed code to bits per second by table lookup. An unlisted code gives 0, which
// settings_match never accepts.
unsigned baud_of(speed_t s) {
  static constexpr struct {
    speed_t code;
    unsigned baud;
  } kRates[] = {{B50, 50},          {B75, 75},         {B110, 110},         {B134, 134},         {B150, 150},
                {B200, 200},        {B300, 300},       {B600, 600},         {B1200, 1200},       {B1800, 1800},
                {B2400, 2400},      {B4800, 4800},     {B9600, 9600},       {B19200, 19200},     {B38400, 38400},
                {B57600, 57600},    {B115200, 115200}, {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
                {B576000, 576000},  {B921600, 921600}, {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000},
                {B2000000, 2000000}};
  for (const auto& r : kRates) {
    if (r.code == s) return r.baud;
  }
  return 0;
}

// At most this many reads of a client per loop turn: a flood waits in the
// client's own buffers, not in ours.
constexpr int kReadsPerTurn = 16;

// Appends only what fits under limit and adds the rest to overflowed. E.g. with limit 10, queue 8
// and 5 new bytes: room 2, take 2, overflowed += 3. A queue already over the limit gets room 0.
void append_bounded(std::string& queue, std::string_view bytes, std::size_t limit, std::uint64_t& overflowed) {
  const std::size_t room = queue.size() < limit ? limit - queue.size() : 0;
  const std::size_t take = std::min(room, bytes.size());
  queue.append(bytes.substr(0, take));
  overflowed += bytes.size() - take;
}

// ------------------------------------------------------------------ pty
class PtyPort final : public SerialPort {
 public:
  explicit PtyPort(std::string link) : link_(std::move(link)) {
    // The master is non-blocking so reads and writes in dispatch do not stall the loop. O_NOCTTY
    // keeps it from becoming the controlling terminal.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      throw std::runtime_error(std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) {
      throw std::runtime_error(std::string("cannot name the pseudo-terminal: ") + std::strerror(errno));
    }
    path_ = name;
    // Raw at the board's own settings until a client says otherwise: a
    // client that sets nothing must not have the line discipline echo the
    // board's bytes back to it or turn LF into CR LF.
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) throw std::runtime_error("cannot open " + path_ + ": " + std::strerror(errno));
    termios t{};
    if (tcgetattr(slave, &t) == 0) {
      cfmakeraw(&t);
      // CLOCAL ignores the modem control lines and CREAD enables the receiver.
      t.c_cflag |= CLOCAL | CREAD;
      cfsetispeed(&t, B115200);
      cfsetospeed(&t, B115200);
      tcsetattr(slave, TCSANOW, &t);
    }
    ::close(slave);
    if (!link_.empty()) make_link();
  }
  PtyPort(const PtyPort&) = delete;
  PtyPort& operator=(const PtyPort&) = delete;
  ~PtyPort() override {
    // Only a link that this object created is removed.
    if (linked_) ::unlink(link_.c_str());
    if (master_ >= 0) ::close(master_);
  }

  std::string name() const override { return path_; }
  bool connected() const override { return connected_; }

  std::optional<LineSettings> client_settings() const override {
    termios t{};
    // tcgetattr on the master reads the settings the client applied through the slave side.
    if (!connected_ || tcgetattr(master_, &t) != 0) return std::nullopt;  // the pty's, as its client set them
    LineSettings l = settings_from_termios(t);
    // With frame_visible false, settings_match compares only baud and stop bits.
    l.frame_visible = false;  // the pty driver forces CS8 and clears PARENB: only rate and stop bits tell
    return l;
  }

  void prepare(PollSet& polls, bool read) override {
    // Without a client the master reports hang-up at once and for ever:
    // look for one now, and only poll the master while one is there.
    if (!connected_) {
      pollfd p{master_, POLLIN, 0};
      // A zero-timeout poll. A client counts as present once the master stops reporting hang-up.
      if (::poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP)) connected_ = true;
    }
    // Hang-up is reported whatever the events asked for.
    index_ =
        connected_ ? polls.add(master_, static_cast<short>((read ? POLLIN : 0) | (out_.empty() ? 0 : POLLOUT))) : kNoFd;
  }

  void dispatch(const PollSet& polls, std::string& from_client) override {
    if (index_ == kNoFd) return;
    const short ev = polls.revents(index_);
    if (ev & POLLIN) {
      char buf[4096];
      // At most kReadsPerTurn reads of 4096 bytes each, so 64 KiB per turn. EAGAIN or EINTR ends
      // the burst; a read of 0 or any other error counts as hang-up.
      for (int i = 0; i < kReadsPerTurn; ++i) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) {
          from_client.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        hang_up();
        return;
      }
    }
    // Checked after reading, so bytes a client wrote just before closing are still taken.
    if (ev & POLLHUP) {
      hang_up();
      return;
    }
    // A false return from write_some is treated as the client having gone.
    if (!out_.empty() && !write_some(master_, out_)) hang_up();
  }

  void write(std::string_view bytes) override {
    if (!connected_) return;
    append_bounded(out_, bytes, kMaxQueued, overflowed_);
    // Tries to send at once rather than waiting for the next dispatch.
    if (!write_some(master_, out_)) hang_up();
  }

 private:
  void hang_up() {
    connected_ = false;
    out_.clear();
    // What the last client left unread is not the next one's business.
    tcflush(master_, TCIOFLUSH);
  }

  void make_link() {
    struct stat st {};
    // lstat looks at the link itself. A regular file or directory at that path is refused rather
    // than replaced.
    if (lstat(link_.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) throw std::runtime_error("'" + link_ + "' exists and is not a symbolic link");
      ::unlink(link_.c_str());  // an old link of ours (or anyone's): point it here
    }
    if (::symlink(path_.c_str(), link_.c_str()) != 0) {
      throw std::runtime_error("cannot create link '" + link_ + "': " + std::strerror(errno));
    }
    linked_ = true;
  }

  std::string link_;
  std::string path_;
  int master_ = -1;
  bool connected_ = false;
  bool linked_ = false;
  std::size_t index_ = kNoFd;
  std::string out_;
};

// ------------------------------------------------------------------ tcp
class TcpPort final : public SerialPort {
 public:
  explicit TcpPort(const Endpoint& e) : host_(e.host), port_(e.port) { listen_ = listen_tcp(host_, port_); }
  TcpPort(const TcpPort&) = delete;
  TcpPort& operator=(const TcpPort&) = delete;
  ~TcpPort() override {
    if (client_ >= 0) ::close(client_);
    ::close(listen_);
  }

  std::string name() const override {
    Endpoint e;
    e.kind = Endpoint::Kind::Tcp;
    e.host = host_;
    e.port = port_;
    return describe(e);
  }
  bool connected() const override { return client_ >= 0; }
  std::uint64_t refused() const override { return refused_; }

  void prepare(PollSet& polls, bool read) override {
    // The listener is polled on every turn, even while a client is connected, so a second client
    // is accepted and refused straight away.
    listen_index_ = polls.add(listen_, POLLIN);
    client_index_ = client_ >= 0
                        ? polls.add(client_, static_cast<short>((read ? POLLIN : 0) | (out_.empty() ? 0 : POLLOUT)))
                        : kNoFd;
  }

  void dispatch(const PollSet& polls, std::string& from_client) override {
    if (client_index_ != kNoFd && client_ >= 0) {
      const short ev = polls.revents(client_index_);
      // POLLHUP and POLLERR also lead into recv, which then returns 0 or an error and the client
      // is dropped.
      if (ev & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        for (int i = 0; i < kReadsPerTurn; ++i) {
          const ssize_t n = ::recv(client_, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) {
            from_client.append(buf, static_cast<std::size_t>(n));
            continue;
          }
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
          drop_client();
          break;
        }
      }
      // client_ is checked again because the read loop may have dropped the client.
      if (client_ >= 0 && !out_.empty() && !write_some(client_, out_)) drop_client();
    }
    // Accepting comes after the current client's traffic, so a client accepted now is first polled
    // on the next turn.
    if (polls.revents(listen_index_) & POLLIN) accept_clients();
  }

  void write(std::string_view bytes) override {
    if (client_ < 0) return;
    append_bounded(out_, bytes, kMaxQueued, overflowed_);
    if (!write_some(client_, out_)) drop_client();
  }

 private:
  void accept_clients() {
    for (;;) {
      // Keeps accepting until accept4 fails, which ends the loop.
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      if (client_ >= 0) {
        // One line, one far end: a second client would see half the bytes.
        ::close(fd);
        ++refused_;
        std::fprintf(stderr, "voltbench-sim: serial: refused a second client on %s (one at a time)\n", name().c_str());
        continue;
      }
      const int one = 1;
      // TCP_NODELAY sends each byte without waiting to coalesce it with others. The return value
      // is ignored.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      client_ = fd;
    }
  }

  // Clearing out_ discards unsent board output rather than giving it to the next client.
  void drop_client() {
    ::close(client_);
    client_ = -1;
    out_.clear();
  }

  std::string host_;
  std::uint16_t port_;
  int listen_ = -1;
  int client_ = -1;
  std::uint64_t refused_ = 0;
  std::size_t listen_index_ = kNoFd, client_index_ = kNoFd;
  std::string out_;
};

// ------------------------------------------------------------------ file
// A capture of what the board sent: always "connected", nothing to read.
class FilePort final : public SerialPort {
 public:
  explicit FilePort(std::string path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) throw std::runtime_error("cannot write '" + path_ + "': " + std::strerror(errno));
  }
  FilePort(const FilePort&) = delete;
  FilePort& operator=(const FilePort&) = delete;
  ~FilePort() override { ::close(fd_); }

  std::string name() const override { return "file:" + path_; }
  bool connected() const override { return true; }
  void prepare(PollSet& /*polls*/, bool /*read*/) override {}
  void dispatch(const PollSet& /*polls*/, std::string& /*from_client*/) override {}
  void write(std::string_view bytes) override {
    // Loops over partial writes. Once failed_ is set, later calls write nothing.
    while (!bytes.empty() && !failed_) {
      const ssize_t w = ::write(fd_, bytes.data(), bytes.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // A full disk ends the capture, not the run; the rest is counted as dropped.
        std::fprintf(stderr, "voltbench-sim: serial: writing %s failed: %s\n", path_.c_str(), std::strerror(errno));
        failed_ = true;
        break;
      }
      bytes.remove_prefix(static_cast<std::size_t>(w));
    }
    // Whatever was not written, in this call or after a failure, is counted as overflowed.
    overflowed_ += bytes.size();
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool failed_ = false;
};

}  // namespace

std::string LineSettings::text() const {
  // stop_halves counts half bits: 1 is 0.5, 2 is 1, 3 is 1.5 and 4 is 2. E.g. baud 9600, 8 data
  // bits, parity 'N' and 2 halves give "9600 8N1".
  std::string stop = stop_halves == 1 ? "0.5" : stop_halves == 3 ? "1.5" : std::to_string(stop_halves / 2);
  return std::to_string(baud) + " " + std::to_string(data_bits) + parity + stop;
}

LineSettings settings_from_termios(const termios& t) {
  LineSettings s;
  s.baud = baud_of(cfgetospeed(&t));
  switch (t.c_cflag & CSIZE) {
    case CS5: s.data_bits = 5; break;
    case CS6: s.data_bits = 6; break;
    case CS7: s.data_bits = 7; break;
    // Any CSIZE other than CS5, CS6 or CS7 reads as 8 bits.
    default: s.data_bits = 8; break;
  }
  s.parity = (t.c_cflag & PARENB) ? ((t.c_cflag & PARODD) ? 'O' : 'E') : 'N';
  // termios can only express 1 or 2 stop bits, so only 2 or 4 halves come out.
  s.stop_halves = (t.c_cflag & CSTOPB) ? 4 : 2;
  return s;
}

bool settings_match(const LineSettings& client, const LineSettings& board) {
  // Data bits and parity are compared only when the client's frame is visible; stop bits are
  // always compared. The baud must be within 2% of the client's rate, e.g. client 115200 against
  // board 114000 gives diff 1200 under the limit 2304, so they match. A client baud of 0 never
  // matches.
  if (client.frame_visible && (client.data_bits != board.data_bits || client.parity != board.parity)) return false;
  if (client.stop_halves != board.stop_halves) return false;
  const double diff = static_cast<double>(client.baud) - static_cast<double>(board.baud);
  return client.baud != 0 && (diff < 0 ? -diff : diff) <= 0.02 * client.baud;
}

// Chooses the port type from the endpoint kind. Any other kind throws std::logic_error.
std::unique_ptr<SerialPort> SerialPort::open(const Endpoint& where) {
  switch (where.kind) {
    case Endpoint::Kind::Pty: return std::make_unique<PtyPort>(where.path);
    case Endpoint::Kind::Tcp: return std::make_unique<TcpPort>(where);
    case Endpoint::Kind::File: return std::make_unique<FilePort>(where.path);
    default: throw std::logic_error("serial endpoint is neither a pty, TCP nor a file");
  }
}

}  // namespace vbsim::cli

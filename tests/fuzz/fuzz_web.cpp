// The web panel's server: raw bytes from a browser's side of a TCP
// connection. The first input byte picks what they are:
//   even: an HTTP request (or anything else) as the connection's first bytes;
//   odd:  WebSocket frames after a proper upgrade at /ws, relayed to a
//         control socket whose requests go through the server's own parser.
// The server runs on loopback as in voltbench-sim, with stand-in panel
// files. What must hold: a request whose header block ends gets an HTTP
// answer (never silence); an upgrade is accepted; the server serves the
// next connection after any input.
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "control_server.hpp"
#include "fuzz.hpp"
#include "web_server.hpp"

using namespace vbsim::cli;
namespace fs = std::filesystem;

namespace {

constexpr int kReplyWaitMs = 3000;

struct Fixture {
  fs::path dir;
  std::unique_ptr<ControlServer> control;
  std::unique_ptr<WebServer> web;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;

  Fixture() {
    char tmpl[] = "/tmp/vbfuzz-web-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    for (const char* f : {"index.html", "panel.js", "panel.css", "xterm.js", "xterm.css", "addon-fit.js",
                          "uPlot.iife.min.js", "uPlot.min.css"}) {
      std::ofstream(dir / f) << "stand-in for " << f << "\n";
    }
    Endpoint ctl;
    ctl.kind = Endpoint::Kind::Unix;
    ctl.path = (dir / "ctl.sock").string();
    control = std::make_unique<ControlServer>(
        ctl,
        [this](ControlServer::ClientId c, const nlohmann::json& r) {
          control->reply(c, r, {{"ok", true}});
        },
        [] {
          return nlohmann::json{{"hello", "voltbench-sim"}};
        });
    thread = std::thread([this] {
      while (!stop) {
        PollSet polls;
        control->prepare(polls);
        polls.wait(20);
        control->dispatch(polls);
      }
    });
    Endpoint where;
    where.kind = Endpoint::Kind::Tcp;
    web = std::make_unique<WebServer>(where, dir, ctl);
    const std::string url = web->url();  // http://127.0.0.1:PORT/
    port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }
  ~Fixture() {
    web.reset();
    stop = true;
    thread.join();
    control.reset();
    fs::remove_all(dir);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

int connect_to(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the server closed: what it answered is read next
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// What the server sends until it closes, `until` appears, or it is quiet for
// the wait.
std::string read_reply(int fd, std::string_view until = {}) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyWaitMs);
  while (std::chrono::steady_clock::now() < end) {
    if (!until.empty() && got.find(until) != std::string::npos) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

constexpr std::string_view kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  if (size == 0) return 0;
  const std::string_view in = vbfuzz::text(data + 1, size - 1);
  const int fd = connect_to(f.port);
  if ((data[0] & 1) == 0) {
    send_all(fd, in);
    shutdown(fd, SHUT_WR);
    const std::string reply = read_reply(fd);
    if (in.find("\r\n\r\n") != std::string_view::npos) {
      FUZZ_CHECK(reply.rfind("HTTP/1.", 0) == 0, "no answer to: " + std::string(in.substr(0, 200)));
    }
  } else {
    send_all(fd, kUpgrade);
    const std::string hello = read_reply(fd, "\r\n\r\n");
    FUZZ_CHECK(hello.rfind("HTTP/1.1 101", 0) == 0, hello);
    send_all(fd, in);
    shutdown(fd, SHUT_WR);
    (void)read_reply(fd);
  }
  close(fd);
  // Still there for the next page.
  const int next = connect_to(f.port);
  send_all(next, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const std::string page = read_reply(next);
  FUZZ_CHECK(page.rfind("HTTP/1.1 200", 0) == 0, page);
  close(next);
  return 0;
}

// What the live run is told on the command line: where the console goes
// (--serial), where the control socket listens (--control) and how fast
// virtual time runs (--realtime, --speed). Parsed here, without sockets, so
// the host tests check the forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vbsim::cli {

struct Endpoint {
  enum class Kind { Stdio, Pty, Tcp, Unix, File };
  Kind kind = Kind::Stdio;
  std::string host = "127.0.0.1";  // Tcp: loopback unless named
  std::uint16_t port = 0;          // Tcp: 0 picks a free port
  std::string path;                // Pty: symlink to create (may be empty); Unix: socket path; File: the file
};

// stdio | pty | pty:LINK | tcp:PORT | tcp:HOST:PORT (HOST may be [v6]) |
// file:PATH (the board's bytes written there; nothing comes back).
// Throws ParseError with a one-line reason.
[[nodiscard]] Endpoint parse_serial_endpoint(std::string_view text);
// tcp:PORT | tcp:HOST:PORT | unix:PATH.
[[nodiscard]] Endpoint parse_control_endpoint(std::string_view text);
// A positive ratio of virtual to wall time ("1", "0.5", "10"), or "max"
// (nullopt: as fast as possible).
[[nodiscard]] std::optional<double> parse_speed(std::string_view text);

// --uart PORT=WHERE: a serial port other than the console and its far end.
struct UartEndpoint {
  std::string port;  // "USART2", "USART3", "UART4", "UART5"
  Endpoint where;
};
// Throws ParseError saying what is wrong.
[[nodiscard]] UartEndpoint parse_uart_endpoint(std::string_view text);

// How an endpoint reads in messages: "/dev/pts/3", "tcp:127.0.0.1:4000".
[[nodiscard]] std::string describe(const Endpoint& e);

}  // namespace vbsim::cli

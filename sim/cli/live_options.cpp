/*
 * Turns the text of --serial, --control, --speed and --uart into Endpoint, ratio and UartEndpoint
 * values, and turns an Endpoint back into text for messages. Each parser works on the string alone
 * and opens nothing. On bad input it throws ParseError quoting the offending text and the accepted
 * forms. Serial and control endpoints share the tcp: host and port parsing. A --uart value is
 * split at its first '=' and its right side goes through the serial parser, so it takes the same
 * forms except stdio.
 */
#include "live_options.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "duration.hpp"
#include "vbsim/devices.hpp"

namespace vbsim::cli {

namespace {

// [HOST:]PORT after "tcp:".
void parse_host_port(std::string_view rest, Endpoint& e, std::string_view whole) {
  // bad builds the error but does not throw it, so each call site reads "throw bad(...)"; the
  // message quotes the whole argument, not just what follows "tcp:".
  const auto bad = [&](const std::string& why) {
    return ParseError("'" + std::string(whole) + "': " + why + " (tcp:[HOST:]PORT)");
  };
  std::string_view port_text = rest;
  // rfind, not find: the last colon separates the port, so "::1:4000" splits into host "::1" and
  // port "4000", while "4000" alone has no colon and keeps the default host.
  const auto colon = rest.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
    // Brackets are stripped, so "[::1]:4000" gives host "::1"; an empty host, as in "tcp::4000",
    // leaves the default loopback host in place.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!host.empty()) e.host = std::string(host);
  }
  if (port_text.empty()) throw bad("no port");
  unsigned port = 0;
  const auto r = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The ptr check refuses trailing text such as "80x", and the range check runs on the unsigned
  // value before narrowing to uint16_t, so "70000" is refused rather than wrapped.
  if (r.ec != std::errc{} || r.ptr != port_text.data() + port_text.size() || port > 65535) {
    throw bad("port '" + std::string(port_text) + "' is not a number from 0 to 65535");
  }
  e.port = static_cast<std::uint16_t>(port);
}

}  // namespace

Endpoint parse_serial_endpoint(std::string_view text) {
  Endpoint e;
  if (text == "stdio") return e;
  if (text == "pty" || text.starts_with("pty:")) {
    e.kind = Endpoint::Kind::Pty;
    // "pty" alone has size 3 and keeps an empty path, meaning no link; "pty:" has size 4 and an
    // empty remainder, which is refused below.
    if (text.size() > 3) {
      e.path = std::string(text.substr(4));
      if (e.path.empty()) throw ParseError("'" + std::string(text) + "': empty link name (pty:LINK)");
    }
    return e;
  }
  if (text.starts_with("tcp:")) {
    e.kind = Endpoint::Kind::Tcp;
    parse_host_port(text.substr(4), e, text);
    return e;
  }
  if (text.starts_with("file:")) {
    e.kind = Endpoint::Kind::File;
    e.path = std::string(text.substr(5));
    if (e.path.empty()) throw ParseError("'" + std::string(text) + "': empty file name (file:PATH)");
    return e;
  }
  throw ParseError("unknown serial endpoint '" + std::string(text) +
                   "' (file:PATH, pty[:LINK], tcp:[HOST:]PORT or stdio)");
}

Endpoint parse_control_endpoint(std::string_view text) {
  Endpoint e;
  if (text.starts_with("tcp:")) {
    e.kind = Endpoint::Kind::Tcp;
    parse_host_port(text.substr(4), e, text);
    return e;
  }
  if (text.starts_with("unix:")) {
    e.kind = Endpoint::Kind::Unix;
    e.path = std::string(text.substr(5));
    if (e.path.empty()) throw ParseError("'" + std::string(text) + "': empty socket path (unix:PATH)");
    // Checked at parse time so an overlong path is a usage error before any socket is made;
    // listen_unix checks again against the real sun_path size.
    if (e.path.size() >= 108) throw ParseError("'" + std::string(text) + "': socket path too long");
    return e;
  }
  throw ParseError("unknown control endpoint '" + std::string(text) + "' (tcp:[HOST:]PORT or unix:PATH)");
}

std::optional<double> parse_speed(std::string_view text) {
  if (text == "max") return std::nullopt;
  double v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // isfinite refuses "inf" and "nan", which from_chars accepts; v <= 0 refuses "0" and "-1"; "0.5"
  // and "10" pass.
  if (r.ec != std::errc{} || r.ptr != text.data() + text.size() || !std::isfinite(v) || v <= 0 || v > 1e6) {
    throw ParseError("speed '" + std::string(text) + "' is not a positive ratio (e.g. 1, 0.5, 10) or max");
  }
  return v;
}

UartEndpoint parse_uart_endpoint(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    throw ParseError("'" + std::string(text) + "': expected PORT=WHERE (e.g. usart2=pty, uart4=tcp:4004)");
  }
  UartEndpoint u;
  u.port = std::string(text.substr(0, eq));
  // Upper-cased so "usart2=pty" matches "USART2"; the error below still quotes the name as it was
  // typed.
  std::transform(u.port.begin(), u.port.end(), u.port.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (u.port == "USART1") throw ParseError("USART1 is the console: --serial says where it goes");
  const auto ports = Devices::serial_ports();
  if (std::find(ports.begin(), ports.end(), u.port) == ports.end()) {
    throw ParseError("'" + std::string(text.substr(0, eq)) + "' is not a serial port (USART2, USART3, UART4, UART5)");
  }
  u.where = parse_serial_endpoint(text.substr(eq + 1));
  // The console owns stdio, so a second port may not claim it.
  if (u.where.kind == Endpoint::Kind::Stdio) {
    throw ParseError("'" + std::string(text) +
                     "': stdio is the console's; give pty[:LINK], tcp:[HOST:]PORT or file:PATH");
  }
  return u;
}

std::string describe(const Endpoint& e) {
  switch (e.kind) {
    case Endpoint::Kind::Stdio: return "stdio";
    case Endpoint::Kind::Pty: return e.path;
    case Endpoint::Kind::Tcp:
      // A host containing ':' is IPv6 and gets its brackets back, so host "::1" with port 4000
      // reads "tcp:[::1]:4000", a form parse_host_port accepts again.
      return "tcp:" + (e.host.find(':') != std::string::npos ? "[" + e.host + "]" : e.host) + ":" +
             std::to_string(e.port);
    case Endpoint::Kind::Unix: return "unix:" + e.path;
    case Endpoint::Kind::File: return "file:" + e.path;
  }
  // Reached only for a Kind value outside the listed enumerators.
  return {};
}

}  // namespace vbsim::cli

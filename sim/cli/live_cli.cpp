#include "live_cli.hpp"

#include "duration.hpp"

namespace vbsim::cli {

void add_live_options(CLI::App& app, LiveArgs& args) {
  app.add_option("--serial", args.serial,
                 "where USART1's console goes: stdio (this terminal, the default), pty[:LINK] (a pseudo-terminal, "
                 "path on stderr; LINK: a symlink to it) or tcp:[HOST:]PORT (raw TCP, loopback unless HOST)")
      ->type_name("WHERE");
  app.add_option("--uart", args.uarts,
                 "another serial port to the outside, as PORT=WHERE: PORT is usart2, usart3, uart4 or uart5; WHERE "
                 "is pty[:LINK], tcp:[HOST:]PORT or file:PATH (the board's bytes only). Repeatable, one per port")
      ->type_name("PORT=WHERE");
  app.add_option("--control", args.control,
                 "JSON-lines control socket: tcp:[HOST:]PORT or unix:PATH (see docs/control-protocol.md)")
      ->type_name("WHERE");
  app.add_option("--web", args.web,
                 "the board as a live panel in a browser: [HOST:]PORT (loopback unless HOST; 0 picks a free port)")
      ->type_name("WHERE");
  app.add_flag("--realtime", args.realtime,
               "one virtual second per wall second (the default without --for and with --serial pty/tcp)");
  app.add_option("--speed", args.speed, "virtual seconds per wall second, e.g. 0.5 or 10; max = as fast as possible")
      ->type_name("X");
  app.add_option("--console-encoding", args.encoding,
                 "how the console's bytes are shown on this terminal: gb2312 (default on a terminal; the boot "
                 "lines' text), utf-8 or raw. Files, pipes, pty and TCP always get the raw bytes")
      ->type_name("ENC");
  app.add_flag("--no-wait", args.no_wait,
               "with --serial pty/tcp or --web: start at once instead of at the first client or page");
  app.add_flag("--paused", args.paused, "with --control: start paused until a client sends resume or run");
  app.add_flag("--status", args.status, "print a one-line status of the board on stderr at the end");
}

std::optional<LiveConfig> make_live_config(const LiveArgs& args, std::optional<Picos> run_for, bool stdout_is_terminal,
                                           bool stdin_is_data) {
  LiveConfig c;
  c.serial = parse_serial_endpoint(args.serial);
  bool uart_client = false;  // a port a client connects to, as opposed to a file
  for (const std::string& text : args.uarts) {
    UartEndpoint u = parse_uart_endpoint(text);
    for (const UartEndpoint& before : c.uarts) {
      if (before.port == u.port) throw ParseError("--uart gives " + u.port + " twice; a port has one far end");
    }
    uart_client = uart_client || u.where.kind != Endpoint::Kind::File;
    c.uarts.push_back(std::move(u));
  }
  if (!args.control.empty()) c.control = parse_control_endpoint(args.control);
  if (!args.web.empty()) {
    c.web = parse_control_endpoint("tcp:" + args.web);
    // The page talks the control protocol: without a socket of the user's,
    // one on a free loopback port.
    if (!c.control) c.control = parse_control_endpoint("tcp:0");
  }
  if (args.realtime && !args.speed.empty()) throw ParseError("--realtime and --speed both set the pace; give one");
  std::optional<std::optional<double>> speed;
  if (args.realtime) speed = 1.0;
  if (!args.speed.empty()) speed = parse_speed(args.speed);

  const bool remote = c.serial.kind != Endpoint::Kind::Stdio;
  const bool console_client = remote && c.serial.kind != Endpoint::Kind::File;
  if (args.no_wait && !console_client && !uart_client && !c.web)
    throw ParseError("--no-wait applies to --serial pty or tcp only (and to --uart and --web)");
  if (args.paused && !c.control) throw ParseError("--paused needs --control (nothing could resume the board)");
  const bool interactive = !run_for && !remote;
  // Piped into a batch run, console input goes in as in an interactive one
  // (held until the receiver is on) rather than being left unread.
  const bool piped_batch = run_for && !remote && stdin_is_data;
  if (!args.encoding.empty()) {
    if (!interactive) {
      throw ParseError(
          "--console-encoding applies to the interactive console only; batch, pty and TCP output "
          "stay the board's raw bytes");
    }
    c.display = parse_console_encoding(args.encoding);
  } else if (interactive && stdout_is_terminal) {
    c.display = ConsoleEncoding::Gb2312;
  }

  // A batch run stays a plain batch run unless something live is asked for.
  if (run_for && !remote && !c.control && !speed && !piped_batch && c.uarts.empty()) return std::nullopt;

  // Live modes a person or a tool follows go in real time; a batch run
  // (files only at the far ends) only if asked.
  const bool followed = console_client || uart_client;
  c.speed = speed ? *speed : (run_for && !followed ? std::nullopt : std::optional<double>(1.0));
  c.until = run_for;
  c.keyboard = interactive || piped_batch;
  c.wait_for_client = (followed || c.web) && !args.no_wait;
  c.start_paused = args.paused;
  return c;
}

}  // namespace vbsim::cli

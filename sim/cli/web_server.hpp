// The panel in a browser: an HTTP server for the page's files and a
// WebSocket at /ws that carries the control protocol. Each page is one more
// control client: its WebSocket is relayed, message for line, to a
// connection of its own on the control socket, so the page sees exactly
// what any other client sees. It runs on a thread of its own and never
// touches the board.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "live_options.hpp"

namespace vbsim::cli {

class WebServer {
 public:
  // Largest WebSocket message a page may send (a request is far smaller).
  static constexpr std::size_t kMaxMessage = 64 * 1024;
  // Pages connected at once; more are turned away with 503.
  static constexpr int kMaxPages = 32;

  // Listens on `where` (Tcp; port 0 picks a free one) and serves the files
  // in `root`; pages are relayed to the control socket at `control`.
  // Throws std::runtime_error when it cannot listen or a file is missing.
  WebServer(const Endpoint& where, const std::filesystem::path& root, const Endpoint& control);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // "http://127.0.0.1:PORT/"
  [[nodiscard]] std::string url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Where the page's files are: the folder "web" beside this executable.
[[nodiscard]] std::filesystem::path default_web_root();

}  // namespace vbsim::cli

#include "web_server.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <utility>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

// Boost 1.74 sees co_await under clang only with libc++'s
// <experimental/coroutine>; clang's C++20 coroutines with libstdc++'s
// <coroutine> (which it does find) work as well.
#if defined(__clang__) && defined(__cpp_impl_coroutine) && !defined(BOOST_ASIO_HAS_CO_AWAIT)
#define BOOST_ASIO_HAS_CO_AWAIT 1
#endif
#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace vbsim::cli {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Generic = asio::generic::stream_protocol;

// A control line the page is sent is at most this long (a state reply is a
// few kilobytes; console events are grouped per step).
constexpr std::size_t kMaxControlLine = 16u << 20;

struct Asset {
  std::string file;
  std::string type;
};

// Everything the server hands out; anything else is 404, so no path from
// the request ever reaches the file system.
const std::map<std::string, Asset>& assets() {
  static const std::map<std::string, Asset> kAssets = {
      {"/", {"index.html", "text/html; charset=utf-8"}},
      {"/index.html", {"index.html", "text/html; charset=utf-8"}},
      {"/panel.js", {"panel.js", "text/javascript; charset=utf-8"}},
      {"/panel.css", {"panel.css", "text/css; charset=utf-8"}},
      {"/lib/xterm.js", {"xterm.js", "text/javascript; charset=utf-8"}},
      {"/lib/xterm.css", {"xterm.css", "text/css; charset=utf-8"}},
      {"/lib/addon-fit.js", {"addon-fit.js", "text/javascript; charset=utf-8"}},
      {"/lib/uPlot.iife.min.js", {"uPlot.iife.min.js", "text/javascript; charset=utf-8"}},
      {"/lib/uPlot.min.css", {"uPlot.min.css", "text/css; charset=utf-8"}},
  };
  return kAssets;
}

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

bool is_loopback_name(std::string_view host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || host.substr(0, 4) == "127.";
}

// The host part of a Host header ("127.0.0.1:8080", "[::1]:8080").
std::string_view host_part(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  const auto colon = host.rfind(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

// One page's WebSocket and its own connection to the control socket; kept
// alive by whichever direction of the relay still runs.
struct Page {
  Page(beast::tcp_stream stream, int& count) : ws(std::move(stream)), control(ws.get_executor()), count(count) {
    ++count;
  }
  ~Page() { --count; }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  void close() {
    boost::system::error_code ignored;
    control.close(ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  websocket::stream<beast::tcp_stream> ws;
  Generic::socket control;
  int& count;
};

// The answer to a request the parser refused: the status that says why,
// then the connection closes.
awaitable<void> refuse(beast::tcp_stream& stream, const boost::system::error_code& why) {
  const http::status status = why == http::error::header_limit ? http::status::request_header_fields_too_large
                              : why == http::error::body_limit ? http::status::payload_too_large
                                                               : http::status::bad_request;
  http::response<http::string_body> res{status, 11};
  res.set(http::field::server, "voltbench-sim");
  res.set(http::field::content_type, "text/plain");
  res.keep_alive(false);
  res.body() = "malformed request: " + why.message() + "\n";
  res.prepare_payload();
  boost::system::error_code ignored;
  co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ignored));
}

}  // namespace

struct WebServer::Impl {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  Generic::endpoint control;
  std::map<std::string, std::string> files;  // URL path -> contents
  std::string url;
  bool loopback = true;
  int pages = 0;  // only touched on the server's thread
  std::thread thread;

  awaitable<void> accept_loop();
  awaitable<void> serve(tcp::socket socket);
  awaitable<void> relay(std::shared_ptr<Page> page, const http::request<http::string_body>& req);
  [[nodiscard]] bool host_allowed(const http::request<http::string_body>& req) const;
  [[nodiscard]] bool origin_allowed(const http::request<http::string_body>& req) const;
};

WebServer::WebServer(const Endpoint& where, const std::filesystem::path& root, const Endpoint& control)
    : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  for (const auto& [path, asset] : assets()) {
    std::ifstream in(root / asset.file, std::ios::binary);
    if (!in) {
      throw std::runtime_error("web: the panel's file " + (root / asset.file).string() +
                               " is missing (build the target voltbench-web)");
    }
    std::ostringstream text;
    text << in.rdbuf();
    s.files[path] = text.str();
  }

  if (control.kind == Endpoint::Kind::Unix) {
    s.control = Generic::endpoint(asio::local::stream_protocol::endpoint(control.path));
  } else {
    s.control = Generic::endpoint(tcp::endpoint(asio::ip::make_address(control.host), control.port));
  }

  boost::system::error_code ec;
  std::string host = where.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(s.ioc);
  const auto found = resolver.resolve(host, std::to_string(where.port), tcp::resolver::passive, ec);
  if (ec || found.empty()) throw std::runtime_error("web: cannot resolve '" + host + "': " + ec.message());
  const tcp::endpoint ep = *found.begin();
  s.acceptor.open(ep.protocol(), ec);
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(ep, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    throw std::runtime_error("web: cannot listen on " + host + ":" + std::to_string(where.port) + ": " + ec.message());
  }
  const tcp::endpoint bound = s.acceptor.local_endpoint();
  s.loopback = bound.address().is_loopback();
  const std::string shown =
      bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
  s.url = "http://" + shown + ":" + std::to_string(bound.port()) + "/";

  asio::co_spawn(s.ioc, s.accept_loop(), asio::detached);
  // Signals stay with the live loop's thread, which acts on them.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  s.thread = std::thread([&s] {
    for (;;) {
      try {
        s.ioc.run();
        return;
      } catch (const std::exception&) {
        // One connection's trouble must not end the panel for the others.
      }
    }
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

WebServer::~WebServer() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string WebServer::url() const { return impl_->url; }

std::filesystem::path default_web_root() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "web";
  return exe.parent_path() / "web";
}

awaitable<void> WebServer::Impl::accept_loop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: wait a little instead of spinning.
      asio::steady_timer pause(ioc, std::chrono::milliseconds(100));
      co_await pause.async_wait(use_awaitable);
      continue;
    }
    asio::co_spawn(ioc, serve(std::move(socket)), [](const std::exception_ptr&) {});
  }
}

bool WebServer::Impl::host_allowed(const http::request<http::string_body>& req) const {
  // A page from elsewhere that renames itself to our address (DNS
  // rebinding) still names its own host here.
  if (!loopback) return true;
  return is_loopback_name(host_part(sv(req[http::field::host])));
}

bool WebServer::Impl::origin_allowed(const http::request<http::string_body>& req) const {
  // Browsers send Origin with every WebSocket: only our own page may drive
  // the board, not any site the user happens to have open.
  const std::string_view origin = sv(req[http::field::origin]);
  if (origin.empty()) return true;  // not a browser (a script, a test rig)
  return origin == "http://" + std::string(sv(req[http::field::host]));
}

awaitable<void> WebServer::Impl::serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  try {
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(16 * 1024);
      parser.body_limit(16 * 1024);
      stream.expires_after(std::chrono::seconds(60));
      boost::system::error_code read_error;
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, read_error));
      if (read_error) {
        // A request the parser refuses is told why before the connection
        // closes; a peer that went away or fell silent is not.
        if (read_error.category() == http::make_error_code(http::error::end_of_stream).category() &&
            read_error != http::error::end_of_stream) {
          co_await refuse(stream, read_error);
        }
        break;
      }
      http::request<http::string_body> req = parser.release();

      const auto answer = [&](http::status status, std::string body, std::string_view type) {
        http::response<http::string_body> res{status, req.version()};
        res.set(http::field::server, "voltbench-sim");
        res.set(http::field::content_type, std::string(type));
        res.set(http::field::cache_control, "no-cache");
        res.set("X-Content-Type-Options", "nosniff");
        res.keep_alive(req.keep_alive());
        // HEAD: the length the body would have, without the body.
        const bool head = req.method() == http::verb::head;
        const std::size_t length = body.size();
        if (!head) res.body() = std::move(body);
        res.prepare_payload();
        if (head) res.content_length(length);
        return res;
      };
      http::response<http::string_body> res;
      bool upgrade = false;
      if (!host_allowed(req)) {
        res = answer(http::status::forbidden, "this panel answers only to a loopback host name\n", "text/plain");
      } else if (websocket::is_upgrade(req)) {
        if (req.target() != "/ws") {
          res = answer(http::status::not_found, "the WebSocket is at /ws\n", "text/plain");
        } else if (!origin_allowed(req)) {
          res = answer(http::status::forbidden, "WebSocket from another origin refused\n", "text/plain");
        } else if (pages >= kMaxPages) {
          res = answer(http::status::service_unavailable, "too many pages connected\n", "text/plain");
        } else {
          upgrade = true;
        }
      } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
        res = answer(http::status::method_not_allowed, "GET only\n", "text/plain");
        res.set(http::field::allow, "GET, HEAD");
      } else {
        std::string_view target = sv(req.target());
        target = target.substr(0, target.find('?'));
        const auto file = files.find(std::string(target));
        if (file == files.end()) {
          res = answer(http::status::not_found, "not found\n", "text/plain");
        } else {
          res = answer(http::status::ok, file->second, assets().at(file->first).type);
        }
      }

      if (upgrade) {
        stream.expires_never();
        auto page = std::make_shared<Page>(std::move(stream), pages);
        co_await relay(page, req);
        co_return;
      }
      co_await http::async_write(stream, res, use_awaitable);
      if (!res.keep_alive()) break;
    }
  } catch (const std::exception&) {
    // The peer went away or sent something unparseable: drop it.
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

awaitable<void> WebServer::Impl::relay(std::shared_ptr<Page> page, const http::request<http::string_body>& req) {
  auto& ws = page->ws;
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(kMaxMessage);
  co_await ws.async_accept(req, use_awaitable);
  boost::system::error_code ec;
  co_await page->control.async_connect(control, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    ws.text(true);
    co_await ws.async_write(asio::buffer(std::string(R"({"ok":false,"error":"the control socket is not there"})")),
                            use_awaitable);
    co_await ws.async_close(websocket::close_code::try_again_later, use_awaitable);
    co_return;
  }

  // Board to page: one control line, one text message. The next line is
  // read only once the page has taken this one, so a page that stops
  // reading holds back its own connection and the control socket drops and
  // counts its events, as for any slow client.
  asio::co_spawn(
      ws.get_executor(),
      [page]() -> awaitable<void> {
        std::string in;
        try {
          for (;;) {
            const std::size_t n = co_await asio::async_read_until(
                page->control, asio::dynamic_buffer(in, kMaxControlLine), '\n', use_awaitable);
            page->ws.text(true);
            co_await page->ws.async_write(asio::buffer(in.data(), n - 1), use_awaitable);
            in.erase(0, n);
          }
        } catch (const std::exception&) {
        }
        page->close();
      },
      [](const std::exception_ptr&) {});

  // Page to board: one message, one request line. Line breaks inside a
  // message are JSON white space, or a malformed string that the control
  // socket reports as such; as spaces they cannot split one message into
  // two requests. The next message is read once this one is written, so a
  // flood of clicks is held back by the board's own pace.
  try {
    beast::flat_buffer buffer;
    for (;;) {
      co_await ws.async_read(buffer, use_awaitable);
      std::string line = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      std::replace_if(
          line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
      line += '\n';
      co_await asio::async_write(page->control, asio::buffer(line), use_awaitable);
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == websocket::error::message_too_big) {
      // Beast has already closed the socket with 1009 (message too big).
    }
  }
  page->close();
}

}  // namespace vbsim::cli

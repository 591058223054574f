/*
 * The control socket's transport, run from the program's poll loop: prepare registers the
 * listening socket and every client, then dispatch reads the clients that are ready, cuts their
 * input into lines and answers each through answer_line, flushes what each client has queued,
 * drops closed clients and accepts new ones. Replies, errors and events all go into a client's out
 * buffer through send_line. Only events can be dropped, past kMaxQueued of unsent output; their
 * count goes out as a "lost" event ahead of the next queued line. dispatch relies on indices_ from
 * the prepare of the same round.
 */
#include "control_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace vbsim::cli {

namespace {
// A request line longer than this is refused (and skipped to its end).
constexpr std::size_t kMaxLine = 1 << 20;
// Events beyond this much unread output are dropped and counted; replies
// always go out.
constexpr std::size_t kMaxQueued = 8u << 20;
}  // namespace

ControlServer::ControlServer(const Endpoint& where, Handler handler, Greeter greeter)
    : where_(where), handler_(std::move(handler)), greeter_(std::move(greeter)) {
  listen_ = where_.kind == Endpoint::Kind::Unix ? listen_unix(where_.path) : listen_tcp(where_.host, where_.port);
}

ControlServer::~ControlServer() {
  for (auto& [id, c] : clients_) ::close(c.fd);
  ::close(listen_);
  if (where_.kind == Endpoint::Kind::Unix) ::unlink(where_.path.c_str());
}

std::string ControlServer::name() const { return describe(where_); }

void ControlServer::prepare(PollSet& polls) {
  listen_index_ = polls.add(listen_, POLLIN);
  indices_.clear();
  for (auto& [id, c] : clients_) {
    // POLLOUT only while output is queued: a writable socket reports POLLOUT on every poll, so
    // asking for it on an idle client would wake the loop each round.
    indices_[id] = polls.add(c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)));
  }
}

void ControlServer::dispatch(const PollSet& polls) {
  // indices_ names only the clients that existed at prepare; one no longer in clients_ is skipped.
  for (auto it = indices_.begin(); it != indices_.end(); ++it) {
    auto c = clients_.find(it->first);
    if (c == clients_.end()) continue;
    const short ev = polls.revents(it->second);
    // A hangup or error is routed to read_client as well: there recv returns 0 or fails, and the
    // socket is closed after any input already buffered has been answered.
    if (ev & (POLLIN | POLLHUP | POLLERR)) read_client(it->first, c->second);
  }
  // Flushing after reading sends the replies the lines just produced; clients whose fd became -1,
  // on read or on a failed write, are erased only here.
  for (auto it = clients_.begin(); it != clients_.end();) {
    flush(it->second);
    if (it->second.fd < 0) {
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
  // New clients are accepted last, so they first appear in the next prepare's poll set.
  if (polls.revents(listen_index_) & POLLIN) accept_clients();
}

void ControlServer::accept_clients() {
  for (;;) {
    // Accepts until accept4 fails; each new client's first line is the greeter's object.
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    const ClientId id = next_id_++;
    Client& c = clients_[id];
    c.fd = fd;
    send_line(c, greeter_(), false);
    flush(c);
  }
}

void ControlServer::read_client(ClientId id, Client& c) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      c.in.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    // Gone: answer nothing more, but what it already sent still counts.
    ::close(c.fd);
    c.fd = -1;
    break;
  }
  // start marks the first byte not yet taken as a line; each line excludes its '\n'.
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = c.in.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(c.in.data() + start, nl - start);
    start = nl + 1;
    // The newline that ends an over-long line, whose start was thrown away, is skipped along with
    // the tail before it, without an answer.
    if (c.discarding) {
      c.discarding = false;  // the end of the over-long line
      continue;
    }
    // A whole line can arrive longer than kMaxLine, since the read loop above appends everything
    // available before lines are cut. The error carries null, so no id goes back.
    if (line.size() > kMaxLine) {
      error(id, nlohmann::json(), "request line longer than " + std::to_string(kMaxLine) + " bytes");
      continue;
    }
    answer_line(*this, id, line, handler_);
    // The handler can act on clients_; if this client has been erased, c no longer refers to a
    // live entry, so nothing more may touch it.
    if (clients_.find(id) == clients_.end()) return;
  }
  c.in.erase(0, start);
  // A partial line already over kMaxLine is thrown away as it comes in. Only its first chunk gets
  // an error; discarding stays set until its newline. Example: 3 MiB without a newline gives one
  // error and an empty buffer after each read.
  if (c.in.size() > kMaxLine) {
    c.in.clear();
    if (!c.discarding) {
      nlohmann::json none;
      error(id, none, "request line longer than " + std::to_string(kMaxLine) + " bytes");
    }
    c.discarding = true;
  }
}

void answer_line(ControlClients& clients, ControlClients::ClientId client, std::string_view line,
                 const ControlServer::Handler& handler) {
  // A line ending in CRLF is taken like one ending in LF.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;  // blank lines are harmless
  ParsedRequest parsed = parse_request(line);
  if (!parsed.error.empty()) {
    clients.error(client, parsed.request, parsed.error);
    return;
  }
  try {
    handler(client, parsed.request);
  } catch (const std::exception& e) {
    // Whatever one request trips over is that client's answer, not the end
    // of the board for everyone.
    clients.error(client, parsed.request, std::string("request failed: ") + e.what());
  }
}

// The compact dump escapes newlines inside strings, so one message is exactly one line on the
// wire.
std::string wire_line(const nlohmann::json& message) {
  // Strings we build are valid UTF-8; replace rather than throw if not.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
}

ParsedRequest parse_request(std::string_view line) {
  ParsedRequest out;
  // Copies and dumps of a value recurse once per level: a request nested
  // deeper than any real one is refused before it is built.
  const auto depth_limit = [](int depth, nlohmann::json::parse_event_t /*event*/, nlohmann::json& /*value*/) {
    // The parser calls this at each event with the current depth; the throw aborts the parse and
    // lands in the catch below.
    if (depth > kMaxRequestDepth) throw std::length_error("nested deeper than " + std::to_string(kMaxRequestDepth));
    return true;
  };
  try {
    out.request = nlohmann::json::parse(line, depth_limit);
  } catch (const std::exception& e) {
    // Syntax, bad UTF-8, a number out of range (1e999), too deep.
    out.request = nlohmann::json();
    out.error = std::string("malformed JSON: ") + e.what();
    return out;
  }
  if (!out.request.is_object()) {
    // A non-object, an array say, has no "id" to echo, so the request becomes null.
    out.request = nlohmann::json();
    out.error = "a request is a JSON object, e.g. {\"cmd\": \"state\"}";
    return out;
  }
  const auto cmd = out.request.find("cmd");
  // The request keeps the object here, so the error reply still carries the client's "id".
  if (cmd == out.request.end() || !cmd->is_string()) out.error = "a request needs \"cmd\" (a string)";
  return out;
}

void ControlServer::reply(ClientId client, const nlohmann::json& request, nlohmann::json body) {
  auto it = clients_.find(client);
  // Replies to an unknown or already closed client are dropped without notice.
  if (it == clients_.end() || it->second.fd < 0) return;
  if (request.is_object()) {
    // The "id" is copied as is, whatever its JSON type.
    if (const auto id = request.find("id"); id != request.end()) body["id"] = *id;
  }
  send_line(it->second, body, false);
}

void ControlServer::error(ClientId client, const nlohmann::json& request, const std::string& message) {
  reply(client, request, {{"ok", false}, {"error", message}});
}

void ControlServer::publish(const std::string& category, const nlohmann::json& event) {
  for (auto& [id, c] : clients_) {
    if (c.fd >= 0 && c.subscribed.count(category) != 0) send_line(c, event, true);
  }
}

bool ControlServer::anyone_subscribed(const std::string& category) const {
  for (const auto& [id, c] : clients_) {
    if (c.fd >= 0 && c.subscribed.count(category) != 0) return true;
  }
  return false;
}

void ControlServer::subscribe(ClientId client, std::set<std::string> categories) {
  auto it = clients_.find(client);
  // merge moves across only the categories not already subscribed; a category subscribed twice
  // stays a single entry.
  if (it != clients_.end()) it->second.subscribed.merge(categories);
}

void ControlServer::unsubscribe(ClientId client, const std::set<std::string>& categories) {
  auto it = clients_.find(client);
  if (it == clients_.end()) return;
  for (const auto& c : categories) it->second.subscribed.erase(c);
}

const std::set<std::string>& ControlServer::subscriptions(ClientId client) const {
  // A static empty set lets an unknown client still get a reference back.
  static const std::set<std::string> kNone;
  auto it = clients_.find(client);
  return it == clients_.end() ? kNone : it->second.subscribed;
}

void ControlServer::send_line(Client& c, const nlohmann::json& j, bool droppable) {
  // Only events are dropped; a reply is appended however large out has grown.
  if (droppable && c.out.size() > kMaxQueued) {
    ++c.lost;
    return;
  }
  // The lost count goes out just before the next line queued, reply or event, so the client sees
  // where the gap was: three dropped events give {"event":"lost","count":3} first.
  if (c.lost > 0) {
    c.out += nlohmann::json{{"event", "lost"}, {"count", c.lost}}.dump() + "\n";
    c.lost = 0;
  }
  c.out += wire_line(j);
}

void ControlServer::flush(Client& c) {
  if (c.fd < 0 || c.out.empty()) return;
  if (!write_some(c.fd, c.out)) {
    ::close(c.fd);
    c.fd = -1;
  }
}

void ControlServer::drain(int timeout_ms) {
  // Each round flushes every client, then sleeps 10 ms; timeout_ms 100 gives up to 11 rounds.
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    bool pending = false;
    for (auto& [id, c] : clients_) {
      flush(c);
      pending = pending || (c.fd >= 0 && !c.out.empty());
    }
    if (!pending) return;
    ::usleep(10000);
  }
}

std::string bytes_to_utf8_latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
    } else {
      // A byte from 0x80 up becomes a two-byte UTF-8 sequence: 0xE9 gives 0xC3 0xA9. Since b >> 6
      // is 2 or 3, the lead byte is always 0xC2 or 0xC3.
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

std::string utf8_latin1_to_bytes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += text[i];
    } else if ((b == 0xC2 || b == 0xC3) && i + 1 < text.size()) {
      out += static_cast<char>(((b & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
      ++i;
    } else {
      throw std::invalid_argument("holds a character above U+00FF; write each byte as one character \\u0000-\\u00ff");
    }
  }
  return out;
}

}  // namespace vbsim::cli

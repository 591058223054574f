// Control-socket request lines (and the web panel's WebSocket messages,
// which become such lines): every input line through the server's own
// parser. What must hold: a request object with a string "cmd", or a
// one-line error; the reply either way is JSON that dumps and reads back.
#include "control_server.hpp"
#include "fuzz.hpp"

using namespace vbsim::cli;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = vbfuzz::text(data, size);
  while (!in.empty()) {
    const std::size_t nl = in.find('\n');
    const std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

    const ParsedRequest parsed = parse_request(line);
    nlohmann::json reply;
    if (parsed.error.empty()) {
      FUZZ_CHECK(parsed.request.is_object(), line);
      const auto cmd = parsed.request.find("cmd");
      FUZZ_CHECK(cmd != parsed.request.end() && cmd->is_string(), line);
      reply = {{"ok", true}};
    } else {
      FUZZ_CHECK(vbfuzz::one_line(parsed.error), parsed.error);
      reply = {{"ok", false}, {"error", parsed.error}};
    }
    // As the server answers: the request's id copied in, dumped as one line.
    if (parsed.request.is_object()) {
      if (const auto id = parsed.request.find("id"); id != parsed.request.end()) reply["id"] = *id;
    }
    const std::string out = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    FUZZ_CHECK(out.find('\n') == std::string::npos, out);
    FUZZ_CHECK(nlohmann::json::accept(out), out);
    // The latin-1 bytes of "send" round-trip.
    if (parsed.error.empty()) {
      if (const auto d = parsed.request.find("data"); d != parsed.request.end() && d->is_string()) {
        try {
          const std::string bytes = utf8_latin1_to_bytes(d->get_ref<const std::string&>());
          FUZZ_CHECK(bytes_to_utf8_latin1(bytes) == d->get_ref<const std::string&>(), "latin-1 round trip");
        } catch (const std::invalid_argument& e) {
          FUZZ_CHECK(vbfuzz::one_line(e.what()), e.what());
        }
      }
    }
  }
  return 0;
}

/*
 * Dispatches a control client's JSON request on its "cmd" field. Key and analog stimuli go through
 * the session, serial input, pacing and history through the loop, and memory and part reads
 * straight to the board. Most commands answer at once through ok, which adds "ok": true and the
 * board's virtual time. A run request leaves its answer to the loop. Checks that fail throw
 * RequestError, and the library's json::exception is caught too; both become an error reply to the
 * same client and request.
 */
#include "control_commands.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "control_server.hpp"
#include "duration.hpp"
#include "status_line.hpp"
#include "vbsim/devices.hpp"

namespace vbsim::cli {

namespace {

using json = nlohmann::json;

// AIRCR with its key and SYSRESETREQ: the reset a debugger asks for.
constexpr std::uint32_t kAircr = 0xE000ED0C, kAircrSysReset = 0x05FA0004;

// These are the event names a client may subscribe to. A subscribe with no "events" list takes all
// of them, and category_list joins them for error messages.
const std::vector<std::string> kCategories = {"pin", "led", "dac", "analog", "console", "serial", "fault", "warning"};

std::string category_list() {
  std::string all;
  for (const std::string& c : kCategories) all += (all.empty() ? "" : ", ") + c;
  return all;
}

// A request that cannot be carried out; the message goes back to the client.
struct RequestError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A string goes through parse_duration. A number is taken as seconds and rounded to picoseconds;
// 1.5 becomes 1500000000000. A missing key uses the fallback if there is one and is refused
// otherwise.
Picos duration_field(const json& req, const char* key, std::optional<Picos> fallback) {
  const auto it = req.find(key);
  if (it == req.end()) {
    if (fallback) return *fallback;
    throw RequestError(std::string("\"") + key + "\" is missing (a duration such as \"1.5s\" or a number of seconds)");
  }
  if (it->is_string()) {
    try {
      return parse_duration(it->get<std::string>());
    } catch (const ParseError& e) {
      throw RequestError(std::string("\"") + key + "\": " + e.what());
    }
  }
  if (it->is_number()) {
    const double s = it->get<double>();
    // The 1e6 cap keeps s * 1e12 at or below 1e18, which is within llround's long long range. NaN,
    // infinities and negatives are refused here.
    if (std::isfinite(s) && s >= 0 && s <= 1e6) return static_cast<Picos>(std::llround(s * 1e12));
  }
  throw RequestError(std::string("\"") + key +
                     "\" must be a duration such as \"1.5s\" or a number of seconds (0 to 1e6)");
}

// Accepts the integers 1 and 2, or the text KEY1, KEY2, 1 or 2 in any case. Anything else is
// refused, and so is a missing key.
int key_field(const json& req) {
  const auto it = req.find("key");
  if (it != req.end()) {
    // NOLINTNEXTLINE(misc-redundant-expression): two comparisons of json with numbers, not one twice
    if (it->is_number_integer() && (*it == 1 || *it == 2)) return it->get<int>();
    if (it->is_string()) {
      std::string k = it->get<std::string>();
      std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      if (k == "KEY1" || k == "1") return 1;
      if (k == "KEY2" || k == "2") return 2;
    }
  }
  throw RequestError("\"key\" must be \"KEY1\" or \"KEY2\" (or 1, 2)");
}

}  // namespace

void ControlCommands::handle(ControlClients::ClientId client, const json& req) {
  const std::string cmd = req["cmd"].get<std::string>();
  // extra is taken by value so that callers can move their reply into it; a "t" the caller has
  // already set is left alone.
  const auto ok = [&](json extra = json::object()) {
    extra["ok"] = true;
    if (!extra.contains("t")) extra["t"] = board_.seconds();
    clients_.reply(client, req, std::move(extra));
  };
  try {
    if (cmd == "press" || cmd == "release" || cmd == "click") {
      const int key = key_field(req);
      Stimulus s;
      s.key = key;
      s.at = board_.now();
      // press and click both begin with a key-down at the current virtual time; only release
      // begins with a key-up.
      s.kind = cmd == "release" ? Stimulus::Kind::KeyUp : Stimulus::Kind::KeyDown;
      // hold is read before anything is applied, so a bad hold refuses the click without leaving
      // the key pressed.
      const Picos hold = cmd == "click" ? duration_field(req, "hold", kClickHold) : 0;
      session_.apply(s);
      if (cmd == "click") {
        s.kind = Stimulus::Kind::KeyUp;
        s.at += hold;
        // The key-up is scheduled for the key-down time plus hold, not applied now; the reply goes
        // out while the key is still down.
        session_.schedule(s);
      }
      ok();
    } else if (cmd == "analog") {
      std::string pin = "PC1";
      if (const auto it = req.find("pin"); it != req.end()) {
        if (!it->is_string()) throw RequestError("\"pin\" must be a pin name such as \"PC1\"");
        pin = it->get<std::string>();
        std::transform(pin.begin(), pin.end(), pin.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      }
      // The pattern checks only the name's shape, so PA0 to PG15 pass here. analog_pin makes the
      // rest of the check, and its invalid_argument message becomes the reply.
      static const std::regex kPin("P[A-G]([0-9]|1[0-5])");
      if (!std::regex_match(pin, kPin)) throw RequestError("unknown pin '" + pin + "' (PA0..PG15)");
      try {
        (void)Devices::analog_pin(pin);
      } catch (const std::invalid_argument& e) {
        throw RequestError(e.what());
      }
      const auto v = req.find("volts");
      // NaN and infinity are refused before the range test, because they would slip past plain
      // comparisons.
      if (v == req.end() || !v->is_number() || !std::isfinite(v->get<double>()) || v->get<double>() < 0 ||
          v->get<double>() > kAdcMaxVolts) {
        throw RequestError("\"volts\" must be a number from 0 to 3.3");
      }
      Stimulus s;
      s.kind = Stimulus::Kind::Adc;
      s.volts = v->get<double>();
      s.pin = pin;
      s.at = board_.now();
      session_.apply(s);
      ok();
    } else if (cmd == "send") {
      std::string bytes;
      // given counts how many of "data" and "bytes" are present; both are parsed first, then
      // anything other than one is refused.
      int given = 0;
      if (const auto it = req.find("data"); it != req.end()) {
        ++given;
        if (!it->is_string()) throw RequestError("\"data\" must be a string (one character per byte)");
        try {
          bytes = utf8_latin1_to_bytes(it->get_ref<const std::string&>());
        } catch (const std::invalid_argument& e) {
          throw RequestError(std::string("\"data\" ") + e.what());
        }
      }
      if (const auto it = req.find("bytes"); it != req.end()) {
        ++given;
        if (!it->is_array()) throw RequestError("\"bytes\" must be an array of numbers 0 to 255");
        for (const auto& b : *it) {
          if (!b.is_number_integer() || b.get<int>() < 0 || b.get<int>() > 255) {
            throw RequestError("\"bytes\" must be an array of numbers 0 to 255");
          }
          bytes += static_cast<char>(b.get<int>());
        }
      }
      if (given != 1) throw RequestError("send needs exactly one of \"data\" (a string) or \"bytes\" (numbers)");
      std::string port = "USART1";
      if (const auto it = req.find("port"); it != req.end()) {
        // A port that is not a string becomes empty, so it fails the check against serial_ports
        // below.
        port = it->is_string() ? it->get<std::string>() : std::string();
        std::transform(port.begin(), port.end(), port.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        const auto ports = Devices::serial_ports();
        if (std::find(ports.begin(), ports.end(), port) == ports.end()) {
          throw RequestError("\"port\" must be USART1, USART2, USART3, UART4 or UART5");
        }
      }
      // Messages call USART1 the console and every other port by its name.
      const std::string what = port == "USART1" ? "console" : port;
      const std::size_t held = loop_.serial_held(port);
      // A send is refused whole, never cut short: the bytes still held plus the new ones must not
      // go past kSerialQueueLimit, and nothing is queued when they would.
      if (held + bytes.size() > kSerialQueueLimit) {
        throw RequestError(what + " input queue full: " + std::to_string(held) +
                           " bytes are still waiting for the board; send again later");
      }
      // "queued" is the byte count either way; a false return from queue_serial is reported as
      // "held": true.
      const bool waiting = !loop_.queue_serial(port, bytes);
      ok({{"queued", bytes.size()}, {"held", waiting}});
    } else if (cmd == "state") {
      ok({{"state", state()}});
    } else if (cmd == "subscribe" || cmd == "unsubscribe") {
      // The default is every category. A given array replaces it, so an empty array leaves the set
      // empty.
      std::set<std::string> wanted(kCategories.begin(), kCategories.end());
      if (const auto it = req.find("events"); it != req.end()) {
        if (!it->is_array()) throw RequestError("\"events\" must be an array of event names");
        wanted.clear();
        for (const auto& e : *it) {
          if (!e.is_string() ||
              std::find(kCategories.begin(), kCategories.end(), e.get<std::string>()) == kCategories.end()) {
            throw RequestError("unknown event name " + e.dump() + " (" + category_list() + ")");
          }
          wanted.insert(e.get<std::string>());
        }
      }
      if (cmd == "subscribe") {
        clients_.subscribe(client, wanted);
      } else {
        clients_.unsubscribe(client, wanted);
      }
      // The reply lists the client's whole subscription set after the change, not only the names
      // in this request.
      const auto& now = clients_.subscriptions(client);
      json reply = {{"events", std::vector<std::string>(now.begin(), now.end())}};
      // With the history in the same reply, nothing falls between the two.
      if (const auto it = req.find("history"); it != req.end()) {
        if (!it->is_boolean()) throw RequestError("\"history\" must be true or false");
        // History is added only on subscribe; on unsubscribe, "history" is still type-checked but
        // then ignored.
        if (it->get<bool>() && cmd == "subscribe") reply["history"] = loop_.history().to_json();
      }
      ok(std::move(reply));
    } else if (cmd == "history") {
      ok(loop_.history().to_json());
    } else if (cmd == "pause") {
      loop_.pause();
      ok();
    } else if (cmd == "resume") {
      loop_.resume();
      ok();
    } else if (cmd == "run") {
      // "for" has no fallback, so a run without it is refused.
      const Picos d = duration_field(req, "for", std::nullopt);
      // Answered when the board gets there: at once while paused, at the
      // pace of the clock while running.
      loop_.run_for(client, req, d);
    } else if (cmd == "reset") {
      board_.write32(kAircr, kAircrSysReset);
      board_.run_for(0);  // the reset takes effect now, not at the next step
      loop_.flush_events();
      ok();
    } else if (cmd == "read") {
      ok(read_memory(req));
    } else if (cmd == "parts") {
      json list = json::array();
      // size is the byte count of the part's contents and is 0 for a part with none; read_part
      // skips such parts.
      for (const auto& p : board_.devices().parts())
        list.push_back({{"bus", p.bus}, {"kind", p.kind}, {"size", p.contents.size()}});
      ok({{"parts", std::move(list)}});
    } else if (cmd == "read_part") {
      ok(read_part(req));
    } else if (cmd == "speed") {
      const auto it = req.find("speed");
      std::optional<double> speed;
      // "max" stores no speed, and the reply echoes it as "max". A number must be finite, above 0
      // and at most 1e6.
      if (it != req.end() && it->is_string() && it->get<std::string>() == "max") {
        speed = std::nullopt;
      } else if (it != req.end() && it->is_number() && std::isfinite(it->get<double>()) && it->get<double>() > 0 &&
                 it->get<double>() <= 1e6) {
        speed = it->get<double>();
      } else {
        throw RequestError("\"speed\" must be virtual seconds per wall second (e.g. 1, 10) or \"max\"");
      }
      loop_.set_speed(speed);
      ok({{"speed", speed ? json(*speed) : json("max")}});
    } else if (cmd == "quit") {
      loop_.quit();
      ok();
    } else {
      throw RequestError("unknown command '" + cmd +
                         "' (press, release, click, analog, send, state, subscribe, unsubscribe, history, pause, "
                         "resume, run, reset, read, parts, read_part, speed, quit)");
    }
  } catch (const RequestError& e) {
    // The error reply goes to the same client for the same request, and handle then returns
    // normally.
    clients_.error(client, req, e.what());
  } catch (const json::exception& e) {
    clients_.error(client, req, std::string("bad request: ") + e.what());
  }
}

// A value in the board's memory, by symbol or address: what a panel shows
// of the firmware's variables.
json ControlCommands::read_memory(const json& req) const {
  // size defaults to 4, and the address must be a multiple of size: 0x20000002 is refused for size
  // 4 but read for size 2.
  std::uint32_t size = 4;
  if (const auto it = req.find("size"); it != req.end()) {
    if (!it->is_number_integer() || (*it != 1 && *it != 2 && *it != 4)) {
      throw RequestError("\"size\" must be 1, 2 or 4 (bytes)");
    }
    size = it->get<std::uint32_t>();
  }
  const auto sym = req.find("symbol");
  const auto addr = req.find("address");
  // The two sides are equal when both keys are present or both are missing, so exactly one is
  // required.
  if ((sym == req.end()) == (addr == req.end())) {
    throw RequestError("read needs exactly one of \"symbol\" (a name) or \"address\" (a number)");
  }
  std::uint32_t at = 0;
  json out = json::object();
  if (sym != req.end()) {
    if (!sym->is_string()) throw RequestError("\"symbol\" must be a string");
    const auto found = board_.symbol_address(sym->get<std::string>());
    if (!found) throw RequestError("no symbol '" + sym->get<std::string>() + "' in the image");
    at = *found;
    out["symbol"] = *sym;
  } else {
    // is_number_unsigned refuses negatives and fractional numbers, and the bound keeps
    // get<std::uint32_t> from cutting the value.
    if (!addr->is_number_unsigned() || addr->get<std::uint64_t>() > 0xFFFFFFFFull) {
      throw RequestError("\"address\" must be a number from 0 to 0xFFFFFFFF");
    }
    at = addr->get<std::uint32_t>();
  }
  if (at % size != 0)
    throw RequestError("address " + std::to_string(at) + " is not aligned to " + std::to_string(size));
  std::uint32_t value = 0;
  try {
    // Any exception from the board's read, whatever its kind, becomes the reply that the address
    // is not readable.
    value = size == 1 ? board_.read8(at) : size == 2 ? board_.read16(at) : board_.read32(at);
  } catch (const std::exception&) {
    throw RequestError("address " + std::to_string(at) + " is not readable memory");
  }
  out["address"] = at;
  out["size"] = size;
  out["value"] = value;
  return out;
}

// A range of a part's contents (the NOR flash's array, the EEPROM's):
// what a test or a panel checks the firmware wrote.
json ControlCommands::read_part(const json& req) const {
  const auto bus_it = req.find("bus");
  if (bus_it == req.end() || !bus_it->is_string()) throw RequestError("\"bus\" must name a bus, e.g. \"SPI1\"");
  std::string bus = bus_it->get<std::string>();
  std::transform(bus.begin(), bus.end(), bus.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::string kind;
  if (const auto it = req.find("kind"); it != req.end()) {
    if (!it->is_string()) throw RequestError("\"kind\" must be a part's kind, e.g. \"eeprom\"");
    kind = it->get<std::string>();
  }
  // A missing key gives the fallback; a present one must be a non-negative integer.
  const auto number = [&](const char* key, std::uint64_t fallback) -> std::uint64_t {
    const auto it = req.find(key);
    if (it == req.end()) return fallback;
    if (!it->is_number_unsigned()) throw RequestError(std::string("\"") + key + "\" must be a number from 0");
    return it->get<std::uint64_t>();
  };
  constexpr std::uint64_t kMaxRead = 65536;
  const std::uint64_t from = number("from", 0);
  const std::uint64_t length = number("length", 256);
  if (length > kMaxRead) throw RequestError("\"length\" is at most 65536 bytes a request");
  for (const auto& p : board_.devices().parts()) {
    // The bus name has been upper-cased, but kind is compared exactly as given. The first part
    // with contents that matches is the one read.
    if (p.bus != bus || p.contents.empty() || (!kind.empty() && p.kind != kind)) continue;
    // Written as two tests so that from + length cannot overflow: with 4096 bytes, from 4000 and
    // length 256, 256 > 96 refuses the read.
    if (from > p.contents.size() || length > p.contents.size() - from) {
      throw RequestError("the " + std::string(p.kind) + " on " + bus + " holds " + std::to_string(p.contents.size()) +
                         " bytes; " + std::to_string(from) + "+" + std::to_string(length) + " is past its end");
    }
    const auto range = p.contents.subspan(from, length);
    return {{"bus", p.bus},
            {"kind", p.kind},
            {"size", p.contents.size()},
            {"from", from},
            {"bytes", std::vector<int>(range.begin(), range.end())}};
  }
  // Reached only when no part matched. A matching part whose range is too short throws above and
  // does not fall through to the next part.
  throw RequestError("no part with contents on " + bus + (kind.empty() ? "" : " of kind " + kind) +
                     " (see the parts command)");
}

json ControlCommands::state() const {
  // Starts from the session's own state JSON, then adds the status line and lets the loop add its
  // fields.
  json s = json::parse(session_.state_json());
  s["status"] = status_line(session_);
  loop_.add_state(s);
  return s;
}

}  // namespace vbsim::cli

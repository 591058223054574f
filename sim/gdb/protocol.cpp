/*
 * Speaks the all-stop GDB remote protocol to one client on top of a Target. feed() passes raw
 * bytes to a PacketReader, and handle() dispatches each complete packet by its first character.
 * reply() frames the answer, sends it through the Send callback and keeps the framed bytes so a
 * '-' can resend them. Resuming packets send no reply: they set running_, the stop reply comes
 * later through stopped(), and any other packet before then is refused. qSupported decides which
 * stop reasons may be reported, and QStartNoAckMode turns off '+'/'-' handling. Detach, kill or an
 * exit set finished_, after which no further frames are handled.
 */
#include "protocol.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace vbsim::gdb {

namespace {

constexpr int kSigInt = 2;
constexpr int kSigTrap = 5;

// "a,b" -> two hex numbers.
bool split_pair(std::string_view text, char sep, std::uint32_t& a, std::uint32_t& b) {
  const auto pos = text.find(sep);
  if (pos == std::string_view::npos) return false;
  const auto x = parse_hex(text.substr(0, pos)), y = parse_hex(text.substr(pos + 1));
  if (!x || !y) return false;
  a = *x;
  b = *y;
  return true;
}

// Formats "E" plus two lowercase hex digits of the low byte, e.g. 1 becomes "E01". The 8-byte
// buffer holds those three characters and the terminator.
std::string error(int code) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "E%02x", code & 0xFF);
  return buf;
}

// Errors: 01 bad request, 02 nothing there / refused, 03 unsupported.
const std::string kBadRequest = error(1);
const std::string kNoAccess = error(2);
const std::string kUnsupported = error(3);

}  // namespace

const std::string& Protocol::target_xml() {
  // Built once, on first use, by an immediately invoked lambda. The regnum values are the indexes
  // that 'p', 'P', 'g' and 'G' pass to read_register and write_register, so this numbering decides
  // which target register each GDB name reaches.
  static const std::string xml = [] {
    std::string s =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
        "<target version=\"1.0\">\n"
        "  <architecture>arm</architecture>\n"
        "  <feature name=\"org.gnu.gdb.arm.m-profile\">\n";
    // r0 to r12 share one form, so the loop emits thirteen entries whose regnum equals their
    // index.
    for (int r = 0; r <= 12; ++r)
      s += "    <reg name=\"r" + std::to_string(r) + "\" bitsize=\"32\" regnum=\"" + std::to_string(r) +
           "\" type=\"uint32\"/>\n";
    s += "    <reg name=\"sp\" bitsize=\"32\" regnum=\"13\" type=\"data_ptr\"/>\n"
         "    <reg name=\"lr\" bitsize=\"32\" regnum=\"14\" type=\"uint32\"/>\n"
         "    <reg name=\"pc\" bitsize=\"32\" regnum=\"15\" type=\"code_ptr\"/>\n"
         "    <reg name=\"xpsr\" bitsize=\"32\" regnum=\"16\" type=\"uint32\"/>\n"
         "  </feature>\n"
         "  <feature name=\"org.gnu.gdb.arm.m-system\">\n"
         "    <reg name=\"msp\" bitsize=\"32\" regnum=\"17\" type=\"data_ptr\"/>\n"
         "    <reg name=\"psp\" bitsize=\"32\" regnum=\"18\" type=\"data_ptr\"/>\n"
         "    <reg name=\"primask\" bitsize=\"32\" regnum=\"19\" type=\"uint32\"/>\n"
         "    <reg name=\"basepri\" bitsize=\"32\" regnum=\"20\" type=\"uint32\"/>\n"
         "    <reg name=\"faultmask\" bitsize=\"32\" regnum=\"21\" type=\"uint32\"/>\n"
         "    <reg name=\"control\" bitsize=\"32\" regnum=\"22\" type=\"uint32\"/>\n"
         "  </feature>\n"
         "</target>\n";
    return s;
  }();
  return xml;
}

const std::string& Protocol::memory_map_xml() {
  // Flash is "flash" so GDB programs it through vFlash and sets hardware
  // breakpoints there; the rest is what the board decodes.
  static const std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<memory-map>\n"
      "  <memory type=\"rom\" start=\"0x00000000\" length=\"0x80000\"/>\n"
      "  <memory type=\"flash\" start=\"0x08000000\" length=\"0x80000\">\n"
      "    <property name=\"blocksize\">0x800</property>\n"
      "  </memory>\n"
      "  <memory type=\"ram\" start=\"0x20000000\" length=\"0x10000\"/>\n"
      "  <memory type=\"ram\" start=\"0x22000000\" length=\"0x200000\"/>\n"
      "  <memory type=\"ram\" start=\"0x40000000\" length=\"0x24000\"/>\n"
      "  <memory type=\"ram\" start=\"0x42000000\" length=\"0x480000\"/>\n"
      "  <memory type=\"ram\" start=\"0xe0000000\" length=\"0x100000\"/>\n"
      "</memory-map>\n";
  return xml;
}

// Before the first resume, '?' answers with a plain trap stop, "T05thread:1;".
Protocol::Protocol(Target& target, Send send) : target_(target), send_(std::move(send)) {
  last_stop_.reason = StopInfo::Reason::Signal;
  last_stop_.signal = kSigTrap;
}

void Protocol::feed(std::string_view bytes) {
  std::vector<Frame> frames;
  reader_.feed(bytes, frames);
  for (Frame& f : frames) {
    // All frames of this chunk are decoded first and then handled in order. Once one of them sets
    // finished_, the rest are dropped unanswered.
    if (finished_) return;
    switch (f.kind) {
      case Frame::Kind::Packet:
        // In acknowledgement mode, a good packet gets its '+' before its reply is sent.
        if (ack_mode_) send_("+");
        handle(f.payload);
        break;
      case Frame::Kind::BadChecksum:
        if (ack_mode_) send_("-");
        break;
      case Frame::Kind::TooLong:
        // A too-long packet is still acknowledged, so the client does not resend it, and it is
        // answered with E01 instead.
        if (ack_mode_) send_("+");
        reply(kBadRequest);
        break;
      case Frame::Kind::Interrupt:
        // An interrupt byte reaches the target only while it runs; when stopped it is ignored.
        if (running_) target_.interrupt();
        break;
      case Frame::Kind::Ack: break;
      case Frame::Kind::Nack:
        // Resends the exact framed bytes of the last reply, which is why reply() keeps them in
        // last_reply_.
        if (ack_mode_ && !last_reply_.empty()) send_(last_reply_);
        break;
    }
  }
}

void Protocol::reply(std::string_view payload) {
  last_reply_ = frame_packet(payload);
  send_(last_reply_);
}

void Protocol::send_output(std::string_view text) {
  // Small O packets: each fits any client's buffer.
  for (std::size_t i = 0; i < text.size(); i += 256) reply("O" + to_hex(text.substr(i, 256)));
}

std::string Protocol::stop_reply(const StopInfo& stop) const {
  char buf[64];
  switch (stop.reason) {
    // An exit reports W with the low byte of the exit code, so 256 becomes "W00".
    case StopInfo::Reason::Exited: std::snprintf(buf, sizeof buf, "W%02x", stop.exit_code & 0xFF); return buf;
    case StopInfo::Reason::Breakpoint: {
      const bool hw = stop.type == BreakType::Hardware;
      // hwbreak and swbreak are reported only if the client listed them in qSupported. Otherwise
      // the stop is a plain T05.
      if (hw && hwbreak_) return "T05hwbreak:;thread:1;";
      if (!hw && swbreak_) return "T05swbreak:;thread:1;";
      return "T05thread:1;";
    }
    case StopInfo::Reason::Watchpoint: {
      const char* kind = stop.type == BreakType::Read ? "rwatch" : stop.type == BreakType::Access ? "awatch" : "watch";
      // The address is printed in unpadded hex, e.g. a write watch at 0x20000010 gives
      // "T05watch:20000010;thread:1;".
      std::snprintf(buf, sizeof buf, "T05%s:%x;thread:1;", kind, static_cast<unsigned>(stop.addr));
      return buf;
    }
    case StopInfo::Reason::Signal:
      // At the start of the recorded history, a reverse run reports replaylog:begin. Any other
      // signal falls through to the generic T form with its own number.
      if (stop.history_begin) return "T05replaylog:begin;thread:1;";
      break;
  }
  std::snprintf(buf, sizeof buf, "T%02xthread:1;", stop.signal & 0xFF);
  return buf;
}

void Protocol::stopped(const StopInfo& stop) {
  // Stops that arrive with no resume pending, or after the session finished, are ignored, so no
  // unsolicited stop reply goes out. A note is sent as console output ahead of the stop reply.
  if (!running_ || finished_) return;
  running_ = false;
  last_stop_ = stop;
  if (!stop.note.empty()) send_output(stop.note + "\n");
  reply(stop_reply(stop));
  // An exit ends the session, but only after the W reply has been sent.
  if (stop.reason == StopInfo::Reason::Exited) finished_ = true;
}

// running_ is set before resume because the target may call stopped() from inside resume. If it
// were set afterwards, that stop would be ignored and running_ would stay true.
void Protocol::start(const Resume& how) {
  running_ = true;
  target_.resume(how);  // may report its stop at once (a step)
}

void Protocol::handle(const std::string& p) {
  // An empty packet gets an empty reply, even while the target runs.
  if (p.empty()) {
    reply("");
    return;
  }
  if (running_) {
    // All-stop: nothing but an interrupt is expected until the stop reply.
    reply(kBadRequest);
    return;
  }
  const std::string_view v(p);
  const std::string_view args = v.substr(1);
  switch (p[0]) {
    case '?': reply(stop_reply(last_stop_)); return;
    case 'g': reply(read_registers()); return;
    case 'G': reply(write_registers(args)); return;
    case 'p': {
      const auto n = parse_hex(args);
      // The register number is checked against kNumRegisters before the target sees it. The value
      // comes back as 8 hex digits in target byte order.
      if (!n || *n >= static_cast<std::uint32_t>(kNumRegisters)) {
        reply(kBadRequest);
        return;
      }
      reply(hex_le32(target_.read_register(static_cast<int>(*n))));
      return;
    }
    case 'P': {
      const auto eq = args.find('=');
      // The register number is parsed only when '=' is present. parse_le32 then needs exactly 8
      // hex digits after it.
      const auto n = eq == std::string_view::npos ? std::nullopt : parse_hex(args.substr(0, eq));
      const auto val = n ? parse_le32(args.substr(eq + 1)) : std::nullopt;
      if (!n || !val || *n >= static_cast<std::uint32_t>(kNumRegisters)) {
        reply(kBadRequest);
        return;
      }
      reply(target_.write_register(static_cast<int>(*n), *val) ? "OK" : kNoAccess);
      return;
    }
    case 'm': reply(read_memory(args)); return;
    case 'M': reply(write_memory(args, false)); return;
    case 'X': reply(write_memory(args, true)); return;
    case 'Z': reply(breakpoint(args, true)); return;
    case 'z': reply(breakpoint(args, false)); return;
    case 'c':
    case 's':
    case 'C':
    case 'S': {
      // c[addr], s[addr], Csig[;addr], Ssig[;addr]: the signal is ignored
      // (a bare-metal target has none to deliver).
      std::string_view addr = args;
      // For C and S, the signal must be valid hex but is then discarded. "C05;8000100" resumes at
      // 0x8000100, while "C05" resumes where the core stands.
      if (p[0] == 'C' || p[0] == 'S') {
        const auto semi = args.find(';');
        if (!parse_hex(args.substr(0, semi))) {
          reply(kBadRequest);
          return;
        }
        addr = semi == std::string_view::npos ? std::string_view{} : args.substr(semi + 1);
      }
      if (!addr.empty()) {
        const auto a = parse_hex(addr);
        if (!a) {
          reply(kBadRequest);
          return;
        }
        // A resume address is written to the PC, register 15, before the target is resumed.
        target_.write_register(15, *a);
      }
      start(Resume{(p[0] == 's' || p[0] == 'S') ? Resume::Mode::Step : Resume::Mode::Continue});
      return;
    }
    case 'b':
      // bs, bc: backwards (the board replays its recorded history).
      if (args == "s" || args == "c") {
        start(Resume{args == "s" ? Resume::Mode::ReverseStep : Resume::Mode::ReverseContinue});
      } else {
        // Any other 'b' packet gets the empty reply that marks it unsupported.
        reply("");
      }
      return;
    case 'D':
      reply("OK");
      // D replies OK before detaching. k, below, sends nothing, and both mark the session
      // finished.
      finished_ = true;
      target_.detach();
      return;
    case 'k':
      finished_ = true;
      target_.kill();
      return;
    case 'H':
      reply("OK");  // one thread: every thread selection is it
      return;
    // The thread check succeeds only for the ids 1, -1 and 0.
    case 'T': reply(args == "1" || args == "-1" || args == "0" ? "OK" : kBadRequest); return;
    case 'v':
      // v_packet returns "\x01" when it has replied itself or has started the target. Any other
      // result, the empty one included, is sent here.
      if (auto r = v_packet(p); r != "\x01") reply(r);
      return;
    case 'q':
    case 'Q': break;
    default: reply(""); return;
  }

  // q / Q packets
  if (v.starts_with("qSupported")) {
    // Stop reasons are only sent to a client that understands them.
    swbreak_ = v.find("swbreak+") != std::string_view::npos;
    hwbreak_ = v.find("hwbreak+") != std::string_view::npos;
    // The buffer holds the fixed capability list plus PacketSize in hex, e.g. "PacketSize=4000"
    // for 16384.
    char buf[240];
    std::snprintf(buf, sizeof buf,
                  "PacketSize=%zx;qXfer:features:read+;qXfer:memory-map:read+;vContSupported+;swbreak+;hwbreak+;"
                  "QStartNoAckMode+;ReverseStep+;ReverseContinue+",
                  kPacketSize);
    reply(buf);
  } else if (v == "QStartNoAckMode") {
    reply("OK");
    // From here on, packets get no '+' and a '-' no longer triggers a resend.
    ack_mode_ = false;
  } else if (v.starts_with("qXfer:")) {
    // Drops the six characters of "qXfer:", leaving object:read:annex:offset,length.
    reply(xfer(v.substr(6)));
  } else if (v == "qAttached" || v.starts_with("qAttached:")) {
    reply("1");  // the board was there before the debugger: quitting detaches
  } else if (v == "qC") {
    reply("QC1");
  } else if (v == "qfThreadInfo") {
    reply("m1");
  } else if (v == "qsThreadInfo") {
    reply("l");
  } else if (v.starts_with("qRcmd,")) {
    // What follows "qRcmd," is the command text in hex.
    reply(monitor(v.substr(6)));
  } else if (v == "qSymbol::") {
    reply("OK");
  } else {
    reply("");
  }
}

std::string Protocol::read_registers() {
  std::string out;
  // 'g' concatenates every register as 8 hex digits in regnum order.
  for (int r = 0; r < kNumRegisters; ++r) out += hex_le32(target_.read_register(r));
  return out;
}

std::string Protocol::write_registers(std::string_view hex) {
  // A prefix of the register set is accepted: the length must be a whole number of 8-digit words
  // and at most kNumRegisters of them. For example, 136 digits set 17 registers.
  if (hex.size() % 8 != 0 || hex.size() / 8 > static_cast<std::size_t>(kNumRegisters)) return kBadRequest;
  std::vector<std::uint32_t> values;
  for (std::size_t i = 0; i < hex.size(); i += 8) {
    const auto v = parse_le32(hex.substr(i, 8));
    if (!v) return kBadRequest;
    values.push_back(*v);
  }
  bool ok = true;
  // Only registers whose value changes are written, so values GDB sends back unchanged never reach
  // write_register. The write is made before `&& ok`, so every changed register is tried even
  // after a failure; any failure gives E02.
  for (std::size_t r = 0; r < values.size(); ++r) {
    const std::uint32_t now = target_.read_register(static_cast<int>(r));
    if (values[r] != now) ok = target_.write_register(static_cast<int>(r), values[r]) && ok;
  }
  return ok ? "OK" : kNoAccess;
}

std::string Protocol::read_memory(std::string_view args) {
  std::uint32_t addr = 0, len = 0;
  if (!split_pair(args, ',', addr, len)) return kBadRequest;
  // The length is capped so the hex reply, two characters per byte, fits within kPacketSize:
  // (16384 - 4) / 2 = 8190 bytes. A larger request gets fewer bytes than asked.
  len = std::min<std::uint32_t>(len, (kPacketSize - 4) / 2);
  std::string bytes(len, '\0');
  if (!target_.read_memory(addr, {reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()})) return kNoAccess;
  return to_hex(bytes);
}

std::string Protocol::write_memory(std::string_view args, bool binary) {
  const auto colon = args.find(':');
  std::uint32_t addr = 0, len = 0;
  if (colon == std::string_view::npos || !split_pair(args.substr(0, colon), ',', addr, len)) return kBadRequest;
  std::string data;
  if (binary) {
    data = std::string(args.substr(colon + 1));  // already unescaped by the reader
  } else {
    auto d = from_hex(args.substr(colon + 1));
    if (!d) return kBadRequest;
    data = std::move(*d);
  }
  // The declared length must match the decoded data exactly, for hex and binary alike.
  if (data.size() != len) return kBadRequest;
  // Checked after the size match, so "X addr,0:" answers OK without touching the target.
  if (len == 0) return "OK";  // a probe for X support
  return target_.write_memory(addr, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}) ? "OK"
                                                                                                       : kNoAccess;
}

std::string Protocol::breakpoint(std::string_view args, bool insert) {
  // type,addr,kind[;cond...]: conditions are not evaluated here.
  const auto semi = args.find(';');
  // Conditions after ';' are cut off before parsing, so they are accepted but ignored.
  args = args.substr(0, semi);
  const auto c1 = args.find(',');
  if (c1 == std::string_view::npos) return kBadRequest;
  const auto type = parse_hex(args.substr(0, c1));
  std::uint32_t addr = 0, kind = 0;
  if (!type || !split_pair(args.substr(c1 + 1), ',', addr, kind)) return kBadRequest;
  // Types above 4 get the empty reply. Types 0 to 4 are cast straight to BreakType.
  if (*type > 4) return "";  // not supported: GDB falls back
  const auto t = static_cast<BreakType>(*type);
  const bool ok = insert ? target_.insert_break(t, addr, kind) : target_.remove_break(t, addr, kind);
  return ok ? "OK" : kNoAccess;
}

std::string Protocol::xfer(std::string_view args) {
  // object:read:annex:offset,length
  const std::string* doc = nullptr;
  std::string_view rest;
  if (args.starts_with("features:read:target.xml:")) {
    doc = &target_xml();
    // 25 is the length of the matched prefix, leaving "offset,length".
    rest = args.substr(25);
  } else if (args.starts_with("memory-map:read::")) {
    doc = &memory_map_xml();
    // 17 is the length of "memory-map:read::".
    rest = args.substr(17);
  } else if (args.starts_with("features:read:")) {
    // Any feature annex other than target.xml is refused with E02, while unknown objects get the
    // empty reply.
    return kNoAccess;  // no other annex
  } else {
    return "";
  }
  std::uint32_t off = 0, len = 0;
  if (!split_pair(rest, ',', off, len)) return kBadRequest;
  // An offset at or past the end returns "l" with no data.
  if (off >= doc->size()) return "l";
  len = std::min<std::uint32_t>(len, kPacketSize / 2);
  const std::string chunk = doc->substr(off, len);
  // "m" means more follows and "l" marks the last chunk. For a 3000-byte document, offset 0 and
  // length 1000 gives "m" plus 1000 bytes, while offset 2000 and length 1000 reaches the end and
  // gives "l".
  return (off + chunk.size() >= doc->size() ? "l" : "m") + chunk;
}

// Returns "\x01" when the reply has been sent already (or must not be).
std::string Protocol::v_packet(const std::string& p) {
  const std::string_view v(p);
  if (v == "vMustReplyEmpty") return "";
  // Lists the vCont actions accepted below, range stepping included.
  if (v == "vCont?") return "vCont;c;C;s;S;r";
  if (v.starts_with("vCont;")) {
    // Actions apply left to right to the threads they name; with one
    // thread, the first action decides.
    std::string_view action = v.substr(6);
    // Only the first action counts, without its thread suffix, so "vCont;s:1;c" yields "s".
    action = action.substr(0, action.find(';'));
    action = action.substr(0, action.find(':'));
    Resume how;
    // C and S with a two-digit signal behave as c and s, and the signal is dropped.
    if (action == "c" || (action.size() == 3 && action[0] == 'C')) {
      how.mode = Resume::Mode::Continue;
    } else if (action == "s" || (action.size() == 3 && action[0] == 'S')) {
      how.mode = Resume::Mode::Step;
    } else if (action.starts_with("r")) {
      // "rSTART,END" parses both hex addresses into how.start and how.end. A missing comma or a
      // bad digit gives E01.
      if (!split_pair(action.substr(1), ',', how.start, how.end)) return kBadRequest;
      how.mode = Resume::Mode::Range;
    } else {
      return kBadRequest;
    }
    start(how);
    return "\x01";
  }
  if (v.starts_with("vFlashErase:")) {
    std::uint32_t addr = 0, len = 0;
    // 12 is the length of "vFlashErase:".
    if (!split_pair(v.substr(12), ',', addr, len)) return kBadRequest;
    return target_.flash_erase(addr, len) ? "OK" : kNoAccess;
  }
  if (v.starts_with("vFlashWrite:")) {
    const std::string_view rest = v.substr(12);
    const auto colon = rest.find(':');
    const auto addr = colon == std::string_view::npos ? std::nullopt : parse_hex(rest.substr(0, colon));
    if (!addr) return kBadRequest;
    // The data after the colon is raw binary, already unescaped by the reader.
    const std::string_view data = rest.substr(colon + 1);
    return target_.flash_write(*addr, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}) ? "OK"
                                                                                                         : kNoAccess;
  }
  if (v == "vFlashDone") {
    target_.flash_done();
    return "OK";
  }
  if (v.starts_with("vKill")) {
    // vKill replies OK itself before killing, unlike k, and returns the marker so handle() adds
    // nothing.
    reply("OK");
    finished_ = true;
    target_.kill();
    return "\x01";
  }
  // Any other v packet gets the empty reply that marks it unsupported.
  return "";
}

std::string Protocol::monitor(std::string_view hex) {
  // The target's text goes out as O packets ending in a newline, then OK. A command error becomes
  // "error: ..." output followed by E02.
  const auto cmd = from_hex(hex);
  if (!cmd) return kBadRequest;
  try {
    std::string out = target_.monitor(*cmd);
    if (!out.empty() && out.back() != '\n') out += '\n';
    send_output(out);
    return "OK";
  } catch (const std::runtime_error& e) {
    send_output(std::string("error: ") + e.what() + "\n");
    return kNoAccess;
  }
}

}  // namespace vbsim::gdb

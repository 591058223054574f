// The remote protocol on the host, against a small fake target: framing,
// acknowledgements, malformed and oversize packets, the packets GDB sends,
// stop replies and monitor output.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "gdb/monitor.hpp"
#include "gdb/protocol.hpp"
#include "gdb/rsp.hpp"
#include "gdb/server.hpp"

namespace vbsim::gdb {
namespace {

// Sums the body's bytes as unsigned values and keeps the low 8 bits as two lowercase hex digits.
// For example, "qC" is 0x71 + 0x43 = 0xb4, giving "b4".
std::string checksum(std::string_view body) {
  unsigned sum = 0;
  for (char c : body) sum += static_cast<unsigned char>(c);
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02x", sum & 0xFF);
  return buf;
}
// A packet as a client writes it (body taken as already escaped).
std::string pkt(std::string_view body) { return "$" + std::string(body) + "#" + checksum(body); }

// A target that logs, in order, each call that changes state (as strings in calls, resumes in
// resumes), so tests can compare exact sequences. Register reads and memory reads are not logged.
// Memory is readable only where the map holds a byte.
class FakeTarget : public Target {
 public:
  std::uint32_t regs[kNumRegisters] = {};
  // An address missing from this map makes read_memory fail, which lets tests provoke a
  // target-side error.
  std::map<std::uint32_t, std::uint8_t> memory;  // readable bytes
  // Tests compare this whole vector, so the wording and order of each entry matter.
  std::vector<std::string> calls;
  std::vector<Resume> resumes;

  std::uint32_t read_register(int n) override { return regs[n]; }
  bool write_register(int n, std::uint32_t v) override {
    calls.push_back("reg" + std::to_string(n));
    regs[n] = v;
    return true;
  }
  // Stops at the first missing address and returns false. Bytes already copied stay in out.
  bool read_memory(std::uint32_t addr, std::span<std::uint8_t> out) override {
    for (std::size_t i = 0; i < out.size(); ++i) {
      auto it = memory.find(addr + static_cast<std::uint32_t>(i));
      if (it == memory.end()) return false;
      out[i] = it->second;
    }
    return true;
  }
  bool write_memory(std::uint32_t addr, std::span<const std::uint8_t> in) override {
    // Always succeeds and overwrites any earlier byte, so writes also make those addresses
    // readable.
    for (std::size_t i = 0; i < in.size(); ++i) memory[addr + static_cast<std::uint32_t>(i)] = in[i];
    calls.push_back("write");
    return true;
  }
  bool flash_erase(std::uint32_t addr, std::uint32_t len) override {
    calls.push_back("erase " + std::to_string(addr) + " " + std::to_string(len));
    // Refuses any erase at or above 0x20000000 but still logs it. The flash test relies on both
    // the E02 and the log entry.
    return addr < 0x20000000;
  }
  bool flash_write(std::uint32_t addr, std::span<const std::uint8_t> data) override {
    // Logs the data bytes as text, so a decoded flash write can be checked against its unescaped
    // contents.
    calls.push_back("flash " + std::to_string(addr) + " " + std::string(data.begin(), data.end()));
    return true;
  }
  void flash_done() override { calls.push_back("flash done"); }
  bool insert_break(BreakType t, std::uint32_t addr, std::uint32_t len) override {
    // Logs the break type as its integer value. The expected "Z1 …", "Z0 …", "z4 …" strings need
    // those values to match the packet's type digit.
    calls.push_back("Z" + std::to_string(static_cast<int>(t)) + " " + std::to_string(addr) + " " + std::to_string(len));
    return true;
  }
  bool remove_break(BreakType t, std::uint32_t addr, std::uint32_t len) override {
    calls.push_back("z" + std::to_string(static_cast<int>(t)) + " " + std::to_string(addr) + " " + std::to_string(len));
    return true;
  }
  void resume(const Resume& how) override { resumes.push_back(how); }
  void interrupt() override { calls.push_back("interrupt"); }
  // Any parse error from parse_monitor propagates. Valid commands other than help answer "done".
  std::string monitor(std::string_view command) override {
    const MonitorCommand cmd = parse_monitor(command);
    return cmd.kind == MonitorCommand::Kind::Help ? std::string(kMonitorHelp) : "done";
  }
  void detach() override { calls.push_back("detach"); }
  void kill() override { calls.push_back("kill"); }
};

class ProtocolTest : public ::testing::Test {
 protected:
  // target and wire are declared before proto, so they exist when proto is constructed with
  // references to them.
  FakeTarget target;
  std::string wire;  // everything the server sent
  // Every byte the protocol sends goes through this callback into wire.
  Protocol proto{target, [this](std::string_view b) { wire += b; }};

  // Feeds bytes, returns what was sent in answer.
  std::string talk(std::string_view bytes) {
    // Clearing first makes the return value only this feed's output.
    wire.clear();
    proto.feed(bytes);
    return wire;
  }
  // Sends one packet; returns the reply's payload (acks stripped, checked).
  std::string ask(std::string_view body) {
    // The first byte must be the '+' acknowledgement. The rest is at most one framed reply.
    const std::string out = talk(pkt(body));
    EXPECT_EQ(out.substr(0, 1), "+") << body;
    return payload_of(out.substr(1));
  }
  static std::string payload_of(const std::string& framed) {
    // A sentinel that tests compare against when a packet deliberately gets no reply, such as a
    // resume.
    if (framed.empty()) return "<nothing>";
    EXPECT_EQ(framed[0], '$') << framed;
    const auto hash = framed.rfind('#');
    // The '#' must sit exactly two checksum digits from the end, so the output holds one complete
    // frame and nothing after it.
    EXPECT_EQ(hash, framed.size() - 3) << framed;
    const std::string raw = framed.substr(1, hash - 1);
    EXPECT_EQ(checksum(raw), framed.substr(hash + 1)) << framed;
    // The payload is returned with escapes and run-length runs undone by decode_body.
    return *decode_body(raw);
  }
};

TEST_F(ProtocolTest, AnswersTheQueriesGdbStartsWith) {
  // Each expected feature is checked as a substring, so the order and any extra features in the
  // reply do not matter.
  const std::string sup = ask("qSupported:multiprocess+;swbreak+;hwbreak+;qRelocInsn+;fork-events+;vContSupported+");
  for (const char* feature :
       {"PacketSize=4000", "qXfer:features:read+", "qXfer:memory-map:read+", "vContSupported+", "swbreak+", "hwbreak+"})
    EXPECT_NE(sup.find(feature), std::string::npos) << feature << " in " << sup;

  struct Case {
    const char* packet;
    const char* reply;
  };
  // An empty expected reply marks a packet the server does not support.
  const Case cases[] = {
      {"vMustReplyEmpty", ""},
      {"qAttached", "1"},
      {"qAttached:1", "1"},
      {"qC", "QC1"},
      {"qfThreadInfo", "m1"},
      {"qsThreadInfo", "l"},
      {"Hg0", "OK"},
      {"Hc-1", "OK"},
      {"?", "T05thread:1;"},
      {"vCont?", "vCont;c;C;s;S;r"},
      {"qSymbol::", "OK"},
      {"T1", "OK"},
      // Not supported: empty replies, GDB carries on without them.
      {"qTStatus", ""},
      {"qOffsets", ""},
      {"vFile:open:x", ""},
      {"!", ""},
      {"QNonStop:1", ""},
      {"Z5,0,0", ""},
      {"qXfer:threads:read::0,100", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.packet), c.reply) << c.packet;
}

TEST_F(ProtocolTest, MalformedPacketsGetErrorsAndTouchNothing) {
  // Each malformed packet must get E01 rather than E02. The tests reserve E02 for requests the
  // target itself refuses.
  const char* cases[] = {
      "m12345",            // no length
      "mzz,4",             // not hex
      "m1,",               // empty length
      "m123456789,4",      // beyond 32 bits
      "M20000000,4:0011",  // fewer bytes than said
      "M20000000,2:xyzw",  // not hex
      "M20000000",         // no data
      "X20000000,3:ab",    // binary shorter than said
      "p",                 // no register
      "p17",               // register 23: there are 23 (0-22)
      "P1=1234",           // value not 8 digits
      "Pf:00000000",       // no '='
      "G123",              // not whole registers
      "Z1,8000000",        // no kind
      "Zq,8000000,2",      // bad type
      "vCont;x",           // unknown action
      "vCont;r8000000",    // range without end
      "vFlashErase:8000000",
      "vFlashWrite:zz:ab",
      "Cxx",    // bad signal
      "c12g4",  // bad address
  };
  for (const char* p : cases) EXPECT_EQ(ask(p), "E01") << p;
  // "686" has three hex digits, so it cannot be decoded into whole bytes.
  EXPECT_EQ(ask("qRcmd,686"), "E01");  // odd number of hex digits
  // Iterating the log prints each entry if any exist. An empty log passes without entering the
  // loop.
  for (const std::string& c : target.calls) EXPECT_TRUE(c.empty()) << "target touched: " << c;
  EXPECT_TRUE(target.resumes.empty());
}

TEST_F(ProtocolTest, BadChecksumIsNackedAndTheResentPacketAnswered) {
  // Register 15 is the pc.
  target.regs[15] = 0x08000123;
  // Each of these frames fails its checksum or has non-hex digits, so it is answered only with '-'
  // and never executed.
  EXPECT_EQ(talk("$p f#00"), "-");
  EXPECT_EQ(talk("$pf#00"), "-");
  EXPECT_EQ(talk("$pf#zz"), "-");
  // 0x08000123 is sent as bytes 23 01 00 08, least significant first.
  EXPECT_EQ(ask("pf"), "23010008");
  // A '-' from the client: the last reply again, byte for byte.
  const std::string again = talk("-");
  EXPECT_EQ(payload_of(again), "23010008");
  // Noise between packets is ignored; '+' needs no answer.
  EXPECT_EQ(talk("+garbage\r\n"), "");
}

TEST_F(ProtocolTest, OversizePacketIsRefusedAndTheStreamStaysInStep) {
  // The body exceeds kPacketSize by 10 bytes. It is still acknowledged and checksummed, but
  // answered with E01 and nothing is written.
  const std::string huge(Protocol::kPacketSize + 10, 'a');
  const std::string out = talk(pkt("M20000000,4:" + huge));
  EXPECT_EQ(out.substr(0, 1), "+");
  EXPECT_EQ(payload_of(out.substr(1)), "E01");
  EXPECT_TRUE(target.calls.empty());
  // A huge one without its end keeps nothing and resynchronises on '$'.
  proto.feed("$" + std::string(3 * Protocol::kPacketSize, 'x'));
  EXPECT_TRUE(proto.mid_packet());
  EXPECT_EQ(ask("qC"), "QC1");
  EXPECT_FALSE(proto.mid_packet());
}

TEST_F(ProtocolTest, PacketsSplitAnyWayGiveTheSameReply) {
  target.memory = {{0x20000000, 0xde}, {0x20000001, 0xad}, {0x20000002, 0xbe}, {0x20000003, 0xef}};
  const std::string p = pkt("m20000000,4");
  std::string out;
  // Feeding one byte at a time: the reply may only appear after the last checksum digit, and the
  // concatenated output must match a single feed.
  for (char c : p) out += talk(std::string(1, c));
  EXPECT_EQ(out, "+" + frame_packet("deadbeef"));
  // Only four bytes exist, so the target read fails and the error is E02.
  EXPECT_EQ(ask("m20000000,5"), "E02");  // the fifth byte is not there
}

TEST_F(ProtocolTest, MemoryWritesDecodeHexBinaryEscapesAndRunLength) {
  EXPECT_EQ(ask("M20000000,2:0a0b"), "OK");
  // Binary: '}' escapes '#' '$' '}' '*' (each XOR 0x20).
  EXPECT_EQ(ask("X20000010,5:}\x03}\x04}]}\x0a"
                "A"),
            "OK");
  // A zero-length X must succeed with no data after the colon.
  EXPECT_EQ(ask("X20000020,0:"), "OK");  // GDB's probe for X
  EXPECT_EQ(target.memory[0x20000000], 0x0a);
  EXPECT_EQ(target.memory[0x20000001], 0x0b);
  const std::uint8_t want[] = {'#', '$', '}', '*', 'A'};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(target.memory[0x20000010 + i], want[i]) << i;
  // Run-length encoded: "0* " is '0' and 3 more.
  EXPECT_EQ(ask("M20000030,2:0* "), "OK");
  EXPECT_EQ(target.memory[0x20000030], 0x00);
  // '"' is 34, so 5 repeats follow the 'a', giving six in all.
  EXPECT_EQ(decode_body("a*\""), "aaaaaa");
  // A '*' with nothing before it and a '}' at the very end are both rejected rather than guessed.
  EXPECT_FALSE(decode_body("*a").has_value());
  EXPECT_FALSE(decode_body("ab}").has_value());
}

TEST_F(ProtocolTest, RegistersInTheDescriptionsOrder) {
  // Register r holds r·0x01000000 + 0x10. For r = 15 that is 0x0f000010, sent as "1000000f".
  for (int r = 0; r < kNumRegisters; ++r) target.regs[r] = 0x01000000u * static_cast<unsigned>(r) + 0x10;
  const std::string g = ask("g");
  ASSERT_EQ(g.size(), 8u * kNumRegisters);
  EXPECT_EQ(g.substr(15 * 8, 8), "1000000f");  // pc, little-endian
  EXPECT_EQ(g.substr(22 * 8, 8), "10000016");  // control
  // "16" is hex, so this writes register 22.
  EXPECT_EQ(ask("P16=01000000"), "OK");        // control = 1
  EXPECT_EQ(target.regs[22], 1u);
  // G writes only what changed.
  std::string all = g;
  all.replace(0, 8, "78563412");
  target.calls.clear();
  EXPECT_EQ(ask("G" + all), "OK");
  EXPECT_EQ(target.regs[0], 0x12345678u);
  EXPECT_EQ(target.calls, (std::vector<std::string>{"reg0", "reg22"}));
}

TEST_F(ProtocolTest, TargetDescriptionAndMemoryMapReadInPieces) {
  // Offsets are printed in hex while stepping by 100 decimal (0x64), and the length "64" is also
  // 0x64. The chunks therefore tile the document exactly.
  for (const auto& [object, doc] : {std::pair{std::string("features:read:target.xml:"), Protocol::target_xml()},
                                    std::pair{std::string("memory-map:read::"), Protocol::memory_map_xml()}}) {
    std::string got;
    for (std::size_t off = 0;; off += 100) {
      char args[32];
      std::snprintf(args, sizeof args, "%zx,64", off);
      const std::string r = ask("qXfer:" + object + args);
      // An empty reply would mean qXfer is unsupported. Otherwise 'm' marks more data to come and
      // 'l' marks the last piece.
      ASSERT_FALSE(r.empty());
      got += r.substr(1);
      if (r[0] == 'l') break;
      ASSERT_EQ(r[0], 'm');
    }
    EXPECT_EQ(got, doc) << object;
  }
  const std::string& xml = Protocol::target_xml();
  EXPECT_NE(xml.find("org.gnu.gdb.arm.m-profile"), std::string::npos);
  for (const char* r : {"\"xpsr\"", "\"msp\"", "\"psp\"", "\"primask\"", "\"basepri\"", "\"faultmask\"", "\"control\""})
    EXPECT_NE(xml.find(r), std::string::npos) << r;
  const std::string& map = Protocol::memory_map_xml();
  EXPECT_NE(map.find("type=\"flash\" start=\"0x08000000\" length=\"0x80000\""), std::string::npos);
  EXPECT_NE(map.find("type=\"ram\" start=\"0x20000000\" length=\"0x10000\""), std::string::npos);
  // An unknown annex is a target-side refusal, hence E02.
  EXPECT_EQ(ask("qXfer:features:read:other.xml:0,10"), "E02");
}

TEST_F(ProtocolTest, StopRepliesNameTheReasonTheClientUnderstands) {
  struct Case {
    StopInfo stop;
    const char* with_support;
    const char* without;
  };
  StopInfo hw{StopInfo::Reason::Breakpoint};
  hw.type = BreakType::Hardware;
  StopInfo sw{StopInfo::Reason::Breakpoint};
  StopInfo watch{StopInfo::Reason::Watchpoint};
  watch.type = BreakType::Write;
  watch.addr = 0x20000010;
  StopInfo rwatch = watch;
  rwatch.type = BreakType::Read;
  // A stop with the default reason and signal 2 must report T02.
  StopInfo intr{};
  intr.signal = 2;
  const Case cases[] = {
      {hw, "T05hwbreak:;thread:1;", "T05thread:1;"},
      {sw, "T05swbreak:;thread:1;", "T05thread:1;"},
      {watch, "T05watch:20000010;thread:1;", "T05watch:20000010;thread:1;"},
      {rwatch, "T05rwatch:20000010;thread:1;", "T05rwatch:20000010;thread:1;"},
      {intr, "T02thread:1;", "T02thread:1;"},
  };
  for (bool support : {true, false}) {
    // Only a client that advertised swbreak+ and hwbreak+ gets those stop reasons. Watchpoint
    // reasons are sent either way.
    ask(support ? "qSupported:swbreak+;hwbreak+" : "qSupported:multiprocess+");
    for (const Case& c : cases) {
      // While running, c gets no reply until stopped() delivers the stop.
      EXPECT_EQ(ask("c"), "<nothing>");  // running: the reply is the stop
      EXPECT_TRUE(proto.running());
      wire.clear();
      proto.stopped(c.stop);
      EXPECT_EQ(payload_of(wire), support ? c.with_support : c.without);
      // '?' must repeat the most recent stop reply.
      EXPECT_EQ(ask("?"), support ? c.with_support : c.without);
    }
  }
}

TEST_F(ProtocolTest, RunningAcceptsOnlyAnInterrupt) {
  ask("vCont;c:1");
  ASSERT_EQ(target.resumes.size(), 1u);
  // While running, any packet other than an interrupt is refused.
  EXPECT_EQ(ask("g"), "E01");
  // 0x03 is not framed, so it gets no ack. It only reaches target.interrupt().
  EXPECT_EQ(talk("\x03"), "");
  EXPECT_EQ(target.calls, std::vector<std::string>{"interrupt"});
  // A DMA write to a watched range says so before the stop.
  StopInfo s{StopInfo::Reason::Watchpoint};
  s.addr = 0x20000040;
  s.note = "written by DMA";
  wire.clear();
  proto.stopped(s);
  // The note arrives as an O console packet, hex-encoded with a newline, ahead of the stop reply.
  // The slice ends at the next '$'.
  ASSERT_EQ(wire.substr(0, 2), "$O");
  EXPECT_EQ(payload_of(wire.substr(0, wire.find('$', 1))), "O" + to_hex("written by DMA\n"));
  // Halted: an interrupt byte does nothing.
  target.calls.clear();
  // When halted, 0x03 is ignored rather than forwarded.
  EXPECT_EQ(talk("\x03"), "");
  EXPECT_TRUE(target.calls.empty());
}

TEST_F(ProtocolTest, ResumePacketsCarryTheirModeAndAddress) {
  for (const char* p : {"s", "vCont;s:1;c", "vCont;r8000100,8000120:1;c", "c08000200", "C05;08000300"}) {
    EXPECT_EQ(ask(p), "<nothing>") << p;
    // Each resume is ended with a stop so that the next packet is accepted.
    proto.stopped(StopInfo{});
  }
  ASSERT_EQ(target.resumes.size(), 5u);
  EXPECT_EQ(target.resumes[0].mode, Resume::Mode::Step);
  EXPECT_EQ(target.resumes[1].mode, Resume::Mode::Step);
  EXPECT_EQ(target.resumes[2].mode, Resume::Mode::Range);
  EXPECT_EQ(target.resumes[2].start, 0x08000100u);
  EXPECT_EQ(target.resumes[2].end, 0x08000120u);
  EXPECT_EQ(target.resumes[4].mode, Resume::Mode::Continue);
  // "c08000200" and then "C05;08000300" each set the pc before resuming, so the last address wins.
  EXPECT_EQ(target.regs[15], 0x08000300u);
}

TEST_F(ProtocolTest, BreakpointsWatchpointsAndFlashReachTheTarget) {
  EXPECT_EQ(ask("Z1,8000140,2"), "OK");
  EXPECT_EQ(ask("Z0,8000150,2;X1,0"), "OK");  // a condition list is ignored
  EXPECT_EQ(ask("Z2,20000004,2"), "OK");
  EXPECT_EQ(ask("z4,20000008,4"), "OK");
  EXPECT_EQ(ask("vFlashErase:08000000,800"), "OK");
  // The fake target refuses this erase, but the call still reaches it, as the expected log shows.
  EXPECT_EQ(ask("vFlashErase:20000000,800"), "E02");
  EXPECT_EQ(ask("vFlashWrite:08000000:a}]b"), "OK");
  EXPECT_EQ(ask("vFlashDone"), "OK");
  // Addresses appear in decimal: 0x8000140 = 134218048 and 0x800 = 2048.
  const std::vector<std::string> want = {
      "Z1 134218048 2",       "Z0 134218064 2",       "Z2 536870916 2",      "z4 536870920 4",
      "erase 134217728 2048", "erase 536870912 2048", "flash 134217728 a}b", "flash done"};
  EXPECT_EQ(target.calls, want);
}

TEST_F(ProtocolTest, MonitorOutputComesAsConsoleText) {
  // The command travels hex-encoded. The answer is the ack, any number of O packets, then the
  // final reply.
  const std::string out = talk(pkt("qRcmd," + to_hex("help")));
  // '+', then O packets, then OK.
  std::string text;
  std::size_t pos = 1;
  std::string last;
  while (pos < out.size()) {
    // Each frame ends two checksum digits after its '#'.
    const auto end = out.find('#', pos) + 3;
    last = payload_of(out.substr(pos, end - pos));
    // "OK" also starts with 'O', so it has to be excluded from the console text.
    if (last[0] == 'O' && last != "OK") text += *from_hex(last.substr(1));
    pos = end;
  }
  EXPECT_EQ(last, "OK");
  EXPECT_EQ(text, std::string(kMonitorHelp));
  // An unparseable command still produces console text, followed by E02.
  const std::string bad = talk(pkt("qRcmd," + to_hex("frobnicate")));
  EXPECT_NE(bad.find("$O"), std::string::npos);
  EXPECT_EQ(payload_of(bad.substr(bad.rfind('$'))), "E02");
}

TEST_F(ProtocolTest, NoAckModeAndDetachAndKill) {
  // After OK, neither '+' nor '-' is sent. A bad checksum is dropped silently.
  EXPECT_EQ(ask("QStartNoAckMode"), "OK");
  EXPECT_EQ(talk(pkt("qC")), frame_packet("QC1"));  // no '+' any more
  EXPECT_EQ(talk("$qC#00"), "");                    // nor '-'
  EXPECT_EQ(talk(pkt("D")), frame_packet("OK"));
  EXPECT_TRUE(proto.finished());
  EXPECT_EQ(target.calls, std::vector<std::string>{"detach"});

  // A fresh protocol is needed because the first is finished after D.
  FakeTarget t2;
  std::string w2;
  Protocol p2(t2, [&](std::string_view b) { w2 += b; });
  // k is acknowledged but gets no reply, and it ends the session.
  p2.feed(pkt("k"));
  EXPECT_EQ(w2, "+");  // no reply to k
  EXPECT_TRUE(p2.finished());
  EXPECT_EQ(t2.calls, std::vector<std::string>{"kill"});
}

TEST(ProtocolNoise, RandomBytesNeverBreakTheStream) {
  // Line noise heavy in framing characters, then a real packet: it is
  // answered, whatever came before.
  std::mt19937 rng(20261217);
  const std::string alphabet = "$#}*+-\x03qCmgM0123456789abcdef,:";
  for (int round = 0; round < 500; ++round) {
    FakeTarget target;
    std::string wire;
    Protocol proto(target, [&](std::string_view b) { wire += b; });
    // Between 0 and 300 bytes, about a quarter of them arbitrary and the rest framing-heavy.
    std::string noise(std::uniform_int_distribution<int>(0, 300)(rng), '\0');
    for (char& c : noise) c = rng() % 4 == 0 ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
    proto.feed(noise);
    // Noise that happened to form a valid k, D or c leaves no halted session to test.
    if (proto.finished() || proto.running()) continue;  // the noise held a real k, D or c
    wire.clear();
    proto.feed(pkt("qC"));
    // Only the tail is checked: whatever the noise produced, the stream must end with the ack and
    // the reply.
    EXPECT_TRUE(wire.ends_with("+" + frame_packet("QC1"))) << "round " << round << ": " << wire;
  }
}

TEST(MonitorParse, CommandsAndTheirErrors) {
  using K = MonitorCommand::Kind;
  struct Case {
    const char* text;
    K kind;
    // A key click yields two stimuli. Every other stimulus command yields one.
    std::size_t stimuli;
  };
  const Case ok[] = {
      {"help", K::Help, 0},
      {"", K::Help, 0},
      {"reset", K::Reset, 0},
      {"reset halt", K::ResetHalt, 0},
      {"time", K::Time, 0},
      {"state", K::State, 0},
      {"key1 click", K::Stimuli, 2},
      {"key2 down", K::Stimuli, 1},
      {"key2 up  ", K::Stimuli, 1},
      {"adc 1.65", K::Stimuli, 1},
      {"send \"A\\r\"", K::Stimuli, 1},
      {"send 41 0d", K::Stimuli, 1},
  };
  for (const Case& c : ok) {
    const MonitorCommand m = parse_monitor(c.text);
    EXPECT_EQ(m.kind, c.kind) << c.text;
    EXPECT_EQ(m.stimuli.size(), c.stimuli) << c.text;
  }
  const MonitorCommand click = parse_monitor("key1 click");
  EXPECT_EQ(click.stimuli[0].at, 0u);
  // The second stimulus of a click, the release, comes 50 ms after the press.
  EXPECT_EQ(click.stimuli[1].at, 50 * kPicosPerMilli);
  EXPECT_EQ(parse_monitor("send \"A\\r\"").stimuli[0].bytes, "A\r");

  const char* bad[] = {"key3 click", "key1 press",         "adc 5", "adc x", "send", "reset now", "time 1",
                       "frob",       "send \"unterminated"};
  // Every bad command must throw instead of yielding a partial command.
  for (const char* b : bad) EXPECT_THROW(parse_monitor(b), std::runtime_error) << b;
}

TEST(Endpoint, HostAndPort) {
  // A bare port binds to 127.0.0.1.
  EXPECT_EQ(parse_endpoint("3333").host, "127.0.0.1");
  EXPECT_EQ(parse_endpoint("3333").port, 3333);
  EXPECT_EQ(parse_endpoint("0.0.0.0:1234").host, "0.0.0.0");
  EXPECT_EQ(parse_endpoint("[::1]:0").host, "::1");
  // 70000 is above the largest TCP port, and each other entry lacks a port or has a malformed one.
  for (const char* bad : {"", "x", "70000", ":12", "host:", "12a"})
    EXPECT_THROW((void)parse_endpoint(bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace vbsim::gdb

// Checkpoint files: a run resumed from one goes on exactly as the
// uninterrupted run, and a file that does not belong to the board (another
// image, another format version or state layout, cut short, damaged, not a
// checkpoint at all) is refused with its reason, on the command line with
// the status of the other refusals of bad input.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support.hpp"
#include "vbsim/board.hpp"
#include "vbsim/checkpoint.hpp"
#include "vbtest.hpp"

namespace {

namespace fs = std::filesystem;
using vbsim::cli::test::read_file;
using vbsim::cli::test::run;
using vbsim::cli::test::RunResult;
using vbsim::cli::test::temp_dir;
using vbsim::cli::test::write_file;
using vbtest::kMs;

const std::string kSim = VB_SIM_PATH;

// Header fields (see sim/src/checkpoint.cpp): the version after the magic,
// the layout signature 16 bytes before the state, SHA-256 last.
constexpr std::size_t kVersionAt = 8;
constexpr std::size_t kLayoutAt = 8 + 4 + 32 + 8 + 8;
constexpr std::size_t kStateAt = kLayoutAt + 16;

class Checkpoint : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_dir(); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  static RunResult sim(std::vector<std::string> args) {
    args.insert(args.begin(), kSim);
    return run(args);
  }
  // The file with its trailing SHA-256 made right again, so a check behind
  // the checksum is reached.
  std::string resealed(std::string bytes) const {
    bytes.resize(bytes.size() - 32);
    write_file(path("prefix"), bytes);
    const std::string hex = vbsim::file_sha256(path("prefix"));
    for (std::size_t i = 0; i < 32; ++i)
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16)));
    return bytes;
  }
  std::string dir_;
};

// Console input, key presses (one during the checkpoint's moment's bytes on
// the wire) and the analog input, before and after the checkpoint.
constexpr const char* kScript =
    "0.3s send \"AB status\\r\\n\"\n"
    "1.2s key1 click\n"
    "1.9995s send \"0123456789ABCDEF\"\n"
    "2.2s adc 2.1\n"
    "2.5s key2 click\n"
    "3.1s key1 down\n"
    "3.2s key1 up\n";

TEST_F(Checkpoint, ResumedRunGoesOnAsTheUninterruptedRun) {
  const std::string elf = vbtest::image_path();
  write_file(path("s.script"), kScript);
  const RunResult whole = sim(
      {"--for", "4s", "--script", path("s.script"), "--state", path("whole.json"), "--vcd", path("whole.vcd"), elf});
  ASSERT_EQ(whole.exit_code, 0) << whole.err;

  // Writing a checkpoint on the way changes nothing of the run.
  const RunResult first = sim({"--for", "4s", "--script", path("s.script"), "--checkpoint-at", "2s", path("at2.ckpt"),
                               "--state", path("first.json"), elf});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, whole.out);
  EXPECT_EQ(read_file(path("first.json")), read_file(path("whole.json")));
  EXPECT_NE(first.err.find("checkpoint at 2."), std::string::npos) << first.err;

  // From the checkpoint to the same end: the console goes on where it was
  // (the 16 bytes still on the wire at 2 s come out echoed), the final
  // state (time to the picosecond, instructions, DAC, vol, LEDs, bytes)
  // is the same, and the trace from 2 s on has the same changes.
  const RunResult resumed = sim({"--resume", path("at2.ckpt"), "--for", "2s", "--script", path("s.script"), "--state",
                                 path("resumed.json"), "--vcd", path("resumed.vcd"), elf});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  const RunResult upto = sim({"--for", "2s", "--script", path("s.script"), elf});
  EXPECT_EQ(upto.out + resumed.out, whole.out);
  EXPECT_EQ(resumed.out.find("0123456789ABCDEF"), std::string::npos);  // the echo straddles the checkpoint
  EXPECT_NE(resumed.out.find("CDEF"), std::string::npos);
  EXPECT_EQ(read_file(path("resumed.json")), read_file(path("whole.json")));
  const auto whole_vcd = vbsim::cli::test::parse_vcd(read_file(path("whole.vcd")));
  const auto resumed_vcd = vbsim::cli::test::parse_vcd(read_file(path("resumed.vcd")));
  for (const char* var : {"PA4_DAC_V", "PC2_LED1", "PC3_LED2", "PA0_KEY1", "USART1_TX"}) {
    SCOPED_TRACE(var);
    std::vector<std::pair<std::uint64_t, std::string>> after;
    for (const auto& c : whole_vcd.vars.at(var).changes)
      if (c.first > 2'000'000'000'000ull) after.push_back(c);
    auto resumed_changes = resumed_vcd.vars.at(var).changes;
    // The value it starts with; a byte shown across the checkpoint ends
    // there in the whole trace (the trace's own drawing, not the board's).
    if (!after.empty() && after.front().second == resumed_changes.front().second) after.erase(after.begin());
    resumed_changes.erase(resumed_changes.begin());
    EXPECT_EQ(resumed_changes, after);
  }
}

// A checkpoint holds the board's state and nothing of the host's: the same
// run written twice, each time by a fresh process (other addresses, other
// leftovers in memory), gives the same bytes.
TEST_F(Checkpoint, TheSameStateGivesTheSameBytes) {
  const std::string elf = vbtest::image_path();
  write_file(path("s.script"), kScript);
  for (const char* name : {"first.ckpt", "again.ckpt"}) {
    const RunResult r = sim({"--for", "2.1s", "--script", path("s.script"), "--checkpoint-at", "2s", path(name), elf});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  const std::string first = read_file(path("first.ckpt")), again = read_file(path("again.ckpt"));
  ASSERT_GT(first.size(), kStateAt + 32);
  ASSERT_EQ(again.size(), first.size());
  std::size_t differ = 0, at = 0;
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (first[i] == again[i]) continue;
    if (differ++ == 0) at = i;
  }
  EXPECT_EQ(differ, 0u) << "first at byte " << at << " of " << first.size();
}

TEST_F(Checkpoint, FilesThatDoNotBelongAreRefusedWithTheirReason) {
  const std::string elf = vbtest::image_path();
  const std::string other_elf = std::string(VB_IMAGES_DIR) + "/core_busy.elf";
  ASSERT_TRUE(fs::exists(other_elf));
  const RunResult w = sim({"--for", "300ms", "--checkpoint-at", "250ms", path("good.ckpt"), elf});
  ASSERT_EQ(w.exit_code, 0) << w.err;
  const std::string good = read_file(path("good.ckpt"));
  ASSERT_GT(good.size(), kStateAt + 32);

  std::string version = good;
  version[kVersionAt] = 7;
  std::string layout = good;
  layout[kLayoutAt] ^= 0x5A;
  std::string corrupt = good;
  corrupt[kStateAt + 70000] ^= 0x01;  // a bit of RAM
  write_file(path("version.ckpt"), resealed(version));
  write_file(path("layout.ckpt"), resealed(layout));
  write_file(path("corrupt.ckpt"), corrupt);
  write_file(path("cut.ckpt"), good.substr(0, good.size() / 2));
  write_file(path("tiny.ckpt"), good.substr(0, 10));
  write_file(path("text.ckpt"), "just some text\n");
  // A damaged length: the state runs past the end of the file.
  std::string length = good;
  length[kStateAt - 2] = 0x40;
  write_file(path("length.ckpt"), length);

  const struct Case {
    std::vector<std::string> args;
    std::vector<std::string> says;
  } cases[] = {
      {{"--resume", path("good.ckpt"), "--for", "10ms", other_elf}, {"good.ckpt", "another image"}},
      {{"--resume", path("version.ckpt"), "--for", "10ms", elf},
       {"version.ckpt", "format version 7", "reads version " + std::to_string(vbsim::kCheckpointVersion)}},
      {{"--resume", path("layout.ckpt"), "--for", "10ms", elf}, {"layout.ckpt", "another voltbench-sim build"}},
      {{"--resume", path("corrupt.ckpt"), "--for", "10ms", elf}, {"corrupt.ckpt", "corrupt", "SHA-256"}},
      {{"--resume", path("cut.ckpt"), "--for", "10ms", elf}, {"cut.ckpt", "truncated"}},
      {{"--resume", path("tiny.ckpt"), "--for", "10ms", elf}, {"tiny.ckpt", "truncated"}},
      {{"--resume", path("length.ckpt"), "--for", "10ms", elf}, {"length.ckpt", "truncated"}},
      {{"--resume", path("text.ckpt"), "--for", "10ms", elf}, {"text.ckpt", "not a voltbench-sim checkpoint"}},
      {{"--resume", path("none.ckpt"), "--for", "10ms", elf}, {"none.ckpt", "cannot read"}},
      {{"--resume", dir_, "--for", "10ms", elf}, {"cannot read"}},
      // The command line.
      {{"--checkpoint-at", "1s", path("x.ckpt"), elf}, {"--checkpoint-at", "batch"}},
      {{"--for", "1s", "--checkpoint-at", "2s", path("x.ckpt"), elf}, {"after the end of the run"}},
      {{"--for", "1s", "--checkpoint-at", "half", path("x.ckpt"), elf}, {"half"}},
      {{"--for", "1s", "--checkpoint-at", "0.5s", elf, elf}, {"IMAGE", "--checkpoint-at", "same file"}},
      {{"--for", "1s", "--resume", path("good.ckpt"), "--checkpoint-at", "1.1s", path("good.ckpt"), elf},
       {"--checkpoint-at", "--resume", "same file"}},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    const RunResult r = sim(c.args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out.substr(0, 100);
    EXPECT_EQ(r.err.rfind("voltbench-sim: error: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
    for (const auto& s : c.says) EXPECT_NE(r.err.find(s), std::string::npos) << s << " not in: " << r.err;
  }
  EXPECT_FALSE(fs::exists(path("x.ckpt")));
  EXPECT_EQ(read_file(path("good.ckpt")), good);
}

// The same through the API: a board of another life takes the file and
// runs on as the board it was taken of.
TEST_F(Checkpoint, RestoredFromBytesRunsOnAsTheOriginal) {
  const std::string elf = vbtest::image_path();
  const std::string sha = vbsim::file_sha256(elf);
  vbsim::Board a(elf);
  a.run_for(300 * kMs);
  a.send("hello, board\r\n");
  a.key_down(2);
  a.run_for(3 * kMs);
  const std::string bytes = vbsim::encode_checkpoint(a, a.snapshot(), sha);

  vbsim::Board b(elf);
  b.key_click(1, 100 * kMs);
  b.send("other");
  b.run_for(700 * kMs);
  b.restore(vbsim::decode_checkpoint(b, bytes, sha, "mem"));
  EXPECT_EQ(b.now(), a.now());
  for (vbsim::Board* x : {&a, &b}) {
    x->run_for(20 * kMs);
    x->key_up(2);
    x->run_for(1200 * kMs);
  }
  EXPECT_EQ(b.cycles(), a.cycles());
  EXPECT_EQ(b.output(), a.output());
  EXPECT_EQ(b.dac_history().size(), a.dac_history().size());
  for (std::size_t i = 0; i < a.dac_history().size() && i < b.dac_history().size(); ++i) {
    EXPECT_EQ(b.dac_history()[i].t, a.dac_history()[i].t);
    EXPECT_EQ(b.dac_history()[i].v, a.dac_history()[i].v);
  }
  for (int led : {1, 2}) {
    ASSERT_EQ(b.led_history(led).size(), a.led_history(led).size());
    for (std::size_t i = 0; i < a.led_history(led).size(); ++i)
      EXPECT_EQ(b.led_history(led)[i].t, a.led_history(led)[i].t);
  }
  EXPECT_EQ(b.read_symbol<std::uint16_t>("vol"), a.read_symbol<std::uint16_t>("vol"));
  EXPECT_THROW((void)vbsim::decode_checkpoint(b, bytes, std::string(64, '0'), "mem"), vbsim::CheckpointError);
}

}  // namespace

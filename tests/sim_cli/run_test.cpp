// voltbench-sim run end to end on the firmware image: batch runs with
// scripts, the files it writes, its errors, and the interactive console in
// a pseudo-terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "support.hpp"
#include "vbtest.hpp"

namespace vbsim::cli::test {
namespace {

const std::string kSim = VB_SIM_PATH;
const std::string kElf = vbtest::image_path();
using vbtest::kMs;
using vbtest::kS;
using vbtest::kUs;

const std::string kBootLine1 = std::string(vbtest::kBootLabels[0]) + std::string(vbtest::kDone);
const std::string kBootLine5 = std::string(vbtest::kBootLabels[4]) + std::string(vbtest::kDone);

class SimRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kElf)) << "firmware image missing: " << kElf;
    dir_ = temp_dir();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  RunResult sim(std::vector<std::string> args) const {
    args.insert(args.begin(), kSim);
    return run(args);
  }

  std::string dir_;
};

// Every "The current vol = NNNN" of a console stream, in order.
std::vector<int> reported_vols(const std::string& out) {
  std::vector<int> v;
  static const std::regex re("The current vol = (\\d{4}) \r\n");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it) {
    v.push_back(std::stoi((*it)[1]));
  }
  return v;
}

std::vector<double> reported_volts(const std::string& out) {
  std::vector<double> v;
  static const std::regex re("The current AD value = (\\d+\\.\\d{6}) V \r\n");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it) {
    v.push_back(std::stod((*it)[1]));
  }
  return v;
}

// --- a plain batch run, and what it writes -----------------------------------

TEST_F(SimRun, BatchRunWritesConsoleStateEventsAndTrace) {
  write_file(path("s.script"), "2.5s send \"A\"\n");
  const auto r = sim({"--for", "3s", "--script", path("s.script"), "--state", path("s.json"), "--events",
                      path("ev.jsonl"), "--vcd", path("t.vcd"), kElf});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // Console: boot lines first, then a report about once a second; the
  // echoed "A" among them.
  EXPECT_EQ(r.out.rfind(kBootLine1, 0), 0u) << r.out.substr(0, 80);
  EXPECT_NE(r.out.find(kBootLine5), std::string::npos);
  EXPECT_EQ(reported_vols(r.out), (std::vector<int>{0, 0, 0}));
  EXPECT_NE(r.out.find('A'), std::string::npos);

  const auto state = parse_flat_json(read_file(path("s.json")));
  for (const char* key : {"time_s", "dac_code", "dac_volts", "led1_lit", "led2_lit", "vol", "lost_tx_chars",
                          "unmodelled_accesses", "stack_high_water_bytes"}) {
    EXPECT_TRUE(state.contains(key)) << key;
  }
  // The board stops on an instruction boundary at or just after the end.
  EXPECT_GE(std::stod(state.at("time_s")), 3.0);
  EXPECT_LT(std::stod(state.at("time_s")), 3.000001);
  EXPECT_EQ(state.at("vol"), "0");
  EXPECT_EQ(state.at("dac_code"), "0");
  EXPECT_EQ(state.at("lost_tx_chars"), "0");
  EXPECT_EQ(state.at("unmodelled_accesses"), "0");
  EXPECT_GT(std::stoul(state.at("stack_high_water_bytes")), 0u);
  EXPECT_LE(std::stoul(state.at("stack_high_water_bytes")), 1024u);

  // Event log: one JSON object per line, in time order; the board's bytes
  // in it are exactly what went to stdout, and the "A" came in at 2.5 s.
  std::istringstream events(read_file(path("ev.jsonl")));
  std::string line, tx;
  double last_t = 0;
  bool saw_rx = false, saw_exc = false;
  while (std::getline(events, line)) {
    const auto e = parse_flat_json(line);
    const double t = std::stod(e.at("t"));
    EXPECT_GE(t, last_t) << line;
    last_t = t;
    const auto& kind = e.at("kind");
    if (kind == "uart_tx") tx += static_cast<char>(std::stoi(e.at("value")));
    if (kind == "uart_rx" && e.at("value") == "65") {
      saw_rx = true;
      EXPECT_GE(t, 2.5);
      EXPECT_LT(t, 2.51);
    }
    if (kind == "exc") saw_exc = true;
  }
  EXPECT_EQ(tx, r.out);
  EXPECT_TRUE(saw_rx);
  EXPECT_TRUE(saw_exc);

  // Trace: every signal declared, and the TX vector carries the console.
  const auto vcd = parse_vcd(read_file(path("t.vcd")));
  EXPECT_EQ(vcd.timescale, "1ps");
  EXPECT_GE(vcd.end_time, 3 * kS);
  EXPECT_LT(vcd.end_time, 3 * kS + kUs);
  for (const char* name :
       {"PA4_DAC_V", "PC1_ADC_V", "PC2_LED1", "PC3_LED2", "PA0_KEY1", "PC13_KEY2", "USART1_TX", "USART1_RX"}) {
    EXPECT_TRUE(vcd.vars.contains(name)) << name;
  }
  EXPECT_EQ(vcd.vars.at("PA4_DAC_V").type, "real");
  EXPECT_EQ(vcd.vars.at("USART1_TX").width, 8u);
  std::string traced;
  for (const auto& [t, v] : vcd.vars.at("USART1_TX").changes) {
    if (v != "bz") traced += static_cast<char>(std::stoi(v.substr(1), nullptr, 2));
  }
  EXPECT_EQ(traced, r.out);

  // GTKWave's converter takes the trace as it is.
  if (std::system("command -v vcd2fst >/dev/null 2>&1") == 0) {
    const std::string cmd = "vcd2fst " + path("t.vcd") + " " + path("t.fst") + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_GT(std::filesystem::file_size(path("t.fst")), 0u);
  }
}

// --- keys and the analog input move the board ------------------------------

// First time after `from` at which a traced real variable takes a value
// within tolerance of `volts`.
std::optional<std::uint64_t> first_level(const VcdVar& var, std::uint64_t from, double volts) {
  for (const auto& [t, v] : var.changes) {
    if (t >= from && std::fabs(std::stod(v.substr(1)) - volts) < 0.01) return t;
  }
  return std::nullopt;
}

TEST_F(SimRun, KeyClicksMoveTheSetPointAndTheDacFollowsAtTheNextReport) {
  std::ostringstream script;
  for (int i = 0; i < 5; ++i) script << 1200 + 100 * i << "ms key1 click\n";  // 1000 mV
  for (int i = 0; i < 5; ++i) script << 3200 + 100 * i << "ms key1 click\n";  // 2000 mV
  for (int i = 0; i < 5; ++i) script << 5200 + 100 * i << "ms key2 click\n";  // 1000 mV
  write_file(path("keys.script"), script.str());
  const auto r =
      sim({"--for", "7s", "--script", path("keys.script"), "--state", path("s.json"), "--vcd", path("t.vcd"), kElf});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const auto state = parse_flat_json(read_file(path("s.json")));
  EXPECT_EQ(state.at("vol"), "1000");
  EXPECT_EQ(state.at("dac_code"), "1241");
  EXPECT_NEAR(std::stod(state.at("dac_volts")), 1241 * 3.3 / 4096, 1e-9);

  const auto vols = reported_vols(r.out);
  ASSERT_GE(vols.size(), 6u);
  EXPECT_EQ(vols.front(), 0);
  EXPECT_EQ(vols.back(), 1000);
  EXPECT_NE(std::find(vols.begin(), vols.end(), 2000), vols.end());

  const auto vcd = parse_vcd(read_file(path("t.vcd")));
  // The keys are driven when the script says (to the instruction), and a
  // click holds for 50 ms.
  const auto& key1 = vcd.vars.at("PA0_KEY1").changes;
  ASSERT_EQ(key1.size(), 1u + 2 * 10);
  EXPECT_EQ(key1[0].second, "0");
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const std::uint64_t down = (i < 5 ? 1200 : 3200 - 500) * kMs + static_cast<std::uint64_t>(i) * 100 * kMs;
    const auto& press = key1[1 + 2 * static_cast<std::size_t>(i)];
    const auto& release = key1[2 + 2 * static_cast<std::size_t>(i)];
    EXPECT_EQ(press.second, "1");
    EXPECT_EQ(release.second, "0");
    EXPECT_GE(press.first, down);
    EXPECT_LT(press.first, down + kUs);
    EXPECT_GE(release.first, down + 50 * kMs);
    EXPECT_LT(release.first, down + 50 * kMs + kUs);
  }

  // Each DAC step lands after the release that set it, within one report
  // period (about 1.008 s) and not before.
  const auto& dac = vcd.vars.at("PA4_DAC_V");
  const struct {
    std::uint64_t last_release;
    double volts;
  } steps[] = {{1650 * kMs, 1241 * 3.3 / 4096}, {3650 * kMs, 2482 * 3.3 / 4096}, {5650 * kMs, 1241 * 3.3 / 4096}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.volts);
    const auto t = first_level(dac, s.last_release, s.volts);
    ASSERT_TRUE(t.has_value());
    EXPECT_LE(*t, s.last_release + 1010 * kMs);
  }
  // No DAC change before the first release at all: code 0 throughout, which
  // the buffered output puts at 0.2 V once the channel is on.
  for (const auto& [t, v] : dac.changes) {
    if (t < 1250 * kMs) {
      EXPECT_LE(std::stod(v.substr(1)), 0.2) << t;
    }
  }
  // Every key release toggles its LED: 10 KEY1 and 5 KEY2 events.
  const auto toggles_after_boot = [&](const char* name) {
    const auto& c = vcd.vars.at(name).changes;
    return std::count_if(c.begin(), c.end(), [](const auto& ch) { return ch.first >= kS; });
  };
  EXPECT_EQ(toggles_after_boot("PC2_LED1"), 10);
  EXPECT_EQ(toggles_after_boot("PC3_LED2"), 5);
}

TEST_F(SimRun, AnalogInputReachesTheReport) {
  write_file(path("adc.script"), "# step the input\n1.5s adc 2.5\n");
  const auto r = sim({"--for", "3.1s", "--adc", "0.5", "--script", path("adc.script"), kElf});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto volts = reported_volts(r.out);
  ASSERT_EQ(volts.size(), 4u) << r.out;  // reports at about 0, 1, 2, 3 s
  EXPECT_NEAR(volts[0], 0.5, 0.002);
  EXPECT_NEAR(volts[1], 0.5, 0.002);
  EXPECT_NEAR(volts[2], 2.5, 0.002);
  EXPECT_NEAR(volts[3], 2.5, 0.002);
}

TEST_F(SimRun, WithoutTheCrystalTheReportsComeNineTimesSlower) {
  const auto with = sim({"--for", "3.1s", kElf});
  const auto without = sim({"--for", "3.1s", "--no-crystal", kElf});
  ASSERT_EQ(with.exit_code, 0) << with.err;
  ASSERT_EQ(without.exit_code, 0) << without.err;
  EXPECT_EQ(reported_vols(with.out).size(), 4u);
  EXPECT_EQ(reported_vols(without.out).size(), 1u);
  EXPECT_EQ(without.out.rfind(kBootLine1, 0), 0u);
}

// --- the demo that `make run` gives without a terminal ----------------------------

TEST_F(SimRun, DemoWithoutTerminalShowsTheSetPointAndDacMovingThenTheState) {
  const auto r = run({VB_RUN_DEMO, kSim, kElf});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(kBootLine1), std::string::npos);
  const auto vols = reported_vols(r.out);
  EXPECT_EQ(vols.size(), 10u);
  EXPECT_NE(std::find(vols.begin(), vols.end(), 1000), vols.end());
  EXPECT_NE(std::find(vols.begin(), vols.end(), 2000), vols.end());
  EXPECT_NE(r.out.find("code 2482 = 2.000 V"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("set-point vol         1400 mV"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("DAC on PA4            code 1241"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("lost TX characters    0"), std::string::npos) << r.out;
}

// --- bad input -------------------------------------------------------------------

TEST_F(SimRun, BadInputGivesOneLineErrorAndNonZeroExit) {
  write_file(path("bad.script"), "# ok\n1s key1 click\n2s key1 hold\n");
  write_file(path("notelf.bin"), "hello\n");
  const std::string obj = vbtest::object_path("main");
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--for", "1s", path("missing.elf")}, "missing.elf"},
      {{"--for", "1s", path("notelf.bin")}, "notelf.bin"},
      {{"--for", "1s", "/bin/ls"}, "ARM"},
      {{"--for", "5", kElf}, "bad duration '5'"},
      {{"--for", "1.5x", kElf}, "bad duration '1.5x'"},
      {{"--for", "1s", "--script", path("bad.script"), kElf}, "bad.script:3: unknown key action 'hold'"},
      {{"--for", "1s", "--script", path("none.script"), kElf}, "none.script"},
      {{"--for", "1s", "--frobnicate", kElf}, "--frobnicate"},
      {{"--for", "1s", "--adc", "5", kElf}, "outside 0 to 3.3 V"},
      {{"--for", "1s"}, "IMAGE"},
      {{"--for", "1s", "--state", path("no/such/dir/s.json"), kElf}, "s.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back() + " / " + c.says);
    const auto r = sim(c.args);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_TRUE(r.out.empty()) << r.out.substr(0, 100);
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // exactly one line
    EXPECT_EQ(r.err.rfind("voltbench-sim: error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  if (std::filesystem::exists(obj)) {
    const auto r = sim({"--for", "1s", obj});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("not an executable image"), std::string::npos) << r.err;
  }
}

// --- interactive console in a pseudo-terminal ------------------------------------

class Pty {
 public:
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  explicit Pty(const std::vector<std::string>& argv) {
    pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Pty() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  [[nodiscard]] bool started() const { return pid_ > 0 && fd_ >= 0; }

  void type(const std::string& s) { ASSERT_EQ(write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

  // Reads until text shows up after position `from` of everything read.
  bool wait_for(const std::string& text, std::size_t from, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (seen_.find(text, from) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[1024];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return seen_.find(text, from) != std::string::npos;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Exit status, or -1 if it did not end in time.
  int wait_exit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      char buf[1024];
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      // Keep draining so the child never blocks on a full terminal.
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) > 0 && read(fd_, buf, sizeof buf) > 0) {
      }
    }
    return -1;
  }

  [[nodiscard]] const std::string& seen() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  std::string seen_;
};

TEST_F(SimRun, InteractiveConsoleTakesKeysTypingAndQuit) {
  using namespace std::chrono_literals;
  Pty pty({kSim, kElf});
  ASSERT_TRUE(pty.started());
  ASSERT_TRUE(pty.wait_for("The current vol = 0000 \r\n", 0, 10s)) << pty.seen();
  EXPECT_NE(pty.seen().find("Ctrl-]"), std::string::npos);  // the help line

  // Typed bytes go to the board, which echoes them (the terminal is raw and
  // does not echo by itself).
  std::size_t mark = pty.seen().size();
  pty.type("B");
  EXPECT_TRUE(pty.wait_for("B", mark, 5s)) << pty.seen().substr(mark);

  mark = pty.seen().size();
  pty.type(
      "\x1d"
      "1");
  ASSERT_TRUE(pty.wait_for("The current vol = 0200 \r\n", mark, 5s)) << pty.seen().substr(mark);

  pty.type(
      "\x1d"
      "q");
  EXPECT_EQ(pty.wait_exit(5s), 0);
}

}  // namespace
}  // namespace vbsim::cli::test

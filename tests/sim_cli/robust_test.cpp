// voltbench-sim under careless and hostile use: refusals that touch no
// input, runs ended by a signal, piped console input, what a real board
// would do differently, and long runs that keep their memory bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "support.hpp"
#include "vbtest.hpp"

namespace vbsim::cli::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// VB_SIM_PATH and VB_IMAGES_DIR are build-time definitions. kElf is the firmware image the other
// tests run, and kImages is the directory of the special test images.
const std::string kSim = VB_SIM_PATH;
const std::string kElf = vbtest::image_path();
const std::string kImages = VB_IMAGES_DIR;

// A running voltbench-sim with its three standard streams on pipes.
class Child {
 public:
  // Copying is deleted because the destructor kills the child and closes its descriptors, and two
  // copies would do both twice.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Creates three pipes and forks. In the child, the pipe ends are duplicated onto descriptors 0,
  // 1 and 2, and argv[0] is exec'd with argv; a failed exec exits with 127. The parent keeps the
  // write end of stdin and the read ends of stdout and stderr.
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      // Every original descriptor is closed in the child. A leftover write end of the stdin pipe
      // would stop the child from ever seeing end of file after close_stdin().
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    // The parent closes the child's ends, so reads of out_ and err_ reach end of file once the
    // child has exited.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  // A child never reaped is killed with SIGKILL and waited for, so no process outlives the test.
  // Descriptors already closed are -1 and skipped.
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) close(fd);
  }

  // The whole string must go in one write. An ASSERT in a void method only returns from this
  // method when it fails.
  void write_stdin(const std::string& s) { ASSERT_EQ(write(in_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Closing the write end gives the child end of file after whatever was written. in_ is set to -1
  // so the destructor does not close it again.
  void close_stdin() {
    close(in_);
    in_ = -1;
  }
  void signal(int sig) { kill(pid_, sig); }

  // Reads both streams until stdout holds text (or the limit passes).
  bool wait_for_out(const std::string& text, std::chrono::milliseconds limit) {
    // Polls in rounds of up to 50 ms, collecting output, until the text is in out, the limit
    // passes, or both streams have closed. The final find covers text that arrived in the last
    // round.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end || !drain(50)) return out.find(text) != std::string::npos;
    }
    return true;
  }

  // Exit status once it ends (-1 if not within the limit), streams drained.
  int wait_exit(std::chrono::milliseconds limit) {
    // Each round drains output for up to 20 ms before a non-blocking waitpid, so the child is not
    // left blocked on a full pipe. The result is the exit code for a normal exit, 1000 plus the
    // signal number when killed by a signal, or -1 if the child is still running at the limit.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      drain(20);
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        // drain(0) returns true even when nothing is ready, so this loops until both streams have
        // reached end of file.
        while (drain(0)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
      }
    }
    return -1;
  }

  // out and err hold everything the child has written to stdout and stderr so far. They only grow.
  std::string out, err;

 private:
  // One poll round; false once both streams are closed.
  bool drain(int timeout_ms) {
    // fds is filled before the check below. poll ignores a descriptor of -1, so an already closed
    // stream is skipped.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ < 0 && err_ < 0) return false;
    // A timeout, or a poll failure, counts as "still open", so callers keep waiting until their
    // own limit.
    if (poll(fds, 2, timeout_ms) <= 0) return true;
    std::string* sinks[2] = {&out, &err};
    int* fdp[2] = {&out_, &err_};
    for (int k = 0; k < 2; ++k) {
      if (*fdp[k] < 0 || fds[k].revents == 0) continue;
      char buf[4096];
      // A read of 0 (end of file) or an error closes that stream and marks it -1, so it is never
      // polled or read again.
      const ssize_t n = read(*fdp[k], buf, sizeof buf);
      if (n > 0) {
        sinks[k]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(*fdp[k]);
        *fdp[k] = -1;
      }
    }
    return true;
  }

  // pid_ stays -1 until the fork. reaped_ stops the destructor from killing and waiting on a
  // process that wait_exit already collected.
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
};

// Contents and modification time of every file under a directory.
std::map<std::string, std::pair<std::string, fs::file_time_type>> snapshot(const std::string& dir) {
  // Keyed by path. Symlinks are skipped, so link.elf is not read as a second copy of fw.elf.
  // Comparing two snapshots shows whether any content or modification time changed.
  std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && !e.is_symlink()) files[e.path().string()] = {read_file(e.path()), e.last_write_time()};
  }
  return files;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  // Lists only the entries directly in dir, sorted so two listings compare equal regardless of
  // directory order. This shows files added or removed, such as temporary outputs left behind.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ELF32 little-endian fields, for making broken copies of a good image.
std::uint32_t get32(const std::string& b, std::size_t at) {
  std::uint32_t v;
  // memcpy reads from any offset with no alignment requirement on the string's buffer.
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
std::uint16_t get16(const std::string& b, std::size_t at) {
  std::uint16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}
void put32(std::string& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Applies fn(image, offset of program header i) to every PT_LOAD header.
template <typename Fn>
std::string with_load_headers(std::string image, Fn fn) {
  // These are ELF32 header offsets: e_phoff at 0x1C, e_phentsize at 0x2A and e_phnum at 0x2C. The
  // first word of each program header is p_type. The image is taken by value, so the caller's copy
  // is untouched.
  const std::uint32_t phoff = get32(image, 0x1C);
  const std::uint16_t phentsize = get16(image, 0x2A), phnum = get16(image, 0x2C);
  for (std::uint16_t i = 0; i < phnum; ++i) {
    const std::size_t at = phoff + static_cast<std::size_t>(i) * phentsize;
    if (get32(image, at) == 1 /* PT_LOAD */) fn(image, at);
  }
  return image;
}

class Robust : public ::testing::Test {
 protected:
  // A missing firmware image fails every test at once. Each test gets a fresh temporary directory,
  // which TearDown removes.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kElf)) << "firmware image missing: " << kElf;
    dir_ = temp_dir();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Prepends the simulator path and runs it to completion through run(), which returns its exit
  // code, stdout and stderr.
  RunResult sim(std::vector<std::string> args) const {
    args.insert(args.begin(), kSim);
    return run(args);
  }
  std::string dir_;
};

// --- refusals ----------------------------------------------------------------

TEST_F(Robust, BadInputIsRefusedWithItsReasonAndNoInputFileChanges) {
  const std::string good = read_file(kElf);
  write_file(path("fw.elf"), good);
  write_file(path("s.script"), "1s key1 click\n");
  write_file(path("bad.script"), "# ok\n1s key1 click\n2s key1 hold\n");
  write_file(path("notelf.bin"), "hello\n");
  write_file(path("old.json"), "{\"kept\": true}\n");
  fs::create_directory(path("scripts.d"));
  fs::create_directory(path("out.d"));
  // link.elf is a second name for fw.elf, so naming it as an output must be recognised as naming
  // the image.
  fs::create_symlink(path("fw.elf"), path("link.elf"));
  // Broken copies of the good image.
  write_file(path("noflash.elf"), with_load_headers(good, [](std::string& b, std::size_t at) { put32(b, at, 0); }));
  // noflash.elf above has each PT_LOAD type overwritten with 0, leaving nothing to load. Here,
  // each PT_LOAD whose word at offset 12 (p_paddr) is below 0x20000000 is moved to 0x60000000 plus
  // its low 20 bits, which is why the error must show an address starting "0x6".
  write_file(path("elsewhere.elf"), with_load_headers(good, [](std::string& b, std::size_t at) {
               if (get32(b, at + 12) < 0x20000000) put32(b, at + 12, 0x60000000 + (get32(b, at + 12) & 0xFFFFF));
             }));
  std::string no_phdrs = good;
  // e_phoff now points 4096 bytes past the end of the file, so the program header table cannot be
  // read.
  put32(no_phdrs, 0x1C, static_cast<std::uint32_t>(good.size() + 4096));  // program headers past the end
  write_file(path("nophdrs.elf"), no_phdrs);

  const std::string fw = path("fw.elf");
  // Each case gives arguments, the expected exit status and substrings the error must contain.
  // Status 2 covers command-line and script problems, and 1 covers images and outputs that fail.
  // "./y.out" and "out.d/../y.out" are different spellings of one file, and both must be caught.
  const struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> says;
  } cases[] = {
      // Two names for one file.
      {{"--for", "10ms", "--state", fw, fw}, 2, {"IMAGE '" + fw + "'", "--state '" + fw + "'", "same file"}},
      {{"--for", "10ms", "--vcd", fw, fw}, 2, {"IMAGE", "--vcd", "same file"}},
      {{"--for", "10ms", "--script", path("s.script"), "--events", path("s.script"), fw}, 2, {"--script", "--events"}},
      {{"--for", "10ms", "--vcd", path("x.out"), "--events", path("x.out"), fw}, 2, {"--vcd", "--events", "x.out"}},
      {{"--for", "10ms", "--vcd", dir_ + "/./y.out", "--state", dir_ + "/out.d/../y.out", fw}, 2, {"--vcd", "--state"}},
      {{"--for", "10ms", "--state", path("link.elf"), fw}, 2, {"IMAGE", "link.elf"}},
      {{"--for", "10ms", "--events", path("link.elf"), path("link.elf")}, 2, {"IMAGE", "--events"}},
      // Scripts that are not readable files.
      {{"--for", "10ms", "--script", path("scripts.d"), fw}, 2, {"scripts.d", "directory"}},
      {{"--for", "10ms", "--script", path("none.script"), fw}, 2, {"none.script"}},
      {{"--for", "1s", "--script", path("bad.script"), fw}, 2, {"bad.script:3: unknown key action 'hold'"}},
      // Images that cannot run on this board.
      {{"--for", "10ms", path("noflash.elf")}, 1, {"noflash.elf", "no loadable segment in flash"}},
      {{"--for", "10ms", path("elsewhere.elf")}, 1, {"elsewhere.elf", "0x6", "outside flash"}},
      {{"--for", "10ms", path("nophdrs.elf")}, 1, {"nophdrs.elf", "program header"}},
      {{"--for", "10ms", path("notelf.bin")}, 1, {"notelf.bin", "not an ELF"}},
      {{"--for", "10ms", path("missing.elf")}, 1, {"missing.elf"}},
      // Outputs that cannot be written: known before the run.
      {{"--for", "10ms", "--state", path("no/such/dir/s.json"), fw}, 1, {"s.json"}},
      {{"--for", "10ms", "--vcd", path("out.d"), fw}, 1, {"out.d", "directory"}},
      // The command line itself.
      {{"--for", "5", fw}, 2, {"bad duration '5'"}},
      {{"--for", "1s", "--adc", "5", fw}, 2, {"outside 0 to 3.3 V"}},
      {{"--for", "1s", "--frobnicate", fw}, 2, {"--frobnicate"}},
  };
  // The snapshots are taken once. After every case both must still match, so a refused run neither
  // touched its inputs nor left temporary or partial outputs.
  const auto before = snapshot(dir_);
  const auto names_before = names_in(dir_);
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    const auto r = sim(c.args);
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    // A refused run prints nothing on stdout.
    EXPECT_TRUE(r.out.empty()) << r.out.substr(0, 100);
    EXPECT_EQ(r.err.rfind("voltbench-sim: error: ", 0), 0u) << r.err;
    // The one-line check: the only newline in stderr is its last character.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
    for (const auto& s : c.says) EXPECT_NE(r.err.find(s), std::string::npos) << s << " not in: " << r.err;
    // Nothing the user gave changed, nothing was left behind.
    EXPECT_EQ(snapshot(dir_), before);
    EXPECT_EQ(names_in(dir_), names_before);
  }
}

// /dev/null is named for all three outputs and must not be refused as a shared file. Afterwards it
// must still be a character device, written in place rather than replaced with a regular file.
TEST_F(Robust, DeviceNodesMayBeSharedAndAreWrittenInPlace) {
  const auto r = sim({"--for", "10ms", "--vcd", "/dev/null", "--events", "/dev/null", "--state", "/dev/null", kElf});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// The old 100,000-byte file must be replaced whole, because leftover 'x' bytes would make the
// parse fail. Its 0640 mode must be kept, and no temporary sibling may remain.
TEST_F(Robust, AnOutputReplacesTheOldFileWholeAndKeepsItsMode) {
  write_file(path("s.json"), std::string(100000, 'x'));
  chmod(path("s.json").c_str(), 0640);
  const auto r = sim({"--for", "10ms", "--state", path("s.json"), kElf});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json state = json::parse(read_file(path("s.json")));
  EXPECT_EQ(state.at("ended"), "time");
  EXPECT_EQ(fs::status(path("s.json")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"s.json"});
}

// --- ended by a signal ----------------------------------------------------------

// Every output that exists is whole: a VCD to the end time, JSON lines that
// all parse, a state file that says how the run ended.
void expect_outputs_whole(const std::string& dir, const std::string& ended) {
  // time_s is known only if the state file exists. Without it, the end-time checks on the other
  // outputs are skipped.
  std::optional<double> time_s;
  if (fs::exists(dir + "/s.json")) {
    const json state = json::parse(read_file(dir + "/s.json"));
    EXPECT_EQ(state.at("ended"), ended);
    time_s = state.at("time_s").get<double>();
  }
  if (fs::exists(dir + "/ev.jsonl")) {
    std::istringstream lines(read_file(dir + "/ev.jsonl"));
    std::string line;
    double last = 0;
    std::size_t n = 0;
    // Every line must parse as JSON and the times must never decrease. The last event may not come
    // after the state's end time, and the file must end with a newline, so no line is cut short.
    while (std::getline(lines, line)) {
      const json e = json::parse(line);
      EXPECT_GE(e.at("t").get<double>(), last);
      last = e.at("t").get<double>();
      ++n;
    }
    if (time_s) EXPECT_LE(last, *time_s);
    EXPECT_EQ(read_file(dir + "/ev.jsonl").back(), '\n');
  }
  if (fs::exists(dir + "/t.vcd")) {
    // The trace must declare all ten variables and end within 1 microsecond of the state's time_s,
    // which is converted from picoseconds by dividing by 1e12.
    const Vcd vcd = parse_vcd(read_file(dir + "/t.vcd"));
    EXPECT_EQ(vcd.vars.size(), 10u);
    if (time_s) EXPECT_NEAR(static_cast<double>(vcd.end_time) / 1e12, *time_s, 1e-6);
  }
  // Only the three named outputs may be in the directory. Anything else is a leftover.
  for (const auto& name : names_in(dir)) {
    EXPECT_TRUE(name == "s.json" || name == "ev.jsonl" || name == "t.vcd") << "left behind: " << name;
  }
}

// Three signals each arrive after the first report on stdout. SIGINT is also sent at once, before
// the report.
TEST_F(Robust, ASignalEndsABatchRunWithEveryOutputWhole) {
  const struct {
    int sig;
    std::string wait_for;  // on stdout before the signal; empty: at once
  } cases[] = {
      {SIGINT, "The current vol = 0000 \r\n"},
      {SIGTERM, "The current vol = 0000 \r\n"},
      {SIGHUP, "The current vol = 0000 \r\n"},
      {SIGINT, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.wait_for.empty() ? " at once" : " after the first report"));
    const std::string dir = temp_dir();
    // 600 s of virtual time is far longer than the test waits, so each run is ended by the signal.
    Child child({kSim, "--for", "600s", "--state", dir + "/s.json", "--events", dir + "/ev.jsonl", "--vcd",
                 dir + "/t.vcd", kElf});
    // stdin is closed at once so the child sees end of input and does not wait for more.
    child.close_stdin();
    // Waiting for the report gives the program time to be running, and able to catch the signal,
    // before it is sent.
    if (!c.wait_for.empty()) ASSERT_TRUE(child.wait_for_out(c.wait_for, 20s)) << child.err;
    child.signal(c.sig);
    const int status = child.wait_exit(20s);
    if (c.wait_for.empty()) {
      // Before the program can catch it, the signal simply kills it.
      EXPECT_TRUE(status == 128 + c.sig || status == 1000 + c.sig) << status << " " << child.err;
    } else {
      // A caught signal ends in a normal exit with status 128 plus the signal number, not in death
      // by the signal, which wait_exit would report as 1000 plus the number.
      EXPECT_EQ(status, 128 + c.sig) << child.err;
    }
    // This holds in the at-once case too, where some outputs may not exist yet.
    expect_outputs_whole(dir, "signal");
    if (!c.wait_for.empty()) {
      // Mid-way: all three there, stopped well before the end.
      ASSERT_TRUE(fs::exists(dir + "/s.json"));
      ASSERT_TRUE(fs::exists(dir + "/ev.jsonl"));
      ASSERT_TRUE(fs::exists(dir + "/t.vcd"));
      const json state = json::parse(read_file(dir + "/s.json"));
      EXPECT_GT(state.at("time_s").get<double>(), 0.0);
      EXPECT_LT(state.at("time_s").get<double>(), 600.0);
      EXPECT_NE(child.err.find("stopped by signal"), std::string::npos) << child.err;
    }
    fs::remove_all(dir);
  }
}

// --- piped console input -----------------------------------------------------------

TEST_F(Robust, PipedInputWaitsForTheReceiverAndNothingIsDropped) {
  // Without --for, this run only ends when it receives the signal below.
  Child child({kSim, "--state", path("s.json"), "--events", path("ev.jsonl"), kElf});
  // All of it there before the board is even out of reset; the board echoes
  // every byte it receives.
  child.write_stdin("AB");
  child.close_stdin();
  ASSERT_TRUE(child.wait_for_out("The current vol = 0000 \r\n", 20s)) << child.err;
  ASSERT_TRUE(child.wait_for_out("AB", 5s)) << child.out;
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(20s), 128 + SIGTERM) << child.err;
  const json state = json::parse(read_file(path("s.json")));
  EXPECT_EQ(state.at("ended"), "signal");
  // Both bytes reached the board: none were dropped and the receiver never overran.
  EXPECT_EQ(state.at("console_bytes_in"), 2);
  EXPECT_EQ(state.at("rx_dropped"), 0);
  EXPECT_EQ(state.at("rx_overruns"), 0);
  // Sent at once they would have reached the wire 87 us after reset and
  // been dropped (rx_dropped 2); held, both were received, one frame apart.
  std::istringstream lines(read_file(path("ev.jsonl")));
  std::string line;
  std::vector<double> received;
  while (std::getline(lines, line)) {
    const json e = json::parse(line);
    if (e.at("kind") == "uart_rx") received.push_back(e.at("t").get<double>());
  }
  // There are exactly two uart_rx events, 10 / 115200 s (about 86.8 microseconds) apart: one frame
  // time at 115200 baud.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_NEAR(received[1] - received[0], 10.0 / 115200, 1e-6);
}

// A batch run takes piped input as well, held for the receiver in the same
// way, instead of leaving it unread.
TEST_F(Robust, PipedInputGoesIntoABatchRunToo) {
  // A 100 ms batch run with the same two piped bytes.
  Child child({kSim, "--for", "100ms", "--state", path("s.json"), kElf});
  child.write_stdin("AB");
  child.close_stdin();
  // The child must exit by itself with status 0.
  ASSERT_EQ(child.wait_exit(60s), 0) << child.err;
  // Besides the firmware's startup text, stdout must contain the echoed bytes.
  EXPECT_NE(child.out.find("DAC_OUT1_Config"), std::string::npos) << child.out;
  EXPECT_NE(child.out.find("AB"), std::string::npos) << "no echo in:\n" << child.out;
  const json state = json::parse(read_file(path("s.json")));
  EXPECT_EQ(state.at("ended"), "time");
  EXPECT_EQ(state.at("console_bytes_in"), 2);
  EXPECT_EQ(state.at("rx_dropped"), 0);
  // The run stops at its --for time of 0.1 s.
  EXPECT_NEAR(state.at("time_s").get<double>(), 0.1, 1e-6);
}

// --- what a real board would do differently -------------------------------------------

TEST_F(Robust, DifferencesFromARealBoardAreSummarisedAndStrictFailsOnThem) {
  // This image breaks several board limits.
  const std::string outside = kImages + "/cli_outside_limits.elf";
  ASSERT_TRUE(fs::exists(outside));
  const auto lax = sim({"--for", "20ms", "--state", path("s.json"), outside});
  EXPECT_EQ(lax.exit_code, 0) << lax.err;
  const auto strict = sim({"--for", "20ms", "--strict", outside});
  // Without --strict the run exits 0. With --strict it exits 3, and stderr is identical, so
  // --strict changes only the exit status.
  EXPECT_EQ(strict.exit_code, 3) << strict.err;
  EXPECT_EQ(strict.err, lax.err);

  // The summary must name each difference. "(main+" shows the faulting read is also located by
  // symbol and offset.
  for (const char* says : {"on a real board this run would differ", "FLASH latency too low for SYSCLK",
                           "ADC1 clock above 14 MHz", "RCC.PCLK1 above 36 MHz", "USART1 baud rate more than 2 % off",
                           "read of 0x40020018 at PC 0x", "(main+", "fault handler"}) {
    EXPECT_NE(lax.err.find(says), std::string::npos) << says << " not in:\n" << lax.err;
  }
  const json state = json::parse(read_file(path("s.json")));
  EXPECT_TRUE(state.at("differs_from_board").get<bool>());
  EXPECT_TRUE(state.at("faulted").get<bool>());
  EXPECT_TRUE(state.at("baud_mismatch").get<bool>());
  std::set<std::string> warnings;
  for (const auto& w : state.at("warnings")) warnings.insert(w.at("what").get<std::string>());
  EXPECT_TRUE(warnings.contains("FLASH latency too low for SYSCLK")) << state.dump();
  EXPECT_TRUE(warnings.contains("ADC1 clock above 14 MHz")) << state.dump();
  EXPECT_FALSE(state.at("faults").empty());
  // Equal counts: lowest address first.
  const json& top = state.at("unmodelled_top");
  // The two entries are a bus-faulting access at 0x40001800 and a single read of 0x40020018 that
  // did not fault.
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].at("address"), 0x40001800);
  EXPECT_TRUE(top[0].at("bus_fault").get<bool>());
  EXPECT_EQ(top[1].at("address"), 0x40020018);
  EXPECT_EQ(top[1].at("count"), 1);
  EXPECT_FALSE(top[1].at("write").get<bool>());
  EXPECT_FALSE(top[1].at("bus_fault").get<bool>());

  // The firmware itself does nothing a real board would do otherwise.
  const auto clean = sim({"--for", "2s", "--strict", "--state", path("clean.json"), kElf});
  EXPECT_EQ(clean.exit_code, 0) << clean.err;
  EXPECT_EQ(clean.err, "");
  EXPECT_FALSE(json::parse(read_file(path("clean.json"))).at("differs_from_board").get<bool>());
}

// The lockup image stops the run within its first millisecond with a HardFault reason. The run
// still exits 0 and its outputs are whole, but --strict gives status 3.
TEST_F(Robust, ALockupEndsTheRunThereWithEveryOutputWhole) {
  const std::string image = kImages + "/cli_lockup.elf";
  const auto r =
      sim({"--for", "5s", "--state", path("s.json"), "--events", path("ev.jsonl"), "--vcd", path("t.vcd"), image});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  expect_outputs_whole(dir_, "lockup");
  const json state = json::parse(read_file(path("s.json")));
  EXPECT_TRUE(state.at("locked_up").get<bool>());
  EXPECT_LT(state.at("time_s").get<double>(), 0.001);
  EXPECT_NE(state.at("lockup").at("reason").get<std::string>().find("HardFault"), std::string::npos) << state.dump();
  EXPECT_NE(r.err.find("the processor locked up"), std::string::npos) << r.err;
  EXPECT_EQ(sim({"--for", "5s", "--strict", image}).exit_code, 3);
}

// The poll image reads one unmodelled address again and again.
TEST_F(Robust, APollOfAnUnmodelledRegisterIsCountedNotLoggedPerAccess) {
  const auto r =
      sim({"--for", "50ms", "--state", path("s.json"), "--events", path("ev.jsonl"), kImages + "/cli_poll.elf"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json state = json::parse(read_file(path("s.json")));
  const auto total = state.at("unmodelled_accesses").get<std::uint64_t>();
  // More than 10,000 accesses in 50 ms, all at one place, so the single top entry holds the whole
  // total.
  EXPECT_GT(total, 10000u);
  ASSERT_EQ(state.at("unmodelled_top").size(), 1u);
  EXPECT_EQ(state.at("unmodelled_top")[0].at("count").get<std::uint64_t>(), total);
  EXPECT_EQ(state.at("unmodelled_places"), 1);
  // The log names the place once; the count is in the state.
  std::istringstream lines(read_file(path("ev.jsonl")));
  std::string line;
  int logged = 0;
  while (std::getline(lines, line)) logged += json::parse(line).at("kind") == "unmodelled";
  EXPECT_EQ(logged, 1);
  EXPECT_NE(r.err.find(std::to_string(total) + " accesses to unmodelled addresses"), std::string::npos) << r.err;
}

TEST_F(Robust, TheStateNamesTheThreadsStackAndPrivilegeAsTheEventLogLastSawThem) {
  // The RTOS-like image switches between a privileged and an unprivileged
  // thread, both on the process stack; the runs end in one and the other.
  std::set<std::string> seen;
  // The two end times are chosen so that one run ends in the privileged thread and the other in
  // the unprivileged one, which the final set check confirms.
  for (const char* end : {"19.5ms", "19.7ms"}) {
    SCOPED_TRACE(end);
    const auto r =
        sim({"--for", end, "--state", path("s.json"), "--events", path("ev.jsonl"), kImages + "/core_rtos.elf"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json state = json::parse(read_file(path("s.json")));
    std::istringstream lines(read_file(path("ev.jsonl")));
    std::string line, last;
    while (std::getline(lines, line)) {
      const json e = json::parse(line);
      if (e.at("kind") == "thread") last = e.at("name").get<std::string>();
    }
    const auto stack = state.at("thread_stack").get<std::string>();
    const auto privilege = state.at("thread_privilege").get<std::string>();
    // A thread event's name is the stack and the privilege joined by a space, and the state must
    // match the last such event.
    EXPECT_EQ(last, std::string(stack).append(" ").append(privilege));
    EXPECT_EQ(stack, "psp");
    seen.insert(privilege);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"privileged", "unprivileged"}));
}

}  // namespace
}  // namespace vbsim::cli::test

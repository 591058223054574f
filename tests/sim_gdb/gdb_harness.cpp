/*
 * Runs the simulator and gdb-multiarch as child processes and talks to the simulator's GDB server
 * over a loopback socket. Each child's stdin comes from /dev/null and its output goes to files in
 * a fresh temporary directory, which the callers poll in 20–50 ms steps up to a wall-clock limit.
 * SimProcess learns its port by reading the listening line from its own log, and caches the exit
 * status in status_ once stop or wait_exit has it. RawClient keeps received bytes in pending_, so
 * each read hands back one packet and keeps any bytes after it for the next read.
 */
#include "gdb_harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vbsim::gdbtest {

namespace {

using Clock = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setpgid(0, 0);  // a signal meant for the test runner does not reach it
    const int in = open("/dev/null", O_RDONLY);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // When both streams name one path they share one descriptor; two separate O_TRUNC opens would
    // write over each other's bytes.
    const int e = err == out ? o : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // A failed exec exits with 127, and wait_for reports that as the child's status.
    _exit(127);
  }
  return pid;
}

// Waits for pid up to limit; returns the status, or -1.
int wait_for(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // A normal exit gives its code, and death by a signal gives 128 plus the signal number, e.g.
    // SIGTERM (15) gives 143.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // A waitpid failure returns -1, the same value as a timeout.
    if (r < 0) return -1;
    if (Clock::now() >= end) return -1;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

// A file that does not exist yet reads as an empty string, so the pollers simply try again.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string temp_dir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the XXXXXX in the buffer itself, which is why it gets tmpl.data().
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vbgdb.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

SimProcess::SimProcess(const std::vector<std::string>& args, const std::string& image) : dir_(temp_dir()) {
  // Port 0 lets the system choose a free port, which the simulator then reports in its log.
  std::vector<std::string> argv = {VB_SIM_PATH, "--gdb", "127.0.0.1:0"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(image);
  pid_ = spawn(argv, dir_ + "/console", dir_ + "/log");
  const std::regex listening("GDB server listening on 127\\.0\\.0\\.1:([0-9]+)");
  const auto end = Clock::now() + 60s;
  while (Clock::now() < end) {
    std::smatch m;
    const std::string text = log();
    if (std::regex_search(text, m, listening)) {
      port_ = std::stoi(m[1]);
      return;
    }
    // Stops waiting as soon as the child has ended; the exception carries the log.
    if (!running()) break;
    std::this_thread::sleep_for(20ms);
  }
  throw std::runtime_error("voltbench-sim did not start its GDB server: " + log());
}

SimProcess::~SimProcess() {
  // Only a child whose status has not been collected is killed and reaped.
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    wait_for(pid_, 10s);
  }
}

bool SimProcess::running() const {
  if (status_ >= 0) return false;
  return waitpid(pid_, nullptr, WNOHANG) == 0;
}

bool SimProcess::wait_for_log(std::string_view text, std::chrono::seconds limit) const {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool SimProcess::wait_for_console(std::string_view text, std::size_t from, std::chrono::seconds limit) const {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    const std::string c = console();
    // from skips console output that was already there, e.g. the size seen before a detach.
    if (c.size() > from && c.find(text, from) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int SimProcess::stop() {
  if (status_ >= 0) return status_;
  kill(pid_, SIGTERM);
  status_ = wait_for(pid_, 30s);
  if (status_ < 0) {
    kill(pid_, SIGKILL);
    wait_for(pid_, 10s);
    // 999 marks a child that ignored SIGTERM for 30 s and had to be killed.
    status_ = 999;
  }
  return status_;
}

int SimProcess::wait_exit(std::chrono::seconds limit) {
  if (status_ >= 0) return status_;
  // A timeout stores -1, so a later call waits again.
  status_ = wait_for(pid_, limit);
  return status_;
}

GdbRun run_gdb(const std::string& elf, int port, const std::vector<std::string>& commands,
               const std::function<bool()>& interrupt_when, std::chrono::seconds limit) {
  const std::string dir = temp_dir();
  {
    std::ofstream cmd(dir + "/cmds");
    // These settings keep batch output free of paging and prompts, and the connection is made
    // before the caller's commands run.
    cmd << "set pagination off\nset confirm off\nset width 0\nset height 0\n"
        << "target remote 127.0.0.1:" << port << "\n";
    for (const auto& c : commands) cmd << c << "\n";
  }
  const pid_t pid =
      spawn({"gdb-multiarch", "-nx", "-q", "-batch", "-x", dir + "/cmds", elf}, dir + "/out", dir + "/out");
  GdbRun run;
  const auto end = Clock::now() + limit;
  // With no predicate the run counts as already interrupted, and SIGINT is sent at most once.
  bool interrupted = !interrupt_when;
  int status = -1;
  while (status < 0 && Clock::now() < end) {
    if (!interrupted && interrupt_when()) {
      kill(pid, SIGINT);
      interrupted = true;
    }
    status = wait_for(pid, 50ms);
  }
  if (status < 0) {
    run.timed_out = true;
    kill(pid, SIGKILL);
    wait_for(pid, 10s);
  }
  run.output = read_file(dir + "/out");
  return run;
}

std::pair<int, std::string> run_to_end(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  const std::string dir = temp_dir();
  const pid_t pid = spawn(argv, dir + "/out", dir + "/err");
  int status = wait_for(pid, limit);
  // On a timeout the child is killed and -1 is returned together with whatever it wrote to stderr
  // so far.
  if (status < 0) {
    kill(pid, SIGKILL);
    wait_for(pid, 10s);
  }
  return {status, read_file(dir + "/err")};
}

std::string packet(std::string_view body) {
  unsigned sum = 0;
  // The checksum is the byte sum mod 256 as two lowercase hex digits, e.g. body "g" (0x67) gives
  // "$g#67".
  for (char c : body) sum += static_cast<unsigned char>(c);
  char cs[3];
  std::snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
  return "$" + std::string(body) + "#" + cs;
}

RawClient::RawClient(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer give an error instead of a SIGPIPE to the test process;
    // short writes loop.
    const ssize_t w = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
}

std::string RawClient::read_reply(std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    // A complete packet in what has arrived?
    const auto start = pending_.find('$');
    if (start != std::string::npos) {
      const auto hash = pending_.find('#', start);
      // A packet is complete once two checksum characters follow the '#'. Everything up to there
      // is returned, including a leading '+' acknowledgement, and the rest stays in pending_.
      if (hash != std::string::npos && pending_.size() >= hash + 3) {
        std::string out = pending_.substr(0, hash + 3);
        pending_.erase(0, hash + 3);
        return out;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    // On a timeout, a poll error or a closed connection, whatever is buffered (possibly partial or
    // empty) is returned and the buffer is emptied.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    const ssize_t r = recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) break;
    pending_.append(buf, static_cast<std::size_t>(r));
  }
  std::string out;
  out.swap(pending_);
  return out;
}

std::string RawClient::next_payload(std::chrono::seconds limit) {
  for (;;) {
    const std::string r = read_reply(limit);
    const auto start = r.find('$');
    const auto hash = r.rfind('#');
    // A reply with no packet framing comes back as a marker string rather than an exception.
    if (start == std::string::npos || hash == std::string::npos || hash < start) return "<no reply: " + r + ">";
    std::string p = r.substr(start + 1, hash - start - 1);
    const bool output =
        p.size() > 1 && p[0] == 'O' && p != "OK" && p.find_first_not_of("0123456789abcdef", 1) == std::string::npos;
    if (!output) return p;
  }
}

std::string RawClient::ask(std::string_view body) {
  send(packet(body));
  return next_payload();
}

bool RawClient::closed_by_peer(std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    pollfd p{fd_, POLLIN, 0};
    // Polls in 100 ms slices; data that arrives before the close is kept in pending_, and a reset
    // counts as a close.
    if (poll(&p, 1, 100) > 0) {
      char buf[512];
      const ssize_t r = recv(fd_, buf, sizeof buf, 0);
      if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
      if (r > 0) pending_.append(buf, static_cast<std::size_t>(r));
    }
  }
  return false;
}

}  // namespace vbsim::gdbtest

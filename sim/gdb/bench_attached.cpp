// Speed of a board with a debugger attached but no breakpoint or watchpoint
// set, against the same run without the GDB server: voltbench-sim --for T
// as it is, and with --gdb --gdb-wait and a client that only says continue.
// Prints the median wall time of each over several runs and their ratio.
//
//   vbsim_gdb_bench SIM IMAGE [virtual seconds, default 20] [runs, default 5]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gdb/rsp.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Forks a child that runs argv[0] by path (execv does no PATH search), with stdin and stdout on
// /dev/null and stderr truncated into err_path; a failed exec ends the child with 127. The caller
// owns the returned pid and must reap it with wait_exit.
pid_t spawn(const std::vector<std::string>& argv, const std::string& err_path) {
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null_in = open("/dev/null", O_RDONLY), null_out = open("/dev/null", O_WRONLY);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null_in, 0);
    dup2(null_out, 1);
    dup2(err, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Gives the child's exit code, or 128 plus the signal number when a signal ended it, so any
// nonzero result counts as a failed run.
int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads the whole file into a string; it serves both for polling the log and for error messages.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The wall time covers process start and exit as well as the board's run.
double plain_run(const std::string& sim, const std::string& image, const std::string& secs, const std::string& log) {
  const auto t0 = Clock::now();
  const pid_t pid = spawn({sim, "--for", secs + "s", image}, log);
  if (wait_exit(pid) != 0) throw std::runtime_error("plain run failed: " + slurp(log));
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double attached_run(const std::string& sim, const std::string& image, const std::string& secs, const std::string& log) {
  // Removing the log before the spawn keeps the poll below from finding the previous run's
  // "listening" line and its port.
  unlink(log.c_str());  // not the port of the run before
  const auto t0 = Clock::now();
  // Port 0 lets the server choose a free port, which it reports on stderr; --gdb-wait holds the
  // board until a client sends continue.
  const pid_t pid = spawn({sim, "--gdb", "127.0.0.1:0", "--gdb-wait", "--for", secs + "s", image}, log);
  const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
  int port = 0;
  // Polls the log up to 3000 times, sleeping 2 ms between misses, so roughly 6 s plus read time
  // before giving up.
  for (int i = 0; i < 3000 && port == 0; ++i) {
    std::smatch m;
    const std::string text = slurp(log);
    if (std::regex_search(text, m, listening)) port = std::stoi(m[1]);
    else std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (port == 0) throw std::runtime_error("no GDB server: " + slurp(log));
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On a failed connect the child is killed and reaped, since with --gdb-wait it would otherwise
  // wait for a client forever.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    kill(pid, SIGKILL);
    wait_exit(pid);
    throw std::runtime_error("cannot connect to port " + std::to_string(port) + ": " + std::strerror(errno));
  }
  // Only one continue packet is sent; the timing includes the server's handling of it and of the
  // final reply.
  const std::string cont = vbsim::gdb::frame_packet("vCont;c");
  (void)!write(fd, cont.data(), cont.size());
  // The board runs to its end; the exit reply comes then.
  std::string got;
  char buf[256];
  // Replies may arrive split across reads, so they are accumulated until the exit-status-0 reply
  // appears or the socket closes.
  while (got.find("$W00") == std::string::npos) {
    const ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  close(fd);
  // Both a clean exit and the W00 reply are required, so a board that exited through another path
  // still fails.
  if (wait_exit(pid) != 0 || got.find("$W00") == std::string::npos)
    throw std::runtime_error("attached run failed: " + slurp(log));
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Sorts a copy; with an even count it averages the middle two, e.g. {3, 1, 2, 4} gives (2 + 3) / 2
// = 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SIM IMAGE [virtual seconds] [runs]\n", argv[0]);
    return 2;
  }
  const std::string sim = argv[1], image = argv[2];
  const std::string secs = argc > 3 ? argv[3] : "20";
  const int runs = argc > 4 ? std::atoi(argv[4]) : 5;
  char tmpl[] = "/tmp/vbgdbbench.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  try {
    std::vector<double> plain, attached;
    // Interleaved, so a change in the machine's load hits both alike.
    for (int i = 0; i < runs; ++i) {
      plain.push_back(plain_run(sim, image, secs, dir + "/plain.log"));
      attached.push_back(attached_run(sim, image, secs, dir + "/attached.log"));
    }
    // Speeds are board seconds per wall second: 20 s of board time in 2 s of wall time prints 10.0
    // x. The percentage is p / at, e.g. plain 2 s and attached 2.5 s give 80 %.
    const double p = median(plain), at = median(attached);
    const double virt = std::stod(secs);
    std::printf("%s s of board time, median of %d runs each\n", secs.c_str(), runs);
    std::printf("  plain run:                    %7.3f s wall  (%6.1f x real time)\n", p, virt / p);
    std::printf("  debugger attached, running:   %7.3f s wall  (%6.1f x real time)\n", at, virt / at);
    std::printf("  attached speed / plain speed: %5.1f %%\n", 100.0 * p / at);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vbsim_gdb_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}

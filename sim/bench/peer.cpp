/*
 * Measures the same CoreMark image on the simulator, in this process, and on qemu-system-arm, in a
 * forked child, plus the firmware's idle cost. The simulator and idle figures are differences of
 * this process's CPU clock around a Board run. QEMU's figure is the child's rusage, taken after
 * reaping it. QEMU's console is read through a pipe until the closing line, end of file or the
 * wall deadline, and the child is then killed.
 */
#include "peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "vbsim/board.hpp"

namespace vbsim::bench {
namespace {

// CPU time of the whole process across all threads. Taken before the Board is built, so set-up is
// included.
double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double seconds_of(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; }

}  // namespace

// Takes a copy, so the caller's order is kept. An empty vector gives 0, and an even count averages
// the middle two: {1,4,2,3} gives (2+3)/2 = 2.5.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

CoreMarkSim run_coremark_sim(const std::string& elf, double timeout_s) {
  CoreMarkSim r;
  const double c0 = process_cpu_s();
  Board b(elf);
  r.done = b.run_until_output(kCoreMarkDone, static_cast<Picos>(timeout_s * kPicosPerSecond));
  r.cpu_s = process_cpu_s() - c0;
  r.cycles = b.cycles();
  r.instructions = b.instructions();
  r.virtual_s = b.seconds();
  const std::string out = b.output();
  r.validated = out.find(kCoreMarkValid) != std::string::npos;
  // The score line runs up to the next CR or LF. If neither follows, npos - at makes substr take
  // the rest.
  if (auto at = out.find("CoreMark 1.0 :"); at != std::string::npos)
    r.score_line = out.substr(at, out.find_first_of("\r\n", at) - at);
  return r;
}

std::string find_qemu() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');) {
    // An empty PATH entry stands for the current directory.
    const std::filesystem::path p = std::filesystem::path(d.empty() ? "." : d) / "qemu-system-arm";
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

CoreMarkPeer run_coremark_qemu(const std::string& elf, double wall_timeout_s) {
  CoreMarkPeer r;
  const std::string qemu = find_qemu();
  if (qemu.empty()) {
    r.error = "qemu-system-arm is not installed (Debian package qemu-system-arm; tools/bootstrap installs it)";
    return r;
  }
  if (!std::filesystem::exists(elf)) {
    r.error = "no image at " + elf;
    return r;
  }
  int out[2];
  if (pipe(out) != 0) {
    r.error = "pipe failed";
    return r;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    r.error = "fork failed";
    return r;
  }
  if (pid == 0) {
    // The board's console is QEMU's stdio; nothing is read from ours.
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    execl(qemu.c_str(), qemu.c_str(), "-M", "stm32vldiscovery", "-nographic", "-kernel", elf.c_str(),
          static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit keeps the child from flushing the parent's buffered
    // stdio.
    _exit(127);
  }
  // The parent closes its write end, so read returns 0 once QEMU exits.
  close(out[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wall_timeout_s);
  bool eof = false;
  while (!r.done && !eof) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    // Waits at most 1 s so the deadline is checked again. A timeout or interrupted poll just
    // loops.
    if (poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) {
      eof = true;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
    // Searches all text gathered so far, so a closing line split across two reads is still found.
    r.done = text.find(kCoreMarkDone) != std::string::npos;
  }
  // It would go on idling after the closing line: stop it there.
  kill(pid, SIGKILL);
  close(out[0]);
  int status = 0;
  rusage ru{};
  // Reaping with wait4 yields the child's user and system time, which are summed.
  wait4(pid, &status, 0, &ru);
  r.cpu_s = seconds_of(ru.ru_utime) + seconds_of(ru.ru_stime);
  if (!r.done) r.error = eof ? "qemu-system-arm ended before the closing line" : "qemu-system-arm timed out";
  return r;
}

Idle measure_idle(const std::string& elf, double seconds) {
  Idle r;
  const double c0 = process_cpu_s();
  Board b(elf);
  b.run_for(static_cast<Picos>(seconds * kPicosPerSecond));
  r.cpu_s = process_cpu_s() - c0;
  r.virtual_s = b.seconds();
  return r;
}

}  // namespace vbsim::bench

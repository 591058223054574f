// Peak resident memory of voltbench-sim over long batch runs that used to
// grow without bound: firmware polling an unmodelled register, and the
// firmware echoing a console flood. A report, not a test: it prints what it
// measures and fails only if a run itself fails.
//
//   vb-cli-membench [SECONDS]      (default 60 s of virtual time per run)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

using vbsim::cli::test::temp_dir;
using vbsim::cli::test::write_file;

struct Measured {
  int status = -1;
  double wall_s = 0;
  double cpu_s = 0;  // user + system: steadier than wall time on a shared machine
  double peak_mib = 0;
};

Measured run_child(const std::vector<std::string>& argv) {
  std::fflush(stdout);  // or the child's copy of the buffer comes out too
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    // The console and the summary go nowhere: only the process is measured.
    if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "r", stdin) ||
        !std::freopen("/dev/null", "w", stderr))
      _exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  Measured m;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  m.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
  const auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  m.cpu_s = secs(ru.ru_utime) + secs(ru.ru_stime);
  return m;
}

// Console text at line rate for the whole run: one second of 8N1 frames at
// 115200 baud per script line, the LED keys among it.
std::string flood_script(int seconds) {
  const std::string text = "The quick brown fox jumps over the lazy dog AB 0123456789";
  const std::string line = text + "\\r\\n";
  const std::size_t per_line = text.size() + 2;
  std::string script;
  for (int s = 0; s < seconds; ++s) {
    script += std::to_string(s) + "s send \"";
    for (std::size_t sent = 0; sent + per_line <= 11520; sent += per_line) script += line;
    script += "\"\n";
  }
  return script;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: %s [SECONDS]\n", argv[0]);
    return 2;
  }
  const std::string dir = temp_dir();
  write_file(dir + "/flood.script", flood_script(seconds));
  const std::string for_arg = std::to_string(seconds) + "s";
  const std::string outputs[] = {"--state", dir + "/state.json", "--events", dir + "/events.jsonl",
                                 "--vcd",   dir + "/trace.vcd"};

  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"unmodelled-register poll", {VB_SIM_PATH, "--for", for_arg, std::string(VB_IMAGES_DIR) + "/cli_poll.elf"}},
      {"console flood, echoed",
       {VB_SIM_PATH, "--for", for_arg, "--script", dir + "/flood.script",
        std::string(VB_FIRMWARE_DIR) + "/voltbench.elf"}},
  };

  std::printf("voltbench-sim peak resident memory, %d s of virtual time per run, with --state, --events, --vcd\n",
              seconds);
  std::printf("%-28s %10s %8s %8s %14s %12s\n", "run", "peak MiB", "cpu s", "wall s", "events bytes", "vcd bytes");
  int failures = 0;
  for (auto& c : cases) {
    c.args.insert(c.args.end() - 1, std::begin(outputs), std::end(outputs));
    const Measured m = run_child(c.args);
    namespace fs = std::filesystem;
    std::error_code ec;
    const auto events = fs::file_size(dir + "/events.jsonl", ec);
    const auto vcd = fs::file_size(dir + "/trace.vcd", ec);
    std::printf("%-28s %10.1f %8.1f %8.1f %14llu %12llu%s\n", c.name, m.peak_mib, m.cpu_s, m.wall_s,
                static_cast<unsigned long long>(events), static_cast<unsigned long long>(vcd),
                m.status == 0 ? "" : "  (run failed)");
    if (m.status != 0) ++failures;
  }
  std::filesystem::remove_all(dir);
  return failures == 0 ? 0 : 1;
}

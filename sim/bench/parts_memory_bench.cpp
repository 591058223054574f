// parts-memory-bench: peak resident memory of a board keeping a history of
// snapshots (what a reverse-debugging session keeps), with and without a
// NOR flash on SPI1 (not a test; prints figures). Each case runs in a
// child process of its own so that its peak is its own.
//   parts-memory-bench [image.elf] [snapshots]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "vbsim/board.hpp"
#include "vbsim/snapshot.hpp"

namespace {

using vbsim::kPicosPerMilli;

// The board runs 1 ms between snapshots and keeps every one of them.
int keep_snapshots(const std::string& elf, const char* part, int count) {
  vbsim::Board b(elf);
  if (part != nullptr) b.devices().attach(part);
  b.run_for(100 * kPicosPerMilli);
  std::vector<vbsim::Snapshot> keep;
  keep.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    keep.push_back(b.snapshot());
    b.run_for(1 * kPicosPerMilli);
  }
  return keep.size() == static_cast<std::size_t>(count) ? 0 : 1;
}

// Peak RSS in MiB of the case run in a child, or a negative number if it failed.
double peak_mib(const std::string& elf, const char* part, int count) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int rc = 1;
    try {
      rc = keep_snapshots(elf, part, count);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "parts-memory-bench: %s\n", e.what());
    }
    std::_Exit(rc);
  }
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

}  // namespace

int main(int argc, char** argv) {
  const std::string elf = argc > 1 ? argv[1] : std::string(VB_FIRMWARE_DIR) + "/voltbench.elf";
  const int count = argc > 2 ? std::atoi(argv[2]) : 256;
  if (count <= 0) {
    std::fprintf(stderr, "parts-memory-bench: the snapshot count must be positive\n");
    return 2;
  }
  struct Case {
    const char* name;
    const char* part;
  };
  const Case cases[] = {{"no part", nullptr}, {"2 MiB NOR flash on SPI1", "spi1:nor-flash:cs=PA4"}};
  for (const Case& c : cases) {
    const double mib = peak_mib(elf, c.part, count);
    if (mib < 0) {
      std::fprintf(stderr, "parts-memory-bench: the case '%s' failed\n", c.name);
      return 1;
    }
    std::printf("%d snapshots kept, %s: peak RSS %.1f MiB\n", count, c.name, mib);
  }
  return 0;
}

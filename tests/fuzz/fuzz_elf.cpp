// ELF images, as voltbench-sim loads them: the reader and its symbol
// table, then a board built on whatever loaded and run for a short, fixed
// stretch of board time. What must hold: a loaded image or a one-line
// std::runtime_error, and a board that runs (or says why it cannot).
#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

#include "fuzz.hpp"
#include "vbsim/board.hpp"
#include "vbsim/elf.hpp"

using namespace vbsim;

namespace {

constexpr Picos kRun = 200'000'000;  // 200 us of board time per image

// The input as a file the loaders open by name.
class MemFile {
 public:
  MemFile(const std::uint8_t* data, std::size_t size) : fd_(memfd_create("fuzz.elf", MFD_CLOEXEC)) {
    if (fd_ < 0) std::abort();
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = ::write(fd_, data + done, size - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }
  ~MemFile() { ::close(fd_); }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  [[nodiscard]] std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const MemFile file(data, size);
  try {
    const ElfFile elf = ElfFile::load(file.path());
    for (const ElfSymbol& s : elf.symbols()) {
      const ElfSymbol* at = elf.symbol_at(s.value);
      if (at != nullptr) FUZZ_CHECK(elf.symbol_at(at->value) != nullptr, at->name);
      (void)elf.symbol(s.name);
    }
    for (const ElfSection& s : elf.sections()) (void)elf.section(s.name);
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK(vbfuzz::one_line(e.what()), e.what());
    return 0;
  }
  try {
    Board board(file.path());
    board.run_for(kRun);
    FUZZ_CHECK(board.now() >= kRun || board.locked_up(), "the board stopped short");
    (void)board.symbol_address("main");
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK(vbfuzz::one_line(e.what()), e.what());
  }
  return 0;
}

/*
 * Checks run before a simulation starts. check_distinct_files compares each named path with the
 * ones before it, by inode or by resolved path. read_script reads a whole script file with raw
 * POSIX calls. check_image loads an ELF and tests every loadable segment against the board's
 * memory map. Every failure becomes a UsageError or std::runtime_error with a message for the
 * user, and none of these functions writes or changes a file.
 */
#include "refusals.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

namespace vbsim::cli {

namespace {

namespace fs = std::filesystem;

// Memory of the STM32F103 high-density parts the board carries; flash is
// also seen at 0 (boot from main flash).
struct Region {
  std::uint32_t base, size;
  const char* name;
};
constexpr Region kFlash{0x08000000, 512 * 1024, "flash"};
constexpr Region kFlashAlias{0x00000000, 512 * 1024, "flash"};
constexpr Region kSram{0x20000000, 64 * 1024, "SRAM"};

// True only when the whole span [addr, addr+size) fits. The limit is widened to 64 bits so base +
// size cannot wrap. E.g. for SRAM the limit is 0x20010000: addr 0x2000FFF0 with size 0x10 ends
// exactly there and passes, while size 0x11 fails.
bool inside(const Region& r, std::uint64_t addr, std::uint64_t size) {
  return addr >= r.base && addr + size <= static_cast<std::uint64_t>(r.base) + r.size;
}

// Zero-padded to at least eight hex digits. Wider values print in full, and the 24-byte buffer
// holds them.
std::string hex32(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(v));
  return buf;
}

// What identifies a file: its inode if it exists, else the path it would
// be created at.
struct Identity {
  bool exists = false;
  bool shareable = false;  // a device node or FIFO
  dev_t dev = 0;
  ino_t ino = 0;
  std::string resolved;
};

// stat follows symlinks, so a link and its target share dev/ino and count as one file. The
// resolved path is filled in for existing files too. When absolute or weakly_canonical reports an
// error, the path is kept exactly as typed.
Identity identify(const std::string& path) {
  Identity id;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.shareable = S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode);
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  }
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  id.resolved = ec ? path : p.lexically_normal().string();
  return id;
}

// Two existing files compare by inode only. If either is missing, the comparison falls back to the
// normalised path, so a file still to be created clashes with another spelling of the same
// location.
bool same(const Identity& a, const Identity& b) {
  if (a.exists && b.exists) return a.dev == b.dev && a.ino == b.ino;
  return a.resolved == b.resolved;
}

}  // namespace

// Empty paths (options not given) are skipped. Each remaining path is compared with every earlier
// one, and the error message names the earlier one first. A device node, FIFO or socket on either
// side never clashes.
void check_distinct_files(const std::vector<NamedPath>& files) {
  std::vector<std::pair<const NamedPath*, Identity>> seen;
  for (const NamedPath& f : files) {
    if (f.path.empty()) continue;
    Identity id = identify(f.path);
    for (const auto& [other, other_id] : seen) {
      if (!id.shareable && !other_id.shareable && same(id, other_id)) {
        throw UsageError(other->role + " '" + other->path + "' and " + f.role + " '" + f.path +
                         "' are the same file; give each its own");
      }
    }
    seen.emplace_back(&f, std::move(id));
  }
}

std::string read_script(const std::string& path) {
  // fail always throws, so no code after a call to it is reached.
  const auto fail = [&](const std::string& why) { throw UsageError("cannot read script '" + path + "': " + why); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    fail("it is a directory");
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Interrupted reads are retried. Any other error closes the descriptor first, with errno saved
    // in err because close may overwrite it.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      fail(std::strerror(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

ElfFile check_image(const std::string& path) {
  std::optional<ElfFile> elf;
  try {
    elf = ElfFile::load(path);  // missing, not ELF, not 32-bit ARM, unreadable headers
  } catch (const std::runtime_error& e) {
    // If the file does not exist, the loader's own message is rethrown unchanged. Otherwise a hint
    // about the expected format is appended.
    if (::access(path.c_str(), F_OK) != 0) throw;
    throw std::runtime_error(std::string(e.what()) + "; expected a 32-bit ARM executable image");
  }
  // Relocatable and shared objects are refused; only ET_EXEC passes.
  if (elf->type() != ET_EXEC) {
    throw std::runtime_error("'" + path + "' is not an executable image (a relocatable object?)");
  }
  bool flash_loaded = false;
  for (const ElfSegment& seg : elf->segments()) {
    // Segments that are not PT_LOAD, and those with no memory size, are ignored.
    if (seg.type != PT_LOAD || seg.memsz == 0) continue;
    // Where the bytes are loaded (LMA) and where they are used (VMA, e.g.
    // initialised data copied to SRAM at start-up) must both exist.
    for (const auto& [addr, size, what] :
         {std::tuple{seg.paddr, seg.filesz, "loaded at"}, std::tuple{seg.vaddr, seg.memsz, "placed at"}}) {
      // A segment with no file bytes (zero-filled data) has filesz 0, so only its placement is
      // checked.
      if (size == 0) continue;
      if (!inside(kFlash, addr, size) && !inside(kFlashAlias, addr, size) && !inside(kSram, addr, size)) {
        throw std::runtime_error(path + ": segment " + what + " " + hex32(addr) + ".." + hex32(addr + size - 1ull) +
                                 " lies outside flash (" + hex32(kFlash.base) + ", 512 KiB) and SRAM (" +
                                 hex32(kSram.base) + ", 64 KiB)");
      }
    }
    // Only segments whose file bytes land in flash, at its base or at the alias at 0, set
    // flash_loaded. An image loaded only into SRAM is refused.
    if (seg.filesz > 0 && (inside(kFlash, seg.paddr, seg.filesz) || inside(kFlashAlias, seg.paddr, seg.filesz)))
      flash_loaded = true;
  }
  if (!flash_loaded) {
    throw std::runtime_error(path +
                             ": no loadable segment in flash; the processor would find no vector table at "
                             "reset");
  }
  return std::move(*elf);
}

}  // namespace vbsim::cli

/*
 * Writes a result either into a temporary file beside its target, renamed over it by commit, or
 * straight into the target when that already exists and is not a regular file. open comes before
 * any write to stream(), and commit after the last one. An object destroyed without a commit
 * unlinks its temporary file, leaving the target as it was.
 */
#include "outputs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace vbsim::cli {

namespace {

namespace fs = std::filesystem;

mode_t current_umask() {
  // The umask can only be read by setting it, so it is put straight back.
  const mode_t m = umask(0);
  umask(m);
  return m;
}

}  // namespace

OutputFile::~OutputFile() {
  if (out_.is_open()) out_.close();
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

void OutputFile::open(const std::string& path, const std::string& what) {
  path_ = path;
  what_ = what;
  const auto fail = [&](const std::string& why) {
    throw std::runtime_error("cannot create " + what + " file '" + path + "': " + why);
  };
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) fail("it is a directory");
  // Existing non-regular targets are written in place and temp_ stays empty, so commit renames
  // nothing.
  if (exists && !S_ISREG(st.st_mode)) {
    target_ = path;
    out_.open(path, std::ios::binary | std::ios::trunc);
    if (!out_) fail(std::strerror(errno));
    return;
  }

  std::error_code ec;
  // Symlinks are resolved so the rename replaces the file a link points to rather than the link;
  // on error the path is used as given.
  const fs::path target = fs::weakly_canonical(fs::path(path), ec);
  target_ = ec ? path : target.string();
  const fs::path dir = fs::path(target_).parent_path();
  // Target "/tmp/run/out.vcd" gives "/tmp/run/.out.vcd.XXXXXX"; a bare "out.vcd" uses ".". Keeping
  // the temporary file in the same directory keeps the rename on one filesystem.
  std::string templ = (dir.empty() ? fs::path(".") : dir) / ("." + fs::path(target_).filename().string() + ".XXXXXX");
  const int fd = ::mkstemp(templ.data());
  if (fd < 0) fail(std::strerror(errno));
  temp_ = templ;
  // mkstemp makes it private; the finished file gets the mode a plain
  // create would have given it, or keeps the one it had.
  ::fchmod(fd, exists ? (st.st_mode & 07777) : (0666 & ~current_umask()));
  ::close(fd);
  out_.open(temp_, std::ios::binary | std::ios::trunc);
  if (!out_) fail(std::strerror(errno));
}

void OutputFile::commit() {
  if (!out_.is_open()) return;
  out_.flush();
  // The stream state and errno are captured before close can change them; EIO stands in when errno
  // is 0.
  const bool written = static_cast<bool>(out_);
  const int err = errno;
  out_.close();
  if (!written || out_.fail()) {
    throw std::runtime_error("cannot write " + what_ + " file '" + path_ + "': " + std::strerror(err != 0 ? err : EIO));
  }
  if (temp_.empty()) return;
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    throw std::runtime_error("cannot write " + what_ + " file '" + path_ + "': " + std::strerror(errno));
  }
  // Clearing marks the file committed, so the destructor unlinks nothing.
  temp_.clear();
}

}  // namespace vbsim::cli

// Output files that are either absent or complete: written to a temporary
// file beside the target and renamed over it once whole, so an interrupted
// or failed run never leaves a truncated trace, log or state behind.
// Targets that are not regular files (/dev/null, a FIFO, a terminal) are
// written in place: renaming over them would replace the device node.
#pragma once

#include <fstream>
#include <string>

namespace vbsim::cli {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();  // removes the temporary file unless committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the temporary file now, so an unwritable target is known before
  // the run. Throws std::runtime_error naming `what` and the path.
  void open(const std::string& path, const std::string& what);

  [[nodiscard]] bool is_open() const { return out_.is_open(); }
  [[nodiscard]] std::ostream& stream() { return out_; }
  [[nodiscard]] const std::string& path() const { return path_; }

  // Flushes, closes and renames into place. Throws std::runtime_error if
  // any byte could not be written; the target is then left as it was.
  void commit();

 private:
  std::string path_;    // as the user gave it
  std::string target_;  // symlinks resolved: where the file really goes
  std::string temp_;    // empty when writing in place
  std::string what_;
  std::ofstream out_;
};

}  // namespace vbsim::cli

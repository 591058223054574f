// Checks made before a run starts, so that bad input is refused with a
// clear reason and nothing the user gave is touched.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vbsim/elf.hpp"

namespace vbsim::cli {

// Bad command line or input file: exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file the run reads or writes, with the name the user knows it by
// ("IMAGE", "--script", "--state", ...).
struct NamedPath {
  std::string role;
  std::string path;  // empty: not given
};

// Throws UsageError naming both when two of them are the same file: the
// same inode for files that exist, the same resolved path for those not yet
// created. Device nodes and FIFOs (/dev/null, /dev/stdout) may be shared.
void check_distinct_files(const std::vector<NamedPath>& files);

// Whole text of a script file; UsageError for a directory, an unreadable or
// missing file.
[[nodiscard]] std::string read_script(const std::string& path);

// Loads the image and checks that it can run on this board: a 32-bit ARM
// executable with readable program headers, something loaded into flash,
// and every loaded segment inside flash or SRAM. Throws std::runtime_error
// with the reason.
[[nodiscard]] ElfFile check_image(const std::string& path);

}  // namespace vbsim::cli

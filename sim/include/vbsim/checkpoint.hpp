// Checkpoint files: a snapshot written out, to start another run from
// (voltbench-sim --checkpoint-at / --resume). A file names its format
// version, the image it was taken of (SHA-256 of the ELF file) and the
// layout of the board's state in the simulator that wrote it, and carries
// a SHA-256 of itself; reading refuses any file that does not match the
// board it is to be restored on, or that is cut short or damaged.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vbsim/board.hpp"
#include "vbsim/snapshot.hpp"

namespace vbsim {

// 2: structs member by member (no padding bytes), unordered containers by key.
inline constexpr std::uint32_t kCheckpointVersion = 2;

// A file that cannot be restored here, with the reason in one line.
class CheckpointError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// SHA-256 of the file's bytes, as 64 hex digits. Throws std::runtime_error
// if it cannot be read.
[[nodiscard]] std::string file_sha256(const std::string& path);

// The file's bytes for snapshot s of the board b (whose state layout it
// records), taken of the image with the given SHA-256.
[[nodiscard]] std::string encode_checkpoint(const Board& b, const Snapshot& s, const std::string& image_sha256);

// The snapshot in bytes (named `name` in errors), for restoring on b, whose
// image has the given SHA-256. Throws CheckpointError: not a checkpoint,
// another format version, truncated, corrupt, another image, another state
// layout. b must be between runs with no schedule_at() callback pending.
[[nodiscard]] Snapshot decode_checkpoint(const Board& b, std::string_view bytes, const std::string& image_sha256,
                                         const std::string& name);

}  // namespace vbsim

// voltbench-sim --checkpoint-at TIME FILE and --resume FILE: a batch run
// writes the board's state at TIME to FILE; a later run starts from it.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "outputs.hpp"
#include "vbsim/board.hpp"

namespace vbsim::cli {

struct CheckpointArgs {
  std::string time;  // --checkpoint-at TIME FILE
  std::string file;
  std::string resume;  // --resume FILE
};

void add_checkpoint_options(CLI::App& app, CheckpointArgs& args);
// The checkpoint's virtual time, if one was asked for (ParseError if bad).
[[nodiscard]] std::optional<Picos> checkpoint_time(const CheckpointArgs& args);

// Restores the board from --resume at construction and creates the
// --checkpoint-at file's temporary (so an unwritable one fails before the
// run). Throws UsageError for a file that cannot be resumed from.
class Checkpoints {
 public:
  Checkpoints(Board& board, const std::string& image, const CheckpointArgs& args);
  [[nodiscard]] bool resumed() const { return resumed_; }
  // Writes the board as it is now to the --checkpoint-at file.
  void write();

 private:
  Board& board_;
  std::string image_sha256_;
  OutputFile out_;
  bool resumed_ = false;
};

}  // namespace vbsim::cli

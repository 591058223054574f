/*
 * Registers the --checkpoint-at and --resume options and carries them out on a board. Construction
 * hashes the image, then reads a --resume file, decodes it against that hash and restores the
 * board, and opens the output file before the run starts. write() later encodes the board's
 * snapshot with the same hash into that file and commits it. With neither option given, nothing is
 * hashed or opened, and write() returns without doing anything.
 */
#include "checkpoint_cli.hpp"

#include <cstdio>

#include "duration.hpp"
#include "refusals.hpp"
#include "vbsim/checkpoint.hpp"

namespace vbsim::cli {

void add_checkpoint_options(CLI::App& app, CheckpointArgs& args) {
  // expected(2) makes the option take exactly two values, so at(0) and at(1) are always present;
  // TIME stays text until checkpoint_time parses it.
  app.add_option_function<std::vector<std::string>>(
         "--checkpoint-at",
         [&args](const std::vector<std::string>& v) {
           args.time = v.at(0);
           args.file = v.at(1);
         },
         "in a batch run, write the board's whole state at virtual TIME to FILE (for --resume)")
      ->expected(2)
      ->type_name("TIME FILE");
  app.add_option("--resume", args.resume,
                 "start from a checkpoint of this image instead of power-on; --for then counts from there, and "
                 "scripted stimuli up to its time are in it already")
      ->type_name("FILE");
}

std::optional<Picos> checkpoint_time(const CheckpointArgs& args) {
  // Only the file is tested because the option sets the time and the file together.
  if (args.file.empty()) return std::nullopt;
  return parse_duration(args.time);
}

Checkpoints::Checkpoints(Board& board, const std::string& image, const CheckpointArgs& args) : board_(board) {
  if (args.file.empty() && args.resume.empty()) return;
  image_sha256_ = file_sha256(image);
  if (!args.resume.empty()) {
    std::string bytes;
    try {
      bytes = read_script(args.resume);  // the whole file, or why not
    } catch (const UsageError& e) {
      std::string why = e.what();
      // Keeps read_script's reason, the text from the space after the first "':", and puts it
      // after a message that names the checkpoint.
      why = why.substr(why.find("': ") + 2);
      throw UsageError("cannot read checkpoint '" + args.resume + "':" + why);
    }
    try {
      board_.restore(decode_checkpoint(board_, bytes, image_sha256_, args.resume));
    } catch (const CheckpointError& e) {
      // Decoding failures reach the user the same way an unreadable file does, as a UsageError.
      throw UsageError(e.what());
    }
    resumed_ = true;
    std::fprintf(stderr, "voltbench-sim: resumed from %s at %s s\n", args.resume.c_str(),
                 format_seconds(board_.now()).c_str());
  }
  if (!args.file.empty()) out_.open(args.file, "checkpoint");
}

void Checkpoints::write() {
  if (!out_.is_open()) return;
  const std::string bytes = encode_checkpoint(board_, board_.snapshot(), image_sha256_);
  out_.stream().write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out_.commit();
  std::fprintf(stderr, "voltbench-sim: checkpoint at %s s written to %s\n", format_seconds(board_.now()).c_str(),
               out_.path().c_str());
}

}  // namespace vbsim::cli

// One run of the board for the command-line program: stimuli in time
// order, console output to stdout as it appears, optional VCD trace, event
// log and state file.
#pragma once

#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "findings.hpp"
#include "outputs.hpp"
#include "script.hpp"
#include "vbsim/board.hpp"
#include "vcd.hpp"

namespace vbsim::cli {

struct SessionFiles {
  std::string vcd;  // empty: none
  std::string events;
  std::string state;
};

class Session {
 public:
  // Opens the output files as temporaries beside their targets (throws
  // std::runtime_error if one cannot be created) and hooks the trace and
  // the findings onto the board's observations. out_fd < 0: console output
  // is not copied anywhere (a listener takes it).
  Session(Board& board, const SessionFiles& files, int out_fd);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Stimuli to apply when time reaches them (any order; kept sorted).
  void schedule(const Stimulus& s);
  [[nodiscard]] std::optional<Picos> next_stimulus_time() const;
  [[nodiscard]] const std::deque<Stimulus>& pending() const { return pending_; }

  // Runs the board to absolute time t, applying the stimuli due on the way
  // (those at exactly t too) and copying console output out as it goes.
  // Stops early, at the current virtual time, on a termination signal or
  // when the processor locks up on the way; returns whether t was reached.
  bool run_to(Picos t);

  // Applies a stimulus now.
  void apply(const Stimulus& s);

  // Analog input, as last set.
  [[nodiscard]] double adc_volts() const { return adc_volts_; }

  // Ends the trace at the board's current time, writes the state file
  // (saying how the run ended) and moves every output into place. With the
  // image, the findings name code addresses by function.
  void finish(Ended ended = Ended::Time, const ElfFile* image = nullptr);

  [[nodiscard]] const Findings& findings() const { return findings_; }

  // While hold() is true run_to() returns at once (a debugger halted the board).
  void set_hold(std::function<bool()> hold) { hold_ = std::move(hold); }

  [[nodiscard]] Board& board() { return board_; }

  // Also told every record of the board (the live loop's outputs); nullptr
  // to stop.
  void set_listener(Board::RecordFn fn);
  // Fields added at the end of the state JSON: key and JSON value text.
  using ExtraState = std::function<std::vector<std::pair<std::string, std::string>>()>;
  void set_extra_state(ExtraState fn) { extra_state_ = std::move(fn); }
  // The state JSON as the state file holds it ("ended" is null until
  // finish()).
  [[nodiscard]] std::string state_json() const;

 private:
  void on_record(Picos t, std::string_view kind, std::string_view name, double value);
  void flush_output();
  void log_event(Picos t, std::string_view kind, std::string_view name, double value);
  void write_state();
  void hook_records();

  Board& board_;
  SessionFiles files_;
  int out_fd_;
  std::size_t output_sent_;  // board -> terminal bytes already copied out (a resumed board's earlier ones too)
  std::deque<Stimulus> pending_;
  double adc_volts_;

  Findings findings_;
  RepeatFilter log_filter_;
  std::optional<Ended> ended_;
  const ElfFile* image_ = nullptr;
  OutputFile events_;
  OutputFile vcd_file_;
  OutputFile state_;
  std::unique_ptr<VcdWriter> vcd_;
  struct Trace {
    VcdWriter::Id dac, adc, led1, led2, key1, key2, tx, rx;
    VcdWriter::Id lit1 = 0, lit2 = 0;  // the LEDs themselves: 1 while lit
  } trace_{};
  Picos trace_time_ = 0;
  Board::RecordFn listener_;
  ExtraState extra_state_;
  std::function<bool()> hold_;
};

}  // namespace vbsim::cli

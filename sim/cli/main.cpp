// voltbench-sim: runs a voltbench firmware image on the simulated board.
// Console bytes from the board go to stdout unaltered; everything the
// program itself says goes to stderr.
#include <elf.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "checkpoint_cli.hpp"
#include "chip_options.hpp"
#include "duration.hpp"
#include "gdb_run.hpp"
#include "live_cli.hpp"
#include "refusals.hpp"
#include "script.hpp"
#include "session.hpp"
#include "status_line.hpp"
#include "stop.hpp"
#include "vbsim/board.hpp"
#include "vbsim/elf.hpp"

namespace {

using namespace vbsim;
using namespace vbsim::cli;

// 128 plus the signal number, the fourth kind of exit, is computed at the end of run.
constexpr int kUsageError = 2;
constexpr int kRunError = 1;
constexpr int kDiffersFromBoard = 3;  // --strict

// One line, whatever the message holds.
int fail(int status, std::string message) {
  // Newlines and carriage returns become spaces so a message from a parser or the OS stays on one
  // stderr line; trailing spaces left by a final newline are then trimmed.
  for (char& c : message) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!message.empty() && message.back() == ' ') message.pop_back();
  std::fprintf(stderr, "voltbench-sim: error: %s\n", message.c_str());
  return status;
}

// A pipe or a file on stdin: console input, whatever the kind of run. A
// terminal is the keyboard only without --for; /dev/null holds nothing.
bool stdin_is_data() {
  struct stat st {};
  // A failed fstat counts as no data. Terminals and /dev/null are character devices, neither FIFO,
  // regular file nor socket, so they give false.
  if (fstat(STDIN_FILENO, &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode);
}

// Works in stages, each returning before the next begins: option syntax, option values, option
// combinations, file names and the script, then the board and the run. Every stage before the
// board exits with status 2, so a bad command line opens and creates nothing. Inside the last
// stage a UsageError also gives 2 and any other exception gives 1.
int run(int argc, char** argv) {
  CLI::App app{
      "Runs a voltbench firmware image on the simulated board. Console bytes from the board go to "
      "stdout. Without --for the terminal is the board's serial console, in real time.",
      "voltbench-sim"};
  std::string image;
  std::string for_text;
  std::string script_path;
  // Defaults are strings parsed like user input, so "0" volts and "25" C also pass through
  // parse_volts and parse_temperature below.
  std::string adc_text = "0";
  bool no_crystal = false;
  std::string uid_text;
  std::string ram_fill_text;
  bool strict = false;
  SessionFiles files;
  app.add_option("IMAGE", image, "firmware image (ELF)")->required()->type_name("ELF");
  app.add_option("--for", for_text, "batch run of this much virtual time, e.g. 5s, 250ms, 40us")->type_name("DURATION");
  app.add_option("--script", script_path,
                 "timed stimuli, one per line: <time> key1|key2 down|up|click, "
                 "send \"text\" | send 41 0d, adc <volts>, analog <pin> <volts>")
      ->type_name("FILE");
  app.add_option("--adc", adc_text, "initial voltage on the analog input PC1 (0 to 3.3, default 0)")
      ->type_name("VOLTS");
  std::vector<std::string> analog_texts;
  app.add_option("--analog", analog_texts,
                 "voltage held on an ADC pin, PIN=VOLTS (PA0-PA7, PB0, PB1, PC0-PC5; "
                 "0 to 3.3); repeat for several pins")
      ->type_name("PIN=VOLTS");
  std::string temperature_text = "25";
  app.add_option("--temperature", temperature_text, "die temperature the ADC's sensor reads, in C (default 25)")
      ->type_name("C");
  app.add_flag("--no-crystal", no_crystal, "board without its 8 MHz crystal");
  std::vector<std::string> part_texts;
  app.add_option("--part", part_texts,
                 "a part on an SPI or I2C bus: spi1:nor-flash[:cs=PA4][:size=BYTES][:file=PATH], spi1:loopback, "
                 "i2c1:eeprom[:addr=0x50][:file=PATH], i2c1:lm75[:addr=0x48]; repeat for several")
      ->type_name("BUS:KIND[:KEY=VALUE...]");
  bool no_i2c_pullups = false;
  app.add_flag("--no-i2c-pullups", no_i2c_pullups,
               "board without the pull-ups on the I2C lines (they cannot go high: the buses stay busy)");
  app.add_option("--uid", uid_text, "96-bit unique ID at 0x1FFFF7E8 as 24 hex digits (3 words, lowest address first)")
      ->type_name("HEX");
  app.add_option("--ram-fill", ram_fill_text,
                 "RAM at power-on: zero, pattern (every byte 0xA5, default) or random[:SEED]")
      ->type_name("FILL");
  app.add_option("--vcd", files.vcd, "write a VCD trace (PA4, PC1, LED pins and LEDs lit, keys, USART1 bytes)")
      ->type_name("FILE");
  app.add_option("--events", files.events,
                 "write an event log, one JSON object per line (an unmodelled address once per "
                 "instruction that accesses it)")
      ->type_name("FILE");
  app.add_option("--state", files.state,
                 "write the board's final state as JSON at exit, with how the run ended "
                 "and what a real board would do differently")
      ->type_name("FILE");
  app.add_flag("--strict", strict,
               "exit with status 3 if a real board would do differently (faults, lockup, "
               "clocks outside the datasheet, baud mismatch, unmodelled addresses)");
  app.footer(
      "Output files are written beside their targets and renamed into place when complete. SIGINT, SIGTERM "
      "and SIGHUP end the run at the current virtual time and still complete every output; so does a lockup of the "
      "processor. Console input "
      "from a pipe is held until USART1 has its receiver on, then sent at 115200 baud.\n"
      "Exit status: 0 done, 1 run error (bad image, unwritable output), 2 bad command line or input, "
      "3 --strict and a real board would differ, 128+N ended by signal N.");
  LiveArgs live_args;
  add_live_options(app, live_args);
  std::string gdb_text;
  bool gdb_wait = false;
  app.add_option("--gdb", gdb_text, "GDB server on [HOST:]PORT (host 127.0.0.1 unless given; port 0: any free one)")
      ->type_name("[HOST:]PORT");
  app.add_flag("--gdb-wait", gdb_wait, "with --gdb: hold the board at the reset vector until a debugger attaches");
  CheckpointArgs checkpoint_args;
  add_checkpoint_options(app, checkpoint_args);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    return fail(kUsageError, std::string(e.what()) + " (see --help)");
  }

  std::optional<Picos> duration;
  std::vector<Stimulus> stimuli;
  BoardOptions options;
  std::optional<LiveConfig> live;
  std::optional<Picos> checkpoint_at;
  try {
    // count() catches an explicitly empty "--for ''", which then goes to parse_duration to be
    // judged instead of silently meaning a live run.
    if (!for_text.empty() || app.count("--for") > 0) duration = parse_duration(for_text);
    checkpoint_at = checkpoint_time(checkpoint_args);
    options.adc_volts = parse_volts(adc_text);
    for (const std::string& a : analog_texts) options.analog.push_back(parse_analog(a));
    options.temperature_c = parse_temperature(temperature_text);
    if (!uid_text.empty()) options.uid = parse_uid(uid_text);
    if (!ram_fill_text.empty())
      if (const auto seed = parse_ram_fill(ram_fill_text, options)) std::cerr << "RAM fill seed " << *seed << "\n";
    // nullopt here selects the batch run; a live config comes back when --for is absent or a live
    // option asks for one.
    live = make_live_config(live_args, duration, isatty(STDOUT_FILENO) != 0, stdin_is_data());
  } catch (const ParseError& e) {
    return fail(kUsageError, e.what());
  }
  options.crystal_present = !no_crystal;
  std::optional<GdbOptions> gdb_options;
  if (app.count("--gdb") > 0) {
    try {
      // gdb::parse_endpoint reports with std::invalid_argument, not ParseError, hence this
      // separate catch.
      gdb_options = GdbOptions{gdb::parse_endpoint(gdb_text), gdb_wait};
    } catch (const std::invalid_argument& e) {
      return fail(kUsageError, std::string("--gdb: ") + e.what());
    }
  } else if (gdb_wait) {
    return fail(kUsageError, "--gdb-wait needs --gdb [HOST:]PORT");
  }
  // This check is also what makes *duration safe to dereference wherever checkpoint_at is set
  // further down.
  if (checkpoint_at && (!duration || live || gdb_options)) {
    return fail(kUsageError, "--checkpoint-at needs a batch run (--for), without --gdb or a live console");
  }

  try {
    // Nothing is read or created before this: an output that would
    // overwrite the image, the script or another output is refused first.
    check_distinct_files({{"IMAGE", image},
                          {"--script", script_path},
                          {"--state", files.state},
                          {"--vcd", files.vcd},
                          {"--events", files.events},
                          {"--checkpoint-at", checkpoint_args.file},
                          {"--resume", checkpoint_args.resume}});
    // The script is read only after the name check, so it is never read when an output would
    // overwrite it.
    if (!script_path.empty()) stimuli = parse_script(read_script(script_path));
  } catch (const ScriptError& e) {
    return fail(kUsageError, script_path + ":" + std::to_string(e.line()) + ": " + e.reason());
  } catch (const UsageError& e) {
    return fail(kUsageError, e.what());
  }

  try {
    // elf is kept for session.finish; an unreadable image fails here with status 1, before any
    // board exists.
    const ElfFile elf = check_image(image);
    Board board(image, options);
    board.devices().set_i2c_pullups(!no_i2c_pullups);
    for (const std::string& p : part_texts) {
      try {
        board.devices().attach(p);
      } catch (const std::exception& e) {
        return fail(kUsageError, "--part " + p + ": " + e.what());
      }
    }
    // Built after the parts are attached; with --resume, board.now() is the checkpoint's time from
    // here on, which the checks and the stimulus loop below rely on.
    Checkpoints checkpoints(board, image, checkpoint_args);  // --resume restores the board here
    // checkpoint_at is absolute virtual time while duration is still relative: resumed at 2 s with
    // --for 3s, a --checkpoint-at of 6 s exceeds 5 s and is refused.
    if (checkpoint_at && *checkpoint_at > board.now() + *duration) {
      return fail(kUsageError, "--checkpoint-at " + format_seconds(*checkpoint_at) +
                                   " s is after the end of the run (" + format_seconds(board.now() + *duration) +
                                   " s)");
    }
    // A resumed run's --for counts from the checkpoint.
    if (duration) *duration += board.now();
    // A live run gets no stdout descriptor; in batch the console bytes go straight to stdout.
    Session session(board, files, live ? -1 : STDOUT_FILENO);
    std::size_t late = 0;
    int first_late_line = 0;
    std::size_t done_before = 0;
    // After the shift above, s.at and *duration are both absolute. Without a duration nothing
    // counts as late. Each late stimulus is counted, and only the first one's line is kept for the
    // note.
    for (const Stimulus& s : stimuli) {
      if (checkpoints.resumed() && s.at <= board.now()) {
        ++done_before;  // applied before the checkpoint: part of its state
        continue;
      }
      if (duration && s.at > *duration) {
        if (late++ == 0) first_late_line = s.line;
        continue;
      }
      session.schedule(s);
    }
    if (done_before > 0) {
      std::fprintf(stderr,
                   "voltbench-sim: note: %zu scripted stimuli at or before the checkpoint's %s s are in it "
                   "already\n",
                   done_before, format_seconds(board.now()).c_str());
    }
    if (late > 0) {
      std::fprintf(stderr,
                   "voltbench-sim: note: %zu scripted stimuli after the end of the run are not applied "
                   "(first from line %d)\n",
                   late, first_late_line);
    }

    int status = 0;
    if (gdb_options) {
      LiveRun live_run;
      if (live) {
        // config is copied so *live stays untouched; run_with_gdb supplies serve. Without a live
        // console, live_run stays empty.
        live_run = [&](const std::function<bool(int)>& serve) {
          LiveConfig config = *live;
          config.serve = serve;
          return run_live(session, config);
        };
      }
      status = run_with_gdb(session, *gdb_options, duration, live_run);
    } else if (live) {
      // If a signal came first, status stays 0 and the signal is reported from stop_signal below.
      if (stop_signal() == 0) status = run_live(session, *live);  // else signalled before it could listen
    } else if (!board.locked_up()) {                              // locked up at reset: the run ends there
      // The checkpoint is written only when run_to reports true; the run then continues to the end
      // of --for.
      if (checkpoint_at && session.run_to(*checkpoint_at)) checkpoints.write();
      session.run_to(*duration);
    }
    // The live loop catches the signals itself and says so in its status.
    const int sig = stop_signal() != 0 ? stop_signal() : status > 128 ? status - 128 : 0;
    // Checked in order: a signal wins over a lockup, and a lockup wins over time. Time covers
    // every batch run and a live run that reached its until; anything else is a Quit.
    const Ended ended = sig != 0                                                ? Ended::Signal
                        : board.locked_up()                                     ? Ended::Lockup
                        : !live || (live->until && board.now() >= *live->until) ? Ended::Time
                                                                                : Ended::Quit;
    // Printed before finish, from the session as the run left it.
    if (live_args.status) std::fprintf(stderr, "voltbench-sim: status: %s\n", status_line(session).c_str());
    session.finish(ended, &elf);
    if (sig != 0) {
      std::fprintf(stderr, "voltbench-sim: note: stopped by signal %d at %s s of virtual time\n", sig,
                   format_seconds(board.now()).c_str());
    } else if (ended == Ended::Lockup && !live) {
      std::fprintf(stderr, "voltbench-sim: note: the processor locked up at %s s; the run ended there\n",
                   format_seconds(board.now()).c_str());
    }
    const std::string summary = session.findings().summary();
    std::fputs(summary.c_str(), stderr);
    // Precedence of exit status: a signal over --strict, and --strict over the run's own status.
    if (sig != 0) return 128 + sig;
    if (strict && session.findings().differs()) return kDiffersFromBoard;
    return status;
  } catch (const UsageError& e) {  // a checkpoint that cannot be resumed from
    return fail(kUsageError, e.what());
  } catch (const std::exception& e) {
    // Anything else thrown while loading, running or writing outputs is a run error.
    return fail(kRunError, e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // From the very start: a signal during the checks still ends the run
  // cleanly, with every output complete, rather than killing it half-way.
  vbsim::cli::catch_stop_signals();
  // A reader that goes away (voltbench-sim ... | head) must not cut the run
  // short before the trace and state files are written.
  signal(SIGPIPE, SIG_IGN);
  return run(argc, argv);
}

// voltbench-sim: runs a voltbench firmware image on the simulated board.
// Console bytes from the board go to stdout unaltered; everything the
// program itself says goes to stderr.
#include <elf.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <optional>
#include <iostream>
#include <sstream>
#include <string>

#include "chip_options.hpp"
#include "console.hpp"
#include "duration.hpp"
#include "script.hpp"
#include "session.hpp"
#include "vbsim/board.hpp"
#include "vbsim/elf.hpp"

namespace {

using namespace vbsim;
using namespace vbsim::cli;

constexpr int kUsageError = 2;
constexpr int kRunError = 1;

// One line, whatever the message holds.
int fail(int status, std::string message) {
  for (char& c : message) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!message.empty() && message.back() == ' ') message.pop_back();
  std::fprintf(stderr, "voltbench-sim: error: %s\n", message.c_str());
  return status;
}

void check_image(const std::string& path) {
  std::optional<ElfFile> elf;
  try {
    elf = ElfFile::load(path);  // missing, not ELF, not 32-bit ARM
  } catch (const std::runtime_error& e) {
    if (access(path.c_str(), F_OK) != 0) throw;
    throw std::runtime_error(std::string(e.what()) + "; expected a 32-bit ARM executable image");
  }
  if (elf->type() != ET_EXEC) {
    throw std::runtime_error("'" + path + "' is not an executable image (a relocatable object?)");
  }
}

int run(int argc, char** argv) {
  CLI::App app{"Runs a voltbench firmware image on the simulated board. Console bytes from the board go to "
               "stdout. Without --for the terminal is the board's serial console, in real time.",
               "voltbench-sim"};
  std::string image;
  std::string for_text;
  std::string script_path;
  std::string adc_text = "0";
  bool no_crystal = false;
  std::string uid_text;
  std::string ram_fill_text = "pattern";
  SessionFiles files;
  app.add_option("IMAGE", image, "firmware image (ELF)")->required()->type_name("ELF");
  app.add_option("--for", for_text, "batch run of this much virtual time, e.g. 5s, 250ms, 40us")
      ->type_name("DURATION");
  app.add_option("--script", script_path, "timed stimuli, one per line: <time> key1|key2 down|up|click, "
                                          "send \"text\" | send 41 0d, adc <volts>")
      ->type_name("FILE");
  app.add_option("--adc", adc_text, "initial voltage on the analog input PC1 (0 to 3.3, default 0)")
      ->type_name("VOLTS");
  app.add_flag("--no-crystal", no_crystal, "board without its 8 MHz crystal");
  app.add_option("--uid", uid_text, "96-bit unique ID at 0x1FFFF7E8 as 24 hex digits (3 words, lowest address first)")
      ->type_name("HEX");
  app.add_option("--ram-fill", ram_fill_text, "RAM at power-on: zero, pattern (every byte 0xA5, default) or random[:SEED]")
      ->type_name("FILL");
  app.add_option("--vcd", files.vcd, "write a VCD trace (PA4, PC1, LEDs, keys, USART1 bytes)")->type_name("FILE");
  app.add_option("--events", files.events, "write an event log, one JSON object per line")->type_name("FILE");
  app.add_option("--state", files.state, "write the board's final state as JSON at exit")->type_name("FILE");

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
  try {
    if (!for_text.empty() || app.count("--for") > 0) duration = parse_duration(for_text);
    options.adc_volts = parse_volts(adc_text);
    if (!uid_text.empty()) options.uid = parse_uid(uid_text);
    if (const auto seed = parse_ram_fill(ram_fill_text, options)) std::cerr << "RAM fill seed " << *seed << "\n";
  } catch (const ParseError& e) {
    return fail(kUsageError, e.what());
  }
  options.crystal_present = !no_crystal;

  if (!script_path.empty()) {
    std::ifstream in(script_path, std::ios::binary);
    if (!in) return fail(kUsageError, "cannot read script '" + script_path + "'");
    std::ostringstream text;
    text << in.rdbuf();
    try {
      stimuli = parse_script(text.str());
    } catch (const ScriptError& e) {
      return fail(kUsageError, script_path + ":" + std::to_string(e.line()) + ": " + e.reason());
    }
  }

  try {
    check_image(image);
    Board board(image, options);
    Session session(board, files, STDOUT_FILENO);
    std::size_t late = 0;
    int first_late_line = 0;
    for (const Stimulus& s : stimuli) {
      if (duration && s.at > *duration) {
        if (late++ == 0) first_late_line = s.line;
        continue;
      }
      session.schedule(s);
    }
    if (late > 0) {
      std::fprintf(stderr, "voltbench-sim: note: %zu scripted stimuli after the end of the run are not applied "
                   "(first from line %d)\n", late, first_late_line);
    }

    int status = 0;
    if (duration) {
      session.run_to(*duration);
    } else {
      status = run_interactive(session);
    }
    session.finish();
    if (board.faulted()) std::fprintf(stderr, "voltbench-sim: note: the firmware ended in a fault handler\n");
    if (board.unmodelled_access_count() > 0) {
      std::fprintf(stderr, "voltbench-sim: note: %llu accesses to unmodelled addresses\n",
                   static_cast<unsigned long long>(board.unmodelled_access_count()));
    }
    return status;
  } catch (const std::exception& e) {
    return fail(kRunError, e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (voltbench-sim ... | head) must not cut the run
  // short before the trace and state files are written.
  signal(SIGPIPE, SIG_IGN);
  return run(argc, argv);
}

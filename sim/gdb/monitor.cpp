/*
 * Turns the text of a GDB `monitor` command into a MonitorCommand. The first word picks the kind,
 * and the rest of the line is checked against what that kind accepts. Any mismatch becomes a
 * std::runtime_error carrying a one-line reason. Key, analog and console words are not parsed
 * here: they go to the script parser as one line at time zero, and goto times go to the duration
 * parser, so each grammar lives in one place.
 */
#include "monitor.hpp"

#include <stdexcept>

#include "duration.hpp"

namespace vbsim::gdb {

const std::string_view kMonitorHelp =
    "monitor commands:\n"
    "  key1 click|down|up     KEY1 (PA0); a click holds it 50 ms of board time\n"
    "  key2 click|down|up     KEY2 (PC13)\n"
    "  adc VOLTS              analog input PC1, 0 to 3.3\n"
    "  send \"text\"            bytes to the console (escapes \\r \\n \\t \\\\ \\\" \\xHH; or hex bytes 41 0d)\n"
    "  reset [halt]           system reset; the board waits at the reset vector until you continue\n"
    "  time                   virtual time, cycles and instructions\n"
    "  state                  the board's state as JSON\n"
    "  history                how far back the board can go (reverse-stepi, reverse-continue, ...)\n"
    "  goto TIME              to virtual time TIME within that history, e.g. goto 1.5s\n"
    "  help                   this list\n";

namespace {

// Strips spaces and tabs from the front, and CR and LF as well from the back, so a trailing
// newline from the client never becomes part of the last argument. A newline inside the text
// survives and is rejected later for stimuli.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

MonitorCommand parse_monitor(std::string_view text) {
  text = trim(text);
  // With no blank, find_first_of gives npos and substr takes the whole text, so "time" yields the
  // word "time" and an empty rest.
  const std::string_view word = text.substr(0, text.find_first_of(" \t"));
  const std::string_view rest = trim(text.substr(word.size()));
  MonitorCommand cmd;
  // An empty line counts as help, so a bare `monitor` prints the list.
  if (word.empty() || word == "help") {
    if (!rest.empty()) throw std::runtime_error("help takes no arguments");
    cmd.kind = MonitorCommand::Kind::Help;
  } else if (word == "reset") {
    if (rest.empty()) cmd.kind = MonitorCommand::Kind::Reset;
    else if (rest == "halt") cmd.kind = MonitorCommand::Kind::ResetHalt;
    else throw std::runtime_error("reset takes nothing or 'halt', not '" + std::string(rest) + "'");
  } else if (word == "history") {
    if (!rest.empty()) throw std::runtime_error("history takes no arguments");
    cmd.kind = MonitorCommand::Kind::History;
  } else if (word == "goto") {
    if (rest.empty()) throw std::runtime_error("goto needs a virtual time, e.g. goto 1.5s");
    try {
      cmd.time = cli::parse_duration(rest);
    } catch (const cli::ParseError& e) {
      throw std::runtime_error(std::string("goto: ") + e.what());
    }
    cmd.kind = MonitorCommand::Kind::Goto;
  } else if (word == "time" || word == "state") {
    if (!rest.empty()) throw std::runtime_error(std::string(word) + " takes no arguments");
    cmd.kind = word == "time" ? MonitorCommand::Kind::Time : MonitorCommand::Kind::State;
  } else if (word == "key1" || word == "key2" || word == "adc" || word == "send") {
    // The script language's own words, at time 0 from now.
    if (text.find('\n') != std::string_view::npos) throw std::runtime_error("one command per line");
    try {
      // Prefixing "0s " turns e.g. "key1 click" into the script line "0s key1 click", so the
      // stimuli come out timed relative to now. A script error is rethrown with its reason only.
      cmd.stimuli = cli::parse_script("0s " + std::string(text));
    } catch (const cli::ScriptError& e) {
      throw std::runtime_error(e.reason());
    }
    cmd.kind = MonitorCommand::Kind::Stimuli;
  } else {
    throw std::runtime_error("unknown monitor command '" + std::string(word) + "' (monitor help lists them)");
  }
  return cmd;
}

}  // namespace vbsim::gdb

/*
 * Drives a simulated board running the firmware image for tests: it builds and boots the board,
 * reads its console output and waits for text and status reports in it. boot and reboot both
 * finish with run_bring_up, which runs until the bring-up's byte count has gone out.
 * run_until_text and next_report search the output with find_text and carry a scan position, so
 * each check resumes where the last one stopped. Timeouts are in virtual picoseconds.
 */
#include "app_harness.hpp"

#include <stdexcept>
#include <vector>

#include "bounded_wait.hpp"
#include "vbsim/devices.hpp"

namespace apptest {

const std::string& boot_text() {
  // Built once, on the first call; each label is followed by kDone.
  static const std::string text = [] {
    std::string t;
    for (const std::string_view label : vbtest::kBootLabels) (t += label) += vbtest::kDone;
    return t;
  }();
  return text;
}

std::unique_ptr<Board> make_board(vbsim::BoardOptions opts) {
  return std::make_unique<Board>(firmware_elf(), std::move(opts));
}

namespace {

void run_bring_up(Board& b) {
  const auto done = vbtest::run_until_bounded(
      b, "the bring-up's " + std::to_string(kBootBytes) + " console bytes",
      [&] { return b.output_bytes().size() >= kBootBytes; }, 200 * kMs);
  if (!done) throw std::runtime_error("board did not finish its bring-up: " + done.why);
}

}  // namespace

std::unique_ptr<Board> boot(vbsim::BoardOptions opts) {
  auto b = make_board(std::move(opts));
  run_bring_up(*b);
  return b;
}

void reboot(Board& b) {
  b.reset();
  run_bring_up(b);
}

std::string output_from(const Board& b, std::size_t from) {
  const auto& bytes = b.output_bytes();
  std::string s;
  for (std::size_t i = from; i < bytes.size(); ++i) s.push_back(static_cast<char>(bytes[i].value));
  return s;
}

namespace {

// Index just past the first match of text at or after `from`, scanning the
// output incrementally from `scan`.
std::size_t find_text(const Board& b, std::string_view text, std::size_t from, std::size_t& scan) {
  const auto& bytes = b.output_bytes();
  // A scan position below from is raised first, so matches before from are never reported.
  if (scan < from) scan = from;
  // The loop stops once fewer than text.size() bytes remain. scan is left at the first start not
  // yet checked, so a later call resumes there instead of searching again.
  for (; scan + text.size() <= bytes.size(); ++scan) {
    std::size_t k = 0;
    while (k < text.size() && bytes[scan + k].value == static_cast<std::uint8_t>(text[k])) ++k;
    if (k == text.size()) return scan + text.size();
  }
  return std::string::npos;
}

}  // namespace

std::size_t run_until_text(Board& b, std::string_view text, std::size_t from, Picos timeout) {
  std::size_t scan = from;
  // Text already in the output returns without advancing virtual time.
  std::size_t found = find_text(b, text, from, scan);
  if (found != std::string::npos) return found;
  const auto w = vbtest::run_until_bounded(
      b, "console text \"" + std::string(text) + "\"",
      [&] { return (found = find_text(b, text, from, scan)) != std::string::npos; }, timeout);
  // Out of virtual time is the caller's to judge; a board that crawls is not.
  if (!w && w.why.find("wall time") != std::string::npos) throw std::runtime_error(w.why);
  return found;
}

void run_watching_output(Board& b, Picos d, const std::function<void(std::size_t)>& on_byte) {
  std::size_t seen = b.output_bytes().size();
  b.run_until(
      [&] {
        while (seen < b.output_bytes().size()) on_byte(seen++);
        return false;
      },
      d);
  while (seen < b.output_bytes().size()) on_byte(seen++);
}

Report next_report(Board& b, std::size_t from, Picos timeout) {
  // Both waits share this deadline, so the whole report must arrive within timeout.
  const Picos deadline = b.now() + timeout;
  const std::size_t head = run_until_text(b, "The current vol = ", from, timeout);
  if (head == std::string::npos) {
    throw std::runtime_error("no status report began within " + std::to_string(timeout / kMs) +
                             " ms; now t=" + std::to_string(b.seconds()) + " s, output: " + output_from(b, from));
  }
  Report r;
  // 18 is the length of "The current vol = ", so begin is the report's first byte.
  r.begin = head - 18;
  // The report ends with the third line, the one carrying the volts.
  const Picos left = deadline > b.now() ? deadline - b.now() : 0;
  const std::size_t v = run_until_text(b, " V \r\n", r.begin, left);
  if (v == std::string::npos) {
    throw std::runtime_error("status report did not finish in time; now t=" + std::to_string(b.seconds()) +
                             " s, output: " + output_from(b, r.begin));
  }
  r.end = v;
  r.text = output_from(b, r.begin).substr(0, r.end - r.begin);
  r.first_end = b.output_bytes()[r.begin].time;
  r.last_end = b.output_bytes()[r.end - 1].time;
  return r;
}

double volts_for_code(std::uint16_t code) {
  // Aim at the middle of the code's input band, then check the transfer.
  for (double offset : {0.0, 0.25, -0.25, 0.45, -0.45}) {
    // Full scale is 3.3 V over 4096 codes: code 2048 first tries 1.65 V, then nudges of a quarter
    // and nearly half a step either way.
    const double v = (code + offset) * 3.3 / 4096.0;
    if (vbsim::Devices::adc_code_for(v) == code) return v;
  }
  throw std::runtime_error("no input voltage converts to code " + std::to_string(code));
}

// One millisecond (1e9 ps) gives 72'000 cycles.
double cycles_at_72mhz(Picos d) { return static_cast<double>(d) * 72e6 / 1e12; }

}  // namespace apptest

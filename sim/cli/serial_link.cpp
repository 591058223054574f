/*
 * Connects one board serial port to its far end. hold and pump feed client bytes into the board no
 * faster than the port's frame time. board_sent, take_output and flush pass board output outward.
 * After traffic, check_settings compares the client's line settings with the port's and warns once
 * for each distinct pair.
 */
#include "serial_link.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "vbsim/devices.hpp"

namespace vbsim::cli {

namespace {

// How long a client that has just opened the line may take to set it up.
constexpr std::int64_t kSetUpTime = 200'000'000;

// nullopt when the port is off or has no baud yet, which keeps check_settings quiet.
std::optional<LineSettings> settings_of(const SerialLine& l) {
  if (!l.enabled() || l.baud == 0) return std::nullopt;
  LineSettings s;
  s.baud = l.baud;
  s.data_bits = l.data_bits;
  s.parity = l.parity;
  s.stop_halves = l.stop_halves;
  return s;
}

}  // namespace

SerialLink::SerialLink(Board& board, std::string port, std::unique_ptr<SerialPort> far_end)
    : board_(board), port_(std::move(port)), far_end_(std::move(far_end)) {
  (void)board_.devices().serial_line(port_);  // an unknown port fails here, not in the run
}

bool SerialLink::receiver_ready() const { return board_.devices().serial_line(port_).receiver; }

// Hands over as many held bytes as fit before until, each starting one peer_frame after the
// previous. E.g. with peer_frame 87 µs and until 200 µs ahead, bytes start at 0, 87 and 174 µs, so
// three go now.
void SerialLink::pump(Picos until) {
  if (held_.empty()) return;
  const SerialLine line = board_.devices().serial_line(port_);
  if (!line.receiver) return;
  // Wire time that passed idle is not banked, so a long gap does not let a burst through
  // afterwards.
  line_free_at_ = std::max(line_free_at_, board_.now());
  std::size_t n = 0;
  while (n < held_.size() && line_free_at_ <= until) {
    ++n;
    line_free_at_ += line.peer_frame;
  }
  if (n == 0) return;
  board_.send_serial(port_, std::string_view(held_).substr(0, n));
  held_.erase(0, n);
}

void SerialLink::flush() {
  if (!far_end_ || out_.empty()) return;
  far_end_->write(out_);
  out_.clear();
}

void SerialLink::check_settings() {
  if (!active_) return;
  if (!far_end_ || !far_end_->connected()) {
    active_ = false;
    client_seen_ = false;
    return;
  }
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  if (!client_seen_) {
    client_seen_ = true;
    client_since_ = now;
  }
  // active_ stays set while waiting, so the check runs again on a later call once the set-up time
  // has passed.
  if (now - client_since_ < kSetUpTime) return;  // looked at again on a later turn
  active_ = false;
  const auto client = far_end_->client_settings();
  const auto board = settings_of(board_.devices().serial_line(port_));
  // active_ is already cleared, so a matching or unknown pair waits for new traffic before it is
  // checked again.
  if (!client || !board || settings_match(*client, *board)) return;
  const std::string seen = client->text() + " / " + board->text();
  // mismatch_seen_ holds only the last pair, so alternating between two different mismatches
  // reports each switch.
  if (seen == mismatch_seen_) return;
  mismatch_seen_ = seen;
  mismatch_ = true;
  board_.record("serial_settings_mismatch", port_, client->baud);
  std::fprintf(stderr, "voltbench-sim: %s: the client's line settings (%s) differ from %s's (%s)\n",
               port_ == "USART1" ? "serial" : port_.c_str(), client->text().c_str(), port_.c_str(),
               board->text().c_str());
}

}  // namespace vbsim::cli

// One serial port's outside in the live run: where its far end is (this
// terminal for the console, a pty, TCP or a file), the bytes a client sent
// that the board has not taken yet, and the client's line settings against
// the port's. The console (USART1) and every other port opened with --uart
// go through this one object, so they share the pacing, the settings check
// and the first-client rule.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "serial_port.hpp"
#include "vbsim/board.hpp"

namespace vbsim::cli {

class SerialLink {
 public:
  // far_end null: this program's stdin/stdout (the caller moves the bytes).
  SerialLink(Board& board, std::string port, std::unique_ptr<SerialPort> far_end);

  [[nodiscard]] const std::string& port() const { return port_; }
  [[nodiscard]] SerialPort* far_end() const { return far_end_.get(); }
  // "/dev/pts/N", "tcp:127.0.0.1:PORT", "file:PATH" or "stdio".
  [[nodiscard]] std::string where() const { return far_end_ ? far_end_->name() : std::string("stdio"); }

  // Bytes for the board are taken only once its receiver is on, as a
  // terminal user waits for the prompt: a byte arriving with the receiver
  // off is lost on the real board.
  [[nodiscard]] bool receiver_ready() const;
  [[nodiscard]] std::size_t held() const { return held_.size(); }
  void hold(std::string_view bytes) { held_ += bytes; }
  // Hands the board what the wire carries by `until`, one frame after the
  // other, so a client faster than the line is held back by its own flow
  // control instead of piling bytes up in the board.
  void pump(Picos until);

  // What the board sent (called from the record listener) and its hand-out.
  void board_sent(std::uint8_t byte) {
    out_ += static_cast<char>(byte);
    active_ = true;
  }
  void board_received() { active_ = true; }
  [[nodiscard]] std::string take_output() { return std::exchange(out_, {}); }
  // Writes what the board sent to the far end, if there is one.
  void flush();

  // After bytes moved: a client whose settings differ from the port's is
  // told once per pair of settings (stderr, a "serial_settings_mismatch"
  // record naming the port). A client that has just opened the line is
  // given a moment to set it up first (a pty starts at 115200 8N1).
  void check_settings();
  [[nodiscard]] bool mismatch() const { return mismatch_; }

 private:
  Board& board_;
  std::string port_;
  std::unique_ptr<SerialPort> far_end_;
  std::string held_;        // client bytes the board cannot take yet
  Picos line_free_at_ = 0;  // end of the last byte handed over, on the wire
  std::string out_;         // board bytes not yet handed out
  bool active_ = false;     // bytes moved since the last settings check
  std::string mismatch_seen_;
  bool mismatch_ = false;
  bool client_seen_ = false;
  std::int64_t client_since_ = 0;  // steady clock, ns: when the client came
};

}  // namespace vbsim::cli

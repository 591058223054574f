// A serial port's far end for tools other than this terminal: a pseudo-terminal
// (picocom, screen, pyserial), a raw TCP server (one client at a time) or a
// file the board's bytes are written to.
// Bytes a client sends are handed to the caller; the board's bytes go to
// the client while one is there and are dropped otherwise, as on a wire
// with nobody listening.
#pragma once

#include <termios.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "live_options.hpp"
#include "net.hpp"

namespace vbsim::cli {

// Frame settings of one end of a serial line.
struct LineSettings {
  unsigned baud = 0;
  unsigned data_bits = 8;    // excluding parity
  char parity = 'N';         // N, E, O
  unsigned stop_halves = 2;  // stop bits x 2 (1, 1.5, 2 -> 2, 3, 4; 0.5 -> 1)
  // False where the transport hides data bits and parity (a Linux pty
  // keeps its line 8-bit without parity whatever the client asks).
  bool frame_visible = true;
  [[nodiscard]] std::string text() const;  // "115200 8N1"
};

// What a client set on the pty, from its terminal attributes.
[[nodiscard]] LineSettings settings_from_termios(const termios& t);
// Whether the two ends can talk: same frame and baud within 2 %.
[[nodiscard]] bool settings_match(const LineSettings& client, const LineSettings& board);

class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Opens a pty, starts listening or creates the file; throws std::runtime_error.
  static std::unique_ptr<SerialPort> open(const Endpoint& where);

  // "/dev/pts/N" or "tcp:127.0.0.1:PORT".
  [[nodiscard]] virtual std::string name() const = 0;
  [[nodiscard]] virtual bool connected() const = 0;
  // Clients that were turned away because one was already connected.
  [[nodiscard]] virtual std::uint64_t refused() const { return 0; }
  // Line settings of the client, where the transport has any.
  [[nodiscard]] virtual std::optional<LineSettings> client_settings() const { return std::nullopt; }

  // read: whether to take client bytes now (false holds the client back).
  virtual void prepare(PollSet& polls, bool read) = 0;
  // Takes what poll() found: appends client bytes to `from_client`.
  virtual void dispatch(const PollSet& polls, std::string& from_client) = 0;
  // Board bytes for the client (dropped while none is connected).
  virtual void write(std::string_view bytes) = 0;
  // Bytes dropped because the client did not read them fast enough.
  [[nodiscard]] std::uint64_t overflowed() const { return overflowed_; }

 protected:
  // More than this waiting for a client that does not read is dropped.
  static constexpr std::size_t kMaxQueued = 1 << 20;
  std::uint64_t overflowed_ = 0;
};

}  // namespace vbsim::cli

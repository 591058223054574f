// GDB remote serial protocol framing: $payload#cs packets, acknowledgements,
// the interrupt byte, escapes and run-length encoding, hex helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hex.hpp"

namespace vbsim::gdb {

// What the reader makes of the incoming bytes.
struct Frame {
  enum class Kind {
    Packet,       // payload: unescaped, run-length decoded
    BadChecksum,  // answer '-' (in acknowledgement mode); the client resends
    TooLong,      // longer than the limit: dropped, answered with an error
    Interrupt,    // 0x03 outside a packet
    Ack,          // '+'
    Nack,         // '-': resend the last reply
  };
  Kind kind;
  std::string payload;
};

class PacketReader {
 public:
  explicit PacketReader(std::size_t max_payload) : max_(max_payload) {}
  // Consumes bytes; complete frames are appended to out.
  void feed(std::string_view bytes, std::vector<Frame>& out);
  // Inside a packet whose end has not arrived yet.
  [[nodiscard]] bool mid_packet() const { return state_ != State::Idle; }

 private:
  enum class State { Idle, Body, Escape, Check1, Check2 };
  std::size_t max_;
  State state_ = State::Idle;
  std::string raw_;  // body as sent (escaped), for the checksum
  std::uint8_t sum_ = 0;
  bool too_long_ = false;
  char check_hi_ = 0;
};

// Undoes '}' escapes and '*' run-length encoding of a packet body.
// nullopt if an escape or a repeat is cut off or malformed.
[[nodiscard]] std::optional<std::string> decode_body(std::string_view raw);

// "$" + payload (escaped) + "#" + checksum.
[[nodiscard]] std::string frame_packet(std::string_view payload);
// Escapes '#', '$', '}' and '*' for binary data in a packet.
[[nodiscard]] std::string escape_binary(std::string_view data);

[[nodiscard]] std::string to_hex(std::string_view bytes);
[[nodiscard]] std::optional<std::string> from_hex(std::string_view hex);
// Little-endian target word as 8 hex digits.
[[nodiscard]] std::string hex_le32(std::uint32_t v);
[[nodiscard]] std::optional<std::uint32_t> parse_le32(std::string_view hex8);
// Unsigned hex number (no prefix), all of text, at most 32 bits.
using cli::parse_hex;

}  // namespace vbsim::gdb

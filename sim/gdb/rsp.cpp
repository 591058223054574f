/*
 * Handles the byte-level framing of the remote protocol. PacketReader is a state machine that
 * takes bytes in arbitrary pieces, keeps a partial packet across calls, and sums the escaped body
 * as it arrives. It emits Frame records once the two checksum digits are read, and decode_body
 * then undoes escapes and run-length encoding. The remaining functions go the other way: they
 * build framed, escaped, checksummed packets and convert bytes and little-endian words to and from
 * hex.
 */
#include "rsp.hpp"

#include "hex.hpp"

namespace vbsim::gdb {

namespace {

using cli::hex_value;

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

void PacketReader::feed(std::string_view bytes, std::vector<Frame>& out) {
  for (const char c : bytes) {
    if (c == '$' && state_ != State::Idle) {
      // '$' is never part of a packet (it is sent escaped): the packet
      // before was cut off and is dropped; this one starts.
      state_ = State::Idle;
    }
    switch (state_) {
      case State::Idle:
        if (c == '$') {
          state_ = State::Body;
          raw_.clear();
          sum_ = 0;
          too_long_ = false;
        } else if (c == '\x03') {
          out.push_back({Frame::Kind::Interrupt, {}});
        } else if (c == '+') {
          out.push_back({Frame::Kind::Ack, {}});
        } else if (c == '-') {
          out.push_back({Frame::Kind::Nack, {}});
        }
        // Anything else between packets is line noise.
        break;
      case State::Body:
      case State::Escape:
        if (c == '#' && state_ == State::Body) {
          state_ = State::Check1;
          break;
        }
        // The checksum covers the body exactly as sent, escape characters included, so it is
        // summed before any decoding.
        sum_ = static_cast<std::uint8_t>(sum_ + static_cast<std::uint8_t>(c));
        // After '}' the next byte is taken literally, even a '#', so an escaped '#' never ends the
        // packet.
        state_ = (state_ == State::Body && c == '}') ? State::Escape : State::Body;
        // Storing at most max_ + 1 bytes bounds memory. The one extra byte is what lets
        // raw_.size() > max_ flag an overlong body.
        if (raw_.size() < max_ + 1) raw_.push_back(c);
        else too_long_ = true;  // keep reading to its end, keep nothing
        break;
      case State::Check1:
        check_hi_ = c;
        state_ = State::Check2;
        break;
      case State::Check2: {
        state_ = State::Idle;
        const int hi = hex_value(check_hi_), lo = hex_value(c);
        // For example, body "g" sums to 0x67, so "$g#67" passes. A non-hex checksum digit also
        // counts as a bad checksum.
        if (hi < 0 || lo < 0 || static_cast<std::uint8_t>(hi * 16 + lo) != sum_) {
          out.push_back({Frame::Kind::BadChecksum, {}});
          break;
        }
        if (too_long_ || raw_.size() > max_) {
          out.push_back({Frame::Kind::TooLong, {}});
          break;
        }
        if (auto body = decode_body(raw_)) {
          out.push_back({Frame::Kind::Packet, std::move(*body)});
        } else {
          out.push_back({Frame::Kind::BadChecksum, {}});  // damaged in a way the sum missed
        }
        break;
      }
    }
  }
}

std::optional<std::string> decode_body(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '}') {
      if (++i >= raw.size()) return std::nullopt;
      out.push_back(static_cast<char>(raw[i] ^ 0x20));
    } else if (c == '*') {
      // Run-length: the previous character repeated (n - 29) more times.
      if (out.empty() || ++i >= raw.size()) return std::nullopt;
      // For example, in "0* " the space is 32, so n = 3 and "0" becomes "0000". Counts outside 3
      // to 97 are rejected.
      const int n = static_cast<unsigned char>(raw[i]) - 29;
      if (n < 3 || n > 97) return std::nullopt;
      out.append(static_cast<std::size_t>(n), out.back());
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string escape_binary(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (const char c : data) {
    if (c == '#' || c == '$' || c == '}' || c == '*') {
      out.push_back('}');
      out.push_back(static_cast<char>(c ^ 0x20));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string frame_packet(std::string_view payload) {
  std::string out = "$";
  std::uint8_t sum = 0;
  for (const char c : payload) {
    if (c == '#' || c == '$' || c == '}' || c == '*') {
      const char e = static_cast<char>(c ^ 0x20);
      out.push_back('}');
      out.push_back(e);
      // The sum is taken over the bytes as sent, so an escaped character adds '}' plus its flipped
      // byte.
      sum = static_cast<std::uint8_t>(sum + '}' + static_cast<std::uint8_t>(e));
    } else {
      out.push_back(c);
      sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
    }
  }
  out.push_back('#');
  out.push_back(kDigits[sum >> 4]);
  out.push_back(kDigits[sum & 15]);
  return out;
}

std::string to_hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const auto byte = cli::parse_hex_byte(hex.substr(i, 2));
    if (!byte) return std::nullopt;
    out.push_back(static_cast<char>(*byte));
  }
  return out;
}

std::string hex_le32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    const auto b = static_cast<std::uint8_t>(v >> (8 * i));
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::optional<std::uint32_t> parse_le32(std::string_view hex8) {
  if (hex8.size() != 8) return std::nullopt;
  const auto bytes = from_hex(hex8);
  if (!bytes) return std::nullopt;
  std::uint32_t v = 0;
  // For example, "78563412" gives the bytes 78 56 34 12 and the value 0x12345678; the first pair
  // is the low byte.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>((*bytes)[static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace vbsim::gdb

// Timed stimuli for a run, one per line:
//
//   # comment
//   1.2s  key1 click          down, 50 ms, up (a pressed key reads high)
//   2s    key2 down
//   2.5s  key2 up
//   3s    send "A\r\n"        escapes \\ \" \r \n \t \xHH
//   3.5s  send 41 42 0d       hex bytes; quoted text and hex may be mixed
//   4s    adc 1.65            volts on the analog input PC1 (0 to 3.3)
//   5s    analog PA1 0.8      volts on any free ADC pin (PA0-PA7, PB0, PB1, PC0-PC5)
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "duration.hpp"
#include "quantity.hpp"
#include "vbsim/device.hpp"

namespace vbsim::cli {

// How long a scripted or interactive click holds the key down.
inline constexpr Picos kClickHold = 50 * kPicosPerMilli;

struct Stimulus {
  enum class Kind { KeyDown, KeyUp, Send, Adc };
  Picos at = 0;
  Kind kind = Kind::Send;
  int key = 0;        // 1 or 2 for key stimuli
  std::string bytes;  // Send
  double volts = 0;   // Adc
  std::string pin;    // Adc: the pin ("PA1"); empty for the analog input PC1
  int line = 0;       // script line it came from
};

// Malformed script line; what() is "line N: reason".
class ScriptError : public ParseError {
 public:
  ScriptError(int line, const std::string& reason)
      : ParseError("line " + std::to_string(line) + ": " + reason), line_(line), reason_(reason) {}
  [[nodiscard]] int line() const { return line_; }
  [[nodiscard]] const std::string& reason() const { return reason_; }

 private:
  int line_;
  std::string reason_;
};

// Decodes the body of a quoted string (without the quotes). Throws
// ParseError on an unknown or truncated escape.
[[nodiscard]] std::string decode_escapes(std::string_view body);

// Parses a voltage for the analog input ("1.65" or "1.65V"), 0 to 3.3.
[[nodiscard]] double parse_volts(std::string_view text);

// Parses a whole script. Clicks are expanded into a down and an up; the
// result is ordered by time, lines at equal times in script order.
[[nodiscard]] std::vector<Stimulus> parse_script(std::string_view text);

}  // namespace vbsim::cli

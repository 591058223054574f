// Splits the board's console output into its two writers: the echo of every
// byte the terminal sent (a known sequence, each byte after its own arrival)
// and the firmware's own text (the boot lines, then three-line reports).
//
// Echo bytes can equal report characters, so the split is a search: every
// output byte is either the next echo (same value, on the wire no earlier
// than one character time after that byte arrived, and no later than a
// bounded latency) or the next report character (it must fit the report
// grammar at that position). The live alternatives are tracked per byte as
// "echoes consumed so far"; when only one is left, the bytes up to there are
// settled and handed on as report lines. No alternative left means a byte was
// lost, duplicated, reordered, overwritten or late.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vbsim/devices.hpp"

namespace vbsoak {

using vbsim::Picos;

// time: end of the stop bit; value: the byte.
using WireByte = vbsim::TerminalByte;

enum class LineKind { Boot, Vol, Hex, Volts };

struct ReportLine {
  LineKind kind = LineKind::Boot;
  std::uint64_t index = 0;   // boot: line 0..4; reports: pass number from 0
  std::string text;          // the line's bytes including CR LF
  Picos first = 0;           // wire time of the first byte
  Picos last = 0;            // wire time of the last byte (LF)
  std::uint32_t number = 0;  // Vol: decimal value; Hex: value; Volts: unused
  std::string field;         // the variable field as printed
};

// The firmware's text, position by position: the 124 boot bytes once, then
// the 93-byte report forever. Each position is a literal byte or a class.
class ReportGrammar {
 public:
  static constexpr std::size_t kBootBytes = 124;
  static constexpr std::size_t kReportBytes = 93;
  [[nodiscard]] static bool accepts(std::uint64_t pos, std::uint8_t b);
  // Describes what position pos expects, for failure messages.
  [[nodiscard]] static std::string expected(std::uint64_t pos);
  // Line boundaries: true if pos is the last byte (LF) of a line.
  [[nodiscard]] static bool ends_line(std::uint64_t pos);
  [[nodiscard]] static const std::string& boot_text();
};

struct SplitParams {
  Picos char_time = 86'806'000;  // 10 bits at 115200 baud, rounded down
  // An echo cannot finish on the wire before its byte has arrived and one
  // whole frame has been sent after it (1 % slack covers a port running
  // slightly fast, as on the 8 MHz fallback); a looser bound lets an equal
  // report byte pass for the echo and misreads the report. It must be out within this many character
  // times of the arrival (handler start, one wait for the transmit register,
  // one character ahead of it in the shift register, its own frame).
  double echo_max_chars = 6.0;
};

class ConsoleSplitter {
 public:
  explicit ConsoleSplitter(SplitParams p = {});

  // Both spans are the whole streams so far (they only ever grow); now is
  // the current virtual time (no output byte can still come before it).
  // Returns false once a failure has been found.
  bool feed(std::span<const WireByte> sent, std::span<const WireByte> out, Picos now);
  // End of the run: the remaining alternatives must include one that has
  // consumed every echo by now.
  bool finish(std::span<const WireByte> sent, std::span<const WireByte> out, Picos now);

  [[nodiscard]] bool failed() const { return !failure_.empty(); }
  [[nodiscard]] const std::string& failure() const { return failure_; }

  // Lines settled since the last call.
  std::vector<ReportLine> take_lines();

  [[nodiscard]] std::uint64_t echoes_settled() const { return echoes_settled_; }
  [[nodiscard]] std::uint64_t report_bytes_settled() const { return report_settled_; }
  [[nodiscard]] std::uint64_t ambiguous_bytes() const { return ambiguous_bytes_; }
  [[nodiscard]] std::size_t max_alternatives() const { return max_alternatives_; }

 private:
  struct Node {
    std::uint64_t e;      // echoes consumed after this byte
    std::int32_t parent;  // index in the previous layer
    bool echo;            // this byte was an echo
  };
  void step(std::span<const WireByte> sent, std::span<const WireByte> out);
  void commit(std::size_t node, std::span<const WireByte> out);
  void report_byte(const WireByte& b);
  void fail(std::string why, std::span<const WireByte> sent, std::span<const WireByte> out);
  [[nodiscard]] Picos echo_deadline(std::span<const WireByte> sent, std::uint64_t e) const;

  SplitParams p_;
  std::uint64_t base_ = 0;                 // output index of the first byte in layers_[1]
  std::vector<std::vector<Node>> layers_;  // layers_[0]: settled state
  std::uint64_t next_out_ = 0;             // next output byte to consume
  std::uint64_t report_pos_ = 0;           // report bytes settled
  std::uint64_t echoes_settled_ = 0;
  std::uint64_t report_settled_ = 0;
  std::uint64_t ambiguous_bytes_ = 0;
  std::size_t max_alternatives_ = 1;
  std::string failure_;

  ReportLine cur_;
  std::uint64_t passes_ = 0;
  std::vector<ReportLine> lines_;
};

// Printable form of bytes for messages (non-ASCII as \xNN, CR LF as \r \n).
std::string escape(std::span<const std::uint8_t> bytes);

}  // namespace vbsoak

/*
 * Splits a console output stream into echoes of received bytes and the firmware's fixed-format
 * boot and report text, reading each output byte in turn. ReportGrammar says which byte may stand
 * at each report position. ConsoleSplitter keeps one layer of alternatives per unsettled output
 * byte, each alternative counting the echoes consumed so far, so the report position of output
 * byte i is i minus that count. When the alternatives narrow to one, commit replays the settled
 * path and passes report bytes to report_byte, which gathers them into parsed lines; feed may be
 * called as output grows, and finish is the last call.
 */
#include "console_split.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace vbsoak {
namespace {

// '#' a decimal digit, '$' an upper-case hex digit; everything else literal.
constexpr std::string_view kLine1 = "The current vol = #### \r\n";
constexpr std::string_view kLine2 = "The current AD value = 0x$$$$ \r\n";
constexpr std::string_view kLine3 = "The current AD value = #.###### V \r\n";
// The three lines are 25, 32 and 36 bytes long, so one report is 93 bytes.
static_assert(kLine1.size() + kLine2.size() + kLine3.size() == ReportGrammar::kReportBytes);

const std::string& boot() {
  static const std::string text = [] {
    // Each of the five labels is followed by this same byte sequence; the text is built once, on
    // first use.
    const std::string done = "\xC5\xE4\xD6\xC3\xCD\xEA\xB3\xC9\r\n";
    std::string s;
    for (const char* label :
         {"USART1_Config", "LED_GPIO_Config", "EXTI_GPIO_KEY_Config", "ADC1_Config", "DAC_OUT1_Config"})
      s += std::string(label) + done;
    return s;
  }();
  return text;
}

// Maps a position past the boot text to its grammar character by its offset in the repeating
// report: an offset of 30 is past the 25-byte first line, so it reads kLine2[5], the letter 'u'.
// Every shown caller passes only pos >= kBootBytes.
char report_class(std::uint64_t pos) {
  std::uint64_t q = (pos - ReportGrammar::kBootBytes) % ReportGrammar::kReportBytes;
  if (q < kLine1.size()) return kLine1[q];
  q -= kLine1.size();
  if (q < kLine2.size()) return kLine2[q];
  return kLine3[q - kLine2.size()];
}

}  // namespace

const std::string& ReportGrammar::boot_text() { return boot(); }

// Boot bytes must match exactly; a '#' admits 0-9, and a '$' admits 0-9 and upper-case A-F only.
bool ReportGrammar::accepts(std::uint64_t pos, std::uint8_t b) {
  if (pos < kBootBytes) return static_cast<std::uint8_t>(boot()[pos]) == b;
  switch (const char c = report_class(pos)) {
    case '#': return b >= '0' && b <= '9';
    case '$': return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'F');
    default: return static_cast<std::uint8_t>(c) == b;
  }
}

// Builds the text for failure messages, escaping literal bytes so control and non-ASCII bytes stay
// readable.
std::string ReportGrammar::expected(std::uint64_t pos) {
  if (pos < kBootBytes) {
    const std::uint8_t b = boot()[pos];
    return "boot byte " + escape({&b, 1});
  }
  const char c = report_class(pos);
  if (c == '#') return "a decimal digit";
  if (c == '$') return "a hex digit";
  const std::uint8_t b = c;
  return "'" + escape({&b, 1}) + "'";
}

// report_byte uses this to decide where a line closes.
bool ReportGrammar::ends_line(std::uint64_t pos) {
  if (pos < kBootBytes) return boot()[pos] == '\n';
  return report_class(pos) == '\n';
}

// \r, \n and backslash are escaped, and any byte outside 0x20..0x7E becomes \xHH in upper-case
// hex.
std::string escape(std::span<const std::uint8_t> bytes) {
  std::string s;
  for (std::uint8_t b : bytes) {
    if (b == '\r') s += "\\r";
    else if (b == '\n') s += "\\n";
    else if (b == '\\') s += "\\\\";
    else if (b >= 0x20 && b < 0x7F) s += static_cast<char>(b);
    else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", b);
      s += buf;
    }
  }
  return s;
}

// Starts with a single root alternative that has consumed no echoes.
ConsoleSplitter::ConsoleSplitter(SplitParams p) : p_(p) { layers_.push_back({Node{0, -1, false}}); }

// The echo of sent byte e is due by its receipt time plus echo_max_chars character times: with a
// limit of 3 and a character time of 100 ps, a byte received at 1000 ps is due by 1300 ps.
Picos ConsoleSplitter::echo_deadline(std::span<const WireByte> sent, std::uint64_t e) const {
  return sent[e].time + static_cast<Picos>(p_.echo_max_chars * static_cast<double>(p_.char_time));
}

// Each alternative of the last layer can take the byte as the next owed echo, or as report text at
// position i - e. It is an echo if the values match and the byte appears at least 99% of a
// character time after receipt but not after its deadline. Both readings may survive, which
// branches the layer.
void ConsoleSplitter::step(std::span<const WireByte> sent, std::span<const WireByte> out) {
  const std::uint64_t i = next_out_;
  const WireByte& b = out[i];
  const auto& prev = layers_.back();
  std::vector<Node> next;
  auto add = [&](std::uint64_t e, std::int32_t parent, bool echo) {
    for (const Node& n : next)
      // Same state for every later byte (the grammar depends only on the
      // position); the reading found first is kept.
      if (n.e == e) return;
    next.push_back(Node{e, parent, echo});
  };
  for (std::size_t j = 0; j < prev.size(); ++j) {
    const std::uint64_t e = prev[j].e;
    if (e < sent.size() && sent[e].value == b.value && b.time + p_.char_time / 100 >= sent[e].time + p_.char_time &&
        b.time <= echo_deadline(sent, e))
      add(e + 1, static_cast<std::int32_t>(j), true);
    if (ReportGrammar::accepts(i - e, b.value)) add(e, static_cast<std::int32_t>(j), false);
  }
  // An alternative that still owes an echo whose deadline has passed is dead.
  std::erase_if(next, [&](const Node& n) { return n.e < sent.size() && echo_deadline(sent, n.e) < b.time; });
  // No reading fits, so the message lists what each previous alternative expected and which echo
  // it owed.
  if (next.empty()) {
    std::string why = "output byte " + std::to_string(i) + " (" + escape({&b.value, 1}) + " at " +
                      std::to_string(b.time / 1000) + " ns) fits no alternative:";
    for (const Node& n : prev) {
      why += " [report expects " + ReportGrammar::expected(i - n.e);
      if (n.e < sent.size())
        why += ", next echo " + escape({&sent[n.e].value, 1}) + " received at " +
               std::to_string(sent[n.e].time / 1000) + " ns, due by " +
               std::to_string(echo_deadline(sent, n.e) / 1000) + " ns" +
               (echo_deadline(sent, n.e) < b.time ? " (overdue)" : "");
      else why += ", no echo owed";
      why += "]";
    }
    fail(why, sent, out);
    return;
  }
  if (next.size() > 1) ++ambiguous_bytes_;
  max_alternatives_ = std::max(max_alternatives_, next.size());
  layers_.push_back(std::move(next));
  ++next_out_;
  // A single survivor settles every layer since the last commit.
  if (layers_.back().size() == 1) commit(0, out);
}

// Follows parent indices from the chosen node back to layer 1, recording which bytes were echoes,
// then replays them oldest first; layer l matches output byte base_ + l - 1. Only a root holding
// the chosen echo count remains afterwards, so the layers cover just the unsettled stretch.
void ConsoleSplitter::commit(std::size_t node, std::span<const WireByte> out) {
  // Walk back to the settled state, then replay forwards.
  std::vector<bool> echo(layers_.size() - 1);
  std::size_t k = node;
  for (std::size_t l = layers_.size() - 1; l >= 1; --l) {
    echo[l - 1] = layers_[l][k].echo;
    k = static_cast<std::size_t>(layers_[l][k].parent);
  }
  for (std::size_t l = 0; l < echo.size(); ++l) {
    if (echo[l]) ++echoes_settled_;
    else report_byte(out[base_ + l]);
  }
  const Node last = layers_.back()[node];
  layers_.clear();
  layers_.push_back({Node{last.e, -1, false}});
  base_ = next_out_;
}

// Report bytes arrive here in report order, so report_pos_ is the grammar position of b.
void ConsoleSplitter::report_byte(const WireByte& b) {
  const std::uint64_t pos = report_pos_++;
  ++report_settled_;
  if (cur_.text.empty()) cur_.first = b.time;
  cur_.text.push_back(static_cast<char>(b.value));
  if (!ReportGrammar::ends_line(pos)) return;
  cur_.last = b.time;
  // A boot line's index is the number of line ends before it in the boot text, 0 for the first.
  if (pos < ReportGrammar::kBootBytes) {
    cur_.kind = LineKind::Boot;
    cur_.index =
        static_cast<std::uint64_t>(std::count(boot().begin(), boot().begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
  } else {
    // q is the offset of the line end within one report: 24 ends the Vol line, 56 the Hex line and
    // 92 the Volts line.
    const std::uint64_t q = (pos - ReportGrammar::kBootBytes) % ReportGrammar::kReportBytes;
    cur_.index = passes_;
    if (q == kLine1.size() - 1) {
      cur_.kind = LineKind::Vol;
      // The placeholders sit at fixed offsets: 4 digits at 18, 4 hex digits after "0x" at 25, and
      // 8 characters at 23. The grammar has already checked them, so each conversion sees only
      // valid digits.
      cur_.field = cur_.text.substr(18, 4);
      cur_.number = static_cast<std::uint32_t>(std::stoul(cur_.field, nullptr, 10));
    } else if (q == kLine1.size() + kLine2.size() - 1) {
      cur_.kind = LineKind::Hex;
      cur_.field = cur_.text.substr(25, 4);
      cur_.number = static_cast<std::uint32_t>(std::stoul(cur_.field, nullptr, 16));
    } else {
      cur_.kind = LineKind::Volts;
      cur_.field = cur_.text.substr(23, 8);
      // All three lines of one report share an index, and passes_ advances after the third.
      ++passes_;
    }
  }
  lines_.push_back(std::move(cur_));
  cur_ = ReportLine{};
}

// Appends up to 60 output bytes before the failing byte plus that byte, and up to 16 owed echoes
// starting at the first alternative's count.
void ConsoleSplitter::fail(std::string why, std::span<const WireByte> sent, std::span<const WireByte> out) {
  const std::uint64_t i = std::min<std::uint64_t>(next_out_, out.size());
  const std::uint64_t from = i > 60 ? i - 60 : 0;
  std::vector<std::uint8_t> ctx;
  for (std::uint64_t k = from; k < std::min<std::uint64_t>(i + 1, out.size()); ++k) ctx.push_back(out[k].value);
  why += "; output before it: \"" + escape(ctx) + "\"";
  const std::uint64_t e = layers_.back().front().e;
  ctx.clear();
  for (std::uint64_t k = e; k < std::min<std::uint64_t>(e + 16, sent.size()); ++k) ctx.push_back(sent[k].value);
  why += "; echoes owed from #" + std::to_string(e) + ": \"" + escape(ctx) + "\"";
  failure_ = std::move(why);
}

// Reads every output byte not yet read, then drops alternatives whose owed echo is overdue at now;
// returns false once a failure is recorded.
bool ConsoleSplitter::feed(std::span<const WireByte> sent, std::span<const WireByte> out, Picos now) {
  while (!failed() && next_out_ < out.size()) step(sent, out);
  if (failed()) return false;
  // No byte can still arrive before now: an echo overdue at now is missing.
  auto& last = layers_.back();
  std::vector<Node> alive;
  for (const Node& n : last)
    if (!(n.e < sent.size() && echo_deadline(sent, n.e) < now)) alive.push_back(n);
  if (alive.empty()) {
    const std::uint64_t e = last.front().e;
    fail("echo #" + std::to_string(e) + " (" + escape({&sent[e].value, 1}) + " received at " +
             std::to_string(sent[e].time / 1000) + " ns) not on the wire by " + std::to_string(now / 1000) + " ns",
         sent, out);
    return false;
  }
  if (alive.size() != last.size()) {
    last = std::move(alive);
    // Pruning down to one alternative settles the pending layers, just as step does.
    if (last.size() == 1 && layers_.size() > 1) commit(0, out);
  }
  return true;
}

// The run passes only if some alternative has consumed every sent byte as an echo; the first such
// alternative is committed.
bool ConsoleSplitter::finish(std::span<const WireByte> sent, std::span<const WireByte> out, Picos now) {
  if (!feed(sent, out, now)) return false;
  const auto& last = layers_.back();
  for (std::size_t k = 0; k < last.size(); ++k) {
    if (last[k].e == sent.size()) {
      if (layers_.size() > 1) commit(k, out);
      return true;
    }
  }
  // The owed count is taken from the first alternative.
  fail("run ended with echoes owed (" + std::to_string(sent.size() - last.front().e) + ")", sent, out);
  return false;
}

// Hands over the parsed lines and leaves the internal list empty.
std::vector<ReportLine> ConsoleSplitter::take_lines() {
  std::vector<ReportLine> v;
  v.swap(lines_);
  return v;
}

}  // namespace vbsoak

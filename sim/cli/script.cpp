/*
 * Turns script text into a list of Stimulus values ordered by time. parse_script cuts the text
 * into lines, and tokenize splits each line into bare words and decoded quoted strings. The first
 * two tokens give a time and an action, and the action's arguments fill one Stimulus, or two for a
 * click. A ParseError from any helper is rewrapped as a ScriptError carrying the line number. The
 * finished list is stable-sorted by time.
 */
#include "script.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "chip_options.hpp"
#include "hex.hpp"

namespace vbsim::cli {

namespace {

// quoted marks tokens that came from "...". Actions use it to refuse a quoted word where a time,
// keyword or number is expected.
struct Token {
  std::string text;  // decoded bytes for quoted tokens
  bool quoted = false;
};

// Splits a line into words and quoted strings; '#' outside quotes starts a
// comment. Quoted strings are decoded here.
std::vector<Token> tokenize(std::string_view line) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (i < line.size()) {
    const char c = line[i];
    if (is_space(c)) {
      ++i;
    } else if (c == '#') {
      break;
    } else if (c == '"') {
      std::size_t j = i + 1;
      while (j < line.size() && line[j] != '"') j += line[j] == '\\' ? 2 : 1;
      if (j >= line.size()) throw ParseError("unterminated string");
      tokens.push_back({decode_escapes(line.substr(i + 1, j - i - 1)), true});
      i = j + 1;
      // A closing quote glued to a following word, as in "ab"cd, is refused rather than split.
      if (i < line.size() && !is_space(line[i]) && line[i] != '#') {
        throw ParseError("expected a space after the closing quote");
      }
    } else {
      std::size_t j = i;
      while (j < line.size() && !is_space(line[j]) && line[j] != '#' && line[j] != '"') ++j;
      tokens.push_back({std::string(line.substr(i, j - i)), false});
      i = j;
    }
  }
  return tokens;
}

// Returns 0 for anything that is not a key name, which the caller reads as "not a key action".
int parse_key(std::string_view word) {
  if (word == "key1") return 1;
  if (word == "key2") return 2;
  return 0;
}

}  // namespace

std::string decode_escapes(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') {
      out += body[i];
      continue;
    }
    // The pre-increment moves onto the escape letter. A backslash that is the last character has
    // no letter after it.
    if (++i >= body.size()) throw ParseError("lone backslash at the end of a string");
    switch (body[i]) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        // Reads the two characters after x. On success, i += 2 leaves i on the second digit and
        // the loop's ++i moves past it, so \x41 consumes x, 4 and 1.
        const auto byte = parse_hex_byte(body.substr(i + 1, 2));
        if (!byte) throw ParseError("\\x needs two hex digits");
        out += static_cast<char>(*byte);
        i += 2;
        break;
      }
      default: throw ParseError(std::string("unknown escape \\") + body[i]);
    }
  }
  return out;
}

std::vector<Stimulus> parse_script(std::string_view text) {
  std::vector<Stimulus> out;
  int line_no = 0;
  while (!text.empty()) {
    ++line_no;
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // The last line need not end in a newline. A trailing newline adds no extra line, because the
    // loop stops once text is empty.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);

    try {
      const std::vector<Token> tok = tokenize(line);
      // Blank and comment-only lines are skipped but still counted in line_no, so error messages
      // match the file.
      if (tok.empty()) continue;
      if (tok[0].quoted) throw ParseError("expected a time first, e.g. 1.5s");
      Stimulus s;
      s.line = line_no;
      s.at = parse_duration(tok[0].text);
      if (tok.size() < 2 || tok[1].quoted)
        throw ParseError("expected an action after the time (key1, key2, send, adc, analog)");
      const std::string& action = tok[1].text;

      if (const int key = parse_key(action); key != 0) {
        if (tok.size() != 3 || tok[2].quoted) throw ParseError(action + " needs one of down, up, click");
        s.key = key;
        const std::string& how = tok[2].text;
        if (how == "down") {
          s.kind = Stimulus::Kind::KeyDown;
          out.push_back(s);
        } else if (how == "up") {
          s.kind = Stimulus::Kind::KeyUp;
          out.push_back(s);
        } else if (how == "click") {
          s.kind = Stimulus::Kind::KeyDown;
          out.push_back(s);
          s.kind = Stimulus::Kind::KeyUp;
          // Keeps at + kClickHold from wrapping past UINT64_MAX. E.g. a click at 1.2s gives a down
          // at 1.2s and an up at 1.25s.
          if (s.at > UINT64_MAX - kClickHold) throw ParseError("click time is too late");
          s.at += kClickHold;
          out.push_back(s);
        } else {
          throw ParseError("unknown key action '" + how + "' (expected down, up, click)");
        }
      } else if (action == "send") {
        if (tok.size() < 3) throw ParseError("send needs \"text\" or hex bytes like 41 0d");
        s.kind = Stimulus::Kind::Send;
        // Quoted and hex tokens are appended in order, so send "A" 0d gives the byte A followed by
        // 0x0d.
        for (std::size_t i = 2; i < tok.size(); ++i) {
          if (tok[i].quoted) {
            s.bytes += tok[i].text;
            continue;
          }
          const std::string& h = tok[i].text;
          const auto byte = parse_hex_byte(h);
          if (!byte) throw ParseError("bad hex byte '" + h + "' (expected two hex digits, e.g. 0d)");
          s.bytes += static_cast<char>(*byte);
        }
        out.push_back(s);
      } else if (action == "adc") {
        if (tok.size() != 3 || tok[2].quoted) throw ParseError("adc needs one voltage, e.g. adc 1.65");
        s.kind = Stimulus::Kind::Adc;
        s.volts = parse_volts(tok[2].text);
        out.push_back(s);
      } else if (action == "analog") {
        if (tok.size() != 4 || tok[2].quoted || tok[3].quoted)
          throw ParseError("analog needs a pin and a voltage, e.g. analog PA1 0.8");
        const auto [port, pin] = parse_analog_pin(tok[2].text);
        // analog reuses the Adc kind. Only the non-empty pin tells it apart from adc, which leaves
        // pin empty for the default input.
        s.kind = Stimulus::Kind::Adc;
        // The stored name is P, then the parsed port, then the pin number, e.g. PA1.
        s.pin = std::string("P") + port + std::to_string(pin);
        s.volts = parse_volts(tok[3].text);
        out.push_back(s);
      } else {
        throw ParseError("unknown action '" + action + "' (expected key1, key2, send, adc, analog)");
      }
    } catch (const ScriptError&) {
      throw;
    } catch (const ParseError& e) {
      throw ScriptError(line_no, e.what());
    }
  }
  // stable_sort keeps script order among equal times. A click's up event may move after later
  // lines whose times fall inside its hold.
  std::stable_sort(out.begin(), out.end(), [](const Stimulus& a, const Stimulus& b) { return a.at < b.at; });
  return out;
}

}  // namespace vbsim::cli

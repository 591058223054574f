/*
 * Converts the console's bytes, GB2312 or UTF-8, into the terminal's character set with iconv, for
 * display. feed prepends any bytes held back from the previous call, converts, and holds back an
 * incomplete trailing character for the next; a byte that starts no valid character shows as one
 * replacement. In Raw mode no converter is opened and bytes pass through unchanged.
 * terminal_charset reads the character set from the environment's locale.
 */
#include "display_decoder.hpp"

#include <langinfo.h>
#include <strings.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <stdexcept>

#include "duration.hpp"

namespace vbsim::cli {

namespace {
// Case and '-' or '_' are ignored, so "utf8", "UTF-8" and "utf_8" all match.
bool same_charset(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c != '-' && c != '_') out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    return out;
  };
  return norm(a) == norm(b);
}
}  // namespace

ConsoleEncoding parse_console_encoding(std::string_view text) {
  if (text == "raw") return ConsoleEncoding::Raw;
  if (text == "gb2312" || text == "GB2312") return ConsoleEncoding::Gb2312;
  if (text == "utf-8" || text == "utf8" || text == "UTF-8") return ConsoleEncoding::Utf8;
  throw ParseError("unknown console encoding '" + std::string(text) + "' (raw, gb2312 or utf-8)");
}

std::string terminal_charset() {
  // Only LC_CTYPE: the rest of the program's formatting stays in the C locale.
  const std::string saved = std::setlocale(LC_CTYPE, nullptr);
  std::string charset = "UTF-8";
  if (std::setlocale(LC_CTYPE, "") != nullptr) {
    const char* cs = nl_langinfo(CODESET);
    if (cs != nullptr && *cs != '\0' && !same_charset(cs, "ANSI_X3.4-1968") && !same_charset(cs, "ASCII")) {
      charset = cs;
    }
  }
  std::setlocale(LC_CTYPE, saved.c_str());
  return charset;
}

DisplayDecoder::DisplayDecoder(ConsoleEncoding from, const std::string& to_charset)
    : to_utf8_(same_charset(to_charset, "UTF-8")) {
  if (from == ConsoleEncoding::Raw) return;
  const char* source = from == ConsoleEncoding::Gb2312 ? "GB2312" : "UTF-8";
  cd_ = iconv_open(to_charset.c_str(), source);
  if (cd_ == reinterpret_cast<iconv_t>(-1)) {
    throw std::runtime_error("cannot convert console text from " + std::string(source) + " to " + to_charset + ": " +
                             std::strerror(errno));
  }
}

DisplayDecoder::~DisplayDecoder() {
  if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
}

std::string DisplayDecoder::replacement() const { return to_utf8_ ? "\xEF\xBF\xBD" : "?"; }

std::string DisplayDecoder::feed(std::string_view bytes) {
  // Raw mode returns before held_ is touched, so held_ stays empty and flush never calls iconv on
  // an unopened converter.
  if (cd_ == reinterpret_cast<iconv_t>(-1)) return std::string(bytes);
  std::string in = held_;
  in.append(bytes);
  held_.clear();
  return convert(in, held_);
}

std::string DisplayDecoder::flush() {
  if (held_.empty()) return {};
  std::string out;
  for (std::size_t i = 0; i < held_.size(); ++i) out += replacement();
  held_.clear();
  // Resets the converter's shift state, so the next feed starts at a character boundary.
  iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
  return out;
}

std::string DisplayDecoder::convert(std::string_view in_view, std::string& held) {
  std::string out;
  std::string in(in_view);
  char* src = in.data();
  std::size_t left = in.size();
  char buf[1024];
  while (left > 0) {
    char* dst = buf;
    std::size_t room = sizeof buf;
    // iconv advances src, left, dst and room past what it converted, so the output so far is kept
    // even when it stops on an error.
    const std::size_t r = iconv(cd_, &src, &left, &dst, &room);
    out.append(buf, static_cast<std::size_t>(dst - buf));
    if (r != static_cast<std::size_t>(-1)) break;
    // Output buffer full: the loop goes on with an empty one.
    if (errno == E2BIG) continue;
    if (errno == EINVAL) {  // a character that the next bytes may finish
      held.assign(src, left);
      break;
    }
    // EILSEQ: not a character (or none the terminal has); show one
    // replacement and go on with the next byte.
    out += replacement();
    // Skipping one byte: a GB2312 lead byte followed by a byte that cannot finish it gives one
    // replacement, and conversion resumes at that second byte.
    ++src;
    --left;
  }
  return out;
}

}  // namespace vbsim::cli

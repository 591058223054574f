// Turns the board's console bytes into text for the terminal a person is
// looking at: the boot lines are GB2312, a modern terminal is UTF-8. For
// display only; every other consumer of the console gets the raw bytes.
#pragma once

#include <iconv.h>

#include <string>
#include <string_view>

namespace vbsim::cli {

enum class ConsoleEncoding { Raw, Gb2312, Utf8 };

// "raw", "gb2312", "utf-8" (also "utf8"); throws ParseError otherwise.
[[nodiscard]] ConsoleEncoding parse_console_encoding(std::string_view text);

// The character set of the terminal, from the locale (LC_CTYPE/LANG); a
// plain-ASCII locale (C, POSIX) is taken as UTF-8, as nearly every terminal
// emulator is.
[[nodiscard]] std::string terminal_charset();

class DisplayDecoder {
 public:
  // from Raw: bytes pass unchanged. Throws std::runtime_error if the C
  // library cannot convert between the two.
  DisplayDecoder(ConsoleEncoding from, const std::string& to_charset);
  ~DisplayDecoder();
  DisplayDecoder(const DisplayDecoder&) = delete;
  DisplayDecoder& operator=(const DisplayDecoder&) = delete;

  // Text for these bytes. A character split across calls comes out whole
  // with the call that completes it; a byte that starts no valid character
  // shows as U+FFFD (or '?' where the terminal has no such character).
  [[nodiscard]] std::string feed(std::string_view bytes);
  // Whatever is held back (an unfinished character), shown as replacement.
  [[nodiscard]] std::string flush();

 private:
  std::string convert(std::string_view in, std::string& held);
  std::string replacement() const;

  iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
  bool to_utf8_ = false;
  std::string held_;
};

}  // namespace vbsim::cli

/*
 * Builds the status from the board's time, DAC and LEDs and the session's last set analog input;
 * "vol" shows "?" unless the image has that symbol.
 */
#include "status_line.hpp"

#include <cstdio>

namespace vbsim::cli {

std::string status_line(Session& session) {
  Board& board = session.board();
  std::string vol = "?";
  if (const auto addr = board.symbol_address("vol")) vol = std::to_string(board.read16(*addr));
  char buf[160];
  std::snprintf(buf, sizeof buf, "t=%.3f s  vol=%s mV  DAC=%u (%.3f V)  PC1=%.3f V  LED1=%s LED2=%s", board.seconds(),
                vol.c_str(), static_cast<unsigned>(board.dac_code()), board.dac_volts(), session.adc_volts(),
                board.led_lit(1) ? "lit" : "off", board.led_lit(2) ? "lit" : "off");
  return buf;
}

}  // namespace vbsim::cli

/*
 * Holds console bytes until USART1's receiver and the USART are enabled, then hands them to the
 * board no faster than a 115200-baud line would carry them; pump() tracks when the line is next
 * free.
 */
#include "held_input.hpp"

#include <algorithm>
#include <string>

namespace vbsim::cli {

namespace {

constexpr std::uint32_t kUsartCr1 = 0x0C;
constexpr std::uint32_t kCr1Ue = 1u << 13;
constexpr std::uint32_t kCr1Re = 1u << 2;
// One 8N1 frame at the terminal's 115200 baud: start, 8 data, stop.
constexpr Picos kFrame = 10 * kPicosPerSecond / 115200;

}  // namespace

void HeldInput::add(std::span<const std::uint8_t> bytes) { held_.insert(held_.end(), bytes.begin(), bytes.end()); }

bool HeldInput::receiver_on(const Board& board) {
  const std::uint32_t cr1 = board.reg("USART1", kUsartCr1);
  return (cr1 & kCr1Ue) != 0 && (cr1 & kCr1Re) != 0;
}

void HeldInput::pump(Board& board, Picos until) {
  if (held_.empty() || !receiver_on(board)) return;
  // The line never stays free in the past, so idle time builds no backlog of frames to send at
  // once.
  line_free_at_ = std::max(line_free_at_, board.now());
  std::string batch;
  // A byte goes if its frame starts by until: with frames about 86.8 us apart, until 200 us ahead
  // sends three bytes (at 0, 86.8 and 173.6 us).
  while (!held_.empty() && line_free_at_ <= until) {
    batch += static_cast<char>(held_.front());
    held_.pop_front();
    line_free_at_ += kFrame;
  }
  if (!batch.empty()) board.send(batch);
}

}  // namespace vbsim::cli

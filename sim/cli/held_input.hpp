// Console input from a pipe or file rather than a person: it is all there
// at once, long before the firmware has set up its receiver. The bytes wait
// here until USART1 can receive (UE and RE set) and then go out at line
// rate, handed to the board only a little ahead of the wire so a large
// input neither lands on a disabled receiver nor piles up in the board.
#pragma once

#include <cstdint>
#include <deque>
#include <span>

#include "vbsim/board.hpp"

namespace vbsim::cli {

class HeldInput {
 public:
  // Stop reading the input while this many bytes wait.
  static constexpr std::size_t kCapacity = 64 * 1024;

  [[nodiscard]] bool wants_more() const { return held_.size() < kCapacity; }
  [[nodiscard]] std::size_t held() const { return held_.size(); }
  void add(std::span<const std::uint8_t> bytes);

  // Hands the board what it can be receiving until `until` (virtual time),
  // if its receiver is on now. Call before each stretch of running.
  void pump(Board& board, Picos until);

  // Whether USART1 is enabled with its receiver on.
  [[nodiscard]] static bool receiver_on(const Board& board);

 private:
  std::deque<std::uint8_t> held_;
  Picos line_free_at_ = 0;  // end of the last byte handed over, on the wire
};

}  // namespace vbsim::cli

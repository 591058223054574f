// Shared helpers for the core tests: image paths, time units, and a board
// brought to its idle foreground.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vbsim/board.hpp"
#include "vbtest.hpp"

namespace coretest {

using vbsim::Board;
using vbtest::kMs;
using vbtest::kS;
using vbtest::kUs;
using vbtest::Picos;
// Test images run on the 8 MHz reset clock: one cycle is 125 ns.
inline constexpr std::uint32_t kHz = 8'000'000;
inline constexpr Picos kCycle = vbsim::kPicosPerSecond / kHz;

std::string image(std::string_view name);  // path of <name>.elf

// A board on the image, run for a millisecond so main is in its loop.
std::unique_ptr<Board> booted(std::string_view name, vbsim::BoardOptions opts = {});

// Time stamps of every entry into the given exception.
struct EntryLog {
  explicit EntryLog(Board& b, int exception);
  std::vector<Picos> times;
};

// r0..r12, sp, lr and pc, in that order.
std::array<std::uint32_t, 16> core_regs(const Board& b);

// Address of element i of a uint32_t array symbol.
std::uint32_t element(const Board& b, std::string_view array, std::uint32_t i);

}  // namespace coretest

// Waiting for the board with two bounds: virtual time, which a healthy
// image keeps to, and wall time, which a faulty one can blow through (a
// fault that re-enters its handler without end runs the board thousands of
// times slower). Either way the wait ends with a message naming what was
// awaited, so a firmware fault fails the test instead of hanging it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

#include "vbsim/board.hpp"

namespace vbtest {

// Far beyond any healthy wait of these tests; reached only when the board
// crawls.
inline constexpr std::chrono::seconds kWallLimit{30};

struct Waited {
  bool reached = false;
  std::string why;  // what was awaited and how the wait ended, when it failed
  explicit operator bool() const { return reached; }
};

// Runs `b` until `cond` holds, for at most `within` of virtual time and
// `wall` of wall time. The run goes in slices sized so that each takes a
// small part of a second of wall time (a crawling board gets short ones), so
// the wall clock is looked at often whatever the board does.
inline Waited run_until_bounded(vbsim::Board& b, std::string_view what, const std::function<bool()>& cond,
                                vbsim::Picos within, std::chrono::steady_clock::duration wall = kWallLimit) {
  using Clock = std::chrono::steady_clock;
  constexpr vbsim::Picos kMinSlice = 10 * vbsim::kPicosPerMicro, kMaxSlice = 10 * vbsim::kPicosPerMilli;
  constexpr auto kQuick = std::chrono::milliseconds(20), kSlow = std::chrono::milliseconds(100);
  const auto wall_end = Clock::now() + wall;
  const vbsim::Picos t0 = b.now();
  const vbsim::Picos end = t0 + within;
  if (cond()) return {true, {}};
  vbsim::Picos slice = kMinSlice;
  bool wall_out = false;
  // Looked at between the board's events as well, for a slice that crawls.
  const auto cond_or_wall = [&] { return cond() || (wall_out = Clock::now() >= wall_end); };
  while (b.now() < end) {
    const auto before = Clock::now();
    if (b.run_until(cond_or_wall, std::min(slice, end - b.now())) && !wall_out) return {true, {}};
    const auto after = Clock::now();
    if (wall_out || after >= wall_end) {
      wall_out = true;
      break;
    }
    if (after - before < kQuick) slice = std::min(kMaxSlice, slice * 2);
    if (after - before > kSlow) slice = std::max(kMinSlice, slice / 2);
  }
  if (cond()) return {true, {}};
  const auto secs = [](vbsim::Picos t) { return static_cast<double>(t) / static_cast<double>(vbsim::kPicosPerSecond); };
  std::ostringstream os;
  os << "waited for " << what << ": ";
  if (wall_out) {
    os << "gave up after " << std::chrono::duration_cast<std::chrono::seconds>(wall).count() << " s of wall time, "
       << secs(b.now() - t0) << " s into a wait of " << secs(within)
       << " s of virtual time (the board crawls: a fault storm?)";
  } else {
    os << "not seen within " << secs(within) << " s of virtual time";
  }
  os << "; now t=" << secs(b.now()) << " s, pc 0x" << std::hex << b.pc() << std::dec << ", exception "
     << b.current_exception() << (b.faulted() ? ", faulted" : "") << (b.locked_up() ? ", locked up" : "");
  return {false, os.str()};
}

// Runs `b` for `d` of virtual time unless that takes more than `wall` of
// wall time; `what` says what the run was for, in the message.
inline Waited run_for_bounded(vbsim::Board& b, vbsim::Picos d, std::string_view what,
                              std::chrono::steady_clock::duration wall = kWallLimit) {
  const vbsim::Picos end = b.now() + d;
  Waited w = run_until_bounded(
      b, std::string("the end of ") + std::string(what), [&] { return b.now() >= end; }, d, wall);
  if (!w && b.now() >= end) return {true, {}};
  return w;
}

// The same for `text` in the console output from the board's output mark
// on (as Board::run_until_output, which it moves past the text when found).
inline Waited run_until_output_bounded(vbsim::Board& b, std::string_view text, vbsim::Picos within,
                                       std::chrono::steady_clock::duration wall = kWallLimit) {
  std::string what = "console text \"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) {
      what += c;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      what += "\\x";
      what += kHex[u >> 4];
      what += kHex[u & 15u];
    }
  }
  what += "\"";
  std::size_t scan = b.output_mark();
  const auto found = [&] {
    const auto& bytes = b.output_bytes();
    for (; scan + text.size() <= bytes.size(); ++scan) {
      std::size_t k = 0;
      while (k < text.size() && bytes[scan + k].value == static_cast<std::uint8_t>(text[k])) ++k;
      if (k == text.size()) {
        b.set_output_mark(scan + text.size());
        return true;
      }
    }
    return false;
  };
  Waited w = run_until_bounded(b, what, found, within, wall);
  if (!w) w.why += "; console since the mark: \"" + b.output_since_mark() + "\"";
  return w;
}

}  // namespace vbtest

// Seeded random stimuli for the soak: key clicks and bounce storms on both
// keys (including edges at the same instant), console floods at line rate,
// and analog steps and ramps. Generated lazily, in time order, from three
// independent channels (keys, console, analog) plus check points, so the
// channels overlap freely while each one stays self-consistent.
#pragma once

#include <cstdint>
#include <optional>
#include <queue>
#include <vector>

#include "vbsim/device.hpp"

namespace vbsoak {

using vbsim::Picos;

// splitmix64: small, fast, and the same sequence on every platform (the
// standard distributions are not), so a seed replays everywhere.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next();
  std::uint64_t below(std::uint64_t n);    // [0, n)
  double unit();                           // [0, 1)
  double range(double lo, double hi);      // [lo, hi)
  double log_range(double lo, double hi);  // log-uniform, lo > 0
  bool chance(double p) { return unit() < p; }

 private:
  std::uint64_t s_;
};

struct Action {
  enum class Kind { Key, Adc, Send, Check };
  Picos t = 0;
  Kind kind = Kind::Check;
  int key = 0;                      // Key: 1 or 2
  bool high = false;                // Key: pin level (pressed = high)
  double volts = 0.0;               // Adc
  std::vector<std::uint8_t> bytes;  // Send
  std::uint64_t seq = 0;            // equal times keep generation order
};

struct ScenarioStats {
  std::uint64_t key_episodes = 0, clicks = 0, storms = 0, joint = 0, same_instant_edges = 0;
  std::uint64_t floods = 0, flood_bytes = 0;
  std::uint64_t adc_steps = 0, adc_ramps = 0;
};

class Scenario {
 public:
  // Stimuli start at `start` and none begins after `stop`.
  Scenario(std::uint64_t seed, Picos start, Picos stop);
  // Next action in time order; nothing once every channel has passed stop
  // (check points continue until stop as well).
  std::optional<Action> next();
  [[nodiscard]] const ScenarioStats& stats() const { return stats_; }

  // One character at 115200 8N1 (10 bits), as the terminal sends them.
  static constexpr Picos kCharTime = 86'805'556;

 private:
  struct Later {
    bool operator()(const Action& a, const Action& b) const { return a.t != b.t ? a.t > b.t : a.seq > b.seq; }
  };
  void push(Action a);
  void key_episode();
  void console_episode();
  void analog_episode();
  void check_point();
  // Toggle times of one bouncing transition: an odd number of level
  // changes starting at t; returns the time after the last one.
  std::vector<Picos> bounce(Picos t, int toggles);

  Rng rng_;
  Picos stop_;
  Picos next_key_, next_console_, next_analog_, next_check_;
  double adc_ = 0.0;
  std::uint64_t seq_ = 0;
  std::priority_queue<Action, std::vector<Action>, Later> q_;
  ScenarioStats stats_;
};

}  // namespace vbsoak

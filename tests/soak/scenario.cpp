/*
 * Stimuli are generated lazily from four time cursors (keys, console, analog, check points) into
 * one min-heap. next() keeps running the generator of the earliest cursor while that cursor is at
 * or before the heap's head and before stop, then pops the head. Each generator pushes actions at
 * or after its own cursor and moves the cursor past its episode plus a random gap, so one
 * channel's episodes never overlap while different channels interleave freely. Equal times pop in
 * generation order through seq.
 */
#include "scenario.hpp"

#include <algorithm>
#include <cmath>

namespace vbsoak {
namespace {

// Picos are picoseconds, so us(1) is 1e6 and ms(1) is 1e9.
constexpr Picos us(double v) { return static_cast<Picos>(v * 1e6); }
constexpr Picos ms(double v) { return static_cast<Picos>(v * 1e9); }

// Characters of the report text: floods made of them make the echo and the
// report hard to tell apart, which is what the console check must survive.
constexpr char kReportAlphabet[] = "The current vol = AD value 0x0123456789ABCDEF. V \r\n";

}  // namespace

std::uint64_t Rng::next() {
  std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// n == 0 yields 0 instead of dividing by zero.
std::uint64_t Rng::below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
// The top 53 bits fill a double's mantissa exactly, so the result lies in [0, 1).
double Rng::unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
double Rng::range(double lo, double hi) { return lo + (hi - lo) * unit(); }
// Uniform in log space: log_range(1, 3000) lands below about 55 as often as above it.
double Rng::log_range(double lo, double hi) { return std::exp(range(std::log(lo), std::log(hi))); }

Scenario::Scenario(std::uint64_t seed, Picos start, Picos stop)
    : rng_(seed), stop_(stop), next_key_(start), next_console_(start), next_analog_(start), next_check_(start) {
  // Staggered starts; the check cursor begins exactly at start.
  next_key_ += ms(rng_.range(0, 50));
  next_console_ += ms(rng_.range(0, 200));
  next_analog_ += ms(rng_.range(0, 100));
}

void Scenario::push(Action a) {
  a.seq = seq_++;
  q_.push(std::move(a));
}

std::optional<Action> Scenario::next() {
  for (;;) {
    // With an empty heap the head is the largest time, so any channel still before stop gets
    // generated.
    const Picos head = q_.empty() ? ~Picos{0} : q_.top().t;
    // Generate every channel whose next episode could come before the head.
    Picos* chan = &next_key_;
    for (Picos* c : {&next_console_, &next_analog_, &next_check_})
      if (*c < *chan) chan = c;
    // Every action an episode pushes is at or after its cursor, so once all cursors lie past the
    // head nothing earlier can still appear. The <= lets actions at the head's own time be
    // generated first.
    if (*chan <= head && *chan < stop_) {
      if (chan == &next_key_) key_episode();
      else if (chan == &next_console_) console_episode();
      else if (chan == &next_analog_) analog_episode();
      else check_point();
      // Re-evaluate, since the new actions may precede the old head.
      continue;
    }
    // Reached only when every cursor is at or past stop.
    if (q_.empty()) return std::nullopt;
    Action a = q_.top();
    q_.pop();
    return a;
  }
}

std::vector<Picos> Scenario::bounce(Picos t, int toggles) {
  std::vector<Picos> times;
  for (int i = 0; i < toggles; ++i) {
    times.push_back(t);
    // Spacings from far below a handler's run time to far above it.
    const double r = rng_.unit();
    // About 35 % sub-3 us gaps, 35 % 3–150 us, 30 % 150–4000 us.
    const double gap_us = r < 0.35 ? rng_.range(0.05, 3) : r < 0.7 ? rng_.log_range(3, 150) : rng_.log_range(150, 4000);
    t += us(gap_us);
  }
  return times;
}

void Scenario::key_episode() {
  const Picos t0 = next_key_;
  ++stats_.key_episodes;
  Picos end = t0;
  auto key = [&](Picos t, int k, bool high) {
    Action a;
    a.t = t;
    a.kind = Action::Kind::Key;
    a.key = k;
    a.high = high;
    end = std::max(end, t);
    push(std::move(a));
  };
  // One press-and-release, bouncing or clean; returns the toggle times.
  auto press = [&](Picos t, bool storm) {
    std::vector<Picos> times;
    // Always odd (1..23), so the key ends down; the release below is odd too (1..39) and ends up.
    const int down = storm ? 1 + 2 * static_cast<int>(rng_.below(12)) : 1;
    auto d = bounce(t, down);
    times.insert(times.end(), d.begin(), d.end());
    const Picos hold = ms(rng_.log_range(storm ? 0.05 : 10, 400));
    const int up = storm ? 1 + 2 * static_cast<int>(rng_.below(20)) : 1;
    auto u = bounce(times.back() + hold, up);
    times.insert(times.end(), u.begin(), u.end());
    return times;
  };
  auto play = [&](int k, const std::vector<Picos>& times) {
    bool high = false;
    // play toggles across the whole concatenated list starting high, so with both halves odd the
    // pin finishes low.
    for (Picos t : times) key(t, k, high = !high);
  };
  const double r = rng_.unit();
  if (r < 0.3) {  // a clean click on one key
    ++stats_.clicks;
    play(1 + static_cast<int>(rng_.below(2)), press(t0, false));
  } else if (r < 0.6) {  // a bounce storm on one key
    ++stats_.storms;
    play(1 + static_cast<int>(rng_.below(2)), press(t0, true));
  } else {  // both keys: the same instants, or overlapping independent storms
    ++stats_.joint;
    const bool storm = rng_.chance(0.6);
    auto a = press(t0, storm);
    if (rng_.chance(0.5)) {
      // Each toggle of the shared list is one edge pair hitting both keys at the same time.
      stats_.same_instant_edges += a.size();
      play(1, a);
      play(2, a);
    } else {
      auto b = press(t0 + us(rng_.log_range(0.1, 2000)), storm);
      play(1, a);
      play(2, b);
    }
  }
  // Measured from the latest edge pushed, so the next episode starts after this one has settled.
  next_key_ = end + ms(rng_.log_range(2, 1500));
}

void Scenario::console_episode() {
  const Picos t0 = next_console_;
  Action a;
  a.t = t0;
  a.kind = Action::Kind::Send;
  const double r = rng_.unit();
  std::size_t n;
  if (r < 0.5) {  // random bytes, any value
    n = static_cast<std::size_t>(rng_.log_range(1, 3000));
    for (std::size_t i = 0; i < n; ++i) a.bytes.push_back(static_cast<std::uint8_t>(rng_.below(256)));
  } else if (r < 0.75) {  // text that looks like the report
    n = static_cast<std::size_t>(rng_.log_range(1, 1500));
    for (std::size_t i = 0; i < n; ++i)
      a.bytes.push_back(static_cast<std::uint8_t>(kReportAlphabet[rng_.below(sizeof kReportAlphabet - 1)]));
  } else if (r < 0.9) {  // LED commands and their lower-case look-alikes
    n = 1 + rng_.below(20);
    for (std::size_t i = 0; i < n; ++i) a.bytes.push_back(static_cast<std::uint8_t>("ABab"[rng_.below(4)]));
  } else {  // two bytes back to back
    n = 2;
    a.bytes = {static_cast<std::uint8_t>(rng_.below(256)), static_cast<std::uint8_t>(rng_.below(256))};
  }
  ++stats_.floods;
  stats_.flood_bytes += n;
  push(std::move(a));
  // The burst's own line time, n characters, is added so the next burst starts after this one has
  // been sent.
  next_console_ = t0 + n * kCharTime + ms(rng_.log_range(20, 3000));
}

void Scenario::analog_episode() {
  const Picos t0 = next_analog_;
  auto set = [&](Picos t, double v) {
    Action a;
    a.t = t;
    a.kind = Action::Kind::Adc;
    a.volts = v;
    push(std::move(a));
  };
  const double r = rng_.unit();
  // 10 % exactly 0 V, 10 % exactly 3.3 V, otherwise uniform.
  const double target = r < 0.1 ? 0.0 : r < 0.2 ? 3.3 : rng_.range(0.0, 3.3);
  Picos end = t0;
  if (rng_.chance(0.5)) {
    ++stats_.adc_steps;
    set(t0, target);
  } else {
    ++stats_.adc_ramps;
    const Picos len = ms(rng_.log_range(5, 3000));
    const Picos dt = us(rng_.range(200, 5000));
    const double from = adc_;
    // At least one step: len 5 ms with dt 5 ms gives a single step to the target at t0 + dt.
    const std::uint64_t steps = std::max<std::uint64_t>(1, len / dt);
    for (std::uint64_t i = 1; i <= steps; ++i)
      set(t0 + i * dt, from + (target - from) * static_cast<double>(i) / static_cast<double>(steps));
    end = t0 + steps * dt;
  }
  // The next ramp starts from here, which matches the last level set.
  adc_ = target;
  next_analog_ = end + ms(rng_.log_range(5, 2000));
}

void Scenario::check_point() {
  Action a;
  a.t = next_check_;
  a.kind = Action::Kind::Check;
  push(std::move(a));
  next_check_ += ms(rng_.range(1, 15));
}

}  // namespace vbsoak

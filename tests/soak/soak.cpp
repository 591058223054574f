#include "soak.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "console_split.hpp"
#include "vbsim/board.hpp"

namespace vbsoak {
namespace {

using vbsim::kPicosPerMicro;
using vbsim::kPicosPerMilli;
using vbsim::kPicosPerSecond;

constexpr Picos kChar = Scenario::kCharTime;
constexpr double kNominalPeriod = 1.008;  // s: 1000 ms delay + 93 characters + the computation
constexpr double kPeriodTolerance = 0.005;
// A key or console handler has surely run this long after its cause.
constexpr Picos kSettle = kPicosPerMilli;

bool valid_vol(std::uint32_t v) { return v <= 3300 && v % 100 == 0; }
bool valid_dac(std::uint32_t c) { return c == 0 || c == 1241 || c == 2482 || c == 3723; }
std::uint32_t dac_for(std::uint32_t vol) { return std::array<std::uint32_t, 4>{0, 1241, 2482, 3723}[vol / 1000]; }

// The third report line's field for every sample, computed the way the
// firmware computes it: float quotient, double product, narrowed to float.
const std::array<std::string, 4096>& volts_texts() {
  static const auto table = [] {
    std::array<std::string, 4096> t;
    for (int s = 0; s < 4096; ++s) {
      const float q = static_cast<float>(s) / 4096.0f;
      const float v = static_cast<float>(static_cast<double>(q) * 3.3);
      char buf[32];
      std::snprintf(buf, sizeof buf, "%f", static_cast<double>(v));
      t[static_cast<std::size_t>(s)] = buf;
    }
    return t;
  }();
  return table;
}

// Set-points reachable from `from` by exactly `up` KEY1 and `down` KEY2
// events in any order (steps of 200 within 0..3300), as a bit per 100 mV.
std::bitset<34> reachable(std::uint32_t from, std::uint64_t up, std::uint64_t down) {
  auto step = [](const std::bitset<34>& s, bool raise) {
    std::bitset<34> r;
    for (int i = 0; i < 34; ++i)
      if (s[i]) r.set(raise ? std::min(33, i + 2) : std::max(0, i - 2));
    return r;
  };
  // grid[a][b]: after a ups and b downs.
  std::vector<std::vector<std::bitset<34>>> grid(up + 1, std::vector<std::bitset<34>>(down + 1));
  grid[0][0].set(from / 100);
  for (std::uint64_t a = 0; a <= up; ++a)
    for (std::uint64_t b = 0; b <= down; ++b) {
      if (a > 0) grid[a][b] |= step(grid[a - 1][b], true);
      if (b > 0) grid[a][b] |= step(grid[a][b - 1], false);
    }
  return grid[up][down];
}

std::string at(Picos t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "t=%.6f s: ", static_cast<double>(t) / kPicosPerSecond);
  return buf;
}

vbsim::BoardOptions board_options(const SoakOptions& o) {
  vbsim::BoardOptions b;
  b.fast_forward = o.fast_forward;
  b.ram_fill = o.ram_fill;
  b.ram_seed = o.ram_seed;
  return b;
}

class Soak {
 public:
  explicit Soak(const SoakOptions& o) : opts_(o), board_(o.elf, board_options(o)), react_(o.seed ^ 0x5EC0DE5EC0DEULL) {}
  SoakResult run();

 private:
  void fail(Picos t, const std::string& why) {
    if (res_.ok) {
      res_.ok = false;
      res_.failure = at(t) + why;
    }
  }
  void apply(const Action& a);
  void sample();
  void settled_check();
  void console_check(bool final);
  void line(const ReportLine& l);
  void liveness();
  [[nodiscard]] std::vector<std::uint16_t> adc_codes(Picos from, Picos to) const;
  [[nodiscard]] std::size_t led_toggles(int n, Picos from, Picos to) const;
  [[nodiscard]] std::uint64_t received_between(Picos from, Picos to) const;

  SoakOptions opts_;
  vbsim::Board board_;
  SoakResult res_;
  std::uint32_t vol_addr_ = 0;

  // Key history: pin levels and falling edges since the last settled check.
  std::array<bool, 3> level_{};
  std::array<std::uint64_t, 3> falls_{};
  Picos last_fall_ = 0;
  Picos rx_busy_until_ = 0;  // the terminal's queue drains by then

  struct Settled {
    Picos t = 0;
    std::uint32_t vol = 0;
    std::size_t led[3] = {0, 0, 0};
    std::size_t sent = 0;
  };
  bool have_settled_ = false;
  Settled settled_;

  std::vector<std::pair<Picos, double>> adc_;  // analog input history
  std::size_t dac_seen_ = 0;                   // DAC history entries range-checked
  std::size_t dac_passed_ = 0;                 // DAC history entries placed in a pass

  ConsoleSplitter split_;
  Picos boot_end_ = 0;
  Picos pass_floor_ = 0;  // no pass can start before this
  Picos line1_ = 0, prev_line1_ = 0;
  bool have_line1_ = false;
  std::uint32_t line1_vol_ = 0;
  Rng react_;  // bursts that answer the board's own output
  std::size_t out_seen_ = 0;
  std::uint64_t unexpected_records_ = 0;
  std::string first_unexpected_;
};

void Soak::apply(const Action& a) {
  switch (a.kind) {
    case Action::Kind::Key:
      if (level_[a.key] && !a.high) {
        ++falls_[a.key];
        last_fall_ = board_.now();
      }
      level_[a.key] = a.high;
      if (a.high) board_.key_down(a.key);
      else board_.key_up(a.key);
      break;
    case Action::Kind::Adc:
      board_.set_adc_volts(a.volts);
      adc_.emplace_back(board_.now(), a.volts);
      break;
    case Action::Kind::Send:
      board_.send(std::string_view(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size()));
      rx_busy_until_ = std::max(rx_busy_until_, board_.now()) + (a.bytes.size() + 1) * kChar;
      break;
    case Action::Kind::Check: {
      console_check(false);
      liveness();
      // Now and then a short burst while the board is printing, so echoes
      // meet report characters on the line (the receive handler's longest
      // waits for the transmitter happen there).
      const std::size_t out = board_.devices().terminal_received().size();
      if (out != out_seen_ && board_.now() >= rx_busy_until_ && react_.chance(0.3)) {
        std::string burst(1 + react_.below(48), '\0');
        for (char& c : burst) c = static_cast<char>(react_.below(256));
        board_.send(burst);
        rx_busy_until_ = board_.now() + (burst.size() + 1) * kChar;
        ++res_.reactive_bursts;
      }
      out_seen_ = out;
      break;
    }
  }
}

// Cheap invariants, at every action time.
void Soak::sample() {
  const Picos t = board_.now();
  ++res_.samples;
  const std::uint32_t vol = board_.read16(vol_addr_);
  if (!valid_vol(vol)) fail(t, "vol = " + std::to_string(vol) + ", not a multiple of 100 within 0..3300");
  const auto& dac = board_.dac_history();
  for (; dac_seen_ < dac.size(); ++dac_seen_) {
    const auto code = static_cast<std::uint32_t>(dac[dac_seen_].v);
    if (!valid_dac(code)) fail(dac[dac_seen_].t, "DAC code " + std::to_string(code) + " written");
  }
  if (board_.faulted()) fail(t, "the processor is in a fault or default handler");
  if (board_.unmodelled_access_count() != 0) fail(t, "unmodelled register access");
  if (board_.lost_tx_chars() != 0) fail(t, "a character was overwritten in the transmit register");
  if (board_.devices().rx_overruns() != 0) fail(t, "a received byte was lost to overrun");
  if (board_.stack_high_water_bytes() > 1024)
    fail(t, "stack use " + std::to_string(board_.stack_high_water_bytes()) + " bytes exceeds the 1 KiB stack");
  if (unexpected_records_ != 0) fail(t, first_unexpected_);
  if (t >= last_fall_ + kSettle && t >= rx_busy_until_ + kSettle) settled_check();
}

// Between two quiet moments: every LED toggle is one handled key event or
// one received A/B, each key's events number between 1 and its falling
// edges (none without an edge), and vol moved exactly as those events step.
void Soak::settled_check() {
  Settled now;
  now.t = board_.now();
  now.vol = board_.read16(vol_addr_);
  now.led[1] = board_.led_history(1).size();
  now.led[2] = board_.led_history(2).size();
  now.sent = board_.devices().terminal_sent().size();
  if (have_settled_) {
    ++res_.settled_checks;
    std::uint64_t cmd[3] = {0, 0, 0};
    const auto& sent = board_.devices().terminal_sent();
    for (std::size_t i = settled_.sent; i < now.sent; ++i) {
      if (sent[i].value == 'A') ++cmd[1];
      if (sent[i].value == 'B') ++cmd[2];
    }
    std::int64_t events[3] = {0, 0, 0};
    for (int k = 1; k <= 2; ++k) {
      events[k] = static_cast<std::int64_t>(now.led[k] - settled_.led[k]) - static_cast<std::int64_t>(cmd[k]);
      const auto n = static_cast<std::int64_t>(falls_[k]);
      if ((n == 0 && events[k] != 0) || (n > 0 && (events[k] < 1 || events[k] > n)))
        fail(now.t, "KEY" + std::to_string(k) + ": " + std::to_string(n) + " falling edges but " +
                        std::to_string(events[k]) + " handled events (LED toggles less A/B commands) since " +
                        at(settled_.t));
      res_.key_events += static_cast<std::uint64_t>(std::max<std::int64_t>(0, events[k]));
    }
    if (res_.ok && !reachable(settled_.vol, static_cast<std::uint64_t>(events[1]),
                              static_cast<std::uint64_t>(events[2]))[now.vol / 100])
      fail(now.t, "vol went from " + std::to_string(settled_.vol) + " to " + std::to_string(now.vol) + " with " +
                      std::to_string(events[1]) + " KEY1 and " + std::to_string(events[2]) + " KEY2 events");
  }
  falls_ = {};
  settled_ = now;
  have_settled_ = true;
}

std::vector<std::uint16_t> Soak::adc_codes(Picos from, Picos to) const {
  // The level in force at `from`, then every level set up to `to`.
  auto it = std::upper_bound(adc_.begin(), adc_.end(), from, [](Picos t, const auto& e) { return t < e.first; });
  std::vector<std::uint16_t> codes{vbsim::Devices::adc_code_for(it == adc_.begin() ? 0.0 : std::prev(it)->second)};
  for (; it != adc_.end() && it->first <= to; ++it) codes.push_back(vbsim::Devices::adc_code_for(it->second));
  return codes;
}

std::size_t Soak::led_toggles(int n, Picos from, Picos to) const {
  const auto& h = board_.led_history(n);
  auto lo = std::lower_bound(h.begin(), h.end(), from, [](const auto& s, Picos t) { return s.t < t; });
  auto hi = std::upper_bound(h.begin(), h.end(), to, [](Picos t, const auto& s) { return t < s.t; });
  return static_cast<std::size_t>(hi - lo);
}

std::uint64_t Soak::received_between(Picos from, Picos to) const {
  const auto& sent = board_.devices().terminal_sent();
  auto lo = std::lower_bound(sent.begin(), sent.end(), from, [](const auto& b, Picos t) { return b.time < t; });
  auto hi = std::upper_bound(sent.begin(), sent.end(), to, [](Picos t, const auto& b) { return t < b.time; });
  return static_cast<std::uint64_t>(hi - lo);
}

void Soak::line(const ReportLine& l) {
  if (l.kind == LineKind::Boot) {
    if (l.index == 4) boot_end_ = pass_floor_ = l.last;
    return;
  }
  // Everything a pass reads happens between its start (never before the
  // previous delay could end) and the first wire byte of the line that
  // prints it; conversions lag the input by well under 100 us.
  const Picos from = pass_floor_ > 2 * kChar ? pass_floor_ - 2 * kChar : 0;
  const Picos adc_from = from > 100 * kPicosPerMicro ? from - 100 * kPicosPerMicro : 0;
  switch (l.kind) {
    case LineKind::Vol: {
      ++res_.reports;
      line1_vol_ = l.number;
      if (!valid_vol(l.number)) fail(l.first, "report shows vol " + l.field);
      // The DAC was set from the first read of vol; the line shows the
      // second. They agree unless a key event fell between them.
      const auto& dac = board_.dac_history();
      std::uint32_t code = 0;
      for (auto it = dac.rbegin(); it != dac.rend(); ++it)
        if (it->t <= l.first) {
          code = static_cast<std::uint32_t>(it->v);
          break;
        }
      // The DAC only changes at the start of a pass: every change since
      // the previous report lies in this pass's opening window.
      for (; dac_passed_ < dac.size() && dac[dac_passed_].t <= l.first; ++dac_passed_)
        if (dac[dac_passed_].t < from && dac[dac_passed_].t > boot_end_)
          fail(dac[dac_passed_].t,
               "the DAC changed to " + std::to_string(static_cast<int>(dac[dac_passed_].v)) + " between report passes");
      if (led_toggles(1, from, l.first) + led_toggles(2, from, l.first) == 0) {
        ++res_.dac_exact_checks;
        if (valid_vol(l.number) && code != dac_for(l.number))
          fail(l.first, "report shows vol " + l.field + " but the DAC holds " + std::to_string(code));
      } else {
        ++res_.dac_disturbed;
      }
      // Period: first wire byte of line 1 to the next. A pass with no
      // console traffic anywhere near it keeps 1.008 s within 0.5 %; any
      // pass takes at least the delay plus the report, and at most that
      // plus the time the console was busy receiving.
      prev_line1_ = line1_;
      line1_ = l.first;
      if (have_line1_) {
        const double p = static_cast<double>(line1_ - prev_line1_) / kPicosPerSecond;
        const std::uint64_t rx = received_between(prev_line1_ - 2 * kPicosPerMilli, line1_);
        if (rx == 0) {
          ++res_.undisturbed_periods;
          res_.period_min = res_.undisturbed_periods == 1 ? p : std::min(res_.period_min, p);
          res_.period_max = std::max(res_.period_max, p);
          if (std::abs(p - kNominalPeriod) > kNominalPeriod * kPeriodTolerance)
            fail(l.first, "report period " + std::to_string(p) + " s outside 1.008 s +-0.5 %");
        } else {
          ++res_.disturbed_periods;
          const double busy = static_cast<double>((rx + 3) * kChar) / kPicosPerSecond;
          if (p < kNominalPeriod * (1 - kPeriodTolerance) || p > kNominalPeriod * (1 + kPeriodTolerance) + busy)
            fail(l.first, "report period " + std::to_string(p) + " s with " + std::to_string(rx) +
                              " bytes received (allowed up to " +
                              std::to_string(kNominalPeriod * (1 + kPeriodTolerance) + busy) + " s)");
        }
      }
      have_line1_ = true;
      break;
    }
    case LineKind::Hex: {
      const auto codes = adc_codes(adc_from, l.first);
      if (std::find(codes.begin(), codes.end(), l.number) == codes.end())
        fail(l.first,
             "report shows sample 0x" + l.field + ", not a conversion of any input level since the pass began");
      break;
    }
    case LineKind::Volts: {
      const auto codes = adc_codes(adc_from, l.first);
      const bool ok =
          std::any_of(codes.begin(), codes.end(), [&](std::uint16_t c) { return volts_texts()[c] == l.field; });
      if (!ok) fail(l.first, "report shows " + l.field + " V, not the voltage of any input level since the pass began");
      // The next pass cannot start before this one's delay has run out.
      pass_floor_ = l.last + kPicosPerSecond;
      break;
    }
    default: break;
  }
}

void Soak::console_check(bool final) {
  const auto& sent = board_.devices().terminal_sent();
  const auto& out = board_.devices().terminal_received();
  const bool ok = final ? split_.finish(sent, out, board_.now()) : split_.feed(sent, out, board_.now());
  for (const auto& l : split_.take_lines()) line(l);
  if (!ok) fail(board_.now(), "console: " + split_.failure());
}

// Reports keep coming: the next one is due within the period bound.
void Soak::liveness() {
  if (!have_line1_ && boot_end_ == 0) return;
  const Picos last = have_line1_ ? line1_ : boot_end_;
  const Picos t = board_.now();
  const std::uint64_t rx = received_between(last, t);
  const Picos due = last + static_cast<Picos>(kNominalPeriod * (1 + kPeriodTolerance) * kPicosPerSecond) +
                    (rx + 3) * kChar + 20 * kPicosPerMilli;
  if (t > due) fail(t, "no report since " + at(last));
}

SoakResult Soak::run() {
  const auto wall0 = std::chrono::steady_clock::now();
  res_.seed = opts_.seed;
  board_.on_record([this](Picos t, std::string_view kind, std::string_view name, double value) {
    if (opts_.observe) opts_.observe(board_, t, kind, name, value);
    // Anything the models flag as wrong or unsimulated ends the run.
    static constexpr std::string_view kBad[] = {"unclocked", "baud_mismatch", "format_mismatch",
                                                "lost_tx",   "rx_overrun",    "rx_dropped",
                                                "warning",   "fault",         "unmodelled"};
    if (std::find(std::begin(kBad), std::end(kBad), kind) != std::end(kBad)) {
      if (unexpected_records_++ == 0)
        first_unexpected_ =
            at(t) + "board reported " + std::string(kind) + " " + std::string(name) + " " + std::to_string(value);
    }
  });
  const auto vol = board_.symbol_address("vol");
  if (!vol) throw std::runtime_error("image has no symbol vol");
  vol_addr_ = *vol;

  // Boot: the five configuration lines.
  if (!board_.run_until([&] { return board_.devices().terminal_received().size() >= ReportGrammar::kBootBytes; },
                        kPicosPerSecond))
    fail(board_.now(), "boot lines not complete after 1 s");
  const Picos start = board_.now() + kPicosPerMilli;
  Scenario sc(opts_.seed, start, start + opts_.duration);
  Picos next_progress = start + 60 * kPicosPerSecond;
  while (res_.ok) {
    auto a = sc.next();
    if (!a) break;
    if (a->t > board_.now()) board_.run_for(a->t - board_.now());
    if (opts_.meddle && board_.now() >= start + opts_.meddle_at) {
      opts_.meddle(board_);
      opts_.meddle = nullptr;
    }
    sample();
    apply(*a);
    if (opts_.progress && board_.now() >= next_progress) {
      std::cerr << "vb-soak: seed " << opts_.seed << ", " << (board_.now() - start) / kPicosPerSecond << " s virtual, "
                << res_.reports << " reports, " << board_.devices().terminal_sent().size() << " bytes sent"
                << std::endl;
      next_progress += 60 * kPicosPerSecond;
    }
  }
  // Quiet tail: let every echo and the report in flight drain.
  const Picos tail = board_.now() + 1500 * kPicosPerMilli;
  while (res_.ok && board_.now() < tail) {
    board_.run_for(5 * kPicosPerMilli);
    sample();
    console_check(false);
    liveness();
  }
  if (res_.ok) console_check(true);
  if (res_.ok && res_.reports < static_cast<std::uint64_t>(static_cast<double>(opts_.duration) / kPicosPerSecond / 1.5))
    fail(board_.now(), "only " + std::to_string(res_.reports) + " reports");
  if (!res_.ok) {
    // What the line carried around the failure, a little past it too.
    const Picos t_fail = board_.now();
    board_.run_for(20 * kPicosPerMilli);
    const auto& out = board_.devices().terminal_received();
    std::vector<std::uint8_t> before, after;
    for (const auto& b : out) {
      if (b.time + 30 * kPicosPerMilli >= t_fail && b.time <= t_fail) before.push_back(b.value);
      if (b.time > t_fail) after.push_back(b.value);
    }
    res_.console_context = "\"" + escape(before) + "\" | then \"" + escape(after) + "\"";
  }

  res_.scenario = sc.stats();
  res_.virtual_time = board_.now();
  res_.output_bytes = board_.devices().terminal_received().size();
  res_.echoes = split_.echoes_settled();
  res_.report_bytes = split_.report_bytes_settled();
  res_.ambiguous_bytes = split_.ambiguous_bytes();
  res_.stack_high_water = board_.stack_high_water_bytes();
  for (int n : {kSysTick, kExti0, kUsart1, kExti15_10}) {
    const auto s = board_.exception_stats(n);
    res_.handlers[n] = HandlerFigures{s.count, s.max_cycles, s.total_cycles};
  }
  res_.instructions = board_.instructions();
  res_.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  return res_;
}

}  // namespace

SoakResult run_soak(const SoakOptions& opts) {
  Soak s(opts);
  return s.run();
}

std::string describe(const SoakResult& r) {
  std::ostringstream o;
  const auto& s = r.scenario;
  o << "seed " << r.seed << ": " << (r.ok ? "PASS" : "FAIL") << ", "
    << static_cast<double>(r.virtual_time) / kPicosPerSecond << " s virtual in " << r.wall_seconds << " s wall\n";
  if (!r.ok)
    o << "  failure: " << r.failure << "\n  console (30 ms up to the failure | 20 ms after): " << r.console_context
      << "\n";
  o << "  stimuli: " << s.key_episodes << " key episodes (" << s.clicks << " clicks, " << s.storms << " bounce storms, "
    << s.joint << " on both keys, " << s.same_instant_edges << " same-instant edge pairs), " << s.floods
    << " console bursts (" << s.flood_bytes << " bytes) + " << r.reactive_bursts << " short bursts during output, "
    << s.adc_steps << " analog steps, " << s.adc_ramps << " ramps\n";
  o << "  console: " << r.output_bytes << " bytes out = " << r.report_bytes << " report + " << r.echoes << " echoes ("
    << r.ambiguous_bytes << " bytes needed look-ahead), " << r.reports << " reports\n";
  o << "  periods: " << r.undisturbed_periods << " undisturbed in [" << r.period_min << ", " << r.period_max << "] s, "
    << r.disturbed_periods << " with console traffic within bounds\n";
  o << "  checks: " << r.samples << " samples, " << r.settled_checks << " quiet-point key/vol checks (" << r.key_events
    << " key events), " << r.dac_exact_checks << " DAC-vs-report matches (" << r.dac_disturbed
    << " passes with a key event in them)\n";
  o << "  stack high water " << r.stack_high_water << " B;";
  for (const auto& [n, h] : r.handlers)
    o << " exc " << n << ": " << h.count << " runs, max " << h.max_cycles << " cycles;";
  o << "\n";
  return o.str();
}

}  // namespace vbsoak

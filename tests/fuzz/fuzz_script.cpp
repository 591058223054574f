// Stimulus scripts (--script) and the values the command line shares with
// them: durations, volts, pins, speeds, endpoints, the chip's options.
// Every input is parsed as each; what must hold: a value or a ParseError
// with a one-line reason, and what is parsed reads back the same.
#include <cmath>

#include "chip_options.hpp"
#include "duration.hpp"
#include "fuzz.hpp"
#include "live_options.hpp"
#include "script.hpp"

using namespace vbsim;
using namespace vbsim::cli;

namespace {

template <typename F>
void refused_or_taken(F parse) {
  try {
    parse();
  } catch (const ParseError& e) {
    FUZZ_CHECK(vbfuzz::one_line(e.what()), e.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = vbfuzz::text(data, size);

  refused_or_taken([&] {
    const auto stimuli = parse_script(in);
    for (std::size_t i = 0; i < stimuli.size(); ++i) {
      const Stimulus& s = stimuli[i];
      FUZZ_CHECK(i == 0 || stimuli[i - 1].at <= s.at, "stimuli out of time order");
      FUZZ_CHECK(s.line >= 1, "a stimulus without its line");
      if (s.kind == Stimulus::Kind::KeyDown || s.kind == Stimulus::Kind::KeyUp) {
        FUZZ_CHECK(s.key == 1 || s.key == 2, "a key other than KEY1 and KEY2");
      }
      if (s.kind == Stimulus::Kind::Adc) {
        FUZZ_CHECK(std::isfinite(s.volts) && s.volts >= 0 && s.volts <= kAdcMaxVolts, "volts out of range");
      }
    }
  });

  // The command line's values, one line of the input each.
  const std::string_view first = in.substr(0, in.find('\n'));
  refused_or_taken([&] {
    const Picos t = parse_duration(first);
    // Exact both ways: what is printed reads back as the same time.
    FUZZ_CHECK(parse_duration(format_seconds(t) + "s") == t, format_seconds(t));
  });
  refused_or_taken([&] {
    const double v = parse_volts(first);
    FUZZ_CHECK(std::isfinite(v) && v >= 0 && v <= kAdcMaxVolts, first);
  });
  refused_or_taken([&] { (void)decode_escapes(first); });
  refused_or_taken([&] { (void)parse_analog_pin(first); });
  refused_or_taken([&] { (void)parse_analog(first); });
  refused_or_taken([&] { (void)parse_temperature(first); });
  refused_or_taken([&] { (void)parse_uid(first); });
  refused_or_taken([&] {
    BoardOptions opts;
    if (first.rfind("random", 0) == 0 && first.size() == 6) return;  // draws a seed: not repeatable
    (void)parse_ram_fill(first, opts);
  });
  refused_or_taken([&] {
    const auto speed = parse_speed(first);
    if (speed) FUZZ_CHECK(std::isfinite(*speed) && *speed > 0, first);
  });
  refused_or_taken([&] { (void)parse_serial_endpoint(first); });
  refused_or_taken([&] { (void)parse_control_endpoint(first); });
  return 0;
}

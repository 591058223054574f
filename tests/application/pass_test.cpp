// One pass of the foreground on the running image, seen at the instruction
// level: what each read of a shared variable picks up when a handler or the
// converter changes it in between, what the delay leaves in `isr`, and the
// report text for every code the converter can give.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app_harness.hpp"
#include "vbsim/elf.hpp"

namespace apptest {
namespace {

constexpr std::uint32_t kTxe = 1u << 7;  // USART1 SR: transmit data register empty

// [lo, hi) of a function of the image under test.
struct CodeRange {
  std::uint32_t lo = 0, hi = 0;
  [[nodiscard]] bool holds(std::uint32_t pc) const { return pc >= lo && pc < hi; }
};

CodeRange code_of(std::string_view function) {
  static const vbsim::ElfFile elf = vbsim::ElfFile::load(firmware_elf());
  const auto s = elf.symbol(function);
  if (!s || s->size == 0) throw std::runtime_error("no function " + std::string(function) + " in the image");
  return {s->value & ~1u, (s->value & ~1u) + s->size};
}

// One instruction at a time until `stop` holds; false if it never did.
bool step_until(Board& b, const std::function<bool()>& stop, int max_steps = 100'000) {
  for (int i = 0; i < max_steps; ++i) {
    if (stop()) return true;
    b.run_for(1);
  }
  return stop();
}

// From anywhere in a delay to the first instruction after it: the last tick
// has brought `isr` to 0 and the foreground is about to start the next pass.
void run_to_end_of_delay(Board& b) {
  ASSERT_TRUE(b.run_until([&] { return b.read_symbol<std::uint32_t>("isr") == 0; }, 1100 * kMs));
}

// The report's third line for a sample, computed on the host the way the
// report is defined: single-precision quotient, double product, narrowed.
std::string volts_line(std::uint16_t sample) {
  const auto stored = static_cast<float>(static_cast<double>(static_cast<float>(sample) / 4096.0f) * 3.3);
  char text[64];
  std::snprintf(text, sizeof text, "The current AD value = %f V \r\n", static_cast<double>(stored));
  return text;
}

std::string hex_line(std::uint16_t sample) {
  char text[64];
  std::snprintf(text, sizeof text, "The current AD value = 0x%04X \r\n", sample);
  return text;
}

std::string vol_line(std::uint16_t vol) {
  char text[64];
  std::snprintf(text, sizeof text, "The current vol = %04d \r\n", vol);
  return text;
}

struct Lines {
  std::string vol, hex, volts;
};

Lines split(const Report& r) {
  const std::size_t a = r.text.find('\n') + 1;
  const std::size_t b = r.text.find('\n', a) + 1;
  return {r.text.substr(0, a), r.text.substr(a, b - a), r.text.substr(b)};
}

// A key released while the pass is inside DAC_OUT1_Set_Vol: the output got
// the set-point of the first read, line 1 must show the one of the second.
TEST(Pass, KeyEventBetweenTheTwoReadsOfVol) {
  const struct Case {
    const char* name;
    int key;
    std::uint16_t vol_before, vol_after;
    std::uint16_t dac_before, dac_after;  // whole volts: 0 V and 1 V
    int irq_exception;
  } cases[] = {
      {"KEY1 across a whole volt", 1, 800, 1000, 0, 1241, kExcEXTI0},
      {"KEY2 across a whole volt", 2, 1000, 800, 1241, 0, kExcEXTI15_10},
  };
  const CodeRange set_vol = code_of("DAC_OUT1_Set_Vol");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = boot();
    Report r = next_report(*b, 0);
    b->write_symbol<std::uint16_t>("vol", c.vol_before);
    b->key_down(c.key);  // the event is the release
    ASSERT_NO_FATAL_FAILURE(run_to_end_of_delay(*b));
    ASSERT_TRUE(step_until(
        *b, [&] { return set_vol.holds(b->pc()); }, 200));

    const std::uint64_t entries = b->exception_stats(c.irq_exception).count;
    b->key_up(c.key);
    ASSERT_TRUE(step_until(
        *b, [&] { return b->exception_stats(c.irq_exception).count > entries && b->current_exception() == 0; }, 1000));
    ASSERT_EQ(b->read_symbol<std::uint16_t>("vol"), c.vol_after);
    ASSERT_TRUE(set_vol.holds(b->pc())) << "the key handler came back into the pass's first step";

    r = next_report(*b, r.end);
    EXPECT_EQ(split(r).vol, vol_line(c.vol_after));
    EXPECT_EQ(b->dac_code(), c.dac_before) << "the output keeps the first read's set-point for this pass";
    r = next_report(*b, r.end);
    EXPECT_EQ(split(r).vol, vol_line(c.vol_after));
    EXPECT_EQ(b->dac_code(), c.dac_after);
  }
}

// Between the computation's read of the sample and line 2's, a new result
// lands before every instruction (the converter's steady input follows, so
// the transfers write the same). Line 3 and line 2 name the value each read
// saw: two reads, the first one for the voltage.
TEST(Pass, NewConversionBetweenTheTwoReadsOfTheSample) {
  constexpr std::uint16_t kFirst = 1000;
  auto b = boot();
  b->set_adc_volts(volts_for_code(kFirst));
  Report r = next_report(*b, 0);
  ASSERT_NO_FATAL_FAILURE(run_to_end_of_delay(*b));
  // Line 1 handed to the transmitter: its last byte waits in the data
  // register until the one before it has left the wire.
  const std::size_t line1 = run_until_text(*b, vol_line(0).substr(0, 24), r.end, 20 * kMs);
  ASSERT_NE(line1, std::string::npos);
  ASSERT_EQ(b->read_symbol<std::uint16_t>("ADC_ConvertedValue"), kFirst);

  // Until line 2's first byte is in the data register, that is after its
  // arguments were read.
  std::uint16_t next = kFirst;
  const bool line2_started = step_until(
      *b,
      [&] {
        if ((b->peek(vbreg::USART1_SR) & kTxe) == 0) return true;
        ++next;
        b->set_adc_volts(volts_for_code(next));
        b->write_symbol<std::uint16_t>("ADC_ConvertedValue", next);
        return false;
      },
      20'000);
  ASSERT_TRUE(line2_started);
  ASSERT_LT(next, 4096) << "the window outlasted the codes";

  r = next_report(*b, r.end);
  const Lines lines = split(r);
  std::optional<std::uint16_t> first;
  std::optional<std::uint16_t> second;
  for (std::uint16_t s = kFirst; s <= next; ++s) {
    if (lines.volts == volts_line(s)) first = s;
    if (lines.hex == hex_line(s)) second = s;
  }
  ASSERT_TRUE(first.has_value()) << lines.volts;
  ASSERT_TRUE(second.has_value()) << lines.hex;
  EXPECT_LT(*first, *second) << "line 2 shows the sample the voltage came from: one read, not two";
  EXPECT_EQ(b->read_symbol<float>("ADC_ConvertedValueLocal"),
            static_cast<float>(static_cast<double>(static_cast<float>(*first) / 4096.0f) * 3.3));
  std::printf("[ reads    ] voltage from result %u, line 2 from result %u of %u\n", *first - kFirst, *second - kFirst,
              next - kFirst);
}

// The countdown delay ends every pass with `isr` at 0; the polled delay
// would leave the handler's count wrapped below zero.
TEST(Pass, IsrIsZeroWhenEachPassStartsAndCountsDownInTheDelay) {
  auto b = boot();
  // `isr` as each output byte landed; a report's first byte lands while its
  // pass is printing, after the delay before it and before the next one.
  std::vector<std::uint32_t> isr_seen(b->output_bytes().size());
  run_watching_output(*b, 3100 * kMs, [&](std::size_t i) {
    isr_seen.resize(i + 1);
    isr_seen[i] = b->read_symbol<std::uint32_t>("isr");
  });
  const std::string out = output_from(*b);
  int passes = 0;
  for (std::size_t p = out.find("The current vol = "); p != std::string::npos;
       p = out.find("The current vol = ", p + 1)) {
    EXPECT_EQ(isr_seen[p], 0u) << "pass " << passes;
    ++passes;
  }
  EXPECT_GE(passes, 4);

  // Inside a delay: the count plus the ticks taken since it began is 1000.
  const Report r = next_report(*b, b->output_bytes().size());
  const std::uint64_t ticks0 = b->exception_stats(kExcSysTick).count;
  for (const Picos at : {1 * kMs, 250 * kMs, 999 * kMs}) {
    b->run_for(r.last_end + at - b->now());
    const std::uint64_t ticks = b->exception_stats(kExcSysTick).count - ticks0;
    EXPECT_EQ(b->read_symbol<std::uint32_t>("isr") + ticks, 1000u) << "after " << at / kMs << " ms";
  }
  ASSERT_NO_FATAL_FAILURE(run_to_end_of_delay(*b));
  EXPECT_EQ(b->exception_stats(kExcSysTick).count - ticks0, 1000u);
}

// Every code 0..4095 through the image's own computation and printf: the
// converter is driven from the analog input, one code a pass. The pass's
// delay is cut short once it has started and the line runs at 1.125 Mbaud,
// so 4096 passes take a few seconds of virtual time; both only shorten
// waits and leave the computation and the formatting alone.
TEST(Pass, EveryConverterCodeReportedAsTheHostComputesIt) {
  auto b = boot();
  b->run_until([&] { return (b->peek(kSysTickCtrl) & 1u) != 0; }, 50 * kMs);
  ASSERT_NE(b->peek(kSysTickCtrl) & 1u, 0u) << "the first pass did not reach its delay";
  constexpr std::uint32_t kFastBrr = 0x40;  // 72 MHz / 64
  b->write32(vbreg::USART1_BRR, kFastBrr);
  std::size_t from = b->output_bytes().size();
  const Picos t0 = b->now();
  int failures = 0;
  for (std::uint32_t code = 0; code <= 4095u; ++code) {
    const auto sample = static_cast<std::uint16_t>(code);
    const auto vol = static_cast<std::uint16_t>(200u * (code % 17u));
    b->set_adc_volts(volts_for_code(sample));
    b->write_symbol<std::uint16_t>("vol", vol);
    b->write_symbol<std::uint32_t>("isr", 0);  // this delay ends now
    const Report r = next_report(*b, from, 10 * kMs);
    from = r.end;
    const std::string want = vol_line(vol) + hex_line(sample) + volts_line(sample);
    if (r.text != want && ++failures <= 10) ADD_FAILURE() << "code " << code << ":\n" << r.text << "want\n" << want;
    // Wait for the next delay before changing the inputs for the next pass.
    ASSERT_TRUE(b->run_until([&] { return (b->peek(kSysTickCtrl) & 1u) != 0; }, 10 * kMs)) << "code " << code;
  }
  EXPECT_EQ(failures, 0);
  std::printf("[ sweep    ] 4096 passes in %.2f s of virtual time\n", static_cast<double>(b->now() - t0) / 1e12);
}

}  // namespace
}  // namespace apptest

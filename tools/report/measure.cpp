#include "measure.hpp"

#include <elf.h>

#include <cstdio>
#include <stdexcept>

#include "vbsim/board.hpp"
#include "vbsim/elf.hpp"

namespace vbreport {
namespace {

using vbsim::Board;
using vbsim::kPicosPerMilli;
using vbsim::kPicosPerSecond;
using vbsim::Picos;

constexpr std::uint64_t kTicksPerMs = 72000;  // SysTick period of the millisecond delay

struct Range {
  std::uint32_t lo = 0, hi = 0;  // [lo, hi)
};

Range function_range(const vbsim::ElfFile& elf, const std::string& name) {
  const auto s = elf.symbol(name);
  if (!s || s->type != STT_FUNC) throw std::runtime_error("image has no function " + name);
  return {s->value & ~1u, (s->value & ~1u) + s->size};
}

bool boot_and_first_report(Board& b) {
  return b.run_until_output("The current AD value = ", 2 * kPicosPerSecond) &&
         b.run_until_output(" V \r\n", kPicosPerSecond);
}

}  // namespace

std::vector<PassCycles> measure_passes(const std::string& elf_path) {
  std::vector<PassCycles> out;
  try {
    const auto elf = vbsim::ElfFile::load(elf_path);
    // The transmit-register test, made to answer "free" at the cost of its
    // normal "free" path: same six instructions, the status register still
    // read, only the answer fixed. Every wait loop then runs its one
    // successful test and no failed poll: the wire wait is gone, the work
    // is unchanged (the characters overwrite each other on the wire, which
    // this board does not look at).
    const Range flag = function_range(elf, "USART_GetFlagStatus");
    const auto code = elf.read(flag.lo, flag.hi - flag.lo);
    auto hw = [&](std::size_t i) { return static_cast<std::uint16_t>(code[2 * i] | code[2 * i + 1] << 8); };
    if (code.size() != 12 || (hw(0) & 0xF800u) != 0x6800u || hw(5) != 0x4770u)
      throw std::runtime_error("USART_GetFlagStatus is not the 6-instruction load/test/return it is expected to be");
    for (std::size_t i = 0; i < 6; ++i)
      if ((hw(i) >> 11) >= 0x1D) throw std::runtime_error("USART_GetFlagStatus holds a 32-bit instruction");
    const std::uint16_t patch[6] = {hw(0), 0x2001u /* movs r0, #1 */, 0xBF00u, 0xBF00u, 0xBF00u, 0x4770u /* bx lr */};

    Board b(elf_path);
    b.write_bytes(flag.lo, patch, sizeof patch);  // before anything has run
    b.run_for(200 * kPicosPerMilli);              // boot and the first report done: inside the first delay
    const auto isr = b.symbol_address("isr");
    if (!isr) throw std::runtime_error("image has no symbol isr");

    auto totals = [&] {
      std::pair<std::uint64_t, std::uint64_t> t{0, 0};  // runs, cycles
      for (int n = 1; n < 16 + 68; ++n) {
        const auto s = b.exception_stats(n);
        t.first += s.count;
        t.second += s.total_cycles;
      }
      return t;
    };

    // Set-point (reached with KEY1 clicks during the delay) and input level
    // of each measured pass; the formatting work depends on the values.
    struct Setting {
      int clicks;
      double volts;
    };
    for (const Setting set :
         {Setting{0, 0.0}, Setting{6, 1.2}, Setting{11, 3.3}, Setting{0, 0.3634}, Setting{0, 2.0}}) {
      PassCycles r;
      b.run_for(5 * kPicosPerMilli);  // into the delay that closed the last pass
      for (int i = 0; i < set.clicks; ++i) b.key_click(1, 5 * kPicosPerMilli);
      b.set_adc_volts(set.volts);
      b.run_for(kPicosPerMilli);  // the last release's handler has run
      r.what = "vol " + std::to_string(b.read_symbol<std::uint16_t>("vol")) + ", input " +
               std::to_string(set.volts).substr(0, 6) + " V";
      // Pass start: the return of the tick that counts the delay out.
      if (!b.run_until([&] { return b.read32(*isr) == 0 && b.current_exception() == 0; }, 2 * kPicosPerSecond))
        throw std::runtime_error("the delay did not end");
      const std::uint64_t c0 = b.cycles();
      const auto t0 = totals();
      const std::uint64_t ticks = b.exception_stats(15).count;
      // End: the first tick of the next delay, exactly 72000 cycles after
      // that delay started its timer.
      if (!b.run_until([&] { return b.exception_stats(15).count > ticks && b.current_exception() == 0; },
                       2 * kPicosPerSecond))
        throw std::runtime_error("the next delay did not start");
      const auto t1 = totals();
      if (t1.first - t0.first != 1)
        r.error = std::to_string(t1.first - t0.first - 1) + " other exceptions inside the measured pass";
      r.thread_cycles = b.cycles() - c0 - (t1.second - t0.second);
      r.ok = r.error.empty() && r.thread_cycles > kTicksPerMs;
      out.push_back(r);
    }
    // The delay's own entry and exit, as in a delay of 0 ms: taken out.
    const std::uint64_t before = b.cycles();
    const auto t0 = totals();
    b.call("SysTick_Delay_ms_INT", {0});
    const auto t1 = totals();
    const std::uint64_t delay0 = b.cycles() - before - (t1.second - t0.second);
    for (auto& r : out) {
      r.delay_overhead = delay0;
      if (r.ok) r.computation = r.thread_cycles - kTicksPerMs - delay0;
    }
  } catch (const std::exception& e) {
    PassCycles r;
    r.error = e.what();
    out.push_back(r);
  }
  return out;
}

std::vector<Probe> probe_handlers(const std::string& elf) {
  std::vector<Probe> out;
  Board b(elf);
  if (!boot_and_first_report(b)) return out;
  b.run_for(100 * kPicosPerMilli);  // well inside the delay: transmitter idle, nothing pending
  auto once = [&](const std::string& what, int exc, auto&& provoke) {
    const auto before = b.exception_stats(exc);
    provoke();
    b.run_for(20 * kPicosPerMilli);
    const auto after = b.exception_stats(exc);
    Probe p{what, exc, after.total_cycles - before.total_cycles, after.count == before.count + 1};
    out.push_back(p);
  };
  for (const char* byte : {"x", "A", "B"})
    once(std::string("USART1, byte '") + byte + "', transmitter idle", 16 + 37, [&] { b.send(byte); });
  once("EXTI0, one KEY1 release", 16 + 6, [&] { b.key_click(1, 10 * kPicosPerMilli); });
  once("EXTI15_10, one KEY2 release", 16 + 40, [&] { b.key_click(2, 10 * kPicosPerMilli); });
  return out;
}

}  // namespace vbreport

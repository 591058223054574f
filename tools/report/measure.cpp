#include "measure.hpp"

#include <elf.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "vbsim/board.hpp"
#include "vbsim/elf.hpp"

namespace vbreport {
namespace {

using vbsim::Board;
using vbsim::kPicosPerMilli;
using vbsim::kPicosPerSecond;
using vbsim::Picos;

struct Range {
  std::uint32_t lo = 0, hi = 0;  // [lo, hi)
  [[nodiscard]] bool has(std::uint32_t a) const { return a >= lo && a < hi; }
};

Range function_range(const vbsim::ElfFile& elf, const std::string& name) {
  const auto s = elf.symbol(name);
  if (!s || s->type != STT_FUNC) throw std::runtime_error("image has no function " + name);
  return {s->value & ~1u, (s->value & ~1u) + s->size};
}

// Loops of a function: every backward branch inside it spans one, from its
// target (the head) to the branch itself.
std::vector<Range> loops_of(const std::string& elf_path, const std::string& objdump, Range fn) {
  char cmd[512];
  std::snprintf(cmd, sizeof cmd, "'%s' -d --no-show-raw-insn --start-address=0x%x --stop-address=0x%x '%s'",
                objdump.c_str(), fn.lo, fn.hi, elf_path.c_str());
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd, "r"), pclose);
  if (!p) throw std::runtime_error("cannot run objdump");
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p.get())) > 0;) text.append(buf, n);
  static const std::regex br(R"(^\s*([0-9a-f]+):\s+(b[a-z]*|cbn?z)(\.[nw])?\s+(?:r\d+, )?([0-9a-f]+) <)");
  std::vector<Range> loops;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, br) || m[2] == "bl" || m[2] == "blx" || m[2] == "bx") continue;
    const auto at = static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16));
    const auto to = static_cast<std::uint32_t>(std::stoul(m[4], nullptr, 16));
    if (to <= at && fn.has(to)) loops.push_back({to, at + 2});
  }
  return loops;
}

// Runs exactly up to the next instruction boundary: an event one picosecond
// ahead ends the stretch after one instruction.
void step(Board& b) {
  bool fired = false;
  b.schedule_at(b.now() + 1, [&fired] { fired = true; });
  b.run_until([&fired] { return fired; }, kPicosPerMilli);
}

bool boot_and_first_report(Board& b) {
  return b.run_until_output("The current AD value = ", 2 * kPicosPerSecond) &&
         b.run_until_output(" V \r\n", kPicosPerSecond);
}

}  // namespace

std::vector<PassCycles> measure_passes(const std::string& elf_path, const std::string& objdump) {
  std::vector<PassCycles> out;
  try {
    const auto elf = vbsim::ElfFile::load(elf_path);
    const Range main_fn = function_range(elf, "main");
    const Range fputc_fn = function_range(elf, "fputc");
    const Range delay_fn = function_range(elf, "SysTick_Delay_ms_INT");
    const auto loops = loops_of(elf_path, objdump, fputc_fn);
    if (loops.empty()) throw std::runtime_error("no wait loop found in fputc");

    Board b(elf_path);
    if (!boot_and_first_report(b)) throw std::runtime_error("no first report");
    const auto isr = b.symbol_address("isr");
    if (!isr) throw std::runtime_error("image has no symbol isr");

    // Set-point (reached with KEY1 clicks during the delay) and input level
    // of each measured pass; the formatting work depends on the values.
    struct Setting {
      int clicks;
      double volts;
    };
    for (const Setting set : {Setting{0, 0.0}, Setting{6, 1.2}, Setting{11, 3.3}, Setting{0, 0.3634}, Setting{0, 2.0}}) {
      PassCycles r;
      b.run_for(5 * kPicosPerMilli);  // into the delay that closed the last pass
      for (int i = 0; i < set.clicks; ++i) b.key_click(1, 5 * kPicosPerMilli);
      b.set_adc_volts(set.volts);
      b.run_for(kPicosPerMilli);  // the last release's handler has run
      r.what = "vol " + std::to_string(b.read_symbol<std::uint16_t>("vol")) + ", input " +
               std::to_string(set.volts).substr(0, 6) + " V";
      // The pass starts when the delay has counted down.
      if (!b.run_until([&] { return b.read32(*isr) == 0 && b.current_exception() == 0; }, 2 * kPicosPerSecond))
        throw std::runtime_error("the delay did not end");

      std::vector<std::uint64_t> exc_before;
      for (int n = 0; n < 16 + 60; ++n) exc_before.push_back(b.exception_stats(n).count);

      bool started = false;
      // A failed poll is a loop iteration that ends by branching back to its
      // head: the instructions from the head (calls included) up to that
      // branch. The last iteration, which found the register free, is work.
      std::map<std::uint32_t, std::uint64_t> since_head;  // per loop head
      std::optional<std::uint32_t> active;                // head last arrived at
      std::uint32_t prev_pc = 0;
      const Picos give_up = b.now() + 100 * kPicosPerMilli;
      for (;;) {
        if (b.now() > give_up) throw std::runtime_error("the pass did not reach the delay within 100 ms");
        const std::uint32_t pc = b.pc();
        const bool thread = b.current_exception() == 0;
        if (thread && !started && main_fn.has(pc)) started = true;
        if (started && thread && pc == delay_fn.lo) break;
        const std::uint64_t i0 = b.instructions(), c0 = b.cycles();
        step(b);
        const std::uint64_t n = b.instructions() - i0;
        ++r.steps;
        r.max_step = std::max(r.max_step, n);
        if (!started) continue;
        if (!thread) {
          r.handler_cycles += b.cycles() - c0;
          continue;
        }
        r.thread_instructions += n;
        for (const Range& l : loops) {
          if (pc != l.lo) continue;
          if (prev_pc > l.lo && prev_pc < l.hi) r.poll_instructions += since_head[l.lo];
          since_head[l.lo] = 0;
          active = l.lo;
        }
        if (active) since_head[*active] += n;
        prev_pc = pc;
      }
      std::uint64_t exceptions = 0;
      for (int n = 0; n < 16 + 60; ++n)
        exceptions += b.exception_stats(n).count - exc_before[static_cast<std::size_t>(n)];
      if (exceptions != 0) r.error = std::to_string(exceptions) + " exceptions inside the measured pass";
      r.ok = r.error.empty();
      out.push_back(r);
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

// vb-report IMAGE.elf: one table of the image's size, stack, handler and
// pass cycle figures and the simulator's speed, each measured on the built
// image or in the simulator, with its target and how it was obtained.
#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "measure.hpp"
#include "soak.hpp"
#include "speed.hpp"
#include "stack_bound.hpp"
#include "vbsim/elf.hpp"

namespace {

// Sections are classed by address, flash 0x08000000-0x0807FFFF and RAM 0x20000000-0x2000FFFF; an
// allocated section outside both ranges is counted nowhere.
constexpr std::uint32_t kFlashBase = 0x08000000, kFlashEnd = 0x08080000;
constexpr std::uint32_t kRamBase = 0x20000000, kRamEnd = 0x20010000;
// The static bound adds this once for each interrupt level stacked on thread code.
constexpr std::uint32_t kExcFrame = 32 + 4;  // 8 stacked words, plus 4 when the frame is realigned to 8

struct Row {
  std::string figure, value, target, status, how;
};

// Rows print in insertion order; a section title is a row whose how is "\x01", which print writes
// alone and leaves out of the column widths.
class Table {
 public:
  // met decides the status: nullopt leaves it blank and uncounted, and false writes MISSED and
  // adds one to missed().
  void add(std::string figure, std::string value, std::string target, std::optional<bool> met, std::string how) {
    rows_.push_back(
        {std::move(figure), std::move(value), std::move(target), met ? (*met ? "met" : "MISSED") : "", std::move(how)});
    if (met && !*met) ++missed_;
  }
  void section(std::string title) { rows_.push_back({std::move(title), "", "", "", "\x01"}); }
  void print(std::ostream& o) const {
    // The minimum widths fit the headings; the status column stays at 6, the length of MISSED.
    std::size_t w[4] = {6, 8, 6, 6};
    for (const auto& r : rows_) {
      if (r.how == "\x01") continue;
      w[0] = std::max(w[0], r.figure.size());
      w[1] = std::max(w[1], r.value.size());
      w[2] = std::max(w[2], r.target.size());
    }
    auto pad = [](const std::string& s, std::size_t n) {
      return s + std::string(n > s.size() ? n - s.size() : 0, ' ');
    };
    o << pad("Figure", w[0]) << "  " << pad("Measured", w[1]) << "  " << pad("Target", w[2]) << "  "
      << pad("Status", w[3]) << "  How it was obtained\n";
    // The rule spans the four columns, the four two-space gaps and 20 characters for the last
    // heading.
    o << std::string(w[0] + w[1] + w[2] + w[3] + 8 + 20, '-') << "\n";
    for (const auto& r : rows_) {
      if (r.how == "\x01") {
        o << r.figure << "\n";
        continue;
      }
      o << pad(r.figure, w[0]) << "  " << pad(r.value, w[1]) << "  " << pad(r.target, w[2]) << "  "
        << pad(r.status, w[3]) << "  " << r.how << "\n";
    }
  }
  [[nodiscard]] int missed() const { return missed_; }

 private:
  std::vector<Row> rows_;
  int missed_ = 0;
};

// Fixed-point text with the given decimals: num(11.5, 2) gives "11.50" and num(60) gives "60".
std::string num(double v, int decimals = 0) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

std::string bytes(std::uint64_t n) { return std::to_string(n) + " B"; }

// Joins the labels root-first with " > "; an empty chain gives an empty string.
std::string chain(const vbreport::StackPath& p) {
  std::string s;
  for (const auto& c : p.chain) s += (s.empty() ? "" : " > ") + c;
  return s;
}

// Exit status 2 means bad arguments, against 1 for a failure while measuring and 0 for a finished
// report.
int usage() {
  std::cerr << "usage: vb-report IMAGE.elf [--soak-seconds S] [--seed N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string elf_path;
  double soak_seconds = 60;
  std::uint64_t seed = 1;
  // The first argument not starting with '-' is the image; a second one, an unknown option or an
  // option missing its value ends in usage(). The seed is read with base 0, so 0x10 is accepted.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--soak-seconds" && i + 1 < argc) soak_seconds = std::stod(argv[++i]);
    else if (a == "--seed" && i + 1 < argc) seed = std::stoull(argv[++i], nullptr, 0);
    else if (!a.empty() && a[0] != '-' && elf_path.empty()) elf_path = a;
    else return usage();
  }
  if (elf_path.empty()) return usage();

  try {
    const auto elf = vbsim::ElfFile::load(elf_path);
    Table t;

    // ---- memory, from the ELF's sections ----
    std::uint64_t vectors = 0;
    std::uint64_t text = 0;
    std::uint64_t rodata = 0;
    std::uint64_t data = 0;
    std::uint64_t bss = 0;
    std::uint64_t stack = 0;
    // The order of tests matters: .isr_vector is checked before code, and .stack before the NOBITS
    // test, so the stack is never counted as zeroed data.
    for (const auto& s : elf.sections()) {
      if (!(s.flags & SHF_ALLOC) || s.size == 0) continue;
      const bool flash = s.addr >= kFlashBase && s.addr < kFlashEnd;
      const bool ram = s.addr >= kRamBase && s.addr < kRamEnd;
      if (flash && s.name == ".isr_vector") vectors += s.size;
      else if (flash && (s.flags & SHF_EXECINSTR)) text += s.size;
      else if (flash) rodata += s.size;
      else if (ram && s.name == ".stack") stack += s.size;
      else if (ram && s.type == SHT_NOBITS) bss += s.size;
      else if (ram) data += s.size;
    }
    // .data also counts toward flash because its initial values are stored there as a load image.
    const std::uint64_t flash = vectors + text + rodata + data;
    t.section("Memory (from the ELF's allocated sections)");
    t.add("Flash: vectors + code + constants + data image",
          bytes(flash) + " (" + num(static_cast<double>(flash) / 1024.0, 2) + " KiB)", "<= 12 KiB (12288 B)",
          flash <= 12288,
          "vectors " + std::to_string(vectors) + " + .text " + std::to_string(text) + " + read-only " +
              std::to_string(rodata) + " + .data load image " + std::to_string(data));
    // For example, a 12-byte .data and a 28-byte zeroed area make exactly 40 B.
    t.add("RAM: data area (initialised + zeroed)", bytes(data + bss), "40 B exactly", data + bss == 40,
          ".data " + std::to_string(data) + " + other zero-filled " + std::to_string(bss) +
              " (RAM sections other than .stack)");
    t.add("RAM: stack", bytes(stack), "1024 B exactly", stack == 1024, ".stack section");
    t.add("RAM: total", bytes(data + bss + stack), "", std::nullopt, "data area + stack; no heap");

    // ---- the soak run that the dynamic figures come from ----
    std::cerr << "vb-report: soak of " << soak_seconds << " s virtual (seed " << seed << ")..." << std::endl;
    vbsoak::SoakOptions so;
    so.elf = elf_path;
    so.seed = seed;
    // Seconds become picoseconds, so the default 60 s is 60 * kPicosPerSecond.
    so.duration = static_cast<vbsim::Picos>(soak_seconds * static_cast<double>(vbsim::kPicosPerSecond));
    const auto soak = vbsoak::run_soak(so);
    // Every soak-based row carries this text, so a failed soak shows in each of them while the
    // numbers still print.
    const std::string soak_how = "max over a " + num(soak_seconds) + " s virtual soak, seed " + std::to_string(seed) +
                                 (soak.ok ? "" : " (the soak FAILED: " + soak.failure + ")");

    // ---- stack ----
    std::cerr << "vb-report: static stack analysis..." << std::endl;
    // .su files are searched for only under the image's own folder.
    const std::string fw_dir = std::filesystem::path(elf_path).parent_path().string();
    const auto sa = vbreport::StackAnalysis::run(elf_path, VB_OBJDUMP, fw_dir);
    const auto fg = sa.deepest("Reset_Handler");
    const auto delay = sa.deepest_via("Reset_Handler", "SysTick_Delay_ms_INT");
    const auto systick = sa.deepest("SysTick_Handler");
    vbreport::StackPath dev;
    // The deepest of the three device handlers stands for any of them; an unbounded one is taken
    // whatever its bytes.
    for (const char* h : {"USART1_IRQHandler", "EXTI0_IRQHandler", "EXTI15_10_IRQHandler"}) {
      auto p = sa.deepest(h);
      if (p.bytes >= dev.bytes || !p.bounded) dev = p;
    }
    const bool bounded = fg.bounded && delay.bounded && systick.bounded && dev.bounded;
    // A device handler can land on the deepest foreground point; SysTick
    // fires only while its timer runs, i.e. inside the delay, and a device
    // handler can land on top of it there.
    const std::uint64_t over_fg = fg.bytes + kExcFrame + dev.bytes;
    // For example, foreground 200 + 36 + device 60 = 296 against delay 120 + 36 + SysTick 40 + 36
    // + 60 = 292 gives a bound of 296.
    const std::uint64_t over_delay = delay.bytes + kExcFrame + systick.bytes + kExcFrame + dev.bytes;
    const std::uint64_t bound = std::max(over_fg, over_delay);
    t.section("Stack");
    t.add("Stack depth seen", bytes(soak.stack_high_water), "<= 512 B", soak.stack_high_water <= 512,
          "deepest SP below the initial SP, " + soak_how);
    // An unbounded result is MISSED whatever its byte count.
    t.add("Stack depth, static bound", bounded ? bytes(bound) : "unbounded", "<= 512 B", bounded && bound <= 512,
          "max(foreground " + std::to_string(fg.bytes) + " + frame " + std::to_string(kExcFrame) +
              " + device handler " + std::to_string(dev.bytes) + ", delay chain " + std::to_string(delay.bytes) +
              " + frame + SysTick " + std::to_string(systick.bytes) +
              " + frame + device handler); frames: 32 B stacked + 4 B realignment");
    t.add("  deepest foreground chain", bytes(fg.bytes), "", std::nullopt,
          chain(fg) + (fg.note.empty() ? "" : " [" + fg.note + "]"));
    t.add("  deepest device handler", bytes(dev.bytes), "", std::nullopt, chain(dev));
    t.add("  delay chain / SysTick", bytes(delay.bytes) + " / " + bytes(systick.bytes), "", std::nullopt, chain(delay));
    // Counts the functions whose .su figure equals the disassembly sum, out of those matched by
    // name.
    std::size_t agree = 0;
    for (const auto& [addr, f] : sa.functions())
      if (f.frame_su && *f.frame_su == f.frame_disasm) ++agree;
    t.add("  method", "", "", std::nullopt,
          "frames: sum of SP decrements per function in the disassembly (library code included)" +
              std::string(sa.su_files() ? ", or the -fstack-usage figure if larger; the two agree on " +
                                              std::to_string(agree) + " of the " + std::to_string(sa.su_matched()) +
                                              " functions found in " + std::to_string(sa.su_files()) + " .su files"
                                        : "; no -fstack-usage (.su) files were found under the image's folder") +
              "; calls: bl and tail branches from the disassembly, indirect calls resolved to the functions whose "
              "address the caller loads or a data section holds; recursion would make it unbounded");

    // ---- handler cycles ----
    std::cerr << "vb-report: handler probes..." << std::endl;
    const auto probes = vbreport::probe_handlers(elf_path);
    // A handler that never ran in the soak reads as 0 cycles and 0 runs.
    auto soak_max = [&](int exc) { return soak.handlers.contains(exc) ? soak.handlers.at(exc).max_cycles : 0; };
    auto soak_runs = [&](int exc) { return soak.handlers.contains(exc) ? soak.handlers.at(exc).count : 0; };
    std::uint64_t usart_free = 0;
    // The most expensive USART1 probe is shown; a figure of 0, as when no USART1 probe ran, counts
    // as missed.
    for (const auto& p : probes)
      if (p.exception == vbsoak::kUsart1) usart_free = std::max(usart_free, p.cycles);
    t.section(
        "Handlers (cycles from the start of entry to the end of the return: entry 12, return 10; a tail-chained "
        "entry 6 and no return for the handler it follows; preempting handlers excluded)");
    t.add("USART1, transmitter free", std::to_string(usart_free), "<= 100", usart_free > 0 && usart_free <= 100,
          "single runs on a quiet board for bytes 'x', 'A', 'B' (most expensive shown)");
    // 6350 is the 6250-cycle allowance for one character of waiting plus the 100-cycle target.
    t.add("USART1, worst case", std::to_string(soak_max(vbsoak::kUsart1)), "<= 6250 + 100 (one char of waiting)",
          soak_max(vbsoak::kUsart1) <= 6350, soak_how + ", " + std::to_string(soak_runs(vbsoak::kUsart1)) + " runs");
    for (const auto& [exc, name] :
         {std::pair{vbsoak::kExti0, "EXTI0 (KEY1)"}, std::pair{vbsoak::kExti15_10, "EXTI15_10 (KEY2)"}}) {
      std::uint64_t single = 0;
      // The last probe for this exception is the one shown, and both it and the soak maximum must
      // be within 80.
      for (const auto& p : probes)
        if (p.exception == exc) single = p.cycles;
      t.add(
          name, std::to_string(soak_max(exc)), "<= 80", soak_max(exc) <= 80 && single <= 80,
          soak_how + ", " + std::to_string(soak_runs(exc)) + " runs; a single clean event: " + std::to_string(single));
    }
    t.add("SysTick", std::to_string(soak_max(vbsoak::kSysTick)), "", std::nullopt,
          soak_how + ", " + std::to_string(soak_runs(vbsoak::kSysTick)) + " runs");

    // ---- report pass ----
    std::cerr << "vb-report: stepping one report pass..." << std::endl;
    const auto passes = vbreport::measure_passes(elf_path);
    t.section("Report pass");
    // Points into passes, which is not changed while the loop runs or before the row is written.
    const vbreport::PassCycles* worst = nullptr;
    std::string all;
    for (const auto& p : passes) {
      // Each failed pass adds its own MISSED row and is left out of the worst pass and the list.
      if (!p.ok) {
        t.add("Report pass computation", "n/a", "<= 20000", false, "measurement failed: " + p.error);
        continue;
      }
      all += (all.empty() ? "" : "; ") + p.what + ": " + std::to_string(p.computation);
      if (!worst || p.computation > worst->computation) worst = &p;
    }
    // When every pass failed, no summary row is added.
    if (worst) {
      t.add("Report pass computation", std::to_string(worst->computation) + " cycles", "<= 20000",
            worst->computation <= 20000,
            "worst of " + std::to_string(passes.size()) + " consecutive passes on a quiet board (" + all +
                "); each: thread-mode cycles from the tick that ends a delay to the first tick of the next delay, "
                "less its 72000-cycle period and the delay function's own entry and exit (" +
                std::to_string(worst->delay_overhead) +
                " cycles, a 0 ms delay); wire wait removed by making the transmit-register test answer 'free' on its "
                "normal six-instruction path (patched in the simulated flash), so no poll fails");
    }

    // ---- simulator speed ----
    std::cerr << "vb-report: simulator speed..." << std::endl;
    const auto sp = vbreport::measure_speed(3, elf_path);
    t.section("Simulator (wall-clock figures of this machine)");
    if (sp.ok) {
      // Formats a processor-time figure with one decimal for the how column.
      auto cpu = [](double v, const char* unit) { return " [processor time: " + num(v, 1) + unit + "]"; };
      t.add("Virtual-to-wall ratio, idle", num(sp.idle_ratio, 1) + "x", ">= 20x", sp.idle_ratio >= 20,
            sp.idle_how + cpu(sp.idle_ratio_cpu, "x"));
      t.add("Virtual-to-wall ratio, firmware", num(sp.firmware_ratio, 1) + "x", "", std::nullopt,
            sp.firmware_how + cpu(sp.firmware_ratio_cpu, "x"));
      t.add("Instructions per second, busy", num(sp.busy_ips / 1e6, 1) + " M/s", "", std::nullopt,
            sp.busy_how + cpu(sp.busy_ips_cpu / 1e6, " M/s") + "; the simulator's own goal is 50 M/s");
    } else {
      t.add("Simulator speed", "n/a", ">= 20x idle", false, sp.error);
    }
    std::cerr << "vb-report: CoreMark against QEMU, firmware idle..." << std::endl;
    const auto peer = vbreport::measure_peer(3, elf_path, VB_COREMARK);
    const std::string idle_how = "the firmware from power-on, 60 s virtual with no input, processor time " +
                                 num(peer.idle_cpu_s * 1e3, 1) + " ms (median of 3)";
    // The ratio row appears only when processor time was measured, so the division never has a
    // zero divisor.
    if (peer.idle_cpu_s > 0)
      t.add("Virtual-to-processor ratio, firmware idle", num(peer.idle_virtual_s / peer.idle_cpu_s, 0) + "x",
            ">= 1000x", peer.idle_virtual_s / peer.idle_cpu_s >= 1000, idle_how);
    // A simulator failure misses the target; a missing QEMU figure leaves the status blank, since
    // there is nothing to compare against.
    if (!peer.sim_ok) {
      t.add("CoreMark, simulator / QEMU", "n/a", "<= 2.0x", false, peer.sim_error);
    } else if (!peer.qemu_ok) {
      t.add("CoreMark, simulator / QEMU", "n/a", "<= 2.0x", std::nullopt,
            "simulator " + num(peer.sim_cpu_s, 2) + " s; no QEMU figure: " + peer.qemu_error);
    } else {
      // A value below 1 means the simulator used less processor time than QEMU for the same
      // CoreMark run.
      const double ratio = peer.sim_cpu_s / peer.qemu_cpu_s;
      t.add("CoreMark, simulator / QEMU", num(ratio, 2) + "x", "<= 2.0x", ratio <= 2.0,
            "processor time to the closing line, median of 3 each: simulator " + num(peer.sim_cpu_s, 2) +
                " s (validated, ends on cycle " + std::to_string(peer.cycles) + "), qemu-system-arm " +
                num(peer.qemu_cpu_s, 2) + " s; as vbsim-coremark");
    }

    // Progress went to stderr with endl so it showed before each long step; the report goes to
    // stdout only after every measurement is done.
    std::cout << "voltbench report for " << elf_path << "\n\n";
    t.print(std::cout);
    std::cout << "\nSoak used for the dynamic figures:\n" << vbsoak::describe(soak);
    // Missed targets are reported only in the text; the exit status is 0 either way.
    std::cout << "\n"
              << (t.missed() == 0 ? "All targets met." : std::to_string(t.missed()) + " target(s) missed.") << "\n";
    return 0;
  } catch (const std::exception& e) {
    // Any exception from loading, analysis or measurement ends the run with status 1 and no table.
    std::cerr << "vb-report: " << e.what() << "\n";
    return 1;
  }
}

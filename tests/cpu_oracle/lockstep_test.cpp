// Whole images on the board and on Unicorn in lockstep (see lockstep.hpp):
// the voltbench firmware, every purpose-built image, and CoreMark. The
// first divergence fails the test with both register files.
//
// Bounded so the suite stays quick: VB_LOCKSTEP_STEPS board steps per image
// (default 200000), VB_LOCKSTEP_COREMARK_STEPS for CoreMark (default five
// times that). `make lockstep LOCKSTEP_STEPS=...` runs the long version.
//
// Known Unicorn faults are listed in lockstep.cpp (kKnownFaults) with the
// manual's rule; the steps they cover are counted, not compared.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lockstep.hpp"

namespace {

std::uint64_t env_count(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  if (end == v || *end != '\0') {
    std::fprintf(stderr, "%s=%s is not a count; using %llu\n", name, v, static_cast<unsigned long long>(fallback));
    return fallback;
  }
  return n;
}

std::uint64_t image_steps() { return env_count("VB_LOCKSTEP_STEPS", 200000); }

struct Image {
  std::string name;
  std::string path;
  std::uint64_t steps;
};

std::vector<Image> images() {
  std::vector<Image> out;
  out.push_back({"voltbench", std::string(VB_FIRMWARE_DIR) + "/voltbench.elf", image_steps()});
  const std::string names = VB_TEST_IMAGES;
  std::size_t from = 0;
  while (from < names.size()) {
    std::size_t to = names.find(',', from);
    if (to == std::string::npos) to = names.size();
    const std::string n = names.substr(from, to - from);
    if (!n.empty()) out.push_back({n, std::string(VB_IMAGES_DIR) + "/" + n + ".elf", image_steps()});
    from = to + 1;
  }
  const char* cm = std::getenv("VB_COREMARK");
  out.push_back(
      {"coremark", cm != nullptr ? cm : VB_COREMARK_ELF, env_count("VB_LOCKSTEP_COREMARK_STEPS", 5 * image_steps())});
  return out;
}

// Images that wait for the host to ask for something are asked, as their
// own tests do, between stretches of the run: each set of writes starts
// the next stretch.
struct Poke {
  const char* symbol;
  std::uint32_t value;
};
struct Scenario {
  const char* image;
  std::vector<std::vector<Poke>> asks;
};
const Scenario kScenarios[] = {
    // Unprivileged Thread mode and back through SVC, a load, a WFE probe,
    // then a load that faults.
    {"core_modes",
     {{{"g_request", 1}},
      {{"g_arg", 0x20000000}, {"g_request", 2}},
      {{"g_arg", 0x20000100}, {"g_request", 3}},
      {{"g_arg", 49999}, {"g_request", 4}},
      {{"g_arg", 0x30000000}, {"g_request", 2}}}},
    // A load in an IT block: not taken, taken from RAM, then faulting with
    // the handler stepping over it.
    {"core_fault",
     {{{"g_run_cond", 0}, {"g_run_addr", 0}, {"g_run", 1}},
      {{"g_run_cond", 1}, {"g_run_addr", 0x20000000}, {"g_run", 1}},
      {{"g_skip", 1}, {"g_run_cond", 1}, {"g_run_addr", 0x30000000}, {"g_run", 1}}}},
};

void add(vbsim::lockstep::Result& total, const vbsim::lockstep::Result& r) {
  total.steps += r.steps;
  total.compared += r.compared;
  total.io_compared += r.io_compared;
  total.ram_checks += r.ram_checks;
  total.reopens += r.reopens;
  for (std::size_t i = 0; i < r.resyncs.size(); ++i) total.resyncs[i] += r.resyncs[i];
  for (const auto& [k, n] : r.known_faults) total.known_faults[k] += n;
  for (const auto& [k, n] : r.faults) total.faults[k] += n;
  total.divergence = r.divergence;
  total.stopped_early = r.stopped_early;
  total.stopped_asleep = r.stopped_asleep;
}

class LockstepImage : public ::testing::TestWithParam<Image> {};

TEST_P(LockstepImage, AgreesWithUnicornInstructionByInstruction) {
  const Image& img = GetParam();
  if (!std::filesystem::exists(img.path)) GTEST_SKIP() << img.path << " is absent";
  vbsim::BoardOptions opts;
  opts.fast_forward = false;  // every iteration of a wait loop is an instruction to compare
  vbsim::Board board(img.path, opts);
  vbsim::lockstep::Lockstep ls(board);
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<std::vector<Poke>>* asks = nullptr;
  for (const Scenario& sc : kScenarios)
    if (img.name == sc.image) asks = &sc.asks;
  vbsim::lockstep::Result r;
  if (asks == nullptr) {
    r = ls.run(img.steps);
  } else {
    const std::uint64_t stretch = img.steps / (asks->size() + 1);
    add(r, ls.run(stretch));
    for (const std::vector<Poke>& ask : *asks) {
      if (r.divergence || r.stopped_early) break;
      for (const Poke& p : ask) board.write_symbol<std::uint32_t>(p.symbol, p.value);
      add(r, ls.run(stretch));
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  std::printf("lockstep %-14s %10llu steps %10llu compared (%llu with peripheral accesses)  %.1f s%s\n",
              img.name.c_str(), static_cast<unsigned long long>(r.steps), static_cast<unsigned long long>(r.compared),
              static_cast<unsigned long long>(r.io_compared), secs,
              r.stopped_early    ? "  (locked up)"
              : r.stopped_asleep ? "  (asleep for good)"
                                 : "");
  for (std::size_t i = 0; i < r.resyncs.size(); ++i) {
    if (r.resyncs[i] == 0) continue;
    std::printf("    resync: %-36s %llu\n", vbsim::lockstep::resync_name(static_cast<vbsim::lockstep::Resync>(i)),
                static_cast<unsigned long long>(r.resyncs[i]));
  }
  if (r.reopens != 0)
    std::printf("    Unicorn opened afresh: %llu times\n", static_cast<unsigned long long>(r.reopens));
  for (const auto& [name, n] : r.faults)
    std::printf("    fault: %s: %llu\n", name.c_str(), static_cast<unsigned long long>(n));
  for (const auto& [name, n] : r.known_faults)
    std::printf("    known Unicorn fault: %s: %llu\n", name.c_str(), static_cast<unsigned long long>(n));
  std::fflush(stdout);
  EXPECT_FALSE(r.divergence) << img.name << ": " << r.divergence.value_or("");
  // A run that compares nothing proves nothing: most instructions the
  // board executed must have been compared.
  const std::uint64_t asleep = r.resyncs[static_cast<std::size_t>(vbsim::lockstep::Resync::kNoInsn)];
  EXPECT_GT(r.compared, (r.steps - asleep) / 2) << img.name << ": most steps were not compared";
}

// The comparison itself: a board disturbed behind the processor's back
// (a register or a RAM byte changed through the debug port after a step)
// must be reported at once, naming what differs.
TEST(Lockstep, ReportsTheFirstDifference) {
  const std::string path = std::string(VB_IMAGES_DIR) + "/core_itblock.elf";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is absent";
  struct Case {
    const char* what;
    int reg;                   // register to change, or -1
    std::uint32_t flip;        // bits flipped in it (or in the RAM byte)
    std::uint32_t ram;         // RAM byte to change when reg < 0
    const char* must_mention;  // in the report
  };
  const Case cases[] = {
      {"a core register", 4, 1u << 7, 0, "  r4 "},
      {"the carry flag", vbsim::DebugPort::kXpsr, 1u << 29, 0, "  xpsr "},
      {"a RAM byte", -1, 0x5A, 0x2000C000, "2000c000: board"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vbsim::BoardOptions opts;
    opts.fast_forward = false;
    vbsim::Board board(path, opts);
    vbsim::lockstep::Lockstep ls(board);
    constexpr std::uint64_t kAt = 3000;
    ls.after_board_step([&](vbsim::DebugPort& port, std::uint64_t step) {
      if (step != kAt) return;
      if (c.reg >= 0) {
        port.write_register(c.reg, port.read_register(c.reg) ^ c.flip);
      } else {
        std::array<std::uint8_t, 1> b{};
        ASSERT_TRUE(port.read_memory(c.ram, b));
        b[0] ^= static_cast<std::uint8_t>(c.flip);
        ASSERT_TRUE(port.write_memory(c.ram, b));
      }
    });
    const vbsim::lockstep::Result r = ls.run(20000);
    ASSERT_TRUE(r.divergence);
    // The line naming it, marked as differing when it is a register row.
    const std::string& d = *r.divergence;
    const std::size_t at = d.find(c.must_mention);
    ASSERT_NE(at, std::string::npos) << d;
    const std::string line = d.substr(at, d.find('\n', at) - at);
    if (c.reg >= 0) EXPECT_NE(line.find("<--"), std::string::npos) << d;
    // Registers at the step itself; RAM no later than the next whole-RAM check.
    EXPECT_LE(r.steps, c.reg >= 0 ? kAt + 1 : kAt + 4096 + 1) << *r.divergence;
  }
}

INSTANTIATE_TEST_SUITE_P(Images, LockstepImage, ::testing::ValuesIn(images()),
                         [](const ::testing::TestParamInfo<Image>& i) { return i.param.name; });

}  // namespace

// vb-soak [--seed N] [--minutes M] [--elf PATH] [--no-fast-forward]
// [--ram-fill zero|pattern|random[:SEED]]: the long soak. Without a seed it
// picks one and prints it; a failing run is replayed with --seed.
// --no-fast-forward runs the simulator without its spin-loop skipping (much
// slower; the timeline must be the same). --ram-fill chooses what RAM holds
// at power-on (default pattern; random without a seed takes the soak's).
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

#include "soak.hpp"

namespace {

int usage(const std::string& why) {
  std::cerr << "vb-soak: " << why
            << "\nusage: vb-soak [--seed N] [--minutes M] [--elf IMAGE.elf] [--no-fast-forward]\n"
               "              [--ram-fill zero|pattern|random[:SEED]]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  vbsoak::SoakOptions o;
  o.elf = std::string(VB_FIRMWARE_DIR) + "/voltbench.elf";
  o.seed =
      std::random_device{}() ^ static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  double minutes = 10;
  std::string fill = "pattern";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      usage("runs the firmware under a random scenario and checks the board's invariants");
      return 0;
    }
    if (a == "--no-fast-forward") {
      o.fast_forward = false;
      continue;
    }
    if (i + 1 >= argc) return usage("missing value after " + a);
    const std::string v = argv[++i];
    char* end = nullptr;
    if (a == "--seed") {
      o.seed = std::strtoull(v.c_str(), &end, 0);
      if (*end) return usage("bad seed " + v);
    } else if (a == "--minutes") {
      minutes = std::strtod(v.c_str(), &end);
      if (*end || !(minutes > 0)) return usage("bad minutes " + v);
    } else if (a == "--elf") {
      o.elf = v;
    } else if (a == "--ram-fill") {
      fill = v;
    } else {
      return usage("unknown option " + a);
    }
  }
  if (fill == "zero") {
    o.ram_fill = vbsim::RamFill::kZero;
  } else if (fill == "pattern") {
    o.ram_fill = vbsim::RamFill::kPattern;
  } else if (fill == "random" || fill.starts_with("random:")) {
    o.ram_fill = vbsim::RamFill::kRandom;
    o.ram_seed = o.seed;
    if (fill != "random") {
      char* end = nullptr;
      const std::string seed = fill.substr(7);
      o.ram_seed = std::strtoull(seed.c_str(), &end, 0);
      if (seed.empty() || *end) return usage("bad RAM fill seed " + seed);
    }
  } else {
    return usage("bad RAM fill " + fill + " (zero, pattern or random[:SEED])");
  }
  o.duration = static_cast<vbsim::Picos>(minutes * 60 * static_cast<double>(vbsim::kPicosPerSecond));
  o.progress = true;
  std::cout << "vb-soak: seed " << o.seed << ", " << minutes << " min virtual, RAM fill " << fill
            << (fill == "random" ? ":" + std::to_string(o.ram_seed) : "") << ", image " << o.elf << std::endl;
  try {
    const auto r = vbsoak::run_soak(o);
    std::cout << vbsoak::describe(r);
    if (!r.ok) {
      std::cout << "replay: vb-soak --seed " << r.seed << " --minutes " << minutes << " --ram-fill " << fill
                << (fill == "random" ? ":" + std::to_string(o.ram_seed) : "") << std::endl;
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "vb-soak: " << e.what() << "\nreplay: vb-soak --seed " << o.seed << std::endl;
    return 1;
  }
}

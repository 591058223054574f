// Runs a fuzz target over files, without libFuzzer: each file under the
// given folders (or each file given) is one input. The normal build links
// every target with this, so ctest replays the seed corpora and the kept
// findings on every run, with or without the sanitizers.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> inputs(const fs::path& where) {
  std::vector<fs::path> out;
  if (fs::is_directory(where)) {
    for (const auto& e : fs::recursive_directory_iterator(where)) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
  } else {
    out.push_back(where);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  long max_rss_mb = 0;
  std::size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--max-rss-mb=", 0) == 0) {
      max_rss_mb = std::stol(arg.substr(13));
      continue;
    }
    if (!fs::exists(arg)) continue;  // a target without kept findings yet
    for (const fs::path& p : inputs(arg)) {
      std::ifstream in(p, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::fprintf(stderr, "fuzz-run: %s\n", p.c_str());
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      ++count;
    }
  }
  if (count == 0) {
    std::fprintf(stderr, "fuzz-run: no inputs\n");
    return 2;
  }
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  const long peak_mb = use.ru_maxrss / 1024;
  std::printf("fuzz-run: %zu inputs, peak memory %ld MB\n", count, peak_mb);
  if (max_rss_mb > 0 && peak_mb > max_rss_mb) {
    std::fprintf(stderr, "fuzz-run: peak memory %ld MB is above the bound of %ld MB\n", peak_mb, max_rss_mb);
    return 1;
  }
  return 0;
}

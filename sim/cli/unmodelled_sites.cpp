// Adapter from the board's record of unmodelled accesses to the grouped
// view the summary needs. Entries may stand for one access each or already
// carry a count and a last time; either way they are grouped here by
// address, PC and direction.
#include <algorithm>
#include <map>
#include <tuple>

#include "findings.hpp"

namespace vbsim::cli {

namespace {

template <typename Entry>
std::uint64_t count_of(const Entry& e) {
  if constexpr (requires { e.count; }) {
    return e.count;
  } else {
    return 1;
  }
}

template <typename Entry>
Picos last_of(const Entry& e) {
  if constexpr (requires { e.last; }) {
    return e.last;
  } else {
    return e.t;
  }
}

}  // namespace

std::vector<UnmodelledSite> unmodelled_sites(const Board& board) {
  std::map<std::tuple<std::uint32_t, std::uint32_t, bool>, UnmodelledSite> by_site;
  for (const UnmodelledAccess& a : board.unmodelled_accesses()) {
    UnmodelledSite& s = by_site[{a.addr, a.pc, a.write}];
    if (s.count == 0) {
      s.addr = a.addr;
      s.pc = a.pc;
      s.write = a.write;
      s.first = a.t;
    }
    s.faulted = s.faulted || a.faulted;
    s.first = std::min(s.first, a.t);
    s.last = std::max(s.last, last_of(a));
    s.count += count_of(a);
  }
  std::vector<UnmodelledSite> out;
  out.reserve(by_site.size());
  for (auto& [key, s] : by_site) out.push_back(s);
  std::stable_sort(out.begin(), out.end(),
                   [](const UnmodelledSite& a, const UnmodelledSite& b) { return a.count > b.count; });
  return out;
}

}  // namespace vbsim::cli

// Adapter from the board's record of unmodelled accesses to the grouped
// view the summary needs. The board keeps one entry per access today; when
// it aggregates by itself, only this file changes.
#include <algorithm>
#include <map>
#include <tuple>

#include "findings.hpp"

namespace vbsim::cli {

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
    s.last = a.t;
    ++s.count;
  }
  std::vector<UnmodelledSite> out;
  out.reserve(by_site.size());
  for (auto& [key, s] : by_site) out.push_back(s);
  std::stable_sort(out.begin(), out.end(),
                   [](const UnmodelledSite& a, const UnmodelledSite& b) { return a.count > b.count; });
  return out;
}

}  // namespace vbsim::cli

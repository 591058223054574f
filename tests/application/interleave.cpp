#include "interleave.hpp"

#include <algorithm>
#include <vector>

namespace apptest {

std::optional<std::size_t> interleave_mismatch(std::string_view merged, std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  // reach[i]: the first p bytes of merged can be split into a[0,i) and b[0,p-i).
  // Equal bytes in a and b make the split ambiguous, so every split is kept.
  std::vector<char> reach(n + 1, 0);
  std::vector<char> next(n + 1, 0);
  reach[0] = 1;
  const std::size_t total = std::min(merged.size(), n + m);
  for (std::size_t p = 0; p < total; ++p) {
    const char c = merged[p];
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    const std::size_t lo = p > m ? p - m : 0;
    const std::size_t hi = std::min(p, n);
    for (std::size_t i = lo; i <= hi; ++i) {
      if (!reach[i]) continue;
      if (i < n && a[i] == c) {
        next[i + 1] = 1;
        any = true;
      }
      if (p - i < m && b[p - i] == c) {
        next[i] = 1;
        any = true;
      }
    }
    if (!any) return p;
    reach.swap(next);
  }
  if (merged.size() != n + m) return total;
  return std::nullopt;
}

}  // namespace apptest

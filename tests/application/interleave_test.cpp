// The merge check is what the flood tests rely on to say "nothing lost,
// nothing reordered", so it gets its own cases, including the awkward one
// where the two streams share byte values.
#include "interleave.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace apptest {
namespace {

struct Case {
  const char* what;
  std::string merged, a, b;
  std::optional<std::size_t> expected;
};

TEST(Interleave, AcceptsMergesAndPinpointsTheFirstBadByte) {
  const Case cases[] = {
      {"both empty", "", "", "", std::nullopt},
      {"only a", "xyz", "xyz", "", std::nullopt},
      {"only b", "xyz", "", "xyz", std::nullopt},
      {"a inside b", "Th12e", "12", "The", std::nullopt},
      {"alternating", "1T2h3e", "123", "The", std::nullopt},
      // The echo of 'e' could be either 'e'; only one split works.
      {"shared bytes need backtracking", "Theee", "ee", "The", std::nullopt},
      {"shared bytes, order of a kept", "aTbahe", "aba", "The", std::nullopt},
      {"a byte of a lost", "T1he3", "123", "The", 4},
      {"a byte of b lost", "T12e3", "123", "The", 3},
      {"a out of order", "T21he3", "123", "The", 1},
      {"a byte replaced", "T1hX3e", "123", "The", 3},
      {"one byte extra", "T1h2e3!", "123", "The", 6},
      {"one byte short at the end", "T1h2e", "123", "The", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(interleave_mismatch(c.merged, c.a, c.b), c.expected);
  }
}

TEST(Interleave, LongStreamsWithEqualBytes) {
  // 1000 copies of 'x' against a text full of 'x': any wrong count shows.
  const std::string a(1000, 'x');
  const std::string b = "xTxhxex";
  std::string merged = a.substr(0, 500) + b + a.substr(500);
  EXPECT_EQ(interleave_mismatch(merged, a, b), std::nullopt);
  merged.erase(700, 1);
  EXPECT_EQ(interleave_mismatch(merged, a, b), merged.size());
}

}  // namespace
}  // namespace apptest

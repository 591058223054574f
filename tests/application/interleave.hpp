// Checks that a byte stream is an order-preserving merge of two others, the
// way the console line carries echoes and report text together.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace apptest {

// nullopt when `merged` is an interleaving of `a` and `b` that keeps each
// one's order and uses every byte of both exactly once. Otherwise the length
// of the longest prefix of `merged` that is still such an interleaving of
// prefixes of `a` and `b` (where the trouble starts).
std::optional<std::size_t> interleave_mismatch(std::string_view merged, std::string_view a, std::string_view b);

}  // namespace apptest

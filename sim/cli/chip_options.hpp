// Command-line values that describe the chip itself (its unique ID).
#pragma once

#include <optional>
#include <string_view>

#include "vbsim/observations.hpp"

namespace vbsim::cli {

// 24 hex digits: the words at 0x1FFFF7E8, 0x1FFFF7EC and 0x1FFFF7F0, in that
// order, 8 digits each, most significant digit first; '-', ':' or '_' may
// separate digits. Throws ParseError on anything else.
[[nodiscard]] Uid parse_uid(std::string_view text);

// zero | pattern | random[:SEED] into opts. Without a seed, random draws one
// and returns it (the caller tells the user, so the run can be repeated).
// Throws ParseError on anything else.
std::optional<std::uint64_t> parse_ram_fill(std::string_view text, BoardOptions& opts);

}  // namespace vbsim::cli

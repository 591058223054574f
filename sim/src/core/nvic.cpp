/*
 * Reads and writes the NVIC's registers as views of the exception state, decoding each offset into
 * a bank and the first line it covers. Enable bits are indexed by IRQ number, while pending and
 * active bits are indexed by exception number, so those banks add 16 to the line. Priority words
 * hold one line per byte.
 */
#include "core/nvic.hpp"

namespace vbsim::core {

namespace {

template <std::size_t N>
std::uint32_t bits_of(const std::array<bool, N>& arr, std::size_t first) {
  // Packs up to 32 flags from first into a word, bit i holding arr[first + i]; lines past N read
  // 0.
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 32 && first + i < N; ++i)
    if (arr[first + i]) v |= 1u << i;
  return v;
}

template <typename Fn>
void each_bit(std::uint32_t v, std::size_t first, std::size_t n, Fn&& fn) {
  // Calls fn for each set bit whose index first + i is below n; bits past the end are dropped.
  for (std::size_t i = 0; i < 32; ++i)
    if (((v >> i) & 1u) && first + i < n) fn(first + i);
}

// The bank (ISER, ICER ...) an offset is in and its first line.
struct Where {
  std::uint32_t bank;
  std::size_t first;
};
Where where(std::uint32_t offset) {
  // For example, offset 0x184 gives bank 0x180 (ICPR) and first line (4 / 4) * 32 = 32.
  const std::uint32_t bank = offset & ~0x7Fu;
  return {bank, ((offset - bank) / 4) * 32};
}

}  // namespace

std::uint32_t Nvic::read(std::uint32_t offset, const ExceptionState& e) {
  if (offset >= IPR) {
    std::uint32_t v = 0;
    for (std::uint32_t i = 0; i < 4; ++i) {
      const std::uint32_t n = offset - IPR + i;
      if (n < kNumIrqs) v |= static_cast<std::uint32_t>(e.ipr[n]) << (8 * i);
    }
    return v;
  }
  const auto [bank, first] = where(offset);
  switch (bank) {
    case ISER:
    case ICER: return bits_of(e.enabled, first);
    case ISPR:
    // ISPR and ICPR read alike, as ISER and ICER do; only writes tell set from clear.
    case ICPR: return bits_of(e.pending, 16 + first);
    case IABR: return bits_of(e.active, 16 + first);
    default: return 0;
  }
}

bool Nvic::write(std::uint32_t offset, std::uint32_t v, std::uint32_t lanes, ExceptionState& e) {
  if (offset >= IPR) {
    for (std::uint32_t i = 0; i < 4; ++i) {
      const std::uint32_t n = offset - IPR + i;
      // Only the upper four bits of a priority are implemented.
      if (((lanes >> (8 * i)) & 0xFFu) != 0 && n < kNumIrqs)
        e.ipr[n] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xF0u);
    }
    return true;
  }
  const auto [bank, first] = where(offset);
  switch (bank) {
    case ISER: each_bit(v, first, kNumIrqs, [&](std::size_t i) { e.enabled[i] = true; }); return true;
    case ICER: each_bit(v, first, kNumIrqs, [&](std::size_t i) { e.enabled[i] = false; }); return true;
    case ISPR: each_bit(v, 16 + first, kNumExceptions, [&](std::size_t x) { e.pending[x] = true; }); return true;
    case ICPR:
      each_bit(v, 16 + first, kNumExceptions, [&](std::size_t x) { e.set_pending(static_cast<int>(x), false); });
      return true;
    default: return false;  // IABR is read-only
  }
}

}  // namespace vbsim::core

// Register blocks described as data: each register is declared once, by
// name, with its offset, reset value and the way each bit takes a write.
// The Model base class derives claims, reset, plain reads and writes, peek
// and the unclocked records from these tables, so a model's own code is
// only its side effects and timing.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace vbsim::dev {

constexpr std::uint32_t bit(unsigned n) { return 1u << n; }

// A named field of several bits.
struct Field {
  std::uint8_t lsb;
  std::uint8_t width;
  [[nodiscard]] constexpr std::uint32_t mask() const {
    return static_cast<std::uint32_t>(((1ull << width) - 1u) << lsb);
  }
  [[nodiscard]] constexpr std::uint32_t get(std::uint32_t reg) const { return (reg & mask()) >> lsb; }
  [[nodiscard]] constexpr std::uint32_t put(std::uint32_t reg, std::uint32_t v) const {
    return (reg & ~mask()) | ((v << lsb) & mask());
  }
};

// One register. Bits not in rw, w1c, w0c or w1t are read-only (the model
// sets them, or they stay at their reset value).
struct Reg {
  std::string_view name;
  std::uint32_t offset;
  std::uint32_t reset = 0;
  std::uint32_t rw = 0;     // plain read/write
  std::uint32_t w1c = 0;    // cleared by writing 1, unchanged by 0
  std::uint32_t w0c = 0;    // cleared by writing 0, unchanged by 1
  std::uint32_t w1t = 0;    // toggled by writing 1, unchanged by 0
  bool write_only = false;  // reads as 0 (set/reset and flag-clear registers)
};

inline constexpr std::size_t kWordsPerBlock = 0x400 / 4;

// A register block: its registers and a word-offset index into them.
struct RegisterTable {
  static constexpr std::uint32_t kWords = 0x400 / 4;  // a 1 KiB block
  std::span<const Reg> regs;
  std::array<std::uint16_t, kWords> index{};  // 0: no register; else position + 1

  // Position of the register at a byte offset, or -1.
  [[nodiscard]] constexpr int find(std::uint32_t offset) const {
    const std::uint32_t w = offset >> 2;
    return w < kWords ? static_cast<int>(index[w]) - 1 : -1;
  }
  // Offset of a register by name; a compile-time error if there is none.
  [[nodiscard]] consteval std::uint32_t at(std::string_view name) const {
    for (const Reg& r : regs)
      if (r.name == name) return r.offset;
    throw std::logic_error("no such register");
  }
};

template <std::size_t N>
consteval RegisterTable make_table(const std::array<Reg, N>& regs) {
  static_assert(N <= kWordsPerBlock, "a block holds at most one register per word");
  RegisterTable t{regs};
  for (std::size_t i = 0; i < N; ++i) {
    const Reg& r = regs[i];
    if ((r.offset & 3u) != 0 || r.offset >= 0x400) throw std::logic_error("register offset");
    if (t.index[r.offset >> 2] != 0) throw std::logic_error("two registers at one offset");
    if (((r.rw & r.w1c) | (r.rw & r.w0c) | (r.w1c & r.w0c) | ((r.rw | r.w1c | r.w0c) & r.w1t)) != 0)
      throw std::logic_error("bit with two write rules");
    t.index[r.offset >> 2] = static_cast<std::uint16_t>(i + 1);
  }
  return t;
}

// Value of a register after a write of value on the byte lanes in mask.
constexpr std::uint32_t apply_write(const Reg& r, std::uint32_t old, std::uint32_t value, std::uint32_t mask) {
  const std::uint32_t rw = mask & r.rw;
  std::uint32_t v = (old & ~rw) | (value & rw);
  v &= ~(value & mask & r.w1c);
  v &= ~(~value & mask & r.w0c);
  v ^= value & mask & r.w1t;
  return v;
}

// The stored values of a block's registers, with the table's reset values
// and write rules. A plain value: copying it copies the registers.
class RegisterFile {
 public:
  explicit RegisterFile(const RegisterTable& table) : table_(&table), values_(table.regs.size()) { reset(); }

  void reset() {
    for (std::size_t i = 0; i < values_.size(); ++i) values_[i] = table_->regs[i].reset;
  }
  [[nodiscard]] const RegisterTable& table() const { return *table_; }
  [[nodiscard]] bool claims(std::uint32_t offset) const { return table_->find(offset) >= 0; }
  // An offset with no register in the table reads 0 and keeps no write, as
  // the bus treats a reserved address.
  [[nodiscard]] std::uint32_t& at(std::uint32_t offset) {
    const int i = table_->find(offset);
    if (i < 0) return none_ = 0;
    return values_[static_cast<std::size_t>(i)];
  }
  [[nodiscard]] std::uint32_t at(std::uint32_t offset) const {
    const int i = table_->find(offset);
    return i < 0 ? 0u : values_[static_cast<std::size_t>(i)];
  }
  // What a plain read shows: the stored value, or 0 for a write-only register.
  [[nodiscard]] std::uint32_t readable(std::uint32_t offset) const {
    const std::size_t i = slot(offset);
    return table_->regs[i].write_only ? 0u : values_[i];
  }
  // A write by the table's rules; returns the old value.
  std::uint32_t store(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
    const std::size_t i = slot(offset);
    const std::uint32_t old = values_[i];
    values_[i] = apply_write(table_->regs[i], old, value, mask);
    return old;
  }
  [[nodiscard]] std::uint32_t written(std::uint32_t offset, std::uint32_t old, std::uint32_t value,
                                      std::uint32_t mask) const {
    return apply_write(table_->regs[slot(offset)], old, value, mask);
  }

 private:
  [[nodiscard]] std::size_t slot(std::uint32_t offset) const { return static_cast<std::size_t>(table_->find(offset)); }

  const RegisterTable* table_;  // the block's description (static), not state
  std::vector<std::uint32_t> values_;
  std::uint32_t none_ = 0;  // what a write to an absent register lands in, dropped
};

}  // namespace vbsim::dev

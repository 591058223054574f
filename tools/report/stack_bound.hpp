// Static upper bound of the stack an image can use: per-function frames from
// the disassembly (every instruction that lowers SP, summed) and from the
// compiler's -fstack-usage files where they exist (the larger wins), a call
// graph from the disassembly (direct calls, tail branches, and indirect
// calls resolved to the functions whose address the caller loads from its
// own literal pool or that any data section holds), and the deepest path
// from a root.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vbreport {

struct FunctionInfo {
  std::string name;
  std::uint32_t addr = 0;  // Thumb bit clear
  std::uint32_t size = 0;
  std::uint32_t frame_disasm = 0;         // bytes, sum of SP decrements
  std::optional<std::uint32_t> frame_su;  // from a .su file
  std::string su_qualifier;               // static / dynamic / dynamic,bounded
  bool dynamic_sp = false;                // SP moved by a register amount
  std::set<std::uint32_t> callees;        // direct and tail calls
  bool indirect = false;                  // has an indirect call or jump
  std::set<std::uint32_t> pool_funcs;     // function addresses in its literals
  [[nodiscard]] std::uint32_t frame() const { return std::max(frame_disasm, frame_su.value_or(0)); }
};

struct StackPath {
  bool bounded = true;
  std::uint32_t bytes = 0;
  std::vector<std::string> chain;  // root first, "name(frame)"
  std::string note;                // why unbounded
};

class StackAnalysis {
 public:
  // objdump: the cross objdump program; su_dir: directory searched
  // recursively for .su files (may hold none).
  static StackAnalysis run(const std::string& elf_path, const std::string& objdump, const std::string& su_dir);

  [[nodiscard]] StackPath deepest(const std::string& root) const;
  // Deepest stack while `target` runs when entered from `root`: the frames
  // of the heaviest call path from root down to target, plus deepest(target).
  [[nodiscard]] StackPath deepest_via(const std::string& root, const std::string& target) const;
  [[nodiscard]] const std::map<std::uint32_t, FunctionInfo>& functions() const { return funcs_; }
  [[nodiscard]] std::size_t su_files() const { return su_files_; }
  [[nodiscard]] std::size_t su_matched() const { return su_matched_; }
  [[nodiscard]] const std::set<std::uint32_t>& data_funcs() const { return data_funcs_; }

 private:
  [[nodiscard]] std::optional<std::uint32_t> find(const std::string& name) const;
  [[nodiscard]] std::set<std::uint32_t> callees_of(const FunctionInfo& f) const;
  StackPath walk(std::uint32_t addr, std::vector<std::uint32_t>& stack, std::map<std::uint32_t, StackPath>& memo) const;
  std::map<std::uint32_t, FunctionInfo> funcs_;
  std::set<std::uint32_t> data_funcs_;  // address taken in a data section
  std::size_t su_files_ = 0, su_matched_ = 0;
};

}  // namespace vbreport

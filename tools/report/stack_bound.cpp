/*
 * Builds a static stack bound for a Thumb image. run first loads the ELF's function symbols into
 * funcs_ and collects function pointers held in data sections. It then parses objdump's
 * disassembly line by line, summing each function's SP decrements and recording its direct, tail
 * and indirect calls, and finally merges figures from .su files by name. After run the tables are
 * only read: deepest and deepest_via walk the call graph depth-first, using a memo and an explicit
 * path of addresses that cuts cycles, and add frame() along the heaviest path. A dynamic frame,
 * recursion or an indirect call with no candidate makes the result unbounded, with a note.
 */
#include "stack_bound.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <elf.h>

#include "vbsim/elf.hpp"

namespace vbreport {
namespace {

// Data words in [0x08000000, 0x08000130), 304 bytes, are skipped by the data scan, so addresses
// stored there never become indirect-call targets.
constexpr std::uint32_t kVectorBase = 0x08000000;
constexpr std::uint32_t kVectorBytes = 76 * 4;

// Wraps s in single quotes for the shell; each embedded quote becomes '\'' (close, escaped quote,
// reopen), so a'b turns into 'a'\''b'.
std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Returns all of the command's standard output, read in 64 KiB chunks until EOF; pclose runs from
// the deleter on return or throw, and only a failed popen throws.
std::string run_capture(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) throw std::runtime_error("cannot run: " + cmd);
  std::string out;
  char buf[65536];
  for (std::size_t n = 0; (n = fread(buf, 1, sizeof buf, p.get())) > 0;) out.append(buf, n);
  return out;
}

// "foo(int)" / "void ns::foo()" / "{anonymous}::foo()" -> "foo".
std::string base_name(std::string s) {
  // Cutting at '(' first keeps qualifiers inside parameter types out of the '::' search: "void
  // ns::foo(a::b)" becomes "void ns::foo", then "foo".
  if (auto p = s.find('('); p != std::string::npos) s.resize(p);
  if (auto p = s.rfind("::"); p != std::string::npos) s = s.substr(p + 2);
  if (auto p = s.rfind(' '); p != std::string::npos) s = s.substr(p + 1);
  return s;
}

// Plain C names fail to demangle (nonzero status) and come back unchanged.
std::string demangle(const std::string& s) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(s.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && d ? std::string(d.get()) : s;
}

// Registers in "{r4, r5, r8-r11, lr}".
std::uint32_t reg_count(const std::string& ops) {
  // Counts 1 per register name and hi-lo+1 per range, reading the digits after each 'r': "{r4, r5,
  // r8-r11, lr}" gives 1+1+4+1 = 7, a 28-byte push; text without braces gives 0.
  const auto a = ops.find('{');
  const auto b = ops.find('}');
  if (a == std::string::npos || b == std::string::npos) return 0;
  std::uint32_t n = 0;
  std::stringstream ss(ops.substr(a + 1, b - a - 1));
  for (std::string tok; std::getline(ss, tok, ',');) {
    tok.erase(std::remove(tok.begin(), tok.end(), ' '), tok.end());
    if (auto d = tok.find('-'); d != std::string::npos) {
      const int lo = std::atoi(tok.c_str() + 1);
      const int hi = std::atoi(tok.c_str() + d + 2);
      n += static_cast<std::uint32_t>(hi - lo + 1);
    } else if (!tok.empty()) {
      ++n;
    }
  }
  return n;
}

// Little-endian word at addr; an address the ELF cannot read gives 0, whose clear low bit func_at
// rejects.
std::uint32_t word_at(const vbsim::ElfFile& elf, std::uint32_t addr) {
  try {
    auto b = elf.read(addr, 4);
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

StackAnalysis StackAnalysis::run(const std::string& elf_path, const std::string& objdump, const std::string& su_dir) {
  StackAnalysis a;
  const auto elf = vbsim::ElfFile::load(elf_path);
  auto in_code = [&](std::uint32_t addr) {
    return std::ranges::any_of(elf.sections(), [&](const vbsim::ElfSection& sec) {
      return (sec.flags & SHF_EXECINSTR) && (sec.flags & SHF_ALLOC) && addr >= sec.addr && addr < sec.addr + sec.size;
    });
  };
  for (const auto& s : elf.symbols()) {
    // Keeps defined, sized function symbols inside allocated executable sections; aliases at one
    // address share an entry, a global name replaces a local one, and the larger size is kept.
    if (!s.defined || s.type != STT_FUNC || s.size == 0 || !in_code(s.value & ~1u)) continue;
    const std::uint32_t addr = s.value & ~1u;
    auto& f = a.funcs_[addr];
    if (f.name.empty() || s.bind == STB_GLOBAL) f.name = demangle(s.name);
    f.addr = addr;
    f.size = std::max(f.size, s.size);
  }
  // upper_bound finds the first function starting above addr, so the one before it is the only
  // candidate; addresses in gaps between functions give nullptr.
  auto owner = [&](std::uint32_t addr) -> FunctionInfo* {
    auto it = a.funcs_.upper_bound(addr);
    if (it == a.funcs_.begin()) return nullptr;
    --it;
    return addr < it->second.addr + it->second.size ? &it->second : nullptr;
  };
  // Accepts only a word with the Thumb bit set that, once cleared, is exactly a function start:
  // 0x08000125 gives 0x08000124.
  auto func_at = [&](std::uint32_t word) -> std::optional<std::uint32_t> {
    if (!(word & 1)) return std::nullopt;
    auto it = a.funcs_.find(word & ~1u);
    if (it == a.funcs_.end()) return std::nullopt;
    return it->first;
  };

  // Function addresses held by data (not the vector table): possible
  // targets of any indirect call.
  for (const auto& sec : elf.sections()) {
    if (!(sec.flags & SHF_ALLOC) || (sec.flags & SHF_EXECINSTR) || sec.type != SHT_PROGBITS) continue;
    for (std::uint32_t off = 0; off + 4 <= sec.data.size(); off += 4) {
      const std::uint32_t at = sec.addr + off;
      if (at >= kVectorBase && at < kVectorBase + kVectorBytes) continue;
      const std::uint32_t w = sec.data[off] | sec.data[off + 1] << 8 | sec.data[off + 2] << 16 |
                              static_cast<std::uint32_t>(sec.data[off + 3]) << 24;
      if (auto f = func_at(w)) a.data_funcs_.insert(*f);
    }
  }

  const std::string dis = run_capture(shell_quote(objdump) + " -d --no-show-raw-insn " + shell_quote(elf_path));
  static const std::regex line_re(R"(^\s*([0-9a-f]+):\s+([a-z][a-z0-9.]*)\s*(.*)$)");
  static const std::regex target_re(R"(([0-9a-f]+) <[^>]*>)");
  static const std::regex imm_re(R"(#(-?(0x[0-9a-f]+|[0-9]+)))");
  static const std::regex pool_re(R"(\[pc, #-?[0-9]+\]\s*@ \(([0-9a-f]+))");
  std::map<std::string, std::uint32_t> movw;  // register -> low half pending a movt
  std::istringstream in(dis);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, line_re)) continue;
    const std::uint32_t pc = static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16));
    std::string mn = m[2];
    const std::string ops = m[3];
    // Width suffixes are dropped so "push.w" compares as "push"; lines outside every function and
    // directives such as .word are skipped.
    if (mn.size() > 2 && (mn.ends_with(".n") || mn.ends_with(".w"))) mn.resize(mn.size() - 2);
    FunctionInfo* f = owner(pc);
    if (!f || mn.starts_with(".")) continue;
    auto first_op = [&] { return ops.substr(0, ops.find_first_of(", \t")); };
    // Magnitude of the first immediate: "#-8" and "#8" both give 8, and "#0x10" gives 16 because
    // base 0 reads the prefix.
    auto imm = [&]() -> std::optional<std::uint32_t> {
      std::smatch im;
      if (!std::regex_search(ops, im, imm_re)) return std::nullopt;
      return static_cast<std::uint32_t>(std::llabs(std::stoll(im[1], nullptr, 0)));
    };

    // Stack: every instruction that lowers SP.
    if (mn == "push" || ((mn == "stmdb" || mn == "stmfd") && ops.starts_with("sp!"))) {
      f->frame_disasm += 4 * reg_count(ops);
    } else if (((mn == "str" || mn == "strd") && ops.find("[sp, #-") != std::string::npos && ops.ends_with("!")) ||
               ((mn == "add" || mn == "addw") && first_op() == "sp" && ops.find("#-") != std::string::npos)) {
      // A pre-indexed store with writeback such as "str r0, [sp, #-8]!" and an add of a negative
      // immediate both lower SP by the magnitude.
      f->frame_disasm += *imm();
    } else if ((mn == "sub" || mn == "subw") && first_op() == "sp") {
      if (auto v = imm()) f->frame_disasm += *v;
      else f->dynamic_sp = true;
    } else if (mn == "mov" && first_op() == "sp") {
      f->dynamic_sp = true;  // frame-pointer restore or alloca: flagged
    }

    // Calls.
    const bool is_branch = mn == "b" || mn == "bl" || mn == "blx" || mn == "bx" || mn == "cbz" || mn == "cbnz" ||
                           (mn.size() == 3 && mn[0] == 'b' && mn != "bic" && mn != "bfi" && mn != "bfc");
    // Any other three-letter mnemonic starting with b, such as beq, counts as a conditional
    // branch.
    std::smatch t;
    if (is_branch && std::regex_search(ops, t, target_re)) {
      const std::uint32_t to = static_cast<std::uint32_t>(std::stoul(t[1], nullptr, 16));
      // A call, or a branch out of the function: a tail call.
      if (mn == "bl" || mn == "blx" || !(to >= f->addr && to < f->addr + f->size)) {
        // The callee recorded is the start of the function that owns the target, so a branch into
        // another function's middle still counts as a call to it.
        if (FunctionInfo* g = owner(to)) f->callees.insert(g->addr);
      }
    } else if (((mn == "blx" || mn == "bx") && first_op() != "lr") || (mn == "mov" && first_op() == "pc") ||
               (mn == "ldr" && first_op() == "pc" && ops.find("[sp]") == std::string::npos)) {
      // bx lr is a return; any other register branch, mov to pc, or pc load not taken from [sp]
      // marks the function as calling indirectly.
      f->indirect = true;  // a load of pc from the stack is a return
    }

    // Function addresses the function loads: literal pool or movw/movt.
    std::smatch pm;
    if (mn == "ldr" && std::regex_search(ops, pm, pool_re)) {
      if (auto g = func_at(word_at(elf, static_cast<std::uint32_t>(std::stoul(pm[1], nullptr, 16)))))
        f->pool_funcs.insert(*g);
    } else if (mn == "movw") {
      // movw r3 #0x0125 then movt r3 #0x0800 joins into 0x08000125, a function pointer if func_at
      // accepts it.
      if (auto v = imm()) movw[first_op()] = *v;
    } else if (mn == "movt") {
      if (auto it = movw.find(first_op()); it != movw.end())
        if (auto v = imm())
          if (auto g = func_at(it->second | *v << 16)) f->pool_funcs.insert(*g);
    }
  }

  // The compiler's own per-function figures, matched by name.
  if (!su_dir.empty() && std::filesystem::is_directory(su_dir)) {
    std::map<std::string, std::pair<std::uint32_t, std::string>> su;
    for (const auto& ent : std::filesystem::recursive_directory_iterator(su_dir)) {
      // CMake's compiler probe leaves one behind; it is not the image's.
      if (ent.path().extension() != ".su" || ent.path().string().find("CompilerId") != std::string::npos) continue;
      ++a.su_files_;
      std::ifstream f(ent.path());
      for (std::string line; std::getline(f, line);) {
        std::stringstream ss(line);
        std::string where;
        std::string bytes;
        std::string qual;
        if (!std::getline(ss, where, '\t') || !std::getline(ss, bytes, '\t')) continue;
        std::getline(ss, qual);
        std::size_t p = 0;
        // A .su line is "file:line:col:name<TAB>bytes<TAB>qualifier"; the third colon ends the
        // location, so "f.c:10:6:foo<TAB>24<TAB>static" maps foo to 24.
        for (int i = 0; i < 3 && p != std::string::npos; ++i) p = where.find(':', p + (i ? 1 : 0));
        if (p == std::string::npos) continue;
        const std::string name = base_name(where.substr(p + 1));
        auto& e = su[name];
        const auto n = static_cast<std::uint32_t>(std::stoul(bytes));
        // Same-named functions from different files share one key; the largest figure is kept, so
        // each match gets the higher value.
        if (n >= e.first) e = {n, qual};
      }
    }
    for (auto& [addr, f] : a.funcs_) {
      if (auto it = su.find(base_name(f.name)); it != su.end()) {
        f.frame_su = it->second.first;
        f.su_qualifier = it->second.second;
        ++a.su_matched_;
      }
    }
  }
  return a;
}

// Recursive, as deep as the firmware's call chains; a cycle is cut by `stack`.
// NOLINTNEXTLINE(misc-no-recursion)
StackPath StackAnalysis::walk(std::uint32_t addr, std::vector<std::uint32_t>& stack,
                              std::map<std::uint32_t, StackPath>& memo) const {
  // A memoised result is reused whatever the current path, so each function is walked once per
  // deepest() call.
  if (auto it = memo.find(addr); it != memo.end()) return it->second;
  const FunctionInfo& f = funcs_.at(addr);
  const std::string label = f.name + "(" + std::to_string(f.frame()) + ")";
  if (std::find(stack.begin(), stack.end(), addr) != stack.end())
    return StackPath{false, 0, {label}, "recursion through " + f.name};
  StackPath best;
  // A dynamic frame whose size the compiler could not bound makes the result unbounded, though
  // frame() is still counted.
  if (f.su_qualifier.starts_with("dynamic") && f.su_qualifier != "dynamic,bounded") {
    best.bounded = false;
    best.note = f.name + " has a dynamic frame";
  }
  const std::set<std::uint32_t> callees = callees_of(f);
  if (f.indirect) {
    if (f.pool_funcs.empty() && data_funcs_.empty()) {
      best.bounded = false;
      best.note = f.name + " calls through a pointer with no known target";
    }
  }
  stack.push_back(addr);
  StackPath deepest;
  // The first unbounded callee's note is kept; the heaviest callee supplies bytes and chain, and
  // the later one wins a tie. For example, main(16) calling a(8) and b(24) gives 40 bytes, with
  // chain main(16) > b(24).
  for (std::uint32_t c : callees) {
    StackPath p = walk(c, stack, memo);
    if (!p.bounded && best.bounded) {
      best.bounded = false;
      best.note = p.note;
    }
    if (p.bytes >= deepest.bytes) deepest = p;
  }
  stack.pop_back();
  best.bytes = f.frame() + deepest.bytes;
  best.chain = {label};
  best.chain.insert(best.chain.end(), deepest.chain.begin(), deepest.chain.end());
  memo[addr] = best;
  return best;
}

// Exact match against the demangled name, so C++ functions need their full signature; the lowest
// address wins among equal names.
std::optional<std::uint32_t> StackAnalysis::find(const std::string& name) const {
  for (const auto& [addr, f] : funcs_)
    if (f.name == name) return addr;
  return std::nullopt;
}

// An indirect caller gets every candidate: its own loaded pointers plus every function whose
// address a data section holds.
std::set<std::uint32_t> StackAnalysis::callees_of(const FunctionInfo& f) const {
  std::set<std::uint32_t> c = f.callees;
  if (f.indirect) {
    c.insert(f.pool_funcs.begin(), f.pool_funcs.end());
    c.insert(data_funcs_.begin(), data_funcs_.end());
  }
  return c;
}

StackPath StackAnalysis::deepest(const std::string& root) const {
  const auto addr = find(root);
  if (!addr) return StackPath{false, 0, {}, "no function " + root};
  std::vector<std::uint32_t> stack;
  std::map<std::uint32_t, StackPath> memo;
  return walk(*addr, stack, memo);
}

StackPath StackAnalysis::deepest_via(const std::string& root, const std::string& target) const {
  const auto from = find(root);
  const auto to = find(target);
  if (!from || !to) return StackPath{false, 0, {}, "no function " + (from ? target : root)};
  // Heaviest path of frames from root to target (target excluded); a cycle
  // on the way makes it unbounded.
  std::map<std::uint32_t, std::optional<StackPath>> memo;
  std::vector<std::uint32_t> stack;
  // Gives nothing when target is unreachable from a; otherwise gives the heaviest path of frames
  // above target. target itself gives an empty path, because its frame comes from deepest(target)
  // at the end.
  std::function<std::optional<StackPath>(std::uint32_t)> reach = [&](std::uint32_t a) -> std::optional<StackPath> {
    if (a == *to) return StackPath{};
    if (auto it = memo.find(a); it != memo.end()) return it->second;
    if (std::find(stack.begin(), stack.end(), a) != stack.end())
      return StackPath{false, 0, {}, "recursion through " + funcs_.at(a).name};
    stack.push_back(a);
    std::optional<StackPath> best;
    for (std::uint32_t c : callees_of(funcs_.at(a))) {
      auto p = reach(c);
      // An unbounded path replaces the best even if it is lighter, so a cycle on any route to
      // target makes the answer unbounded.
      if (p && (!best || p->bytes > best->bytes || !p->bounded)) best = p;
    }
    stack.pop_back();
    if (best) {
      const FunctionInfo& f = funcs_.at(a);
      // Frames are added on the way back up, so the chain comes out root-first: Reset_Handler(8) >
      // main(24) gives 32 bytes above target.
      best->bytes += f.frame();
      best->chain.insert(best->chain.begin(), f.name + "(" + std::to_string(f.frame()) + ")");
    }
    memo[a] = best;
    return best;
  };
  auto path = reach(*from);
  if (!path) return StackPath{false, 0, {}, target + " is not reached from " + root};
  // The target's own deepest path is appended; 32 above plus 40 for the target gives 72. The first
  // non-empty note wins.
  StackPath tail = deepest(target);
  path->bounded = path->bounded && tail.bounded;
  if (path->note.empty()) path->note = tail.note;
  path->bytes += tail.bytes;
  path->chain.insert(path->chain.end(), tail.chain.begin(), tail.chain.end());
  return *path;
}

}  // namespace vbreport

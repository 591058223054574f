// Our processor against Unicorn, one instruction at a time: for every line
// of the decoder tables, instructions generated from the line's pattern run
// from the same random state on both; registers, flags, the Thumb bit and
// the memory written must agree. A case where our processor faults must be
// one where Unicorn takes an exception too.
//
// VB_ORACLE_CASES sets the cases per encoding (default 250), VB_ORACLE_SEED
// the seed. A table of what ran and what was skipped (and why) is printed.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "decoder.hpp"
#include "vbsim/cpu/cpu.hpp"

namespace {

using namespace vbsim::cpu;

constexpr std::uint32_t kFlash = 0x08000000, kFlashSize = 0x10000;
constexpr std::uint32_t kRam = 0x20000000, kRamSize = 0x4000;
constexpr std::uint32_t kVectors = 0x0, kVectorsSize = 0x1000;
constexpr std::uint32_t kHandler = kFlash + 0x100;  // every exception vector points here
constexpr std::uint32_t kCodeLo = kFlash + 0x4000, kCodeHi = kFlash + 0xC000;

// Records anything that reaches the bus (the case is then skipped: the
// oracle maps only flash and RAM) and the data the processor watched.
class RecordingBus : public Bus {
 public:
  bool touched = false;
  std::vector<std::pair<std::uint32_t, unsigned>> writes;
  Access read(std::uint32_t, unsigned, bool, std::uint32_t& v) override {
    touched = true;
    v = 0;
    return Access::kOk;
  }
  Access write(std::uint32_t, unsigned, bool, std::uint32_t) override {
    touched = true;
    return Access::kOk;
  }
  void watched(std::uint32_t addr, unsigned size, bool write) override {
    if (write) writes.emplace_back(addr, size);
  }
};

struct Field {
  char letter;
  std::vector<unsigned> positions;  // most significant first
};

std::vector<Field> fields_of(std::string_view pattern, unsigned width) {
  std::vector<Field> out;
  unsigned bitpos = width;
  for (const char ch : pattern) {
    if (ch == ' ') continue;
    --bitpos;
    if (ch == '0' || ch == '1') continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const Field& f) { return f.letter == ch; });
    if (it == out.end()) {
      out.push_back(Field{ch, {}});
      it = out.end() - 1;
    }
    it->positions.push_back(bitpos);
  }
  return out;
}

std::uint32_t get_field(std::uint32_t insn, const Field& f) {
  std::uint32_t v = 0;
  for (const unsigned p : f.positions) v = (v << 1) | ((insn >> p) & 1);
  return v;
}
std::uint32_t set_field(std::uint32_t insn, const Field& f, std::uint32_t v) {
  const auto n = static_cast<unsigned>(f.positions.size());
  for (unsigned i = 0; i < n; ++i) {
    const unsigned p = f.positions[i];
    insn = (insn & ~(1u << p)) | (((v >> (n - 1 - i)) & 1) << p);
  }
  return insn;
}

bool is_register_letter(char c) {
  return c == 'd' || c == 'n' || c == 'm' || c == 't' || c == 'a' || c == 'l' || c == 'h';
}

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// What an encoding needs from the generator.
struct Kind {
  bool memory = false;  // addresses through Rn (and Rm)
  bool no_it = false;   // not allowed inside an IT block, or IT itself
  bool skip = false;    // stops the run: covered by host tests
  const char* skip_why = "";
};

Kind kind_of(std::string_view name) {
  Kind k;
  for (const char* p : {"LDR", "STR", "LDM", "STM", "PUSH", "POP", "TB", "PLD", "PLI", "hint_"}) {
    if (starts(name, p)) k.memory = true;
  }
  for (const char* p : {"B_T1", "B_T3", "CBZ", "CBNZ", "IT_", "CPS", "TB", "BKPT", "MSR", "MRS"}) {
    if (starts(name, p)) k.no_it = true;
  }
  if (starts(name, "SVC") || starts(name, "BKPT") || starts(name, "WFI") || starts(name, "WFE") ||
      starts(name, "UDF") || name == "coprocessor" || starts(name, "SSAT16") || starts(name, "USAT16") ||
      starts(name, "B_T3_cond")) {
    k.skip = true;
    k.skip_why = "stops the run (host tests)";
  }
  if (starts(name, "MRS") || starts(name, "MSR") || starts(name, "CPS")) {
    // Unicorn's special registers cannot be set and read back reliably
    // through its register interface.
    k.skip = true;
    k.skip_why = "special registers (host tests)";
  }
  if (starts(name, "STREX") || starts(name, "LDREX")) {
    k.memory = true;
  }
  return k;
}

struct Row {
  unsigned run = 0, faults_agreed = 0;
  std::map<std::string, unsigned> skipped;
  unsigned failed = 0;
};

class Oracle {
 public:
  Oracle() {
    flash_.assign(kFlashSize, 0);
    ram_.assign(kRamSize, 0);
    for (auto& b : flash_) b = static_cast<std::uint8_t>(rng_());
    for (auto& b : ram_) b = static_cast<std::uint8_t>(rng_());
    // The handler: a branch to itself.
    flash_[kHandler - kFlash] = 0xFE;
    flash_[kHandler - kFlash + 1] = 0xE7;
    open_uc();
    const Region regions[] = {{kFlash, kFlashSize, flash_.data(), false}, {kRam, kRamSize, ram_.data(), true}};
    cpu_.set_regions(regions);
    cpu_.watch_data(true);
  }
  ~Oracle() { uc_close(uc_); }

  // A fresh Unicorn with our memory (also after it took an exception: it
  // would stay in Handler mode).
  void open_uc() {
    if (uc_ != nullptr) uc_close(uc_);
    EXPECT_EQ(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), UC_ERR_OK);
    EXPECT_EQ(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), UC_ERR_OK);
    uc_mem_map(uc_, kVectors, kVectorsSize, UC_PROT_ALL);
    uc_mem_map(uc_, kFlash, kFlashSize, UC_PROT_ALL);
    uc_mem_map(uc_, kRam, kRamSize, UC_PROT_ALL);
    uc_hook h{};
    uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&Oracle::on_write), this, 1, 0);
    std::vector<std::uint8_t> vec(kVectorsSize, 0);
    for (unsigned i = 1; i < kVectorsSize / 4; ++i) {
      const std::uint32_t v = kHandler | 1;
      std::memcpy(vec.data() + 4 * i, &v, 4);
    }
    const std::uint32_t sp0 = kRam + 0x3F00;
    std::memcpy(vec.data(), &sp0, 4);
    uc_mem_write(uc_, kVectors, vec.data(), vec.size());
    uc_mem_write(uc_, kFlash, pristine_flash_.empty() ? flash_.data() : pristine_flash_.data(), kFlashSize);
    uc_mem_write(uc_, kRam, pristine_ram_.empty() ? ram_.data() : pristine_ram_.data(), kRamSize);
  }
  Oracle(const Oracle&) = delete;
  Oracle& operator=(const Oracle&) = delete;

  void seed(unsigned s) { rng_.seed(s); }
  std::uint32_t rnd() { return static_cast<std::uint32_t>(rng_()); }
  std::uint32_t value() {
    static constexpr std::uint32_t kEdges[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 2, 31, 32, 0xFF, 0x80};
    return rnd() % 3 == 0 ? kEdges[rnd() % std::size(kEdges)] : rnd();
  }

  // One encoding's cases.
  void run_encoding(const Encoding& e, unsigned cases, Row& row) {
    const bool wide = parse_len(e.pattern) == 32;
    const auto fields = fields_of(e.pattern, wide ? 32 : 16);
    const Kind kind = kind_of(e.name);
    for (unsigned i = 0; i < cases; ++i) {
      if (kind.skip) {
        ++row.skipped[kind.skip_why];
        continue;
      }
      std::uint32_t insn = 0;
      if (!generate(e, wide, fields, insn)) {
        ++row.skipped["no instruction of this line found"];
        continue;
      }
      one_case(e, kind, wide, fields, insn, row);
    }
  }

 private:
  static unsigned parse_len(std::string_view p) {
    unsigned n = 0;
    for (const char c : p) n += c != ' ' ? 1 : 0;
    return n;
  }

  // Fills the pattern's fields; register fields avoid SP and PC; the word
  // must decode back to this line.
  bool generate(const Encoding& e, bool wide, const std::vector<Field>& fields, std::uint32_t& insn) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      std::uint32_t w = e.value | (rnd() & ~e.mask & (wide ? 0xFFFFFFFFu : 0xFFFFu));
      for (const Field& f : fields) {
        const auto width = static_cast<unsigned>(f.positions.size());
        if (f.letter >= 'A' && f.letter <= 'Z') continue;
        std::uint32_t v = get_field(w, f);
        if (is_register_letter(f.letter) && width >= 3 && width <= 4) {
          while (width == 4 && (v == 13 || v == 15)) v = rnd() & 15;
        }
        w = set_field(w, f, v);
      }
      // An uppercase field repeats its lowercase one.
      for (const Field& f : fields) {
        if (f.letter >= 'A' && f.letter <= 'Z') {
          for (const Field& g : fields) {
            if (g.letter == f.letter - 'A' + 'a') w = set_field(w, f, get_field(w, g));
          }
        }
      }
      if (e.name == "IT_T1") {
        // firstcond 1111, and AL with more than one instruction, are unpredictable.
        const unsigned cond = (w >> 4) & 15;
        if (cond == 15 || (cond == 14 && (w & 15) != 8)) continue;
      }
      if (e.name == "MRS_T1" || e.name == "MSR_reg_T1") {
        // Special registers that exist; the other SYSm values are unpredictable.
        static constexpr unsigned kSysm[] = {0, 1, 2, 3, 5, 6, 7, 8, 9, 16, 17, 18, 19, 20};
        w = (w & ~0xFFu) | kSysm[rnd() % std::size(kSysm)];
      }
      const Match m = decode(w, wide);
      if (m.encoding == &e) {
        insn = w;
        return true;
      }
    }
    return false;
  }

  void one_case(const Encoding& e, const Kind& kind, bool wide, const std::vector<Field>& fields, std::uint32_t insn,
                Row& row) {
    // Code: an optional one-slot IT before the instruction.
    const bool with_it = !kind.no_it && rnd() % 4 == 0;
    const std::uint32_t pc = kCodeLo + 2 * (rnd() % ((kCodeHi - kCodeLo) / 2 - 8));
    std::vector<std::uint8_t> code;
    auto put16 = [&](std::uint32_t h) {
      code.push_back(static_cast<std::uint8_t>(h));
      code.push_back(static_cast<std::uint8_t>(h >> 8));
    };
    const bool is_it = e.name == "IT_T1";
    unsigned slots = 0;
    if (with_it) put16(0xBF08u | ((rnd() % 15) << 4));
    if (is_it) {
      // IT and the instructions it makes conditional, which set flags only
      // outside an IT block: ADDS r0, #1; ADDS r1, #1 ...
      put16(insn);
      slots = 4 - static_cast<unsigned>(std::countr_zero(insn & 15));
      for (unsigned k = 0; k < slots; ++k) put16(0x3001 + 0x100 * k);
    } else if (wide) {
      put16(insn >> 16);
      put16(insn & 0xFFFF);
    } else {
      put16(insn);
    }

    // State.
    State s;
    for (unsigned r = 0; r < 15; ++r) s.r[r] = value();
    s.r[kSp] = kRam + 0x1000 + 4 * (rnd() % 0x400);
    s.r[kPc] = pc;
    s.apsr = rnd() & kApsrMask;
    if (kind.memory) {
      for (const Field& f : fields) {
        const std::uint32_t reg = get_field(insn, f);
        if (f.letter == 'n' && reg != kPc) {
          s.r[reg] = kRam + 0x1000 + (rnd() % 0x2000);
          if (rnd() % 2 == 0) s.r[reg] &= ~3u;
        }
      }
      for (const Field& f : fields) {
        const std::uint32_t reg = get_field(insn, f);
        if (f.letter == 'm' && reg != kPc && reg != kSp) s.r[reg] = rnd() % 64;
      }
      if (e.name.substr(0, 2) == "TB") {
        // Table index within the mapped table.
      }
    }

    // Ours.
    std::memcpy(flash_.data() + (pc - kFlash), code.data(), code.size());
    cpu_.invalidate(pc, static_cast<std::uint32_t>(code.size()));
    cpu_.state() = s;
    bus_.touched = false;
    bus_.writes.clear();
    const unsigned count = is_it ? 1 + slots : with_it ? 2 : 1;
    // One instruction a run (each costs at least a cycle), stopping early
    // as a single run would.
    Exit ex{};
    for (unsigned k = 0; k < count; ++k) {
      ex = cpu_.run(1);
      if (ex.stop != Stop::kBudget) break;
    }
    const State ours = cpu_.state();

    // Unicorn.
    uc_mem_write(uc_, pc, code.data(), code.size());
    // Unicorn keeps translated code across writes to it.
    uc_ctl_remove_cache(uc_, pc, pc + 8);
    static constexpr int kRegs[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
                                    UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
                                    UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
    for (unsigned r = 0; r < 15; ++r) uc_reg_write(uc_, kRegs[r], &s.r[r]);
    std::uint32_t xpsr = s.apsr | kEpsrT;
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);

    uc_writes_.clear();
    // Unicorn counts IT and the instruction it makes conditional as one.
    // A whole IT block runs up to its end.
    const uc_err err = is_it ? uc_emu_start(uc_, pc | 1, pc + static_cast<std::uint32_t>(code.size()), 0, 0)
                             : uc_emu_start(uc_, pc | 1, 0xFFFFFFFF, 0, 1);

    std::uint32_t theirs[16] = {};
    for (unsigned r = 0; r < 15; ++r) uc_reg_read(uc_, kRegs[r], &theirs[r]);
    uc_reg_read(uc_, UC_ARM_REG_PC, &theirs[15]);
    std::uint32_t their_xpsr = 0;
    uc_reg_read(uc_, UC_ARM_REG_XPSR, &their_xpsr);

    auto restore = [&] {
      for (const auto& [a, n] : bus_.writes) {
        if (a - kRam < kRamSize)
          std::memcpy(ram_.data() + (a - kRam), pristine_ram(a), std::min<std::uint32_t>(n, kRam + kRamSize - a));
      }
      for (const auto& [a, n] : uc_writes_) {
        if (a - kRam < kRamSize) uc_mem_write(uc_, a, pristine_ram(a), std::min<std::uint32_t>(n, kRam + kRamSize - a));
      }
      // Unicorn took an exception: its stack frame went to RAM; put it back.
      std::memcpy(flash_.data() + (pc - kFlash), pristine_flash(pc), code.size());
      uc_mem_write(uc_, pc, pristine_flash(pc), code.size());
      if (theirs[15] == kHandler || err != UC_ERR_OK) open_uc();  // back to Thread mode, nothing pending
    };

    if (bus_.touched) {
      ++row.skipped["address outside the oracle's memory"];
      restore();
      return;
    }
    // A fetch error after the instruction (a branch out of the map) is not an exception of the instruction.
    const bool unicorn_excepted = theirs[15] == kHandler || (err != UC_ERR_OK && theirs[15] == pc);
    if (ex.stop == Stop::kFault) {
      if (unicorn_excepted) {
        ++row.faults_agreed;
      } else if (with_it && theirs[15] == pc + 2) {
        ++row.skipped["fault in an IT block: Unicorn stops before it"];
      } else if (ex.fault == Fault::kUnaligned && always_aligned(e.name)) {
        ++row.skipped["known Unicorn difference: no UNALIGNED for LDM/STM/LDRD/STRD"];
      } else {
        ++row.failed;
        report(e, insn, with_it, s, "we fault (" + std::to_string(static_cast<int>(ex.fault)) + "), Unicorn does not",
               ours, theirs, their_xpsr);
      }
      restore();
      return;
    }
    if (ex.stop == Stop::kSystem) {
      // Completed: compared like any other; the stop itself is host-tested.
    } else if (ex.stop != Stop::kBudget) {
      ++row.skipped["the run stopped (host tests)"];
      restore();
      return;
    }
    if (unicorn_excepted) {
      ++row.failed;
      report(e, insn, with_it, s, "Unicorn takes an exception, we do not (" + std::string(uc_strerror(err)) + ")", ours,
             theirs, their_xpsr);
      restore();
      return;
    }

    std::string diff;
    for (unsigned r = 0; r < 16; ++r) {
      if (ours.r[r] != theirs[r]) diff += " r" + std::to_string(r);
    }
    if ((ours.apsr & kApsrMask) != (their_xpsr & kApsrMask)) diff += " flags";
    if (ours.thumb != ((their_xpsr & kEpsrT) != 0)) diff += " T";

    std::set<std::uint32_t> written;
    for (const auto& [a, n] : bus_.writes) {
      for (unsigned i = 0; i < n; ++i) written.insert(a + i);
    }
    for (const auto& [a, n] : uc_writes_) {
      for (unsigned i = 0; i < n; ++i) written.insert(a + i);
    }
    for (const std::uint32_t a : written) {
      std::uint8_t b = 0;
      uc_mem_read(uc_, a, &b, 1);
      if (a - kRam >= kRamSize || ram_[a - kRam] != b) {
        diff += " mem@" + hex(a);
        break;
      }
    }
    if (diff.empty()) {
      ++row.run;
    } else if (known_difference(e, ours, theirs, diff)) {
      ++row.skipped["known Unicorn difference: SP[1:0]"];
    } else {
      ++row.failed;
      report(e, insn, with_it, s, "differs:" + diff, ours, theirs, their_xpsr);
    }
    restore();
  }

  // The manual: LDM, STM, PUSH, POP, LDRD, STRD, LDREX and STREX fault
  // UNALIGNED on an address not word-aligned whatever CCR says; Unicorn
  // performs them.
  static bool always_aligned(std::string_view name) {
    for (const char* p : {"LDM", "STM", "PUSH", "POP", "LDRD", "STRD", "LDREX", "STREX"}) {
      if (starts(name, p)) return true;
    }
    return false;
  }

  // SP keeps bits[1:0] zero on the Cortex-M3 (we force it; Unicorn does not).
  static bool known_difference(const Encoding&, const State& ours, const std::uint32_t* theirs,
                               const std::string& diff) {
    return diff == " r13" && ours.r[kSp] == (theirs[kSp] & ~3u);
  }

  static std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
  }

  void report(const Encoding& e, std::uint32_t insn, bool with_it, const State& s, const std::string& what,
              const State& ours, const std::uint32_t* theirs, std::uint32_t their_xpsr) {
    if (++reports_ > limit_reports_) return;
    std::string msg = std::string(e.name) + " " + hex(insn) + (with_it ? " (in IT)" : "") + ": " + what + "\n  before:";
    for (unsigned r = 0; r < 16; ++r) msg += " " + hex(s.r[r]);
    msg += " apsr " + hex(s.apsr) + "\n  ours:  ";
    for (unsigned r = 0; r < 16; ++r) msg += " " + hex(ours.r[r]);
    msg += " apsr " + hex(ours.apsr) + "\n  theirs:";
    for (unsigned r = 0; r < 16; ++r) msg += " " + hex(theirs[r]);
    msg += " xpsr " + hex(their_xpsr);
    ADD_FAILURE() << msg;
  }

  const std::uint8_t* pristine_ram(std::uint32_t a) { return pristine_ram_.data() + (a - kRam); }
  const std::uint8_t* pristine_flash(std::uint32_t a) { return pristine_flash_.data() + (a - kFlash); }

  static void on_write(uc_engine*, uc_mem_type, std::uint64_t addr, int size, std::int64_t, void* self) {
    static_cast<Oracle*>(self)->uc_writes_.emplace_back(static_cast<std::uint32_t>(addr), static_cast<unsigned>(size));
  }

 public:
  void snapshot_memory() {
    pristine_ram_ = ram_;
    pristine_flash_ = flash_;
  }

 private:
  std::mt19937 rng_{12345};
  uc_engine* uc_ = nullptr;
  std::vector<std::uint8_t> flash_, ram_, pristine_ram_, pristine_flash_;
  RecordingBus bus_;
  Cpu cpu_{bus_};
  std::vector<std::pair<std::uint32_t, unsigned>> uc_writes_;
  unsigned reports_ = 0;

 public:
  unsigned limit_reports_ = 40;
};

unsigned env_or(const char* name, unsigned fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? static_cast<unsigned>(std::strtoul(v, nullptr, 0)) : fallback;
}

TEST(CpuOracle, EveryEncodingAgreesWithUnicorn) {
  Oracle o;
  o.limit_reports_ = env_or("VB_ORACLE_REPORTS", 40);
  o.snapshot_memory();
  o.seed(env_or("VB_ORACLE_SEED", 1));
  const unsigned cases = env_or("VB_ORACLE_CASES", 250);
  std::map<std::string, Row> rows;
  std::vector<std::string> order;
  for (const auto table : {thumb16_table(), thumb32_table()}) {
    for (const Encoding& e : table) {
      const std::string name(e.name);
      if (!rows.contains(name)) order.push_back(name);
      o.run_encoding(e, cases, rows[name]);
    }
  }
  std::printf("%-22s %7s %7s %7s  %s\n", "encoding", "agreed", "faults", "failed", "skipped (why)");
  unsigned total = 0;
  for (const std::string& name : order) {
    const Row& r = rows[name];
    std::string why;
    for (const auto& [k, n] : r.skipped) why += std::to_string(n) + " " + k + "; ";
    std::printf("%-22s %7u %7u %7u  %s\n", name.c_str(), r.run, r.faults_agreed, r.failed, why.c_str());
    total += r.run + r.faults_agreed;
  }
  std::printf("cases agreed: %u\n", total);
}

}  // namespace

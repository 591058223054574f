// Inside of vbsim::Board: the Unicorn CPU, memories, the exception model,
// time and events. Shared by core/cpu.cpp (execution) and board.cpp (API).
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/event_queue.hpp"
#include "core/scs.hpp"
#include "core/thumb.hpp"
#include "vbsim/board.hpp"
#include "vbsim/elf.hpp"

namespace vbsim {

namespace mem {
inline constexpr std::uint32_t kFlashBase = 0x08000000;
inline constexpr std::uint32_t kFlashSize = 512 * 1024;
inline constexpr std::uint32_t kRamBase = 0x20000000;
inline constexpr std::uint32_t kRamSize = 64 * 1024;
inline constexpr std::uint32_t kRamBitBand = 0x22000000;
inline constexpr std::uint32_t kPeriphBase = 0x40000000;
inline constexpr std::uint32_t kPeriphBitBand = 0x42000000;
inline constexpr std::uint32_t kPeriphBitBandSize = 0x00480000;  // covers 0x40000000-0x40023FFF
// Return address planted by call(): nothing is mapped there, so the
// function's return shows up as a fetch fault at this address.
inline constexpr std::uint32_t kCallReturn = 0xF0000000;
}  // namespace mem

struct Board::Impl {
  Impl(Board& board, std::string path, BoardOptions options);
  ~Impl();

  // ---- setup ----
  void map_memory();
  void load_image();
  void power_on_reset();
  void system_reset();  // core and models; RAM and time kept
  void reset_cpu_from_vectors();

  // ---- time ----
  [[nodiscard]] std::uint64_t current_cycles() const;
  [[nodiscard]] Picos time_of(std::uint64_t cycle) const;
  [[nodiscard]] std::uint64_t cycles_for(Picos t) const;  // first cycle at or after t
  [[nodiscard]] Picos now() const;
  void set_clocks(const Clocks& c);

  // ---- running ----
  // Runs until deadline or until cond() holds; returns cond's value.
  bool advance(Picos deadline, const std::function<bool()>* cond);
  void settle();  // SysTick up to now, then every due event
  void take_exceptions();
  void run_cpu(std::uint64_t budget);
  void after_run(uc_err err, std::uint64_t budget);
  [[nodiscard]] std::uint8_t resume_it_at_pc() const;
  void request_stop() {
    if (in_run) stop_requested = true;
  }

  // ---- exceptions ----
  struct Active {
    int exc;
    std::uint64_t since;   // cycle the current stretch of own time began
    std::uint64_t accum;   // own cycles so far
    bool default_handler;  // entered through Default_Handler
  };
  bool enter_exception(int exc, std::uint32_t return_pc, std::uint8_t it, bool tail_chain = false,
                       std::uint32_t exc_return = 0);
  void exception_return(std::uint32_t exc_return);
  void raise_fault(int kind, std::uint32_t cfsr_bits, std::uint32_t return_pc, std::uint8_t it,
                   std::uint32_t hfsr_extra = 0);
  void lockup(std::string_view why);
  [[nodiscard]] int current_exception() const { return active.empty() ? 0 : active.back().exc; }
  [[nodiscard]] bool primask() const;
  [[nodiscard]] std::uint8_t basepri() const;
  [[nodiscard]] int execution_priority() const { return scs.execution_priority(primask(), basepri()); }
  void finish_stats(Active& a, std::uint64_t end_cycle);

  // ---- registers ----
  [[nodiscard]] std::uint32_t reg(int id) const;
  void set_reg(int id, std::uint32_t v);

  // ---- memory ----
  [[nodiscard]] std::uint8_t* host_ptr(std::uint32_t addr, std::uint32_t n);
  [[nodiscard]] const std::uint8_t* host_ptr(std::uint32_t addr, std::uint32_t n) const;
  bool fetch16(std::uint32_t addr, std::uint16_t& hw) const;
  struct Mapped {
    std::uint32_t base, end;
    Peripheral* p;
  };
  [[nodiscard]] const Mapped* peripheral_at(std::uint32_t addr) const;
  // Side-effecting access through the address decoder (DMA, bit-band, API).
  bool bus_access(std::uint32_t addr, unsigned size, std::uint32_t& value, bool write);
  std::uint32_t device_read(const Mapped& m, std::uint32_t offset, unsigned size);
  void device_write(const Mapped& m, std::uint32_t offset, unsigned size, std::uint32_t value);
  std::uint32_t scs_read(std::uint32_t offset, unsigned size);
  void scs_write(std::uint32_t offset, unsigned size, std::uint32_t value);
  std::uint32_t bitband_read(std::uint32_t alias_base, std::uint32_t target_base, std::uint32_t offset, unsigned size);
  void bitband_write(std::uint32_t alias_base, std::uint32_t target_base, std::uint32_t offset, unsigned size,
                     std::uint32_t value);
  void note_unmodelled(std::uint32_t addr, unsigned size, bool write, bool faulted);
  void mmio_fault(std::uint32_t addr, unsigned size, bool write);
  void sample_sp();

  // ---- hooks ----
  struct BlockInfo {
    std::uint32_t size = 0;  // 0: not analysed yet
    std::uint32_t n = 0;
    std::int32_t dip = 0;
    bool pure = false;
    bool sp_unknown = false;
  };
  const BlockInfo& block_info(std::uint32_t addr, std::uint32_t size);
  void on_block(std::uint32_t addr, std::uint32_t size);
  void on_intr(std::uint32_t intno);
  bool on_invalid(uc_mem_type type, std::uint32_t addr, int size);

  void record(std::string_view kind, std::string_view name, double value);

  // ======================================================================
  Board& self;
  std::string elf_path;
  BoardOptions opts;
  ElfFile elf;
  uc_engine* uc = nullptr;
  std::vector<std::uint8_t> flash, ram;
  std::unique_ptr<Devices> devices;
  std::vector<Mapped> mapped;  // sorted by base
  struct MmioCtx {
    Impl* impl;
    std::size_t index;  // into mapped
  };
  std::vector<std::unique_ptr<MmioCtx>> mmio_ctx;
  core::Scs scs;
  Clocks clocks;
  core::EventQueue events;
  std::vector<uc_hook> hooks;

  std::optional<std::uint32_t> default_handler;

  // time
  std::uint64_t cycles = 0;        // completed processor cycles (valid between runs)
  std::uint64_t insns = 0;         // completed instructions, skipped ones included
  Picos time_base = 0;             // time at cycle_base
  std::uint64_t cycle_base = 0;    // cycle at which the current HCLK took effect
  mutable Picos last_now = 0;      // time never steps back for the models
  bool in_event = false;
  Picos event_time = 0;

  // current run
  bool in_run = false;
  std::uint64_t run_base = 0;      // cycles at run start
  std::uint64_t run_insns = 0;     // instructions of the blocks entered so far
  std::uint64_t run_target = 0;    // cycle the run must not pass
  std::uint64_t run_budget = 0;    // instructions the run may execute
  std::uint32_t cur_block = 0, cur_end = 0;
  std::uint8_t cur_block_it = 0;   // ITSTATE at the start of the current block
  std::uint8_t start_it = 0;       // ITSTATE where the run started
  bool have_block = false;
  bool first_block = true;
  bool stop_requested = false;
  bool block_stop = false;         // the run was stopped at the start of cur_block
  void stop_before_block();
  bool watch_masks = false;
  bool run_primask = false;
  std::uint8_t run_basepri = 0;
  bool sample_next_block = false;

  // why the run stopped
  enum class Cause { None, ExcReturn, Svc, Bkpt, Udef, Intr, DataFault, FetchFault, MmioFault, CallReturn, FastForward };
  Cause cause = Cause::None;
  [[nodiscard]] Cause fetch_cause(std::uint32_t addr) const;
  std::uint32_t cause_addr = 0;
  std::uint32_t cause_pc = 0;
  std::uint32_t cause_intno = 0;
  bool cause_write = false;

  // state between runs
  std::uint32_t resume_pc = 0;     // PC where execution continues (set at every stop)
  std::uint8_t resume_it = 0;      // ITSTATE there
  bool sleeping = false;
  bool locked = false;
  bool reset_requested = false;
  std::vector<Active> active;
  std::array<ExceptionStats, core::kNumExceptions> stats{};

  // fast-forward of pure spin loops
  std::uint32_t ff_addr = 0;
  std::uint64_t ff_entries = 0, ff_next_check = 1, ff_gap = 1, ff_snap_entry = 0;
  bool ff_have_snap = false, ff_taint = false;
  std::array<std::uint32_t, 16> ff_snap{};
  std::uint64_t ff_period = 0;     // instructions per repetition of the detected loop
  std::uint64_t ff_skipped = 0;    // instructions skipped so far (statistics)

  // call()
  bool call_done = false;

  // debugger (debug.cpp): while halted a run returns at once; a BKPT halts
  // instead of faulting when debug_bkpt says so; DMA writes are shown to it.
  bool debug_halt = false;
  std::function<bool(std::uint32_t pc)> debug_bkpt;
  std::function<void(std::uint32_t addr, unsigned size)> debug_dma_write;

  // observations
  std::uint32_t initial_sp = 0;
  std::uint32_t min_sp = 0;
  std::vector<UnmodelledAccess> unmodelled;
  std::vector<Sample> dac_history;
  std::array<std::vector<Sample>, 2> led_history;
  std::map<std::string, std::vector<Sample>, std::less<>> pin_history;
  RecordFn record_fn;
  std::array<bool, 3> key_pressed{};

  // analysed blocks in flash (by halfword index) and elsewhere
  std::vector<BlockInfo> flash_blocks;
  std::map<std::pair<std::uint32_t, std::uint32_t>, BlockInfo> other_blocks;
};

}  // namespace vbsim

// The processor: a Thumb-2 interpreter for the instructions the Cortex-M3
// implements (ARMv7-M without DSP or floating point). It executes; it does
// not take exceptions. Whatever needs the exception engine (a fault, SVC,
// an EXC_RETURN, a sleep, a change of the masks) ends the run with the
// reason, and the board acts on it with the state left exactly as the
// architecture says at that point.
//
// RAM and flash are host arrays reached without a call; everything else
// goes through the Bus. How instructions are represented stays inside.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "vbsim/cpu/state.hpp"

namespace vbsim::cpu {

// Memory the processor reads (and, if writable, writes) directly. Code is
// fetched only from regions.
struct Region {
  std::uint32_t base = 0;
  std::uint32_t size = 0;
  std::uint8_t* host = nullptr;
  bool writable = false;  // a store to a read-only region goes to the Bus
  bool flash = false;     // reached through the flash interface: wait states, prefetch (State::flash)
};

enum class Access : std::uint8_t {
  kOk,
  kFault,           // a precise bus error: the instruction does not complete
  kImpreciseFault,  // a buffered store that errors later: the instruction completes
};

// Everything outside the regions: peripherals, the system control space,
// bit-band aliases, unmapped space.
class Bus {
 public:
  Bus() = default;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  virtual ~Bus() = default;
  // size is 1, 2 or 4; privileged is the access's own (LDRT/STRT are not).
  virtual Access read(std::uint32_t addr, unsigned size, bool privileged, std::uint32_t& value) = 0;
  virtual Access write(std::uint32_t addr, unsigned size, bool privileged, std::uint32_t value) = 0;
  // Every data access, regions included, once done; called only while
  // Cpu::watch_data is on.
  virtual void watched(std::uint32_t /*addr*/, unsigned /*size*/, bool /*write*/) {}
};

// Why a run ended.
enum class Stop : std::uint8_t {
  kBudget,          // the cycles given are used up
  kRequested,       // request_stop() was called; the instruction under way completed
  kBreakpoint,      // the next instruction is at a breakpoint; nothing of it ran
  kSvc,             // SVC completed; PC is the next instruction
  kBkpt,            // BKPT: PC on it, nothing changed; Exit::value is its immediate
  kFault,           // precise: PC on the instruction, no register or memory changed
  kImpreciseFault,  // a store errored after the instruction completed; PC is the next one
  kExcReturn,       // in Handler mode an instruction branched to an EXC_RETURN value (Exit::value);
                    // it completed otherwise (a POP has popped its other registers)
  kWfi,             // completed; PC is the next instruction
  kWfe,             // completed with the event register clear; PC is the next instruction
  kSystem,          // completed, and changed CONTROL, or (with the mask watch on) PRIMASK,
                    // FAULTMASK or BASEPRI
};

enum class Fault : std::uint8_t {
  kNone,
  kUndefined,  // UNDEFINSTR: no encoding, or one the Cortex-M3 does not implement
  kInvState,   // INVSTATE: executing with EPSR.T clear
  kNoCp,       // NOCP: a coprocessor instruction
  kUnaligned,  // UNALIGNED: always for LDM/STM/LDRD/STRD/exclusives, else with the trap on
  kDivByZero,  // DIVBYZERO, with the trap on
  kDataBus,    // precise data bus error at Exit::value
  kFetchBus,   // instruction fetch from outside the regions, at Exit::value
};

struct Exit {
  Stop stop = Stop::kBudget;
  Fault fault = Fault::kNone;
  std::uint32_t value = 0;  // see Stop and Fault
  bool write = false;       // kDataBus: the access was a store
};

// What the tools may know of one instruction without running it.
struct InsnInfo {
  unsigned length = 0;  // 2 or 4; 0 if it cannot be fetched
  std::string name;     // the encoding's name in the decoder table
  bool sleeps = false;  // WFI or WFE
};

class Cpu {
 public:
  explicit Cpu(Bus& bus);
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  [[nodiscard]] State& state() { return *state_; }
  [[nodiscard]] const State& state() const { return *state_; }

  void set_regions(std::span<const Region> regions);
  // Code in [addr, addr + size) changed behind the processor's back (an
  // image load, flash programming). Code in writable regions is checked
  // for changes on its own.
  void invalidate(std::uint32_t addr, std::uint32_t size);

  // CCR.UNALIGN_TRP and CCR.DIV_0_TRP.
  void set_traps(bool unaligned, bool div_by_zero);
  // Whether a change of PRIMASK, FAULTMASK or BASEPRI ends the run
  // (Stop::kSystem): the board turns it on while a pending exception
  // waits on them (on at construction). Off, such a change is a plain
  // register write, and a loop that makes it can be fast-forwarded.
  void set_mask_watch(bool on);
  // The priority bits the chip implements (the top ones of each 8-bit
  // field; 4 on the STM32F103): MSR BASEPRI keeps only those. Default 8.
  void set_priority_bits(unsigned bits);

  // Runs until max_cycles are used or a stop. Cycles are the Cortex-M3's
  // from zero-wait memory (the manual's instruction timings, see
  // timing.hpp); an instruction started before the limit completes, so a
  // run may end a few cycles past it.
  Exit run(std::uint64_t max_cycles);
  // Cycles and instructions completed in the current run (or the last),
  // fast-forwarded ones included; exact from inside a Bus call.
  [[nodiscard]] std::uint64_t run_cycles() const;
  [[nodiscard]] std::uint64_t run_instructions() const;
  // Ends the run after the instruction under way (before any, if none is).
  void request_stop();

  // Idle loops: with fast_forward on, a loop that comes back to the same
  // registers having done nothing but read memory that cannot change
  // (no store, no special register, no read of a register that taint()
  // marks as changing) is skipped whole repetitions at a time up to the
  // run's end, exactly as if it had run.
  void set_fast_forward(bool on);
  void taint();
  [[nodiscard]] std::uint64_t fast_forwarded() const;  // instructions skipped, all runs

  // Lowest SP value seen since reset_stack_low (any write of SP).
  [[nodiscard]] std::uint32_t stack_low() const;
  void reset_stack_low(std::uint32_t sp);

  // Debugging.
  void set_breakpoint(std::uint32_t addr, bool on);
  void skip_breakpoint_once(std::uint32_t addr);  // the next instruction, if at addr, does not stop
  void cancel_breakpoint_skip();
  void watch_data(bool on);

  [[nodiscard]] InsnInfo describe(std::uint32_t addr) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  State* state_;  // the interpreter's own, inside impl_
};

}  // namespace vbsim::cpu

// The simulated board: a Cortex-M3 (our own processor) running an ELF image, the
// exception model and SysTick, virtual time with scheduled events, the
// peripheral models, and the outside world (keys, terminal, analog input,
// LEDs, DAC). This is the API tests and the voltbench-sim program use.
//
// Time: one instruction is one processor cycle; exception entry costs 12
// cycles and exception return 10 (a tail-chained switch between two handlers
// costs 6 in all). Cycles become picoseconds through HCLK, which the RCC model
// publishes, so the same image runs 9x slower on the 8 MHz fallback clock.
// Runs are deterministic: same image and same calls give the same timeline.
//
// Limits of the processor model: exceptions are taken between instructions,
// at the first instruction boundary at or after the moment they become
// pending; instructions take one cycle each; there is no MPU and of
// the debug registers only DWT_CYCCNT and DBGMCU (a debugger attaches
// through vbsim/debug.hpp instead). README's simulator section lists what
// the core models.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vbsim/device.hpp"
#include "vbsim/devices.hpp"
#include "vbsim/observations.hpp"
#include "vbsim/snapshot.hpp"

namespace vbsim {

namespace core {
struct Machine;
}

class Board final {
 public:
  explicit Board(std::string elf_path, BoardOptions opts = {});
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Power-on reset: time back to 0, RAM filled as BoardOptions::ram_fill says,
  // image reloaded, every model
  // and history back to its initial state, then the reset vector is taken.
  void reset();

  [[nodiscard]] Picos now() const;
  [[nodiscard]] double seconds() const;
  [[nodiscard]] std::uint64_t instructions() const;          // including skipped loop iterations
  [[nodiscard]] std::uint64_t skipped_instructions() const;  // spin-loop iterations fast-forwarded
  [[nodiscard]] std::uint64_t cycles() const;                // instructions + exception entry/return

  // --- running ---
  // Runs until now() >= the time at the call + d: at the first instruction
  // boundary from then on (usually exactly then, see above).
  void run_for(Picos d);
  // Runs until cond() is true or timeout passes; returns cond's last value.
  // cond is checked before running, after every scheduled event (so after
  // every console byte and pin change), after every exception return and
  // whenever the run stops for another reason.
  bool run_until(const std::function<bool()>& cond, Picos timeout);
  // Runs until text appears in the board->terminal stream at or after the
  // output mark; on success the mark moves just past the match.
  bool run_until_output(std::string_view text, Picos timeout);

  // --- console (USART1 <-> terminal at 115200 8N1) ---
  void send(std::string_view bytes);  // queued at line rate from now
  // Bytes from outside into another serial port ("USART2".."UART5"; "USART1"
  // is send()), at that port's own line rate; std::invalid_argument for
  // another name.
  void send_serial(std::string_view port, std::string_view bytes);
  [[nodiscard]] std::string output() const;  // every byte board -> terminal so far
  [[nodiscard]] const std::vector<TerminalByte>& output_bytes() const;
  [[nodiscard]] std::size_t output_mark() const { return mark_; }
  void set_output_mark(std::size_t index) { mark_ = index; }
  void clear_output_mark();  // mark = end of the output so far
  [[nodiscard]] std::string output_since_mark() const;

  // --- keys: 1 = KEY1 (PA0), 2 = KEY2 (PC13); pressed drives the pin high ---
  void key_down(int key);
  void key_up(int key);
  void key_click(int key, Picos hold = 50 * kPicosPerMilli);  // down, run hold, up
  // Toggles the pin `edges` times `spacing` apart starting now, then leaves
  // the key released; returns once the last edge has happened.
  void key_bounce(int key, int edges, Picos spacing);

  // --- analog ---
  void set_adc_volts(double v);
  // Volts held on any free ADC pin ("PA0".."PA7", "PB0", "PB1", "PC0".."PC5";
  // not the keys' or LEDs' pins); std::invalid_argument for any other name.
  void set_analog(std::string_view pin, double volts);
  // Die temperature the ADC's sensor (channel 16) reads, degrees Celsius.
  void set_temperature(double celsius);
  [[nodiscard]] std::uint16_t dac_code() const;
  [[nodiscard]] double dac_volts() const;
  // DAC channel 1 code at every change (from the DAC model's "dac" records).
  [[nodiscard]] const std::vector<Sample>& dac_history() const;

  // --- LEDs: 1 = LED1 (PC2), 2 = LED2 (PC3); lit only while the pin is an
  // output driving low (dark from reset until the firmware drives the pin) ---
  [[nodiscard]] bool led_lit(int n) const;
  // 1 = lit, 0 = dark, at every change.
  [[nodiscard]] const std::vector<Sample>& led_history(int n) const;
  // Level of any pin ("PA4", "PC13", ...) at every change the GPIO model recorded.
  [[nodiscard]] const std::vector<Sample>& pin_history(std::string_view pin) const;

  // --- memory and symbols ---
  [[nodiscard]] std::optional<std::uint32_t> symbol_address(std::string_view name) const;
  // RAM and flash directly; peripheral and system addresses through peek()
  // (reads) or the model (writes). Throws std::out_of_range elsewhere.
  [[nodiscard]] std::uint32_t read32(std::uint32_t addr) const;
  [[nodiscard]] std::uint16_t read16(std::uint32_t addr) const;
  [[nodiscard]] std::uint8_t read8(std::uint32_t addr) const;
  void write32(std::uint32_t addr, std::uint32_t v);
  void write16(std::uint32_t addr, std::uint16_t v);
  void write8(std::uint32_t addr, std::uint8_t v);
  void read_bytes(std::uint32_t addr, void* out, std::size_t n) const;
  void write_bytes(std::uint32_t addr, const void* in, std::size_t n);

  template <typename T>
  [[nodiscard]] T read_symbol(std::string_view name) const {
    T v{};
    read_bytes(require_symbol(name), &v, sizeof v);
    return v;
  }
  template <typename T>
  void write_symbol(std::string_view name, T v) {
    write_bytes(require_symbol(name), &v, sizeof v);
  }

  // Calls a firmware function with r0..r3 = args in thread mode, on the
  // stack just below the current SP; a handler that is running when call()
  // is made is first let run to its return. Interrupts are served meanwhile
  // (so tick-driven delays work). Returns r0; the foreground's registers, PC
  // and flags are restored afterwards. Throws std::runtime_error if the
  // function faults or has not returned within timeout (the board is then
  // left as it is).
  std::uint32_t call(std::string_view function, std::initializer_list<std::uint32_t> args = {},
                     Picos timeout = 10 * kPicosPerSecond);

  // --- registers ---
  // Register of a model without side effects. periph is a model name
  // ("RCC", "GPIOA", "USART1", ...) or "NVIC", "SCB", "SysTick", "SCS".
  [[nodiscard]] std::uint32_t reg(std::string_view periph, std::uint32_t offset) const;
  // Any modelled address (peripherals, SCS, RAM, flash), no side effects.
  [[nodiscard]] std::uint32_t peek(std::uint32_t addr) const;
  [[nodiscard]] std::uint32_t pc() const;
  [[nodiscard]] std::uint32_t sp() const;
  // Core register by name: "r0".."r12", "sp", "lr", "pc", "xpsr", "primask",
  // "basepri", "faultmask", "control", "msp", "psp".
  [[nodiscard]] std::uint32_t core_reg(std::string_view name) const;

  // --- statistics ---
  // Exception numbers: 2 NMI, 3 HardFault, 11 SVCall, 15 SysTick, 16+n IRQ n.
  // Cycles of a handler run from the start of its entry to the end of its
  // return, excluding time spent in handlers that preempted it; a
  // tail-chained entry counts its 6-cycle switch as its entry and the
  // handler it followed has no return cost.
  [[nodiscard]] ExceptionStats exception_stats(int exception_number) const;
  // Deepest the stack has gone below the initial SP (vector word 0).
  [[nodiscard]] std::uint32_t stack_high_water_bytes() const;
  [[nodiscard]] std::uint64_t lost_tx_chars() const;
  // Accesses to addresses nothing models, all repeats counted.
  [[nodiscard]] std::uint64_t unmodelled_access_count() const;
  // The same, aggregated (see observations.hpp), in order of first occurrence.
  [[nodiscard]] const std::vector<UnmodelledAccess>& unmodelled_accesses() const;
  // Every repeatable record (warnings, unclocked accesses, faults, dropped
  // or lost bytes ...), aggregated, in order of first occurrence.
  [[nodiscard]] const std::vector<RecordSummary>& record_summaries() const;
  // In HardFault (or a configurable fault handler), in the default handler,
  // or locked up.
  [[nodiscard]] bool faulted() const;
  [[nodiscard]] bool locked_up() const;
  // Exception being handled (IPSR), 0 in the foreground.
  [[nodiscard]] int current_exception() const;
  // The stack and privilege of thread mode (CONTROL.SPSEL and nPRIV), also
  // while a handler runs.
  struct ThreadMode {
    bool process_stack = false;
    bool privileged = true;
  };
  [[nodiscard]] ThreadMode thread_mode() const;

  // --- wiring ---
  [[nodiscard]] Devices& devices();
  [[nodiscard]] const Devices& devices() const;
  // Every record of the models and the core, as it happens: kind "exc"
  // (name = exception number, value 1 at entry and 0 at return), "fault"
  // (name = cause), "unmodelled" (name = address), "stop" (name "PWR",
  // value LPDS), "standby" and "wake" (name = the mode left; value 1 when
  // WKUP ended Standby), plus the models' kinds.
  using RecordFn = vbsim::RecordFn;
  void on_record(RecordFn fn);
  // Adds a record of the caller's own (an observation outside the chip) at
  // the current time: it reaches on_record and the summaries like the rest.
  void record(std::string_view kind, std::string_view name, double value);

  // Bus clocks as the RCC model publishes them.
  [[nodiscard]] const Clocks& clocks() const;
  // Publishes clocks as if the RCC model had (tests of the core's timing).
  void set_clocks(const Clocks& c);
  // Runs fn from the host at virtual time t (>= now; earlier runs now).
  // Host callbacks are the caller's own: unlike the models' events they are
  // not part of the board's state.
  EventId schedule_at(Picos t, std::function<void()> fn);

  // --- snapshots ---
  // The whole board as a value: processor registers and exception state,
  // RAM and flash, every model, the event queue, virtual time, the bytes
  // and levels still to come from outside (terminal queue, keys, analog
  // input), everything observed so far (console, histories, statistics)
  // and the output mark. Throws std::logic_error during a run, or while a
  // schedule_at() callback is pending (a host closure cannot be copied into
  // the board's past).
  [[nodiscard]] Snapshot snapshot() const;
  // Makes the board exactly the snapshot's state again; running on from
  // there gives the same timeline as the original run did. Pending
  // schedule_at() callbacks are dropped: they belonged to the abandoned
  // present. Record listeners (on_record) stay. Throws std::logic_error
  // during a run and std::invalid_argument for another image's snapshot.
  void restore(const Snapshot& s);

  // --- inputs from outside, as values (for recording and replaying them) ---
  // Every call that feeds the board from outside (send, key_down, key_up,
  // set_adc_volts, set_analog, set_temperature, write_bytes and the calls
  // made of them) is one Input.
  struct Input {
    enum class Kind { Send, KeyDown, KeyUp, Analog, Temperature, Write };
    Kind kind = Kind::Send;
    int key = 0;
    double volts = 0;
    std::uint32_t addr = 0;
    std::string bytes;  // Send: the bytes; Write: the bytes written at addr; Analog: the pin
    std::string port;   // Send: the serial port; empty for the console (USART1)
    // volts: Analog; degrees Celsius: Temperature
  };
  using InputFn = std::function<void(const Input&)>;
  // Told every input as it is made (nullptr: nobody).
  void on_input(InputFn fn) { input_fn_ = std::move(fn); }
  // Makes the input again (on_input hears it too).
  void apply(const Input& in);

 private:
  friend class DebugPort;  // the debugger's access (vbsim/debug.hpp)
  friend class Timeline;   // replays runs (vbsim/timeline.hpp)
  void tell(const Input& in) const {
    if (input_fn_) input_fn_(in);
  }
  [[nodiscard]] std::uint32_t require_symbol(std::string_view name) const;

  std::unique_ptr<core::Machine> impl_;
  std::size_t mark_ = 0;
  // Which keys are held down (by number; 0 unused): the board's own state.
  std::array<bool, 3> key_pressed_{};
  // The flash of the last snapshot, shared by the next ones while unchanged.
  mutable std::shared_ptr<const std::vector<std::uint8_t>> snap_flash_;
  mutable std::uint64_t snap_flash_writes_ = 0;  // AddressMap::flash_writes() when it was taken
  InputFn input_fn_;
};

}  // namespace vbsim

// The test and program interface of the simulated board.
#include "vbsim/board.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core/machine.hpp"
#include "wiring.hpp"

namespace vbsim {

using core::Machine;
namespace mem = core::mem;

namespace {

// Turns a 1-based key number into its wiring::kKeys entry (key 2 gives kKeys[1]); anything outside
// 1..kKeys.size() throws here, before any caller has told or driven anything.
const wiring::Pin& key_pin(int key) {
  if (key < 1 || key > static_cast<int>(wiring::kKeys.size()))
    throw std::invalid_argument("no key " + std::to_string(key) + " (1 = KEY1, 2 = KEY2)");
  return wiring::kKeys[static_cast<std::size_t>(key - 1)];
}

// Same check for LEDs; led_history depends on it before it indexes the observers with n - 1.
const wiring::Pin& led_pin(int n) {
  if (n < 1 || n > static_cast<int>(wiring::kLeds.size()))
    throw std::invalid_argument("no LED " + std::to_string(n) + " (1 = LED1, 2 = LED2)");
  return wiring::kLeds[static_cast<std::size_t>(n - 1)];
}

}  // namespace

// The machine is built from the ELF path and options and then power-on reset, so a new board
// starts from the reset state.
Board::Board(std::string elf_path, BoardOptions opts)
    : impl_(std::make_unique<Machine>(std::move(elf_path), std::move(opts))) {
  impl_->power_on_reset();
}

Board::~Board() = default;

void Board::reset() {
  // Refused while the clock runs, for example from a callback passed to schedule_at().
  if (impl_->clock.running()) throw std::logic_error("reset() during a run");
  impl_->power_on_reset();
  impl_->map.note_flash_written();  // the image loaded again
  // Cleared so that key_bounce() toggles start from a released key; mark_ goes back to 0 so that
  // output searches start at the first byte again.
  key_pressed_ = {};
  mark_ = 0;
}

Picos Board::now() const { return impl_->clock.now(); }
double Board::seconds() const { return static_cast<double>(now()) / static_cast<double>(kPicosPerSecond); }
std::uint64_t Board::instructions() const { return impl_->clock.instructions(); }
std::uint64_t Board::skipped_instructions() const { return impl_->clock.skipped_instructions(); }
std::uint64_t Board::cycles() const { return impl_->clock.current_cycles(); }

void Board::run_for(Picos d) {
  // advance() is given an absolute deadline with no condition, so it runs exactly d picoseconds of
  // virtual time.
  if (impl_->clock.running()) throw std::logic_error("run_for() from inside a run");
  impl_->advance(now() + d, nullptr);
}

bool Board::run_until(const std::function<bool()>& cond, Picos timeout) {
  if (impl_->clock.running()) throw std::logic_error("run_until() from inside a run");
  // Returns advance()'s own result for cond checked against the deadline now() + timeout.
  return impl_->advance(now() + timeout, &cond);
}

// bytes refers to the terminal's live vector, so the lambda sees bytes that arrive during the run.
bool Board::run_until_output(std::string_view text, Picos timeout) {
  const auto& bytes = output_bytes();
  // scan lives outside the lambda and is captured by reference, so each recheck resumes at the
  // first start position not yet ruled out instead of rescanning from mark_.
  std::size_t scan = mark_;
  auto found = [&] {
    // Empty text matches at once and leaves mark_ where it is.
    if (text.empty()) return true;
    // A start stays untried while the text would run past the last byte, so a match still arriving
    // is not ruled out.
    for (; scan + text.size() <= bytes.size(); ++scan) {
      std::size_t k = 0;
      while (k < text.size() && bytes[scan + k].value == static_cast<std::uint8_t>(text[k])) ++k;
      if (k == text.size()) {
        // mark_ moves past the match, so a second call finds the next occurrence: with mark_ 0 and
        // output "ok\nok", "ok" matches at 0 (mark_ 2) and then at 3 (mark_ 5).
        mark_ = scan + text.size();
        return true;
      }
    }
    return false;
  };
  if (found()) return true;
  return run_until(found, timeout);
}

// ---------------------------------------------------------------- console

void Board::send(std::string_view bytes) {
  // The input is told before the terminal sees it; an empty port is what apply() reads as the
  // default console.
  tell({.kind = Input::Kind::Send, .bytes = std::string(bytes), .port = {}});
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  impl_->devices->terminal_send(std::span<const std::uint8_t>(p, bytes.size()));
}

void Board::send_serial(std::string_view port, std::string_view bytes) {
  // USART1 goes through send(), so it is logged with an empty port, the same as send().
  if (port == "USART1") {
    send(bytes);
    return;
  }
  (void)impl_->devices->serial_line(port);  // an unknown port is refused before anything is told
  tell({.kind = Input::Kind::Send, .bytes = std::string(bytes), .port = std::string(port)});
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  impl_->devices->serial_send(port, std::span<const std::uint8_t>(p, bytes.size()));
}

// Covers all output, whatever the mark.
std::string Board::output() const {
  std::string s;
  for (const auto& b : output_bytes()) s.push_back(static_cast<char>(b.value));
  return s;
}

const std::vector<TerminalByte>& Board::output_bytes() const { return impl_->devices->terminal_received(); }

// Later output_since_mark() and run_until_output() calls see only bytes that arrive after this.
void Board::clear_output_mark() { mark_ = output_bytes().size(); }

std::string Board::output_since_mark() const {
  const auto& bytes = output_bytes();
  std::string s;
  for (std::size_t i = mark_; i < bytes.size(); ++i) s.push_back(static_cast<char>(bytes[i].value));
  return s;
}

// ------------------------------------------------------------------- keys

void Board::key_down(int key) {
  // Validated first, so a bad key throws before anything is told.
  const wiring::Pin& k = key_pin(key);
  tell({.kind = Input::Kind::KeyDown, .key = key, .bytes = {}, .port = {}});
  // key_pressed_ is indexed by the 1-based key number itself, not by key - 1.
  key_pressed_[static_cast<std::size_t>(key)] = true;
  impl_->devices->drive_pin(k.port, k.pin, true);
}

void Board::key_up(int key) {
  const wiring::Pin& k = key_pin(key);
  tell({.kind = Input::Kind::KeyUp, .key = key, .bytes = {}, .port = {}});
  key_pressed_[static_cast<std::size_t>(key)] = false;
  impl_->devices->drive_pin(k.port, k.pin, false);
}

// Uses run_for(), so like it this is refused from inside a run.
void Board::key_click(int key, Picos hold) {
  key_down(key);
  run_for(hold);
  key_up(key);
}

void Board::key_bounce(int key, int edges, Picos spacing) {
  (void)key_pin(key);
  // Edges toggle from this state, and the final release test compares against it.
  const bool was_pressed = key_pressed_[static_cast<std::size_t>(key)];
  // No edges: a pressed key is only released, with no time run.
  if (edges <= 0) {
    if (was_pressed) key_up(key);
    return;
  }
  const Picos start = now();
  auto toggle = [this, key] {
    if (key_pressed_[static_cast<std::size_t>(key)]) key_up(key);
    else key_down(key);
  };
  // The first edge happens now; the other edges - 1 are host events at absolute times from start,
  // so spacing does not drift.
  toggle();
  for (int i = 1; i < edges; ++i) schedule_at(start + static_cast<Picos>(i) * spacing, toggle);
  Picos last = start + static_cast<Picos>(edges - 1) * spacing;
  // Ending pressed: one more edge releases the key.
  if (was_pressed != (edges % 2 == 1)) {
    last += spacing;
    schedule_at(last, [this, key] { key_up(key); });
  }
  // Nothing has advanced since start, so this runs up to the last scheduled edge.
  run_for(last - now());
}

// ----------------------------------------------------------------- analog

// The PC1 shorthand: one input, recorded as the pin it sets.
void Board::set_adc_volts(double v) { set_analog(wiring::kAnalogIn.name(), v); }

void Board::set_analog(std::string_view pin, double volts) {
  // The pin is resolved before tell(), and the logged input carries the pin name in bytes and the
  // level in volts, which apply() reads back.
  const auto [port, n] = Devices::analog_pin(pin);
  tell({.kind = Input::Kind::Analog, .volts = volts, .bytes = std::string(pin), .port = {}});
  impl_->devices->set_analog(port, n, volts);
}

void Board::set_temperature(double celsius) {
  // The temperature travels in the volts field.
  tell({.kind = Input::Kind::Temperature, .volts = celsius, .bytes = {}, .port = {}});
  impl_->devices->set_temperature(celsius);
}

// Replays a logged Input through the same public calls that logged it, so the devices see it as
// they did the first time; a Write carries its data in bytes.
void Board::apply(const Input& in) {
  switch (in.kind) {
    case Input::Kind::Send:
      if (in.port.empty()) send(in.bytes);
      else send_serial(in.port, in.bytes);
      break;
    case Input::Kind::KeyDown: key_down(in.key); break;
    case Input::Kind::KeyUp: key_up(in.key); break;
    case Input::Kind::Analog: set_analog(in.bytes, in.volts); break;
    case Input::Kind::Temperature: set_temperature(in.volts); break;
    case Input::Kind::Write: write_bytes(in.addr, in.bytes.data(), in.bytes.size()); break;
  }
}
std::uint16_t Board::dac_code() const { return impl_->devices->dac_code(); }
double Board::dac_volts() const { return impl_->devices->dac_volts(); }
const std::vector<Sample>& Board::dac_history() const { return impl_->rec.observers().dac_history(); }

// ------------------------------------------------------------------- LEDs

bool Board::led_lit(int n) const {
  const wiring::Pin& p = led_pin(n);
  return impl_->devices->pin_sinking(p.port, p.pin);  // lit only while driven low
}

const std::vector<Sample>& Board::led_history(int n) const {
  (void)led_pin(n);
  // led_pin() has already checked n, so n - 1 is a valid 0-based index.
  return impl_->rec.observers().led_history(static_cast<std::size_t>(n - 1));
}

const std::vector<Sample>& Board::pin_history(std::string_view pin) const {
  // An unknown pin gives this static empty vector instead of throwing, and the returned reference
  // stays valid for the program's life.
  static const std::vector<Sample> kEmpty;
  const auto* h = impl_->rec.observers().pin_history(pin);
  return h != nullptr ? *h : kEmpty;
}

// ----------------------------------------------------------------- memory

std::optional<std::uint32_t> Board::symbol_address(std::string_view name) const {
  auto s = impl_->elf.symbol(name);
  if (!s) return std::nullopt;
  return s->value;
}

std::uint32_t Board::require_symbol(std::string_view name) const {
  auto a = symbol_address(name);
  // The error names both the symbol and the ELF path.
  if (!a) throw std::out_of_range("no symbol " + std::string(name) + " in " + impl_->elf_path);
  return *a;
}

void Board::read_bytes(std::uint32_t addr, void* out, std::size_t n) const {
  // Fast path, taken when the whole range is host-backed memory.
  if (const std::uint8_t* p = impl_->map.host_ptr(addr, static_cast<std::uint32_t>(n))) {
    std::memcpy(out, p, n);
    return;
  }
  // Registers: through peek(), a word at a time.
  auto* dst = static_cast<std::uint8_t*>(out);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
    // Each byte comes from its aligned word: 0x40000006 reads peek(0x40000004) >> 16. The word is
    // peeked again for every byte.
    dst[i] = static_cast<std::uint8_t>(peek(a & ~3u) >> (8 * (a & 3u)));
  }
}

void Board::write_bytes(std::uint32_t addr, const void* in, std::size_t n) {
  // Logged with its data as an Input::Write, so apply() can replay it.
  tell({.kind = Input::Kind::Write, .addr = addr, .bytes = std::string(static_cast<const char*>(in), n), .port = {}});
  if (std::uint8_t* p = impl_->map.host_ptr(addr, static_cast<std::uint32_t>(n))) {
    std::memcpy(p, in, n);
    // Below kRamBase is flash: flash is marked written and the changed range is passed to
    // flash_changed().
    if (addr < mem::kRamBase) {
      impl_->map.note_flash_written();
      impl_->map.flash_changed(addr, static_cast<std::uint32_t>(n));  // decoded code from it goes
    }
    return;
  }
  // Only 1-, 2- and 4-byte accesses are passed to the map, and the value is in the low bytes of v.
  if (n != 1 && n != 2 && n != 4) throw std::out_of_range("register writes are 1, 2 or 4 bytes");
  std::uint32_t v = 0;
  std::memcpy(&v, in, n);
  // A false return means nothing answers at addr.
  if (!impl_->map.access(addr, static_cast<unsigned>(n), v, true)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "nothing at 0x%08X", addr);
    throw std::out_of_range(buf);
  }
}

std::uint32_t Board::read32(std::uint32_t addr) const {
  std::uint32_t v = 0;
  // The value is in host byte order, copied from read_bytes().
  read_bytes(addr, &v, 4);
  return v;
}
std::uint16_t Board::read16(std::uint32_t addr) const {
  std::uint16_t v = 0;
  read_bytes(addr, &v, 2);
  return v;
}
std::uint8_t Board::read8(std::uint32_t addr) const {
  std::uint8_t v = 0;
  read_bytes(addr, &v, 1);
  return v;
}
void Board::write32(std::uint32_t addr, std::uint32_t v) { write_bytes(addr, &v, 4); }
void Board::write16(std::uint32_t addr, std::uint16_t v) { write_bytes(addr, &v, 2); }
void Board::write8(std::uint32_t addr, std::uint8_t v) { write_bytes(addr, &v, 1); }

// ------------------------------------------------------------------- call

namespace {

// The foreground's state a call() puts back afterwards: the core
// registers, flags and IT state, and whether it slept.
struct ThreadState {
  std::array<std::uint32_t, 16> r;
  std::uint32_t apsr;
  std::uint8_t it;
  bool sleeping;

  // Saves all 16 core registers, including sp, lr and pc, so restoring puts the foreground back
  // exactly where it was.
  static ThreadState save(const Machine& m) {
    const cpu::State& s = m.st();
    return ThreadState{s.r, s.apsr, s.it, m.power.sleeping()};
  }
  void restore(Machine& m) const {
    cpu::State& s = m.st();
    s.r = r;
    s.apsr = apsr;
    s.it = it;
    m.power.set_sleeping(sleeping);
  }
};

// Thread mode at entry with r0..r3 = args, returning to the planted address.
void enter_function(Machine& m, std::uint32_t entry, std::initializer_list<std::uint32_t> args) {
  cpu::State& s = m.st();
  std::size_t r = 0;
  for (std::uint32_t a : args) s.r[r++] = a;
  // The stack pointer is aligned down to 8 bytes, as the ARM procedure call standard wants at a
  // call.
  s.r[cpu::kSp] &= ~7u;
  // Bit 0 marks a Thumb return, so the function's final BX LR lands on the planted return address
  // that signals the call is done.
  s.r[cpu::kLr] = mem::kCallReturn | 1u;
  // IT is cleared so the entry instruction is not treated as part of a leftover IT block.
  s.it = 0;
  s.thumb = true;
  // Thumb symbol values have bit 0 set, and the PC holds the halfword address.
  s.r[cpu::kPc] = entry & ~1u;
  m.power.set_sleeping(false);
  // Cleared so that only this call's return can end the run.
  m.clear_call_done();
}

}  // namespace

// Order: check, let handlers finish, save the thread state, plant the call, run until it returns
// or faults, then restore. Calling keeps the machine's calling flag set for the run, even if
// advance() throws.
std::uint32_t Board::call(std::string_view function, std::initializer_list<std::uint32_t> args, Picos timeout) {
  Machine& m = *impl_;
  const auto fail = [&](std::string_view why) {
    return std::runtime_error("call(" + std::string(function) + "): " + std::string(why));
  };
  if (m.clock.running()) throw std::logic_error("call() from inside a run");
  if (args.size() > 4) throw std::invalid_argument("call() passes at most four arguments");
  const std::uint32_t entry = require_symbol(function);
  // Checked before waiting, because a locked core never reaches thread mode.
  if (m.exceptions.locked()) throw fail("the processor is locked up");
  const Picos deadline = now() + timeout;
  if (!m.exceptions.in_thread_mode()) {
    // Calls run in thread mode: let the handlers in progress finish first.
    const std::function<bool()> in_thread = [&] { return m.exceptions.in_thread_mode() || m.exceptions.locked(); };
    if (!m.advance(deadline, &in_thread) || m.exceptions.locked())
      throw fail("the processor did not return to thread mode");
  }

  const ThreadState saved = ThreadState::save(m);
  const std::size_t depth = m.exceptions.depth();
  const bool was_faulted = m.exceptions.faulted();
  enter_function(m, entry, args);
  const std::function<bool()> done = [&] {
    // A fault already present at entry does not end the call; only a new one does.
    return m.call_done() || m.exceptions.locked() || (!was_faulted && m.exceptions.faulted());
  };
  struct Calling {
    Machine& m;
    explicit Calling(Machine& mm) : m(mm) { m.set_calling(true); }
    ~Calling() { m.set_calling(false); }
    Calling(const Calling&) = delete;
    Calling& operator=(const Calling&) = delete;
  } calling(m);
  m.advance(deadline, &done);
  if (!m.call_done())
    throw fail(m.exceptions.locked() || m.exceptions.faulted() ? "faulted" : "did not return in time");
  m.clear_call_done();
  const std::uint32_t result = m.st().r[0];
  // The saved registers go back only when the exception depth is what it was before the call;
  // otherwise they stay as the call left them.
  if (m.exceptions.depth() == depth) saved.restore(m);
  return result;
}

// -------------------------------------------------------------- registers

std::uint32_t Board::reg(std::string_view periph, std::uint32_t offset) const {
  // The current cycle count is passed because scs.peek takes it for its reading.
  const std::uint64_t c = impl_->clock.current_cycles();
  if (periph == "SCS") return impl_->scs.peek(offset, c);
  // NVIC, SCB and SysTick are offsets inside the SCS space: reg("SCB", 4) reads SCS offset 0xD04.
  if (periph == "NVIC") return impl_->scs.peek(0x100 + offset, c);
  if (periph == "SCB") return impl_->scs.peek(0xD00 + offset, c);
  if (periph == "SysTick") return impl_->scs.peek(0x010 + offset, c);
  Peripheral* p = impl_->devices->find(periph);
  if (p == nullptr) throw std::out_of_range("no model named " + std::string(periph));
  return p->peek(offset);
}

std::uint32_t Board::peek(std::uint32_t addr) const {
  if (addr >= core::kScsBase && addr < core::kScsBase + core::kScsSize)
    return impl_->scs.peek(addr - core::kScsBase, impl_->clock.current_cycles()) >> (8 * (addr & 3u));
  // A mapped peripheral is read at the offset from its base.
  if (const auto* m = impl_->map.peripheral_at(addr)) return m->p->peek(addr - m->base);
  if (const std::uint8_t* p = impl_->map.host_ptr(addr, 4)) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "nothing modelled at 0x%08X", addr);
  throw std::out_of_range(buf);
}

std::uint32_t Board::pc() const { return impl_->pc(); }
std::uint32_t Board::sp() const { return impl_->st().r[cpu::kSp]; }

std::uint32_t Board::core_reg(std::string_view name) const {
  const cpu::State& s = impl_->st();
  static constexpr std::string_view kCore[] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                               "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
  // The names map in order to s.r[0..15], so "sp" is r[13], "lr" r[14] and "pc" r[15]; matching is
  // case-sensitive.
  for (std::size_t i = 0; i < std::size(kCore); ++i)
    if (kCore[i] == name) return s.r[i];
  if (name == "xpsr") return s.xpsr();
  if (name == "primask") return s.primask;
  if (name == "basepri") return s.basepri;
  if (name == "faultmask") return s.faultmask;
  if (name == "control") return s.control;
  if (name == "msp") return s.msp();
  if (name == "psp") return s.psp();
  throw std::out_of_range("no core register " + std::string(name));
}

// -------------------------------------------------------------- statistics

ExceptionStats Board::exception_stats(int exception_number) const {
  // Numbers outside 1..kNumExceptions-1 give default statistics instead of throwing.
  if (exception_number <= 0 || exception_number >= core::kNumExceptions) return {};
  return impl_->exceptions.stats(exception_number);
}

std::uint32_t Board::stack_high_water_bytes() const {
  const Machine& m = *impl_;
  const std::uint32_t low = m.exceptions.stack_low();
  // The stack grows down: an initial SP of 0x20005000 and a lowest SP of 0x20004F00 give 256. It
  // is 0 if the stack never went below its start.
  return low < m.exceptions.initial_sp() ? m.exceptions.initial_sp() - low : 0;
}

std::uint64_t Board::unmodelled_access_count() const { return impl_->rec.observers().unmodelled_count(); }
const std::vector<UnmodelledAccess>& Board::unmodelled_accesses() const {
  return impl_->rec.observers().unmodelled_accesses();
}
const std::vector<RecordSummary>& Board::record_summaries() const { return impl_->rec.observers().summaries(); }

std::uint64_t Board::lost_tx_chars() const { return impl_->devices->lost_tx_chars(); }

bool Board::faulted() const { return impl_->exceptions.faulted(); }

bool Board::locked_up() const { return impl_->exceptions.locked(); }
int Board::current_exception() const { return impl_->exceptions.current(); }
Board::ThreadMode Board::thread_mode() const {
  const std::uint32_t c = impl_->exceptions.thread_control();
  // The first member is set when SPSEL selects the process stack, the second when nPRIV is clear
  // (privileged).
  return {(c & core::kControlSpsel) != 0, (c & core::kControlNPriv) == 0};
}

// ------------------------------------------------------------------ wiring

Devices& Board::devices() { return *impl_->devices; }
const Devices& Board::devices() const { return *impl_->devices; }
// Replaces any earlier callback; only one is held.
void Board::on_record(RecordFn fn) { impl_->rec.observers().callback = std::move(fn); }
void Board::record(std::string_view kind, std::string_view name, double value) { impl_->rec.record(kind, name, value); }
const Clocks& Board::clocks() const { return impl_->clock.clocks(); }
void Board::set_clocks(const Clocks& c) { impl_->clock.set_clocks(c); }
// t is an absolute virtual time, not a delay.
EventId Board::schedule_at(Picos t, std::function<void()> fn) { return impl_->clock.schedule_host(t, std::move(fn)); }

}  // namespace vbsim

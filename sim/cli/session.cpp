#include "session.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "duration.hpp"
#include "json.hpp"
#include "stop.hpp"

namespace vbsim::cli {

namespace {

// Longest stretch of virtual time run without copying console output out,
// so output streams even in a long batch run.
constexpr Picos kOutputSlice = 100 * kPicosPerMilli;

// A byte shows on its trace vector for start + 8 data bits at 115200 baud
// and drops to z for the stop bit, so back-to-back equal bytes stay apart.
constexpr Picos kByteShown = 9 * kPicosPerSecond / 115200;

void write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // reader gone: the run goes on, as the board's line would
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

Session::Session(Board& board, const SessionFiles& files, int out_fd)
    : board_(board),
      files_(files),
      out_fd_(out_fd),
      output_sent_(board.output_bytes().size()),
      adc_volts_(board.devices().adc_volts()) {
  // All created now: an unwritable one fails before the run, not after it.
  if (!files_.state.empty()) state_.open(files_.state, "state");
  if (!files_.events.empty()) events_.open(files_.events, "event log");
  if (!files_.vcd.empty()) {
    vcd_file_.open(files_.vcd, "VCD");
    vcd_ = std::make_unique<VcdWriter>(vcd_file_.stream());
    Devices& d = board_.devices();
    trace_.dac = vcd_->add_real("PA4_DAC_V", board_.dac_volts());
    trace_.adc = vcd_->add_real("PC1_ADC_V", adc_volts_);
    trace_.led1 = vcd_->add_wire("PC2_LED1", d.pin_level('C', 2));
    trace_.led2 = vcd_->add_wire("PC3_LED2", d.pin_level('C', 3));
    trace_.lit1 = vcd_->add_wire("LED1_LIT", board_.led_lit(1));
    trace_.lit2 = vcd_->add_wire("LED2_LIT", board_.led_lit(2));
    trace_.key1 = vcd_->add_wire("PA0_KEY1", d.pin_level('A', 0));
    trace_.key2 = vcd_->add_wire("PC13_KEY2", d.pin_level('C', 13));
    trace_.tx = vcd_->add_vector("USART1_TX", 8);
    trace_.rx = vcd_->add_vector("USART1_RX", 8);
    vcd_->begin("voltbench");
  }
  // Always: the findings (faults, warnings, clock and baud trouble) come
  // from the records, even in a plain batch run.
  hook_records();
}

void Session::hook_records() {
  board_.on_record(
      [this](Picos t, std::string_view kind, std::string_view name, double value) { on_record(t, kind, name, value); });
}

void Session::set_listener(Board::RecordFn fn) {
  listener_ = std::move(fn);
  if (listener_) hook_records();
}

Session::~Session() {
  // The board outlives nothing of ours: unhook before the trace goes away.
  board_.on_record(nullptr);
}

void Session::schedule(const Stimulus& s) {
  // After every pending one at the same time: equal times keep their order.
  const auto pos =
      std::upper_bound(pending_.begin(), pending_.end(), s.at, [](Picos t, const Stimulus& p) { return t < p.at; });
  pending_.insert(pos, s);
}

std::optional<Picos> Session::next_stimulus_time() const {
  if (pending_.empty()) return std::nullopt;
  return pending_.front().at;
}

bool Session::run_to(Picos t) {
  // A lockup ends the stretch it happens in; a board already locked up (a
  // live run kept going for a debugger or a control client) runs on.
  const bool was_locked = board_.locked_up();
  const std::function<bool()> must_stop = [this, was_locked] {
    return stop_signal() != 0 || (!was_locked && board_.locked_up());
  };
  for (;;) {
    if (must_stop()) {
      flush_output();
      return false;
    }
    while (!pending_.empty() && pending_.front().at <= board_.now()) {
      const Stimulus s = pending_.front();
      pending_.pop_front();
      apply(s);
    }
    const Picos now = board_.now();
    if (now >= t || (hold_ && hold_())) break;
    Picos stop = std::min(t, now + kOutputSlice);
    if (!pending_.empty()) stop = std::min(stop, pending_.front().at);
    board_.run_until(must_stop, stop - now);
    flush_output();
  }
  flush_output();
  return true;
}

void Session::apply(const Stimulus& s) {
  switch (s.kind) {
    case Stimulus::Kind::KeyDown: board_.key_down(s.key); break;
    case Stimulus::Kind::KeyUp: board_.key_up(s.key); break;
    case Stimulus::Kind::Send: board_.send(s.bytes); break;
    case Stimulus::Kind::Adc:
      // The board records the new input ("adc_in"), which traces it.
      if (!s.pin.empty() && s.pin != "PC1") {
        board_.set_analog(s.pin, s.volts);
        break;
      }
      board_.set_adc_volts(s.volts);
      adc_volts_ = s.volts;
      break;
  }
}

void Session::on_record(Picos t, std::string_view kind, std::string_view name, double value) {
  findings_.observe(t, kind, name, value);
  if (listener_) listener_(t, kind, name, value);
  log_event(t, kind, name, value);
  if (!vcd_) return;
  // The trace must never step back, whatever order observations arrive in.
  t = std::max(t, trace_time_);
  trace_time_ = t;
  if (kind == "pin") {
    const bool high = value > 0.5;
    if (name == "PC2") vcd_->set_wire(t, trace_.led1, high);
    else if (name == "PC3") vcd_->set_wire(t, trace_.led2, high);
    else if (name == "PA0") vcd_->set_wire(t, trace_.key1, high);
    else if (name == "PC13") vcd_->set_wire(t, trace_.key2, high);
  } else if (kind == "led") {
    vcd_->set_wire(t, name == "LED1" ? trace_.lit1 : trace_.lit2, value > 0.5);
  } else if (kind == "dac" || kind == "dac_enable") {
    if (name == "DAC1") vcd_->set_real(t, trace_.dac, board_.dac_volts());
  } else if (kind == "adc_in") {
    if (name == "PC1") vcd_->set_real(t, trace_.adc, value);
  } else if (kind == "uart_tx") {
    vcd_->set_vector(t, trace_.tx, static_cast<std::uint64_t>(value), kByteShown);
  } else if (kind == "uart_rx") {
    vcd_->set_vector(t, trace_.rx, static_cast<std::uint64_t>(value), kByteShown);
  }
}

void Session::log_event(Picos t, std::string_view kind, std::string_view name, double value) {
  if (!events_.is_open()) return;
  if (!log_filter_.first_time(kind, name, value)) return;
  events_.stream() << "{\"t\":" << format_seconds(t) << ",\"kind\":" << json_string(kind)
                   << ",\"name\":" << json_string(name) << ",\"value\":" << json_number(value) << "}\n";
}

void Session::flush_output() {
  if (out_fd_ < 0) return;
  const auto& bytes = board_.output_bytes();
  if (output_sent_ >= bytes.size()) return;
  std::vector<std::uint8_t> chunk;
  chunk.reserve(bytes.size() - output_sent_);
  for (std::size_t i = output_sent_; i < bytes.size(); ++i) chunk.push_back(bytes[i].value);
  output_sent_ = bytes.size();
  write_all(out_fd_, chunk.data(), chunk.size());
}

void Session::finish(Ended ended, const ElfFile* image) {
  flush_output();
  ended_ = ended;
  image_ = image;
  findings_.conclude(board_, image);
  if (vcd_) vcd_->finish(std::max(board_.now(), trace_time_));
  if (state_.is_open()) write_state();
  // Each output that is whole goes into place even if another one failed.
  std::string failed;
  for (OutputFile* f : {&vcd_file_, &events_, &state_}) {
    try {
      f->commit();
    } catch (const std::runtime_error& e) {
      if (failed.empty()) failed = e.what();
    }
  }
  if (!failed.empty()) throw std::runtime_error(failed);
}

void Session::write_state() { state_.stream() << state_json(); }

std::string Session::state_json() const {
  // What the board knows so far, without touching the running tally.
  Findings findings = findings_;
  findings.conclude(board_, image_);
  std::ostringstream out;
  const auto vol_addr = board_.symbol_address("vol");
  const std::string vol = vol_addr ? std::to_string(board_.read16(*vol_addr)) : "null";
  const auto& d = board_.devices();
  out << "{\n"
      << "  \"ended\": " << (ended_ ? json_string(ended_name(*ended_)) : std::string("null")) << ",\n"
      << "  \"time_s\": " << format_seconds(board_.now()) << ",\n"
      << "  \"instructions\": " << board_.instructions() << ",\n"
      << "  \"dac_code\": " << board_.dac_code() << ",\n"
      << "  \"dac_volts\": " << json_number(board_.dac_volts()) << ",\n"
      << "  \"adc_volts\": " << json_number(adc_volts_) << ",\n"
      << "  \"led1_lit\": " << (board_.led_lit(1) ? "true" : "false") << ",\n"
      << "  \"led2_lit\": " << (board_.led_lit(2) ? "true" : "false") << ",\n"
      << "  \"vol\": " << vol << ",\n"
      << "  \"console_bytes_out\": " << board_.output_bytes().size() << ",\n"
      << "  \"console_bytes_in\": " << d.terminal_sent().size() << ",\n"
      << "  \"lost_tx_chars\": " << board_.lost_tx_chars() << ",\n"
      << "  \"rx_overruns\": " << d.rx_overruns() << ",\n"
      << "  \"baud_mismatch\": " << (d.baud_mismatch() ? "true" : "false") << ",\n"
      << "  \"unmodelled_accesses\": " << board_.unmodelled_access_count() << ",\n"
      << "  \"stack_high_water_bytes\": " << board_.stack_high_water_bytes() << ",\n"
      << findings.state_members() << "  \"faulted\": " << (board_.faulted() ? "true" : "false") << ",\n"
      << "  \"thread_stack\": " << (board_.thread_mode().process_stack ? "\"psp\"" : "\"msp\"") << ",\n"
      << "  \"thread_privilege\": " << (board_.thread_mode().privileged ? "\"privileged\"" : "\"unprivileged\"");
  if (extra_state_) {
    for (const auto& [key, value] : extra_state_()) out << ",\n  " << json_string(key) << ": " << value;
  }
  out << "\n}\n";
  return out.str();
}

}  // namespace vbsim::cli

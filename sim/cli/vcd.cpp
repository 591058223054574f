/*
 * Writes a VCD file in three phases: declarations, begin(), then time-ordered changes. Each add_
 * call stores a variable with its value text and a base-94 code taken from its index. begin()
 * writes the header and initial values and refuses further declarations. Each set_ call first
 * advances time, writing any vector releases due before it, then emits only values that differ
 * from the last one written. finish() writes releases due by the end time and a closing time
 * stamp.
 */
#include "vcd.hpp"

#include <charconv>
#include <stdexcept>

namespace vbsim::cli {

// Digits count up from '!', least significant first: 0 gives "!", 93 gives "~", 94 gives "!\"".
std::string VcdWriter::code(std::size_t n) {
  std::string s;
  do {
    s += static_cast<char>('!' + n % 94);
    n /= 94;
  } while (n != 0);
  return s;
}

std::string VcdWriter::real_text(double v) {
  char buf[32];
  // With no precision given, to_chars writes the shortest text that reads back as the same double.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return "r" + std::string(buf, r.ptr);
}

std::string VcdWriter::vector_text(std::uint64_t value, unsigned width) {
  std::string s = "b";
  // Most significant bit first: width 8 and value 5 give "b00000101".
  for (unsigned bit = width; bit-- > 0;) s += ((value >> bit) & 1U) != 0 ? '1' : '0';
  return s;
}

VcdWriter::Id VcdWriter::add_real(const std::string& name, double initial) {
  if (begun_) throw std::logic_error("VCD variable declared after begin");
  vars_.push_back({name, Type::Real, 64, code(vars_.size()), real_text(initial), {}});
  return vars_.size() - 1;
}

VcdWriter::Id VcdWriter::add_wire(const std::string& name, bool initial) {
  if (begun_) throw std::logic_error("VCD variable declared after begin");
  vars_.push_back({name, Type::Wire, 1, code(vars_.size()), initial ? "1" : "0", {}});
  return vars_.size() - 1;
}

VcdWriter::Id VcdWriter::add_vector(const std::string& name, unsigned width) {
  if (begun_) throw std::logic_error("VCD variable declared after begin");
  if (width == 0 || width > 64) throw std::logic_error("VCD vector width must be 1 to 64");
  vars_.push_back({name, Type::Vector, width, code(vars_.size()), "bz", {}});
  return vars_.size() - 1;
}

void VcdWriter::begin(const std::string& scope) {
  out_ << "$version voltbench-sim $end\n"
       << "$timescale 1ps $end\n"
       << "$scope module " << scope << " $end\n";
  for (const Var& v : vars_) {
    // Vectors are declared as wire with their width; a real is 64 wide.
    out_ << "$var " << (v.type == Type::Real ? "real" : "wire") << ' ' << v.width << ' ' << v.code << ' ' << v.name
         << " $end\n";
  }
  out_ << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
  for (const Var& v : vars_) {
    // A 1-bit wire's value runs straight into its code; reals and vectors need a space before it.
    out_ << v.value << (v.type == Type::Wire ? "" : " ") << v.code << '\n';
  }
  out_ << "$end\n";
  begun_ = true;
}

void VcdWriter::advance(Picos t) {
  if (!begun_) throw std::logic_error("VCD change before begin");
  if (t < now_) throw std::logic_error("VCD changes out of time order");
  // Releases due before t go out in their own time order.
  for (;;) {
    Var* next = nullptr;
    for (Var& v : vars_) {
      // Only releases strictly before t are written here, so a vector given a new value at exactly
      // its release time goes straight to it without a z in between.
      if (v.release && *v.release < t && (next == nullptr || *v.release < *next->release)) next = &v;
    }
    if (next == nullptr) break;
    const Picos at = *next->release;
    next->release.reset();
    // Stamps the z at its release time, which may be earlier than t.
    now_ = at;
    emit(*next, "bz");
  }
  now_ = t;
}

void VcdWriter::emit(Var& v, const std::string& value) {
  // An unchanged value writes nothing, not even a time stamp.
  if (value == v.value) return;
  v.value = value;
  // Time stamps only where something changes.
  if (now_ > written_time_) {
    out_ << '#' << now_ << '\n';
    written_time_ = now_;
  }
  out_ << value << (v.type == Type::Wire ? "" : " ") << v.code << '\n';
}

void VcdWriter::set_real(Picos t, Id id, double v) {
  advance(t);
  emit(vars_.at(id), real_text(v));
}

void VcdWriter::set_wire(Picos t, Id id, bool v) {
  advance(t);
  emit(vars_.at(id), v ? "1" : "0");
}

void VcdWriter::set_vector(Picos t, Id id, std::uint64_t value, std::optional<Picos> hold) {
  advance(t);
  Var& v = vars_.at(id);
  // Cancels an earlier hold so it cannot end this new value.
  v.release.reset();
  emit(v, vector_text(value, v.width));
  if (hold) v.release = t + *hold;
}

void VcdWriter::finish(Picos t) {
  advance(t);
  // A release due exactly at t is still written.
  for (Var& v : vars_) {
    // Unlike advance(), this also takes a release due exactly at t.
    if (v.release && *v.release <= t) {
      v.release.reset();
      emit(v, "bz");
    }
  }
  // Close with the end time so viewers show the whole run.
  if (t > written_time_) {
    out_ << '#' << t << '\n';
    written_time_ = t;
  }
  out_ << std::flush;
}

}  // namespace vbsim::cli

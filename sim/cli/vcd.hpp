// Value-change-dump writer (IEEE 1364 VCD, as GTKWave reads it): real
// variables for analog levels, 1-bit wires for pins, vectors for bytes.
// Times are picoseconds; changes must come in time order, except that a
// vector may be given a later return to high impedance ("z"), which is
// written when time passes it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "vbsim/device.hpp"

namespace vbsim::cli {

class VcdWriter {
 public:
  using Id = std::size_t;

  explicit VcdWriter(std::ostream& out) : out_(out) {}

  // Declarations, before begin().
  Id add_real(const std::string& name, double initial);
  Id add_wire(const std::string& name, bool initial);
  Id add_vector(const std::string& name, unsigned width);  // starts at z

  // Writes the header and the initial values at time 0.
  void begin(const std::string& scope);

  void set_real(Picos t, Id id, double v);
  void set_wire(Picos t, Id id, bool v);
  // The vector takes value at t; with a hold, it returns to z at t + hold
  // unless another value comes first.
  void set_vector(Picos t, Id id, std::uint64_t value, std::optional<Picos> hold = std::nullopt);

  // Writes what is pending up to t and a final time stamp.
  void finish(Picos t);

  // Short identifier code of the n-th variable (printable ASCII, base 94).
  [[nodiscard]] static std::string code(std::size_t n);

 private:
  enum class Type { Real, Wire, Vector };
  struct Var {
    std::string name;
    Type type;
    unsigned width;
    std::string code;
    std::string value;             // as last written, without the code
    std::optional<Picos> release;  // pending return to z
  };

  void advance(Picos t);  // writes releases due before t, then now_ = t
  void emit(Var& v, const std::string& value);
  static std::string real_text(double v);
  static std::string vector_text(std::uint64_t value, unsigned width);

  std::ostream& out_;
  std::vector<Var> vars_;
  bool begun_ = false;
  Picos now_ = 0;           // time of the changes being written
  Picos written_time_ = 0;  // last "#t" in the file
};

}  // namespace vbsim::cli

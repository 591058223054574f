// A board's timeline as the speed-up tests compare it: every record (pins,
// DAC, console bytes, exceptions, faults) with its virtual time. The same
// image run with a speed-up off and on must give equal lists.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "vbsim/board.hpp"

namespace vbtest {

struct Rec {
  vbsim::Picos t;
  std::string kind, name;
  double v;
  bool operator==(const Rec&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Rec& r) {
  return os << r.kind << " " << r.name << "=" << r.v << " at " << r.t << " ps";
}

// Gathers the board's records into `recs` from construction until it is
// destroyed; the board must outlive it.
class Recorder {
 public:
  Recorder(vbsim::Board& b, std::vector<Rec>& recs) : b_(b) {
    b_.on_record([&recs](vbsim::Picos t, std::string_view k, std::string_view n, double v) {
      recs.push_back(Rec{t, std::string(k), std::string(n), v});
    });
  }
  ~Recorder() { b_.on_record(nullptr); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

 private:
  vbsim::Board& b_;
};

}  // namespace vbtest

// What a real board would do differently from the simulated run: faults and
// lockup, settings outside the datasheet, a baud rate the terminal would not
// read, accesses the models do not cover. Collected from the board's
// records as they happen, aggregated so a run of any length keeps a bounded
// amount, and reported at the end (stderr summary, state JSON, --strict).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vbsim/board.hpp"
#include "vbsim/elf.hpp"

namespace vbsim::cli {

// One aggregated kind of record: how often, first and last time, and the
// value the last one carried (a PC, a register value, a clock frequency).
struct Occurrence {
  std::uint64_t count = 0;
  Picos first = 0;
  Picos last = 0;
  double last_value = 0;
};

// Accesses to one unmodelled address from one instruction.
struct UnmodelledSite {
  std::uint32_t addr = 0;
  std::uint32_t pc = 0;
  bool write = false;
  bool faulted = false;  // nothing at all there: the access raised a bus fault
  std::uint64_t count = 0;
  Picos first = 0;
  Picos last = 0;
};

// The board's unmodelled accesses grouped by address, PC and direction,
// most frequent first (ties: lowest address). The one place that knows how
// the board keeps them.
[[nodiscard]] std::vector<UnmodelledSite> unmodelled_sites(const Board& board);

// A firmware polling an address the board does not model makes millions of
// identical records; the event log keeps the first from each place (kind,
// address or register, PC) and the findings count them all.
class RepeatFilter {
 public:
  // Places remembered; records from further places are left out.
  static constexpr std::size_t kMaxPlaces = 4096;
  [[nodiscard]] bool first_time(std::string_view kind, std::string_view name, double value);

 private:
  // Compares owned and borrowed places alike, so a lookup copies nothing.
  struct PlaceLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return view(a) < view(b);
    }
    template <typename T>
    static std::tuple<std::string_view, std::string_view, double> view(const T& t) {
      return {std::get<0>(t), std::get<1>(t), std::get<2>(t)};
    }
  };
  std::set<std::tuple<std::string, std::string, double>, PlaceLess> seen_;
};

// How a run ended, as the state file says it.
enum class Ended { Time, Signal, Lockup, Quit };
[[nodiscard]] std::string_view ended_name(Ended e);

class Findings {
 public:
  // Distinct (kind, name) pairs kept; more are only counted.
  static constexpr std::size_t kMaxKinds = 256;
  // Unmodelled sites named in the summary and the state file.
  static constexpr std::size_t kTopSites = 5;

  // Every record of the board goes through here.
  void observe(Picos t, std::string_view kind, std::string_view name, double value);

  // Takes what the board knows at the end of the run; with the image, code
  // addresses are named by function.
  void conclude(const Board& board, const ElfFile* image = nullptr);

  // Anything a real board would do differently (what --strict refuses).
  [[nodiscard]] bool differs() const;

  // Lines for stderr, each ending in '\n'; empty when there is nothing to say.
  [[nodiscard]] std::string summary() const;

  // `"key": value` members for the state JSON, one per line, each line
  // indented and followed by ",\n".
  [[nodiscard]] std::string state_members() const;

 private:
  using Key = std::pair<std::string, std::string>;  // kind, name
  std::map<Key, Occurrence, std::less<>> seen_;
  std::uint64_t unlisted_ = 0;  // records of pairs beyond kMaxKinds

  // from conclude()
  bool faulted_ = false;
  bool locked_up_ = false;
  bool baud_mismatch_ = false;
  std::uint64_t rx_dropped_ = 0;
  std::uint64_t rx_overruns_ = 0;
  std::uint64_t lost_tx_ = 0;
  std::uint64_t unmodelled_total_ = 0;
  std::size_t unmodelled_distinct_ = 0;
  std::vector<UnmodelledSite> top_sites_;
  const ElfFile* image_ = nullptr;

  [[nodiscard]] std::string code_at(std::uint32_t pc) const;
};

}  // namespace vbsim::cli

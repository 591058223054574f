// What the core keeps of the records the models and the core make: pin, LED
// and DAC histories, aggregated unmodelled accesses and repeatable records,
// and the caller's record callback.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "vbsim/observations.hpp"

namespace vbsim::codec {
struct Access;
}

namespace vbsim::core {

class Observers {
 public:
  // The LEDs whose "led" records are kept as histories, by the names the
  // board's wiring gives them (their index is led_history's).
  void name_leds(const std::array<std::string_view, 2>& names) { led_names_ = names; }
  // Power-on: histories and aggregates start again (the callback stays).
  void clear();

  // Whether a record of this kind is aggregated (and so needs its PC).
  [[nodiscard]] static bool summarised(std::string_view kind);
  void record(Picos t, std::uint32_t pc, std::string_view kind, std::string_view name, double value);
  void record(Picos t, std::uint32_t pc, bool summarised, std::string_view kind, std::string_view name, double value);
  void unmodelled(Picos t, std::uint32_t pc, std::uint32_t addr, unsigned size, bool write, bool faulted);

  [[nodiscard]] const std::vector<Sample>& dac_history() const { return dac_; }
  [[nodiscard]] const std::vector<Sample>& led_history(std::size_t led) const { return leds_.at(led); }
  [[nodiscard]] const std::vector<Sample>* pin_history(std::string_view pin) const;
  [[nodiscard]] const std::vector<UnmodelledAccess>& unmodelled_accesses() const { return unmodelled_; }
  [[nodiscard]] std::uint64_t unmodelled_count() const { return unmodelled_total_; }
  [[nodiscard]] const std::vector<RecordSummary>& summaries() const { return summaries_; }

  RecordFn callback;

 private:
  friend struct vbsim::codec::Access;  // checkpoint files
  void follow_outputs(Picos t, std::string_view kind, std::string_view name, double value);
  void summarise(Picos t, std::uint32_t pc, std::string_view kind, std::string_view name, double value);

  std::vector<Sample> dac_;
  std::array<std::vector<Sample>, 2> leds_;
  std::array<std::string_view, 2> led_names_{};
  std::map<std::string, std::vector<Sample>, std::less<>> pins_;
  std::vector<UnmodelledAccess> unmodelled_;
  using UnmodelledKey =
      std::tuple<std::uint32_t, std::uint32_t, unsigned, bool, bool>;  // addr, pc, size, write, faulted
  std::map<UnmodelledKey, std::size_t> unmodelled_index_;
  std::uint64_t unmodelled_total_ = 0;
  std::vector<RecordSummary> summaries_;
  std::unordered_map<std::string, std::size_t> summary_index_;  // kind, name, pc
};

}  // namespace vbsim::core

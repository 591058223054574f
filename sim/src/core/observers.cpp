/*
 * Keeps what the records leave behind. Each record goes first to the output histories (DAC1, the
 * two named LEDs, every pin), then, if its kind is summarised, into one summary per kind, name and
 * PC, and last to the caller's callback. Unmodelled accesses are counted in total and aggregated
 * per address, PC, size, direction and fault. Summaries and unmodelled entries are held in vectors
 * in first-seen order, with a map from each key to its index.
 */
#include "core/observers.hpp"

#include <algorithm>

namespace vbsim::core {

// The LED names stay too, so the histories restart under the same wiring.
void Observers::clear() {
  dac_.clear();
  for (auto& h : leds_) h.clear();
  pins_.clear();
  unmodelled_.clear();
  unmodelled_index_.clear();
  unmodelled_total_ = 0;
  summaries_.clear();
  summary_index_.clear();
}

bool Observers::summarised(std::string_view k) {
  // These follow an output or an input and are kept (or not) as histories;
  // asked at every record, so by first letter.
  switch (k.empty() ? '\0' : k[0]) {
    // Every kind but those listed is summarised; the first letter only picks which comparisons
    // run, so "exc" gives false and "ext" gives true.
    case 'e': return k != "exc";
    case 'p': return k != "pin";
    case 'd': return k != "dac" && k != "dac_enable";
    case 'a': return k != "adc_in";
    case 'l': return k != "led";
    case 'u': return k != "uart_tx" && k != "uart_rx" && k != "unmodelled";
    default: return true;
  }
}

void Observers::record(Picos t, std::uint32_t pc, std::string_view kind, std::string_view name, double value) {
  record(t, pc, summarised(kind), kind, name, value);
}

void Observers::record(Picos t, std::uint32_t pc, bool summary, std::string_view kind, std::string_view name,
                       double value) {
  follow_outputs(t, kind, name, value);
  if (summary) summarise(t, pc, kind, name, value);
  if (callback) callback(t, kind, name, value);
}

void Observers::follow_outputs(Picos t, std::string_view kind, std::string_view name, double value) {
  if (kind == "dac") {
    if (name != "DAC1") return;
    // DAC and LED histories keep only changes: a repeated value adds no sample, whereas pins keep
    // every record.
    if (dac_.empty() || dac_.back().v != value) dac_.push_back(Sample{t, value});
    return;
  }
  if (kind == "led") {
    // Every slot is checked, so two LEDs given one name both take the sample.
    for (std::size_t i = 0; i < leds_.size(); ++i) {
      if (name != led_names_[i]) continue;
      auto& h = leds_[i];
      if (h.empty() || h.back().v != value) h.push_back(Sample{t, value});
    }
    return;
  }
  if (kind != "pin") return;
  auto it = pins_.find(name);
  if (it == pins_.end()) it = pins_.emplace(std::string(name), std::vector<Sample>{}).first;
  it->second.push_back(Sample{t, value});
}

void Observers::summarise(Picos t, std::uint32_t pc, std::string_view kind, std::string_view name, double value) {
  std::string key;
  key.reserve(kind.size() + name.size() + 10);
  // The NUL separators keep kind "ab" with name "c" apart from kind "a" with name "bc"; the PC's
  // four raw bytes end the key.
  key.append(kind).push_back('\0');
  key.append(name).push_back('\0');
  key.append(reinterpret_cast<const char*>(&pc), sizeof pc);
  auto [it, fresh] = summary_index_.try_emplace(std::move(key), summaries_.size());
  // A new entry starts at count 0, with its first and last times both t; the increment below makes
  // it 1.
  if (fresh) summaries_.push_back(RecordSummary{std::string(kind), std::string(name), pc, 0, t, t, value});
  RecordSummary& s = summaries_[it->second];
  ++s.count;
  s.last = t;
  s.last_value = value;
}

void Observers::unmodelled(Picos t, std::uint32_t pc, std::uint32_t addr, unsigned size, bool write, bool faulted) {
  ++unmodelled_total_;
  auto [it, fresh] = unmodelled_index_.try_emplace(UnmodelledKey{addr, pc, size, write, faulted}, unmodelled_.size());
  // As with summaries, count starts at 0 and is raised to 1 just below.
  if (fresh) unmodelled_.push_back(UnmodelledAccess{t, pc, addr, size, write, faulted, 0, t});
  UnmodelledAccess& u = unmodelled_[it->second];
  ++u.count;
  u.last = t;
}

const std::vector<Sample>* Observers::pin_history(std::string_view pin) const {
  auto it = pins_.find(pin);
  return it == pins_.end() ? nullptr : &it->second;
}

}  // namespace vbsim::core

/*
 * Condenses a run's trace records into what would differ on a real board. observe keeps only the
 * listed kinds, counting each kind and label with its first and last time and last value; at most
 * kMaxKinds such entries exist, and records for further ones are only counted. conclude copies the
 * board's final counters and unmodelled-access sites and must come before summary, state_members
 * or differs, which read those fields. summary renders warning and note lines for a person;
 * state_members renders the same facts as JSON members. RepeatFilter separately keeps the log from
 * repeating the same unmodelled or unclocked place.
 */
#include "findings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <span>

#include "duration.hpp"

namespace vbsim::cli {

namespace {

// Record kinds worth keeping; everything else (pins, bytes, exceptions) is
// for traces and logs only.
constexpr std::string_view kKept[] = {"fault",     "lockup",     "warning",    "baud_mismatch", "format_mismatch",
                                      "unclocked", "rx_dropped", "rx_overrun", "lost_tx"};
// Kinds by which the simulated run differs from what a real board would do.
constexpr std::string_view kDiffering[] = {"fault", "lockup", "warning", "baud_mismatch", "format_mismatch"};

// A linear search, as the kind lists have only a few entries.
bool one_of(std::string_view kind, std::span<const std::string_view> set) {
  return std::find(set.begin(), set.end(), kind) != set.end();
}

std::string hex32(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

std::string value_text(double v) {
  // A whole number under 1e15 prints without a fraction (3.0 gives "3"); anything else goes
  // through %g, six significant digits (0.5 gives "0.5").
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
    return std::to_string(static_cast<long long>(v));
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string times(const Occurrence& o) {
  // One occurrence gives "1 time, at T s"; three give "3 times, first at A s, last at B s".
  std::string s =
      std::to_string(o.count) + (o.count == 1 ? " time, at " : " times, first at ") + format_seconds(o.first) + " s";
  if (o.count > 1) s += ", last at " + format_seconds(o.last) + " s";
  return s;
}

}  // namespace

bool RepeatFilter::first_time(std::string_view kind, std::string_view name, double value) {
  // Every kind but these two is logged each time.
  if (kind != "unmodelled" && kind != "unclocked") return true;
  // Past the limit only new places would be logged, each once: keep the
  // log bounded instead; the state file still counts every access.
  // Looked up without copying: a poll repeats the same place millions of times.
  if (seen_.find(std::tuple<std::string_view, std::string_view, double>{kind, name, value}) != seen_.end())
    return false;
  // Once kMaxPlaces places are held, new ones are refused as well, so the set stops growing.
  if (seen_.size() >= kMaxPlaces) return false;
  seen_.emplace(std::string(kind), std::string(name), value);
  return true;
}

std::string_view ended_name(Ended e) {
  switch (e) {
    case Ended::Time: return "time";
    case Ended::Signal: return "signal";
    case Ended::Lockup: return "lockup";
    case Ended::Quit: return "quit";
  }
  // Reached only for a value outside the enumerators.
  return "time";
}

void Findings::observe(Picos t, std::string_view kind, std::string_view name, double value) {
  if (!one_of(kind, kKept)) return;
  // The lockup has its own record with the reason; its "fault" twin adds nothing.
  if (kind == "fault" && name == "lockup") return;
  std::string label(name);
  // An unclocked access is told apart by its register offset: name USART2 with value 4 becomes
  // "USART2+0x04".
  if (kind == "unclocked") {
    char offset[16];
    std::snprintf(offset, sizeof offset, "+0x%02x", static_cast<unsigned>(value));
    label += offset;
  }
  // With an empty label, every record of these kinds falls into one entry per kind.
  if (kind == "rx_dropped" || kind == "rx_overrun" || kind == "lost_tx") label.clear();  // bytes vary, counts matter
  auto it = seen_.find(Key{kind, label});
  if (it == seen_.end()) {
    // Existing entries still update past the limit; only new keys are counted in unlisted_.
    if (seen_.size() >= kMaxKinds) {
      ++unlisted_;
      return;
    }
    // Created with count 0 and first and last at t; the lines below raise the count to 1.
    it = seen_.emplace(Key{std::string(kind), label}, Occurrence{0, t, t, value}).first;
  }
  Occurrence& o = it->second;
  ++o.count;
  o.last = t;
  o.last_value = value;
}

void Findings::conclude(const Board& board, const ElfFile* image) {
  image_ = image;
  faulted_ = board.faulted();
  locked_up_ = board.locked_up();
  const Devices& d = board.devices();
  baud_mismatch_ = d.baud_mismatch();
  rx_dropped_ = d.rx_dropped();
  rx_overruns_ = d.rx_overruns();
  lost_tx_ = board.lost_tx_chars();
  unmodelled_total_ = board.unmodelled_access_count();
  auto sites = unmodelled_sites(board);
  unmodelled_distinct_ = sites.size();
  if (sites.size() > kTopSites) sites.resize(kTopSites);
  top_sites_ = std::move(sites);
}

bool Findings::differs() const {
  // Unclocked accesses and lost console bytes alone do not make a run differ.
  if (faulted_ || locked_up_ || baud_mismatch_ || unmodelled_total_ > 0 || unlisted_ > 0) return true;
  return std::any_of(seen_.begin(), seen_.end(), [](const auto& e) { return one_of(e.first.first, kDiffering); });
}

std::string Findings::code_at(std::uint32_t pc) const {
  std::string s = "PC " + hex32(pc);
  if (image_ != nullptr) {
    if (const ElfSymbol* f = image_->symbol_at(pc)) {
      // A function symbol's value has the Thumb bit set; clearing it gives the first instruction.
      // A symbol 0x08000101 and PC 0x08000108 give "(name+8)".
      const std::uint32_t start = f->type == 2 /* STT_FUNC */ ? (f->value & ~1u) : f->value;
      s += " (" + f->name + (pc != start ? "+" + std::to_string(pc - start) : "") + ")";
    }
  }
  return s;
}

std::string Findings::summary() const {
  std::vector<std::string> lines;
  // Faults first: they usually explain what follows.
  for (const std::string_view wanted : kDiffering) {
    for (const auto& [key, o] : seen_) {
      const auto& [kind, name] = key;
      if (kind != wanted) continue;
      if (kind == "fault") {
        // For a fault the recorded value holds the PC, shown with the function it falls in.
        lines.push_back("fault: " + name + ", " + code_at(static_cast<std::uint32_t>(o.last_value)) + " (" + times(o) +
                        ")");
      } else if (kind == "lockup") {
        lines.push_back("the processor locked up: " + name + " (" + times(o) + ")");
      } else if (kind == "warning") {
        lines.push_back(name + " (value " + value_text(o.last_value) + "; " + times(o) + ")");
      } else if (kind == "baud_mismatch") {
        char brr[16];
        std::snprintf(brr, sizeof brr, "0x%x", static_cast<unsigned>(o.last_value));
        lines.push_back(name + " baud rate more than 2 % off 115200 (BRR " + brr +
                        "): a terminal would read garbage (" + times(o) + ")");
      } else if (kind == "format_mismatch") {
        lines.push_back(name + " frame is not 8N1: a terminal set to 8N1 would read garbage (" + times(o) + ")");
      }
    }
  }
  // The devices' flag covers a baud mismatch for which no record was observed.
  if (baud_mismatch_ &&
      std::none_of(seen_.begin(), seen_.end(), [](const auto& e) { return e.first.first == "baud_mismatch"; })) {
    lines.push_back("USART1 baud rate more than 2 % off 115200: a terminal would read garbage");
  }
  if (faulted_ && !locked_up_) lines.push_back("the firmware ended in a fault handler");
  if (unmodelled_total_ > 0) {
    lines.push_back(std::to_string(unmodelled_total_) + " accesses to unmodelled addresses, from " +
                    std::to_string(unmodelled_distinct_) +
                    " places; a real chip may do anything there. Most frequent:");
    for (const UnmodelledSite& s : top_sites_) {
      lines.push_back("  " + std::string(s.write ? "write to " : "read of ") + hex32(s.addr) + " at " + code_at(s.pc) +
                      (s.faulted ? ", bus fault" : "") + ": " + times(Occurrence{s.count, s.first, s.last, 0}));
    }
  }
  if (unlisted_ > 0) lines.push_back(std::to_string(unlisted_) + " more records of other kinds");

  std::string out;
  if (!lines.empty()) {
    out += "voltbench-sim: warning: on a real board this run would differ:\n";
    for (const auto& l : lines) out += "voltbench-sim:   " + l + "\n";
  }
  // Not differences, as the chip does the same, but most likely faults of
  // the firmware or of its input.
  for (const auto& [key, o] : seen_) {
    if (key.first != "unclocked") continue;
    out += "voltbench-sim: note: " + key.second +
           " accessed with its clock off, so writes were lost and reads gave 0 (" + times(o) + ")\n";
  }
  // Any of the three counters being nonzero brings the note, with all three shown.
  if (rx_dropped_ + rx_overruns_ + lost_tx_ > 0) {
    out += "voltbench-sim: note: console bytes lost: " + std::to_string(rx_dropped_) +
           " received with the receiver off (rx_dropped), " + std::to_string(rx_overruns_) +
           " overruns (rx_overruns), " + std::to_string(lost_tx_) + " sent bytes overwritten (lost_tx_chars)\n";
  }
  return out;
}

std::string Findings::state_members() const {
  using nlohmann::json;
  // format_seconds' text is parsed into a JSON value.
  const auto seconds = [](Picos t) { return json::parse(format_seconds(t)); };
  const auto occurrence = [&](json j, const Occurrence& o) {
    j["count"] = o.count;
    j["first_s"] = seconds(o.first);
    j["last_s"] = seconds(o.last);
    return j;
  };
  json faults = json::array(), warnings = json::array(), unmodelled = json::array(), unclocked = json::array();
  json lockup = nullptr;
  for (const auto& [key, o] : seen_) {
    const auto& [kind, name] = key;
    if (kind == "fault") {
      faults.push_back(occurrence({{"cause", name}, {"pc", static_cast<std::uint32_t>(o.last_value)}}, o));
    } else if (kind == "lockup") {
      // If lockup entries with different reasons exist, the last in key order wins.
      lockup = occurrence({{"reason", name}, {"pc", static_cast<std::uint32_t>(o.last_value)}}, o);
    } else if (one_of(kind, kDiffering)) {
      warnings.push_back(occurrence({{"kind", kind}, {"what", name}, {"value", o.last_value}}, o));
    } else if (kind == "unclocked") {
      unclocked.push_back(occurrence({{"register", name}}, o));
    }
  }
  for (const UnmodelledSite& s : top_sites_) {
    unmodelled.push_back(occurrence({{"address", s.addr}, {"pc", s.pc}, {"write", s.write}, {"bus_fault", s.faulted}},
                                    Occurrence{s.count, s.first, s.last, 0}));
  }
  std::string out;
  const auto member = [&](const char* name, const json& v) {
    // Each member is a two-space-indented line ending in a comma, for splicing into a JSON object
    // written elsewhere; the text is not a JSON document by itself.
    out += "  \"" + std::string(name) + "\": " + v.dump() + ",\n";
  };
  member("rx_dropped", rx_dropped_);
  member("locked_up", locked_up_);
  member("lockup", lockup);
  member("faults", faults);
  member("warnings", warnings);
  member("unmodelled_places", unmodelled_distinct_);
  member("unmodelled_top", unmodelled);
  member("unclocked", unclocked);
  member("differs_from_board", differs());
  return out;
}

}  // namespace vbsim::cli

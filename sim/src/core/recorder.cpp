/*
 * Stamps each record with the clock's time and, for summarised kinds, the processor's PC, then
 * hands it to the observers.
 */
#include "core/recorder.hpp"

#include <cstdio>
#include <string>

namespace vbsim::core {

void Recorder::record(std::string_view kind, std::string_view name, double value) {
  const Picos t = clock_.now();
  const bool summarised = Observers::summarised(kind);
  // While the clock is stopped the PC is taken as 0, so such records all aggregate under one
  // place.
  const std::uint32_t at = summarised && clock_.running() ? pc() : 0;
  obs_.record(t, at, summarised, kind, name, value);
}

void Recorder::unmodelled(std::uint32_t addr, unsigned size, bool write, bool faulted) {
  const std::uint32_t at = pc();
  const Picos t = clock_.now();
  obs_.unmodelled(t, at, addr, size, write, faulted);
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", addr);
  // The access also goes out as an "unmodelled" record named by its hex address, with the PC as
  // its value.
  obs_.record(t, at, "unmodelled", buf, at);
}

}  // namespace vbsim::core

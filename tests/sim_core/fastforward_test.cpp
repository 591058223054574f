// Skipping spin loops must change nothing that can be observed: the same
// image gives the same timeline with and without it, a loop whose input
// changes by itself is never skipped, and idle time really is skipped.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "core_fixture.hpp"
#include "timeline.hpp"

namespace coretest {
namespace {

using vbtest::Rec;

struct Outcome {
  std::vector<Rec> recs;
  std::uint64_t insns, cycles, skipped;
  std::uint32_t passes, seen;
  std::uint32_t pc, sp;
};

Outcome run(bool ff, Picos d) {
  Outcome r;
  Board b(image("core_waits"), {.fast_forward = ff});
  const vbtest::Recorder rec(b, r.recs);
  b.run_for(d);
  r.insns = b.instructions();
  r.cycles = b.cycles();
  r.skipped = b.skipped_instructions();
  r.passes = b.read_symbol<std::uint32_t>("g_passes");
  r.seen = b.read_symbol<std::uint32_t>("g_seen_val");
  r.pc = b.pc();
  r.sp = b.sp();
  return r;
}

TEST(FastForward, SameTimelineWithAndWithout) {
  const Outcome on = run(true, 150 * kMs);
  const Outcome off = run(false, 150 * kMs);
  ASSERT_GT(on.passes, 5u) << "the image went round its waits several times";
  EXPECT_EQ(on.passes, off.passes);
  EXPECT_EQ(on.seen, off.seen);
  EXPECT_EQ(on.insns, off.insns);
  EXPECT_EQ(on.cycles, off.cycles);
  EXPECT_EQ(on.pc, off.pc);
  EXPECT_EQ(on.sp, off.sp);
  ASSERT_EQ(on.recs.size(), off.recs.size());
  for (std::size_t i = 0; i < on.recs.size(); ++i) ASSERT_EQ(on.recs[i], off.recs[i]) << "record " << i;
  EXPECT_EQ(off.skipped, 0u);
  EXPECT_GT(on.skipped, on.insns / 2) << "most of an idle run is skipped";
}

TEST(FastForward, LoopOnAChangingInputRunsEveryIteration) {
  // The counter goes down every cycle: the wait must end right after it
  // passes the threshold, not at the next wrap.
  for (std::uint32_t th : {5000u, 1234u, 17u}) {
    SCOPED_TRACE(th);
    auto b = booted("core_systick");
    b->call("st_start", {7999, 5});
    b->call("st_wait_below", {th});
    const std::uint32_t seen = b->read_symbol<std::uint32_t>("g_seen_val");
    EXPECT_LT(seen, th);
    EXPECT_GT(seen + 12, th);
  }
}

}  // namespace
}  // namespace coretest

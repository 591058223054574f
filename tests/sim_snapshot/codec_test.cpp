// The checkpoint codec on its own (internal header): a value shared between
// the board and its snapshots goes to a file exactly as the plain value
// does, so a state that came to share one reads the files written before.
#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "core/snapshot_codec.hpp"

namespace {

namespace codec = vbsim::codec;
using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

struct Plain {  // no padding: its bytes are all its own
  std::uint32_t a = 0, b = 0;
};
using Wire = std::tuple<Bytes, Bytes, Plain>;
using Shared = std::tuple<SharedBytes, Bytes, Plain>;

std::string bytes_of(const std::any& a) {
  codec::Out o;
  codec::put(o, a);
  return o.bytes;
}
std::uint64_t layout_of(const std::any& a) {
  codec::Layout l;
  codec::shape(l, a);
  return l.h;
}

TEST(SnapshotCodec, ASharedValueGoesToAFileAsThePlainValueDid) {
  codec::enroll<Wire>();
  codec::enroll<Shared, Wire>();
  const Bytes contents{1, 2, 3, 0xFF};
  const struct Case {
    const char* name;
    SharedBytes shared;
    Bytes plain;
  } cases[] = {
      {"contents", std::make_shared<const Bytes>(contents), contents},
      {"empty", std::make_shared<const Bytes>(), {}},
      {"none", nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::any wire = Wire{c.plain, {9}, {7, 1}};
    const std::any shared = Shared{c.shared, {9}, {7, 1}};
    EXPECT_EQ(bytes_of(shared), bytes_of(wire));
    EXPECT_EQ(layout_of(shared), layout_of(wire));
  }

  // Read back into a prototype holding another array: the file's bytes in
  // a value of its own, the prototype's array (the live part's) untouched.
  const std::string file = bytes_of(std::any(Wire{contents, {9}, {7, 1}}));
  const auto live = std::make_shared<const Bytes>(Bytes{0xAA, 0xBB});
  std::any proto = Shared{live, {}, {}};
  codec::In in{reinterpret_cast<const unsigned char*>(file.data()),
               reinterpret_cast<const unsigned char*>(file.data()) + file.size()};
  codec::get(in, proto);
  EXPECT_EQ(in.p, in.end);
  const auto& [read, second, plain] = std::any_cast<const Shared&>(proto);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(*read, contents);
  EXPECT_EQ(second, Bytes{9});
  EXPECT_EQ(plain.a, 7u);
  EXPECT_EQ(*live, (Bytes{0xAA, 0xBB}));
}

TEST(SnapshotCodec, AStateNotLaidOutAsTheTypeItReplacesIsRefused) {
  using Other = std::tuple<std::vector<std::uint16_t>, Bytes, Plain>;
  EXPECT_THROW((codec::enroll<Shared, Other>()), std::logic_error);
}

}  // namespace

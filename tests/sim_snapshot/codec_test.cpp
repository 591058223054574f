// The checkpoint codec on its own (internal header): a value shared between
// the board and its snapshots goes to a file exactly as the plain value
// does, so a state that came to share one reads the files written before;
// equal values give equal bytes, whatever the host's memory held around
// them; a host address cannot be written at all.
#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/snapshot_codec.hpp"

namespace {

namespace codec = vbsim::codec;
using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

struct Plain {
  std::uint32_t a = 0, b = 0;
  static auto fields(auto& s) { return std::tie(s.a, s.b); }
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

// Padding after each of the first two members.
struct Padded {
  std::uint8_t tag = 0;
  std::uint64_t at = 0;
  bool on = false;
  static auto fields(auto& s) { return std::tie(s.tag, s.at, s.on); }
};
struct Unlisted {  // trivially copyable, with padding, no list of members
  std::uint8_t tag = 0;
  std::uint32_t n = 0;
};
struct Named {  // a host address among its members
  std::string_view name;
  std::uint32_t n = 0;
  static auto fields(auto& s) { return std::tie(s.name, s.n); }
};
struct Pointing {
  const Padded* p = nullptr;
  static auto fields(auto& s) { return std::tie(s.p); }
};
static_assert(codec::Encodable<Padded> && codec::Encodable<std::vector<Padded>>);
static_assert(!codec::Encodable<const char*> && !codec::Encodable<std::string_view> && !codec::Encodable<Unlisted> &&
              !codec::Encodable<Named> && !codec::Encodable<Pointing> && !codec::Encodable<std::vector<Named>>);

template <typename T>
std::string bytes_of(const T& v) {
  codec::Out o;
  codec::put(o, v);
  return o.bytes;
}

TEST(SnapshotCodec, EqualValuesGiveEqualBytesWhateverTheMemoryHeld) {
  // The same value built over memory filled two ways: its padding holds
  // the fill, its members do not.
  alignas(Padded) unsigned char mem[2][sizeof(Padded)];
  std::memset(mem[0], 0x00, sizeof(Padded));
  std::memset(mem[1], 0xA5, sizeof(Padded));
  std::string bytes[2];
  for (int k = 0; k < 2; ++k) {
    auto* v = new (mem[k]) Padded;
    v->tag = 3;
    v->at = 0x1122334455667788u;
    v->on = true;
    bytes[k] = bytes_of(std::vector<Padded>{*v, *v}) + bytes_of(std::tuple<Padded, std::uint8_t>{*v, 9});
  }
  EXPECT_EQ(bytes[0], bytes[1]);

  // And it reads back member by member.
  codec::In in{reinterpret_cast<const unsigned char*>(bytes[0].data()),
               reinterpret_cast<const unsigned char*>(bytes[0].data()) + bytes[0].size()};
  std::vector<Padded> back;
  codec::get(in, back);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].tag, 3u);
  EXPECT_EQ(back[1].at, 0x1122334455667788u);
  EXPECT_TRUE(back[1].on);

  // An unordered map's order comes from how it was filled: the same
  // entries put in the other way round, in a table of another size.
  std::unordered_map<std::string, std::size_t> up, down;
  down.rehash(1000);
  for (std::size_t i = 0; i < 200; ++i) {
    up.emplace("key" + std::to_string(i), i);
    down.emplace("key" + std::to_string(199 - i), 199 - i);
  }
  EXPECT_EQ(bytes_of(up), bytes_of(down));
}

TEST(SnapshotCodec, AFlagByteOtherThanZeroOrOneIsRefused) {
  // A sealed but corrupt file may hold any byte where a bool was written;
  // read into a bool it would be undefined behaviour.
  Padded v;
  v.on = true;
  const std::string good = bytes_of(v);
  ASSERT_EQ(good.back(), '\x01');
  for (const unsigned char flag : {0x00, 0x01, 0x02, 0xFF}) {
    std::string bytes = good;
    bytes.back() = static_cast<char>(flag);
    codec::In in{reinterpret_cast<const unsigned char*>(bytes.data()),
                 reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size()};
    Padded back;
    if (flag <= 1) {
      codec::get(in, back);
      EXPECT_EQ(back.on, flag == 1);
    } else {
      EXPECT_THROW(codec::get(in, back), codec::Malformed) << int{flag};
    }
  }
}

}  // namespace

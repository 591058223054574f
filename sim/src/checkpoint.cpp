// Checkpoint files. Layout (integers little-endian, as the host writes them;
// the layout signature ties a file to hosts and builds of the same state
// layout anyway):
//   "VBSIMCKP"            magic
//   u32 version           kCheckpointVersion
//   32 bytes              SHA-256 of the image file
//   u64 time, u64 cycles  where the board was (for messages)
//   u64 layout            signature of the state's shape (types, sizes)
//   u64 n, n bytes        the state, field by field (core/snapshot_codec.hpp)
//   32 bytes              SHA-256 of everything before it
#include "vbsim/checkpoint.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "core/snapshot_codec.hpp"
#include "snapshot_data.hpp"

namespace vbsim {

namespace codec {

// Reaches the private members of the event queue, the observers and the SCB, so the codec
// specialisations below can save them.
struct Access {
  static void put(Out& o, const core::EventQueue& q) {
    // In the order they fire: pushing them back rebuilds the same queue
    // (ids are unique, so the order is total).
    auto heap = q.heap_;
    o.count(heap.size());
    for (; !heap.empty(); heap.pop()) codec::put(o, heap.top());
    std::vector<EventId> live(q.live_.begin(), q.live_.end());
    // Sorting makes the bytes independent of the set's iteration order.
    std::sort(live.begin(), live.end());
    codec::put(o, live);
    codec::put(o, q.last_id_);
  }
  // Pushing the events back one by one rebuilds the heap; last_id_ is restored so new ids continue
  // after the saved ones.
  static void get(In& i, core::EventQueue& q) {
    q.clear();
    const std::size_t n = i.count();
    for (std::size_t k = 0; k < n; ++k) {
      core::EventQueue::Event e;
      codec::get(i, e);
      q.heap_.push(e);
    }
    std::vector<EventId> live;
    codec::get(i, live);
    q.live_.insert(live.begin(), live.end());
    codec::get(i, q.last_id_);
  }
  // Only the element types are mixed in, not the counts, so the layout signature does not change
  // with how many events are queued.
  static void shape(Layout& l) {
    l.mix("EventQueue");
    codec::shape_of<core::EventQueue::Event>(l);
    codec::shape_of<EventId>(l);
  }

  // A tuple of references to the saved fields; the const overload builds the same tie only for
  // reading.
  static auto tied(core::Observers& o) {
    return std::tie(o.dac_, o.leds_, o.pins_, o.unmodelled_, o.unmodelled_index_, o.unmodelled_total_, o.summaries_,
                    o.summary_index_);
  }
  static auto tied(const core::Observers& o) { return tied(const_cast<core::Observers&>(o)); }
  static dev::RegisterFile& regs(core::Scb& s) { return s.regs_; }
  static const dev::RegisterFile& regs(const core::Scb& s) { return s.regs_; }
};

template <>
struct Codec<core::EventQueue> {
  static void put(Out& o, const core::EventQueue& q) { Access::put(o, q); }
  static void get(In& i, core::EventQueue& q) { Access::get(i, q); }
  static void shape(Layout& l, const core::EventQueue&) { Access::shape(l); }
  static void shape_of(Layout& l) { Access::shape(l); }
};

template <>
struct Codec<core::Observers> {
  static void put(Out& o, const core::Observers& v) { codec::put(o, snapshot_detail::values(Access::tied(v))); }
  // Decodes into a value copy, then assigns it back through the references in one step.
  static void get(In& i, core::Observers& v) {
    auto t = snapshot_detail::values(Access::tied(v));
    codec::get(i, t);
    Access::tied(v) = t;
  }
  static void shape(Layout& l, const core::Observers&) { shape_of(l); }
  static void shape_of(Layout& l) {
    l.mix("Observers");
    codec::shape_of<decltype(snapshot_detail::values(Access::tied(std::declval<core::Observers&>())))>(l);
  }
};

template <>
struct Codec<core::Scs::State> {
  // The same three parts in the same order in put, get and shape.
  static void put(Out& o, const core::Scs::State& s) {
    codec::put(o, s.exc);
    codec::put(o, Access::regs(s.scb));
    codec::put(o, s.systick);
  }
  static void get(In& i, core::Scs::State& s) {
    codec::get(i, s.exc);
    codec::get(i, Access::regs(s.scb));
    codec::get(i, s.systick);
  }
  static void shape(Layout& l, const core::Scs::State& s) {
    codec::shape(l, s.exc);
    codec::shape(l, Access::regs(s.scb));
    codec::shape(l, s.systick);
  }
  static void shape_of(Layout& l) { l.mix("Scs"); }
};

// The models' states, each a std::any of its model's own type: read into
// the prototype's values, which say what each holds.
template <typename V>
struct ModelStates {
  V& all;
};
template <typename V>
struct Codec<ModelStates<V>> {
  static void put(Out& o, const ModelStates<V>& m) {
    o.count(m.all.size());
    for (const std::any& a : m.all) codec::put(o, a);
  }
  static void get(In& i, const ModelStates<V>& m) {
    // The count must match the prototype's, because each std::any's type comes from the board that
    // decodes it.
    if (i.count() != m.all.size()) throw Malformed("model count");
    for (std::any& a : m.all) codec::get(i, a);
  }
  static void shape(Layout& l, const ModelStates<V>& m) {
    l.mix("models");
    l.mix_size(m.all.size());
    for (const std::any& a : m.all) codec::shape(l, a);
  }
};

}  // namespace codec

// Snapshot's private parts, for this file.
struct SnapshotAccess {
  static const Snapshot::Data& data(const Snapshot& s) { return *s.d_; }
  static Snapshot make(std::shared_ptr<const Snapshot::Data> d) { return Snapshot(std::move(d)); }
};

namespace {

// kHeader is 8 + 4 + 32 + 8 + 8 + 8 + 8 = 76 bytes: time is at 44, cycles at 52, layout at 60
// (kHeader - 16) and the body size at 68 (kHeader - 8).
constexpr char kMagic[8] = {'V', 'B', 'S', 'I', 'M', 'C', 'K', 'P'};
constexpr std::size_t kDigest = 32;
constexpr std::size_t kHeader = sizeof kMagic + 4 + kDigest + 8 + 8 + 8 + 8;

using Digest = std::array<unsigned char, kDigest>;

Digest sha256(std::string_view bytes) {
  Digest d{};
  unsigned int n = 0;
  // A one-shot OpenSSL digest; a failure or a length other than 32 throws.
  if (EVP_Digest(bytes.data(), bytes.size(), d.data(), &n, EVP_sha256(), nullptr) != 1 || n != kDigest)
    throw std::runtime_error("SHA-256 failed");
  return d;
}

std::string hex(const unsigned char* p, std::size_t n) {
  std::string s;
  char buf[3];
  for (std::size_t i = 0; i < n; ++i) {
    // buf has room for two lowercase digits and the terminating NUL.
    std::snprintf(buf, sizeof buf, "%02x", p[i]);
    s += buf;
  }
  return s;
}

Digest from_hex(const std::string& h) {
  Digest d{};
  // The length is checked here; a pair that is not hex makes std::stoul throw
  // std::invalid_argument.
  if (h.size() != 2 * kDigest) throw std::invalid_argument("an image SHA-256 is 64 hex digits");
  for (std::size_t i = 0; i < kDigest; ++i)
    d[i] = static_cast<unsigned char>(std::stoul(h.substr(2 * i, 2), nullptr, 16));
  return d;
}

// The whole state, listed once for writing, reading and its shape.
template <typename F>
void each_field(F&& f, auto& d) {
  // Writing, reading and shape all go through this single list, so they cannot disagree;
  // reordering it changes both the bytes and the layout signature.
  codec::ModelStates<std::remove_reference_t<decltype((d.devices))>> devices{d.devices};
  f(d.flash);
  f(d.ram);
  f(d.cpu);
  f(d.stack_low);
  f(d.machine);
  f(d.keys);
  f(d.obs);
  f(d.scs);
  f(devices);
  f(d.mark);
}

std::uint64_t layout_of(const Snapshot::Data& d) {
  codec::Layout l;
  // The memory sizes are mixed in first, so a board with other flash or RAM sizes counts as
  // another layout.
  l.mix_size(d.flash->size());
  l.mix_size(d.ram.size());
  each_field([&](const auto& v) { codec::shape(l, v); }, d);
  return l.h;
}

template <typename T>
T read_at(std::string_view bytes, std::size_t at) {
  // memcpy reads in host byte order with no alignment needs; callers check bounds first.
  T v{};
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

}  // namespace

std::string file_sha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read '" + path + "'");
  // The whole file is read into memory and its digest is returned as 64 hex digits.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read '" + path + "'");
  const Digest d = sha256(bytes);
  return hex(d.data(), d.size());
}

std::string encode_checkpoint(const Board& b, const Snapshot& s, const std::string& image_sha256) {
  (void)b;
  if (s.empty()) throw std::invalid_argument("encode_checkpoint() of an empty snapshot");
  const Snapshot::Data& d = SnapshotAccess::data(s);
  codec::Out body;
  // The body is encoded first so its length can be written before it.
  each_field([&](const auto& v) { codec::put(body, v); }, d);

  codec::Out o;
  o.raw(kMagic, sizeof kMagic);
  o.raw(&kCheckpointVersion, 4);
  const Digest image = from_hex(image_sha256);
  o.raw(image.data(), image.size());
  o.raw(&d.time, 8);
  o.raw(&d.cycles, 8);
  const std::uint64_t layout = layout_of(d);
  o.raw(&layout, 8);
  o.count(body.bytes.size());
  o.bytes += body.bytes;
  // The trailing digest covers the header and the body.
  const Digest sum = sha256(o.bytes);
  o.raw(sum.data(), sum.size());
  return std::move(o.bytes);
}

Snapshot decode_checkpoint(const Board& b, std::string_view bytes, const std::string& image_sha256,
                           const std::string& name) {
  const auto fail = [&](const std::string& why) { throw CheckpointError(name + ": " + why); };
  if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    fail("not a voltbench-sim checkpoint");
  // The version is checked before the full size, so a file in another format reports its version
  // rather than truncation.
  if (bytes.size() < sizeof kMagic + 4) fail("checkpoint truncated (" + std::to_string(bytes.size()) + " bytes)");
  const auto version = read_at<std::uint32_t>(bytes, sizeof kMagic);
  if (version != kCheckpointVersion) {
    fail("checkpoint format version " + std::to_string(version) + "; this voltbench-sim reads version " +
         std::to_string(kCheckpointVersion) + " only");
  }
  if (bytes.size() < kHeader + kDigest) fail("checkpoint truncated (" + std::to_string(bytes.size()) + " bytes)");
  const auto body_size = read_at<std::uint64_t>(bytes, kHeader - 8);
  // Compared against the room left, not kHeader + body_size, so a huge body_size cannot overflow.
  // A 200-byte file leaves 200 - 76 - 32 = 92, and body_size must be exactly 92.
  if (body_size > bytes.size() - kHeader - kDigest) {
    fail("checkpoint truncated (" + std::to_string(bytes.size()) + " of " +
         std::to_string(kHeader + body_size + kDigest) + " bytes)");
  }
  if (body_size < bytes.size() - kHeader - kDigest) fail("checkpoint corrupt (bytes after its end)");
  const Digest sum = sha256(bytes.substr(0, kHeader + body_size));
  if (std::memcmp(sum.data(), bytes.data() + kHeader + body_size, kDigest) != 0)
    fail("checkpoint corrupt (its SHA-256 does not match its contents)");

  const std::size_t image_at = sizeof kMagic + 4;
  const Digest want = from_hex(image_sha256);
  if (std::memcmp(want.data(), bytes.data() + image_at, kDigest) != 0) {
    // The message shows the first 8 bytes (16 hex digits) of each image digest.
    fail("checkpoint of another image (SHA-256 " +
         hex(reinterpret_cast<const unsigned char*>(bytes.data()) + image_at, 8) + "..., this image " +
         image_sha256.substr(0, 16) + "...)");
  }
  // A prototype of the right shape: the board's own present state.
  const Snapshot proto = b.snapshot();
  // A copy of the board's present state supplies the std::any types and the sizes that decoding
  // fills in.
  auto d = std::make_shared<Snapshot::Data>(SnapshotAccess::data(proto));
  const std::size_t flash_size = d->flash->size();
  const auto layout = read_at<std::uint64_t>(bytes, kHeader - 16);
  if (layout != layout_of(*d)) {
    fail(
        "checkpoint written by another voltbench-sim build (its board state is laid out differently); "
        "take it again with this one");
  }
  codec::In in{reinterpret_cast<const unsigned char*>(bytes.data()) + kHeader,
               reinterpret_cast<const unsigned char*>(bytes.data()) + kHeader + body_size};
  try {
    // Malformed from any field is reported as corruption under the file's name.
    each_field([&](auto& v) { codec::get(in, v); }, *d);
  } catch (const codec::Malformed& e) {
    fail(std::string("checkpoint corrupt (") + e.what() + ")");
  }
  // Decoding must keep the flash size the board has.
  if (d->flash->size() != flash_size) fail("checkpoint corrupt (flash size)");
  if (in.p != in.end) fail("checkpoint corrupt (state longer than its fields)");
  // Time and cycles come from the header, not the body.
  d->time = read_at<std::uint64_t>(bytes, image_at + kDigest);
  d->cycles = read_at<std::uint64_t>(bytes, image_at + kDigest + 8);
  return SnapshotAccess::make(std::move(d));
}

}  // namespace vbsim

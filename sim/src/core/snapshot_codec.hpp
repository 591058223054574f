// Bytes for the board's state values, for checkpoint files. Numbers and
// enums (and arrays of them) go as their bytes, structs member by member
// through the list each gives of its members (so padding, which holds
// whatever the host's memory held, never reaches a file, and a pointer or a
// string_view, a host address, cannot be written at all: neither compiles),
// containers element by element (unordered ones by key, so equal states give
// equal bytes), and a std::any as the
// value of whichever type a model packed into it, found in a registry the
// models enrol their state types in (enroll<T>(), next to where they pack
// it). Reading fills a prototype of the same shape (the live board's own
// snapshot), so no type ever has to be named in a file.
#pragma once

#include <algorithm>
#include <any>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/regs.hpp"

namespace vbsim::codec {

// The bytes end early or do not fit the shape being read.
class Malformed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// FNV-1a over the layout description: not a digest of data, only a way to
// tell two state layouts apart.
struct Layout {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  void mix(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ULL;
  }
  void mix(const char* s) { mix(s, std::strlen(s) + 1); }
  void mix_size(std::size_t n) {
    const auto v = static_cast<std::uint64_t>(n);
    mix(&v, sizeof v);
  }
};

struct Out {
  std::string bytes;
  void raw(const void* p, std::size_t n) { bytes.append(static_cast<const char*>(p), n); }
  void count(std::size_t n) {
    const auto v = static_cast<std::uint64_t>(n);
    raw(&v, sizeof v);
  }
};

struct In {
  const unsigned char* p;
  const unsigned char* end;
  void raw(void* out, std::size_t n) {
    if (static_cast<std::size_t>(end - p) < n) throw Malformed("the state ends early");
    if (n == 0) return;  // an empty vector's data() may be null
    std::memcpy(out, p, n);
    p += n;
  }
  std::size_t count() {
    std::uint64_t v = 0;
    raw(&v, sizeof v);
    // No container of the board holds more elements than the file has bytes.
    if (v > static_cast<std::uint64_t>(end - p)) throw Malformed("a length runs past the end of the state");
    return static_cast<std::size_t>(v);
  }
};

// Types with members of their own spell them out here (friend of the class).
struct Access;

template <typename T>
struct Codec;

template <typename T>
void put(Out& o, const T& v) {
  Codec<T>::put(o, v);
}
template <typename T>
void get(In& i, T& v) {
  Codec<T>::get(i, v);
}
template <typename T>
void shape(Layout& l, const T& v) {
  Codec<T>::shape(l, v);
}
// Layout of a type without a value at hand (container elements).
template <typename T>
void shape_of(Layout& l) {
  Codec<T>::shape_of(l);
}

// Written as its bytes: a number or an enum whose bytes are all its value
// (not long double: it has padding), or an array of them. Never a pointer,
// and not bool: only two of its byte values are a bool, so it is checked.
template <typename T>
struct AsBytes : std::bool_constant<(std::is_arithmetic_v<T> || std::is_enum_v<T>)&&!std::is_same_v<T, bool> &&
                                    (std::has_unique_object_representations_v<T> || std::is_same_v<T, float> ||
                                     std::is_same_v<T, double>)> {};
template <typename E, std::size_t N>
struct AsBytes<std::array<E, N>> : AsBytes<E> {};
template <typename E, std::size_t N>
struct AsBytes<E[N]> : AsBytes<E> {};
template <typename T>
inline constexpr bool kBytes = AsBytes<T>::value;
static_assert(!kBytes<const char*> && !kBytes<std::string_view> && !kBytes<long double>);

template <typename T>
requires kBytes<T>
struct Codec<T> {
  static void put(Out& o, const T& v) { o.raw(&v, sizeof v); }
  static void get(In& i, T& v) { i.raw(&v, sizeof v); }
  static void shape(Layout& l, const T&) { shape_of(l); }
  static void shape_of(Layout& l) {
    l.mix(typeid(T).name());
    l.mix_size(sizeof(T));
  }
};

// A byte that must be 0 or 1: any other value read into a bool is undefined
// behaviour, and a file can hold anything.
template <>
struct Codec<bool> {
  static void put(Out& o, const bool& v) {
    const unsigned char b = v ? 1 : 0;
    o.raw(&b, 1);
  }
  static void get(In& i, bool& v) {
    unsigned char b = 0;
    i.raw(&b, 1);
    if (b > 1) throw Malformed("a flag holds a value other than 0 or 1");
    v = b == 1;
  }
  static void shape(Layout& l, const bool&) { shape_of(l); }
  static void shape_of(Layout& l) {
    l.mix(typeid(bool).name());
    l.mix_size(sizeof(bool));
  }
};

// Whether values of T can go to a file at all.
template <typename T>
concept Encodable = requires(Out& o, In& i, Layout& l, const T& c, T& v) {
  Codec<T>::put(o, c);
  Codec<T>::get(i, v);
  Codec<T>::shape(l, c);
  Codec<T>::shape_of(l);
};

// A struct lists its members once, in the order they are declared:
//   static auto fields(auto& s) { return std::tie(s.a, s.b); }
// and is written member by member.
template <typename T>
concept Listed = std::is_class_v<T> && requires(T& v, const T& c) {
  T::fields(v);
  T::fields(c);
};
template <typename T>
using FieldsOf = decltype(T::fields(std::declval<T&>()));

template <typename Tuple>
struct AllEncodable : std::false_type {};
template <typename... F>
struct AllEncodable<std::tuple<F&...>> : std::bool_constant<(Encodable<std::remove_cv_t<F>> && ...)> {};

// The size a struct of exactly these members, in this order, would have:
// a list that leaves a member out (or mixes them up) gives another size in
// all but the luckiest cases.
template <typename T, typename... F>
consteval std::size_t size_laid_out(std::type_identity<std::tuple<F&...>>) {
  std::size_t at = 0;
  const auto place = [&](std::size_t size, std::size_t align) { at = (at + align - 1) / align * align + size; };
  (place(sizeof(F), alignof(F)), ...);
  return (at + alignof(T) - 1) / alignof(T) * alignof(T);
}

template <typename T>
requires(Listed<T>&& AllEncodable<FieldsOf<T>>::value) struct Codec<T> {
  static_assert(size_laid_out<T>(std::type_identity<FieldsOf<T>>{}) == sizeof(T),
                "fields() lists every member, in the order they are declared");
  static void put(Out& o, const T& v) {
    std::apply([&](const auto&... f) { (codec::put(o, f), ...); }, T::fields(v));
  }
  static void get(In& i, T& v) {
    std::apply([&](auto&... f) { (codec::get(i, f), ...); }, T::fields(v));
  }
  static void shape(Layout& l, const T& v) {
    l.mix(typeid(T).name());
    std::apply([&](const auto&... f) { (codec::shape(l, f), ...); }, T::fields(v));
  }
  static void shape_of(Layout& l) {
    l.mix(typeid(T).name());
    [&]<typename... F>(std::type_identity<std::tuple<F&...>>) {
      (codec::shape_of<std::remove_cv_t<F>>(l), ...);
    }(std::type_identity<FieldsOf<T>>{});
  }
};

// Sequences of one element type.
template <typename C>
struct SeqCodec {
  using E = typename C::value_type;
  static void put(Out& o, const C& c) {
    o.count(c.size());
    if constexpr (kBytes<E> && requires { c.data(); }) {
      o.raw(c.data(), c.size() * sizeof(E));
    } else {
      for (const E& e : c) codec::put(o, e);
    }
  }
  static void get(In& i, C& c) {
    const std::size_t n = i.count();
    c.clear();
    if constexpr (kBytes<E> && requires { c.data(); }) {
      c.resize(n);
      i.raw(c.data(), n * sizeof(E));
    } else {
      for (std::size_t k = 0; k < n; ++k) {
        E e{};
        codec::get(i, e);
        c.push_back(std::move(e));
      }
    }
  }
  static void shape(Layout& l, const C&) { shape_of(l); }
  static void shape_of(Layout& l) {
    l.mix(typeid(C).name());
    codec::shape_of<E>(l);
  }
};
template <Encodable E, typename A>
struct Codec<std::vector<E, A>> : SeqCodec<std::vector<E, A>> {};
template <Encodable E, typename A>
struct Codec<std::deque<E, A>> : SeqCodec<std::deque<E, A>> {};
template <>
struct Codec<std::string> : SeqCodec<std::string> {};

// Maps and sets: entries in key order (an unordered one's iteration order
// depends on how it was filled, not only on what it holds); inserted back
// one by one.
template <typename C>
struct AssocCodec {
  static void put(Out& o, const C& c) {
    o.count(c.size());
    const auto entry = [&](const auto& e) {
      if constexpr (requires { e.second; }) {
        codec::put(o, e.first);
        codec::put(o, e.second);
      } else {
        codec::put(o, e);
      }
    };
    if constexpr (requires { typename C::hasher; }) {
      std::vector<const typename C::value_type*> sorted;
      sorted.reserve(c.size());
      for (const auto& e : c) sorted.push_back(&e);
      std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return key_of(*a) < key_of(*b); });
      for (const auto* e : sorted) entry(*e);
    } else {
      for (const auto& e : c) entry(e);
    }
  }
  template <typename E>
  static const auto& key_of(const E& e) {
    if constexpr (requires { e.first; }) {
      return e.first;
    } else {
      return e;
    }
  }
  static void get(In& i, C& c) {
    const std::size_t n = i.count();
    c.clear();
    for (std::size_t k = 0; k < n; ++k) {
      typename C::key_type key{};
      codec::get(i, key);
      if constexpr (requires { typename C::mapped_type; }) {
        typename C::mapped_type value{};
        codec::get(i, value);
        c.emplace(std::move(key), std::move(value));
      } else {
        c.insert(std::move(key));
      }
    }
  }
  static void shape(Layout& l, const C&) { shape_of(l); }
  static void shape_of(Layout& l) {
    l.mix(typeid(C).name());
    codec::shape_of<typename C::key_type>(l);
    if constexpr (requires { typename C::mapped_type; }) codec::shape_of<typename C::mapped_type>(l);
  }
};
template <Encodable K, Encodable V, typename L, typename A>
struct Codec<std::map<K, V, L, A>> : AssocCodec<std::map<K, V, L, A>> {};
template <Encodable K, Encodable V, typename H, typename E, typename A>
struct Codec<std::unordered_map<K, V, H, E, A>> : AssocCodec<std::unordered_map<K, V, H, E, A>> {};
template <Encodable K, typename H, typename E, typename A>
struct Codec<std::unordered_set<K, H, E, A>> : AssocCodec<std::unordered_set<K, H, E, A>> {};

// Arrays whose elements are not plain numbers, tuples and pairs.
template <typename E, std::size_t N>
requires(!kBytes<std::array<E, N>> && Encodable<E>) struct Codec<std::array<E, N>> {
  static void put(Out& o, const std::array<E, N>& a) {
    for (const E& e : a) codec::put(o, e);
  }
  static void get(In& i, std::array<E, N>& a) {
    for (E& e : a) codec::get(i, e);
  }
  static void shape(Layout& l, const std::array<E, N>& a) {
    l.mix_size(N);
    for (const E& e : a) codec::shape(l, e);
  }
  static void shape_of(Layout& l) {
    l.mix_size(N);
    codec::shape_of<E>(l);
  }
};
template <typename... T>
requires(Encodable<T>&&...) struct Codec<std::tuple<T...>> {
  static void put(Out& o, const std::tuple<T...>& t) {
    std::apply([&](const auto&... e) { (codec::put(o, e), ...); }, t);
  }
  static void get(In& i, std::tuple<T...>& t) {
    std::apply([&](auto&... e) { (codec::get(i, e), ...); }, t);
  }
  static void shape(Layout& l, const std::tuple<T...>& t) {
    l.mix_size(sizeof...(T));
    std::apply([&](const auto&... e) { (codec::shape(l, e), ...); }, t);
  }
  static void shape_of(Layout& l) {
    l.mix_size(sizeof...(T));
    (codec::shape_of<T>(l), ...);
  }
};
template <typename A, typename B>
requires(Encodable<A>&& Encodable<B>) struct Codec<std::pair<A, B>> {
  static void put(Out& o, const std::pair<A, B>& p) {
    codec::put(o, p.first);
    codec::put(o, p.second);
  }
  static void get(In& i, std::pair<A, B>& p) {
    codec::get(i, p.first);
    codec::get(i, p.second);
  }
  static void shape(Layout& l, const std::pair<A, B>&) { shape_of(l); }
  static void shape_of(Layout& l) {
    codec::shape_of<A>(l);
    codec::shape_of<B>(l);
  }
};
template <typename T>
requires Encodable<T>
struct Codec<std::optional<T>> {
  static void put(Out& o, const std::optional<T>& v) {
    codec::put(o, v.has_value());
    if (v) codec::put(o, *v);
  }
  static void get(In& i, std::optional<T>& v) {
    bool has = false;
    codec::get(i, has);
    v.reset();
    if (has) codec::get(i, v.emplace());
  }
  static void shape(Layout& l, const std::optional<T>&) { shape_of(l); }
  static void shape_of(Layout& l) {
    l.mix("optional");
    codec::shape_of<T>(l);
  }
};

// A value shared between the board and its snapshots (a part's contents,
// held by many snapshots at once): written as the value it points to, so a
// file does not tell it from the value kept by itself.
template <Encodable T>
struct Codec<std::shared_ptr<const T>> {
  static void put(Out& o, const std::shared_ptr<const T>& p) {
    if (p) {
      codec::put(o, *p);
    } else {
      codec::put(o, T{});
    }
  }
  static void get(In& i, std::shared_ptr<const T>& p) {
    auto v = std::make_shared<T>();
    codec::get(i, *v);
    p = std::move(v);
  }
  static void shape(Layout& l, const std::shared_ptr<const T>&) { shape_of(l); }
  static void shape_of(Layout& l) { codec::shape_of<T>(l); }
};

// A register file: its values in table order (the table is the model's,
// fixed by the simulator build, and part of the layout).
template <>
struct Codec<dev::RegisterFile> {
  static void put(Out& o, const dev::RegisterFile& r) {
    for (const auto& reg : r.table().regs) codec::put(o, r.at(reg.offset));
  }
  static void get(In& i, dev::RegisterFile& r) {
    for (const auto& reg : r.table().regs) codec::get(i, r.at(reg.offset));
  }
  static void shape(Layout& l, const dev::RegisterFile& r) {
    l.mix("regs");
    for (const auto& reg : r.table().regs) l.mix_size(reg.offset);
  }
  static void shape_of(Layout& l) { l.mix("regs"); }
};

// --- std::any: by the registry of enrolled types ---
struct AnyCodec {
  const char* name;  // in the layout signature
  void (*put)(Out&, const std::any&);
  void (*get)(In&, std::any&);
  void (*shape)(Layout&, const std::any&);
};

inline std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
inline std::unordered_map<std::type_index, AnyCodec>& registry() {
  static std::unordered_map<std::type_index, AnyCodec> r;
  return r;
}
inline const AnyCodec* find_codec(const std::type_info& t) {
  const std::lock_guard lock(registry_mutex());
  const auto it = registry().find(t);
  return it == registry().end() ? nullptr : &it->second;
}

// Makes values of T inside a std::any writable to a checkpoint file. A
// model whose state type changed but whose bytes did not (a value now
// shared, say) names the type it replaced as Wire: its files keep Wire's
// layout signature, so checkpoints written before still resume.
template <typename T, typename Wire = T>
void enroll() {
  static const bool once = [] {
    if constexpr (!std::is_same_v<T, Wire>) {
      Layout mine, wire;
      shape_of<T>(mine);
      shape_of<Wire>(wire);
      if (mine.h != wire.h)
        throw std::logic_error(std::string(typeid(T).name()) + " is not laid out as " + typeid(Wire).name());
    }
    const std::lock_guard lock(registry_mutex());
    registry().emplace(typeid(T), AnyCodec{
                                      typeid(Wire).name(),
                                      [](Out& o, const std::any& a) { codec::put(o, std::any_cast<const T&>(a)); },
                                      [](In& i, std::any& a) { codec::get(i, std::any_cast<T&>(a)); },
                                      [](Layout& l, const std::any& a) { codec::shape(l, std::any_cast<const T&>(a)); },
                                  });
    return true;
  }();
  (void)once;
}

template <>
struct Codec<std::any> {
  static const AnyCodec& of(const std::any& a) {
    const AnyCodec* c = find_codec(a.type());
    if (!c) throw std::logic_error(std::string("no checkpoint codec for ") + a.type().name() + " (enroll it)");
    return *c;
  }
  // Empty or not is part of the layout, so it needs no tag.
  static void put(Out& o, const std::any& a) {
    if (a.has_value()) of(a).put(o, a);
  }
  static void get(In& i, std::any& a) {
    if (a.has_value()) of(a).get(i, a);
  }
  static void shape(Layout& l, const std::any& a) {
    if (!a.has_value()) {
      l.mix("none");
      return;
    }
    const AnyCodec& c = of(a);
    l.mix(c.name);
    c.shape(l, a);
  }
  static void shape_of(Layout& l) { l.mix("any"); }
};

}  // namespace vbsim::codec

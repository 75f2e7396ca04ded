// Declaring a record: a table of its members, in declaration order, each with its presence.
// The codec is a specialisation in this namespace, also for records of other modules:
//
//   // header of module x
//   namespace tessary::x { struct Thing { std::string name; std::optional<std::uint32_t> size; }; }
//   namespace tessary::wire { TESSARY_WIRE_RECORD(x::Thing); }
//
//   // its .cpp
//   namespace tessary::wire {
//   namespace {
//   constexpr FieldDesc kThingFields[] = {field<&x::Thing::name>("name"), field<&x::Thing::size>("size")};
//   constexpr RecordDesc kThing{"Thing", kThingFields, UnknownKeys::kSkip};
//   }  // namespace
//   TESSARY_WIRE_DEFINE_RECORD(x::Thing, kThing)
//   }  // namespace tessary::wire
//
// Another example, inside this module:
//
//   constexpr FieldDesc kSortFields[] = {
//       field<&BrowseSort::column>("column"),
//       field<&BrowseSort::direction>("direction"),
//   };
//   constexpr RecordDesc kSort{"BrowseSort", kSortFields};   // refuses unknown keys
//   TESSARY_WIRE_DEFINE_RECORD(BrowseSort, kSort)
//
// Presence when reading (the default is kRequired, or kOptional for a std::optional member):
//   kRequired   must be given, null refused
//   kNullable   may be null; in an object the key may be left out (none); in an array its
//               position must be filled
//   kOptional   may be left out in both forms; absent or null reads as none
//   kDefaulted  may be left out and keeps the member's own initialiser; null refused (on a
//               std::optional member: may be left out, reads as none; null refused)
// Forms: an object keyed by member name (any order, a repeated key refused), and, unless the
// record is object-only, an array of the members in order that may stop early only before
// members that are all kOptional or kDefaulted. Unknown keys are refused or skipped per record.
// Writing: an object with the members in order; a none optional is left out (kOmit) or
// written as null (kNull); kOmitEmpty leaves out an empty list.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "wire/codec.hpp"

namespace tessary::wire {

enum class Presence : std::uint8_t { kRequired, kNullable, kOptional, kDefaulted };

enum class UnknownKeys : std::uint8_t { kRefuse, kSkip };
enum class Forms : std::uint8_t { kObjectOrArray, kObjectOnly };
enum class WhenAbsent : std::uint8_t { kOmit, kNull, kOmitEmpty };

struct FieldDesc {
  std::string_view name;
  Presence presence;
  WhenAbsent absent;
  Status (*read)(const Value&, void* record);
  void (*write)(Writer&, const void* record);
  bool (*is_none)(const void* record);   // a std::optional member without a value
  bool (*is_empty)(const void* record);  // a list member without elements
  // For a std::optional member: reads a present value as the inner type, so that a null is
  // refused the way the inner type refuses it (used for kDefaulted).
  Status (*read_present)(const Value&, void* record);
  bool writable = true;  // false for member types that are never written (they carry secrets)
};

// A record has at most 64 members.
struct RecordDesc {
  // Named in the errors: "struct <name>", "struct <name> with N elements".
  std::string_view name;
  std::span<const FieldDesc> fields;
  UnknownKeys unknown = UnknownKeys::kRefuse;
  Forms forms = Forms::kObjectOrArray;
};

namespace detail {
template <class>
struct MemberOf;
template <class Rec, class T>
struct MemberOf<T Rec::*> {
  using record = Rec;
  using type = T;
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
// Whether a member type has a writer (records that carry secrets have none).
template <class T>
struct Writable {
  static constexpr bool value = requires(Writer& w, const T& t) { Codec<T>::write(w, t); };
};
template <class T>
struct Writable<std::optional<T>> : Writable<T> {};
template <class T>
struct Writable<std::vector<T>> : Writable<T> {};
template <class T>
concept HasEmpty = requires(const T& t) {
  { t.empty() } -> std::convertible_to<bool>;
};
}  // namespace detail

template <auto Ptr>
constexpr Presence default_presence() {
  using T = typename detail::MemberOf<decltype(Ptr)>::type;
  return detail::IsOptional<T>::value ? Presence::kOptional : Presence::kRequired;
}

template <auto Ptr>
constexpr FieldDesc field(std::string_view name, Presence presence = default_presence<Ptr>(),
                          WhenAbsent absent = WhenAbsent::kOmit) {
  using Rec = typename detail::MemberOf<decltype(Ptr)>::record;
  using T = typename detail::MemberOf<decltype(Ptr)>::type;
  return FieldDesc{
      name,
      presence,
      absent,
      [](const Value& v, void* r) -> Status { return Codec<T>::read(v, static_cast<Rec*>(r)->*Ptr); },
      [](Writer& w, const void* r) {
        if constexpr (detail::Writable<T>::value) Codec<T>::write(w, static_cast<const Rec*>(r)->*Ptr);
      },
      [](const void* r) -> bool {
        if constexpr (detail::IsOptional<T>::value) {
          return !(static_cast<const Rec*>(r)->*Ptr).has_value();
        } else {
          return false;
        }
      },
      [](const void* r) -> bool {
        if constexpr (detail::HasEmpty<T>) {
          return (static_cast<const Rec*>(r)->*Ptr).empty();
        } else {
          return false;
        }
      },
      [](const Value& v, void* r) -> Status {
        if constexpr (detail::IsOptional<T>::value) {
          auto& member = static_cast<Rec*>(r)->*Ptr;
          member.emplace();
          return Codec<typename T::value_type>::read(v, *member);
        } else {
          return Codec<T>::read(v, static_cast<Rec*>(r)->*Ptr);
        }
      },
      detail::Writable<T>::value,
  };
}

// Reads `v` into the record at `out`, which holds its defaults already. `skip_key` is a key
// that the object form passes over (the tag of an internally tagged variant); `array_start` is
// where the members begin in the array form (after the tag), and `label` replaces
// "struct <name>" in the errors when given.
Status read_record(const RecordDesc& desc, const Value& v, void* out, std::string_view skip_key = {},
                   std::size_t array_start = 0, std::string_view label = {});

// Writes the record as one object, or only its members (inside an object already open).
void write_record(const RecordDesc& desc, Writer& w, const void* in);
void write_record_members(const RecordDesc& desc, Writer& w, const void* in);

#define TESSARY_WIRE_DEFINE_RECORD(T, desc)                                                        \
  ::tessary::wire::Status Codec<T>::read(const Value& v, T& out) {                                \
    return ::tessary::wire::read_record(desc, v, &out);                                           \
  }                                                                                               \
  void Codec<T>::write(Writer& w, const T& in) { ::tessary::wire::write_record(desc, w, &in); }

#define TESSARY_WIRE_DEFINE_READER(T, desc)                        \
  ::tessary::wire::Status Codec<T>::read(const Value& v, T& out) { \
    return ::tessary::wire::read_record(desc, v, &out);            \
  }

}  // namespace tessary::wire

// How a C++ type travels as JSON: Codec<T>::read (from a parsed Value, strict) and
// Codec<T>::write (compact, into a Writer). Provided here for texts, booleans, the integer
// widths (integers only: 5432.0 is refused, a negative number or one beyond the width is an
// invalid value), doubles, raw JSON values, row objects, lists, optionals (null reads as none,
// none writes null) and every enumeration that specialises EnumNames. Records declare theirs
// with TESSARY_WIRE_RECORD and define them from a member table (wire/record.hpp).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "wire/value.hpp"
#include "wire/writer.hpp"

namespace tessary::wire {

template <class T, class Enable = void>
struct Codec;

#define TESSARY_WIRE_RECORD(T)                                  \
  template <>                                                   \
  struct Codec<T> {                                             \
    static ::tessary::wire::Status read(const Value& v, T& out); \
    static void write(Writer& w, const T& in);                  \
  }

// Records that carry a secret in the clear are read, never written.
#define TESSARY_WIRE_READER(T)                                  \
  template <>                                                   \
  struct Codec<T> {                                             \
    static ::tessary::wire::Status read(const Value& v, T& out); \
  }

#define TESSARY_WIRE_SCALAR(T)                                   \
  template <>                                                    \
  struct Codec<T> {                                              \
    static ::tessary::wire::Status read(const Value& v, T& out); \
    static void write(Writer& w, T in);                          \
  }

TESSARY_WIRE_SCALAR(bool);
TESSARY_WIRE_SCALAR(std::uint8_t);
TESSARY_WIRE_SCALAR(std::uint16_t);
TESSARY_WIRE_SCALAR(std::uint32_t);
TESSARY_WIRE_SCALAR(std::uint64_t);
TESSARY_WIRE_SCALAR(std::int32_t);
TESSARY_WIRE_SCALAR(std::int64_t);
TESSARY_WIRE_SCALAR(double);
TESSARY_WIRE_RECORD(std::string);
TESSARY_WIRE_RECORD(Value);  // any JSON value, carried unchanged

// A JSON object of column name to JSON value, in the object's key order.
struct RowValues {
  std::vector<Member> entries;
  friend bool operator==(const RowValues&, const RowValues&) = default;
};
TESSARY_WIRE_RECORD(RowValues);

template <class T>
struct Codec<std::vector<T>> {
  static Status read(const Value& v, std::vector<T>& out);
  static void write(Writer& w, const std::vector<T>& in) {
    w.begin_array();
    for (const T& item : in) Codec<T>::write(w, item);
    w.end_array();
  }
};

std::string sequence_type_error(const Value& v);

// A map of names to texts (column type overrides): an object of strings, written in ascending
// byte order of the names; a repeated name keeps its later value.
template <>
struct Codec<std::map<std::string, std::string>> {
  static Status read(const Value& v, std::map<std::string, std::string>& out);
  static void write(Writer& w, const std::map<std::string, std::string>& in);
};

template <class T>
Status Codec<std::vector<T>>::read(const Value& v, std::vector<T>& out) {
  if (!v.is_array()) return fail(sequence_type_error(v));
  out.clear();
  out.reserve(v.items().size());
  for (const Value& item : v.items()) {
    out.emplace_back();
    if (auto s = Codec<T>::read(item, out.back()); !s) return s;
  }
  return {};
}

template <class T>
struct Codec<std::optional<T>> {
  static Status read(const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    out.emplace();
    return Codec<T>::read(v, *out);
  }
  static void write(Writer& w, const std::optional<T>& in) {
    if (in) {
      Codec<T>::write(w, *in);
    } else {
      w.null();
    }
  }
};

// Enumerations: specialise EnumNames<E> with `static constexpr std::string_view kNames[]`, the
// JSON names in declaration order (the enumerators' values are 0, 1, 2, ...).
template <class E>
struct EnumNames;

template <class E>
concept WireEnum = std::is_enum_v<E> && requires { EnumNames<E>::kNames; };

template <WireEnum E>
constexpr std::span<const std::string_view> enum_names() {
  return std::span<const std::string_view>(EnumNames<E>::kNames);
}

template <WireEnum E>
constexpr std::string_view enum_name(E e) {
  return EnumNames<E>::kNames[static_cast<std::size_t>(e)];
}

template <WireEnum E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  auto names = enum_names<E>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The exact-name rule for every enumeration: a string naming a value, or an object whose one
// member is named by a value and holds null.
Status read_enum_index(const Value& v, std::span<const std::string_view> names, std::size_t& index);

template <WireEnum E>
struct Codec<E, void> {
  static Status read(const Value& v, E& out) {
    std::size_t index = 0;
    if (auto s = read_enum_index(v, enum_names<E>(), index); !s) return s;
    out = static_cast<E>(index);
    return {};
  }
  static void write(Writer& w, E in) { w.string(enum_name(in)); }
};

// Reads a whole value as T (a fresh T: defaults as the type declares them).
template <class T>
Result<T> read(const Value& v) {
  T out{};
  if (auto s = Codec<T>::read(v, out); !s) return fail(std::move(s.error()));
  return out;
}

void clear_error_offset();
std::string read_error_with_position(std::string error, std::string_view text);

// Parses a text strictly (one value, nothing after it) and reads it as T. A reading error ends
// with the position of the value at which it failed (" at line L column C").
template <class T>
Result<T> read_json(std::string_view text, ParseOptions options = {}) {
  auto parsed = parse_json(text, options);
  if (!parsed) return fail(std::move(parsed.error()));
  clear_error_offset();
  auto out = read<T>(*parsed);
  if (!out) return fail(read_error_with_position(std::move(out.error()), text));
  return out;
}

template <class T>
void write(Writer& w, const T& in) {
  Codec<T>::write(w, in);
}

// Compact JSON text of one value, in a buffer that starts with room for 128 bytes.
template <class T>
std::string write_json(const T& in) {
  std::string out;
  out.reserve(128);
  Writer w(out);
  Codec<T>::write(w, in);
  return out;
}

// The same object as a value tree (for embedding into a larger document).
template <class T>
Value to_value(const T& in) {
  auto parsed = parse_json(write_json(in), ParseOptions{.validate_utf8 = false});
  return parsed ? std::move(*parsed) : Value();
}

}  // namespace tessary::wire

// `Source`: the kind of a connection. The order is fixed: it indexes every per-kind table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/codec.hpp"

namespace tessary::wire {

// The kinds by name are in wire/source_kinds.hpp, which only the places that may name a kind see
// (its include folder is on their path alone: cmake/module_checks.cmake); elsewhere a kind is a
// value that code hands on and asks the kind's Connector descriptor about.
enum class Source : std::uint8_t;

inline constexpr std::size_t kSourceCount = 19;

// Every kind, in kind order: how code goes over the kinds. It is walked, never indexed, so that
// no kind is reached by its number outside the places that may name one.
class EverySource {
 public:
  class iterator {
   public:
    using value_type = Source;
    using difference_type = std::ptrdiff_t;
    constexpr iterator() = default;
    constexpr Source operator*() const { return static_cast<Source>(at_); }
    constexpr iterator& operator++() {
      ++at_;
      return *this;
    }
    constexpr iterator operator++(int) {
      iterator before = *this;
      ++at_;
      return before;
    }
    friend constexpr bool operator==(iterator, iterator) = default;

   private:
    friend class EverySource;
    constexpr explicit iterator(std::size_t at) : at_(at) {}
    std::size_t at_ = 0;
  };
  constexpr iterator begin() const { return iterator(0); }
  constexpr iterator end() const { return iterator(kSourceCount); }
};

constexpr EverySource every_source() { return {}; }

// The kind a record or command assumes where it names none is postgres, the first, which a kind
// member left to its initialiser (`Source source{};`) holds; wire/source_kinds.hpp names it
// (kDefaultSource). Elsewhere code reaches it only through these two:
// `kind`, or where it is none the kind assumed;
Source source_or_assumed(std::optional<Source> kind);
// whether `kind` is the kind assumed (its connection keys keep the form they had before there were
// other kinds).
bool is_assumed_source(Source kind);

// A kind travels as JSON by its lower-case name ("postgres"), read exactly (a string, or an object
// whose one member is the name with the value null) and written as a string. The names themselves
// (EnumNames<Source>, source_name, parse_source_name) are in wire/source_kinds.hpp: outside the
// places that may name a kind, a kind is read and written only whole, never made from a name.
template <>
struct EnumNames<Source>;
TESSARY_WIRE_SCALAR(Source);

// The name shown to people ("PostgreSQL", "libSQL / Turso").
std::string_view source_display_name(Source s);

// Names listed in a sentence: "A", "A and B", "A, B and C"; empty for none.
std::string listed_names(std::span<const std::string_view> names);

// The display names of `kinds`, in their order, listed as above.
std::string listed_display_names(std::span<const Source> kinds);

// The display names of the kinds for which `has(kind)` holds, in kind order, listed as above:
// the sentences that say which kinds offer something are built from what the kinds declare.
template <class Has>
std::string listed_display_names_where(Has&& has) {
  std::vector<std::string_view> names;
  for (const Source kind : every_source()) {
    if (has(kind)) names.push_back(source_display_name(kind));
  }
  return listed_names(names);
}

// Kinds that are only ever read, whatever a connection's Read-only switch says.
bool is_always_read_only(Source s);

// Kinds whose queries are SQL (the key-value, document and search kinds take their own native
// query texts).
bool speaks_sql(Source s);

// A source read from JSON: a string holding the name, or an object whose one member is the name
// with the value null.
Result<Source> read_source(const Value& v);

// A source from a JSON text holding one value.
Result<Source> read_source_json(std::string_view text);

// null gives no source; anything else is read as a source name.
Result<std::optional<Source>> parse_optional_source(const Value& v);

// The optional `source` argument of a command: missing (nullptr) or null gives no source.
Result<std::optional<Source>> read_source_argument(const Value* argument);

// A source as a JSON string value.
Value source_value(Source s);

// The kind a stored record names at `v` (a JSON name, as the wire writes it), or none where `v` is
// null or names no kind: how a reader of stored records that may lack or misname a kind gets it.
std::optional<Source> stored_source(const Value* v);

}  // namespace tessary::wire

#if __has_include("wire/source_kinds.hpp")
#include "wire/source_kinds.hpp"
#endif

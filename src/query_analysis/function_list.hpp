#pragma once
// Fixed lists of lower-case function names for the read-only gate's rules: each list becomes an
// open-addressing hash table of indexes into it, built at compile time, so that a lookup is one
// hash of the name and, nearly always, one comparison. `lists::contains<kList>(name)`.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessary::query_analysis::lists {

constexpr std::uint32_t name_hash(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

template <std::size_t N>
struct NameTable {
  static constexpr std::size_t kSlots = std::bit_ceil(N * 3);  // a third full at most
  std::array<std::uint16_t, kSlots> slots{};                   // index + 1; 0 is empty
};

template <std::size_t N>
constexpr NameTable<N> name_table(const std::string_view (&list)[N]) {
  static_assert(N < 0xffff);
  NameTable<N> t;
  for (std::size_t i = 0; i < N; ++i) {
    std::size_t s = name_hash(list[i]) & (NameTable<N>::kSlots - 1);
    while (t.slots[s] != 0) s = (s + 1) & (NameTable<N>::kSlots - 1);
    t.slots[s] = static_cast<std::uint16_t>(i + 1);
  }
  return t;
}

template <const auto& List>
inline constexpr auto kTable = name_table(List);

// `lists::contains<lists::kCommon>(name)`.
template <const auto& List>
constexpr bool contains(std::string_view name) {
  constexpr std::size_t mask = decltype(kTable<List>)::kSlots - 1;
  for (std::size_t s = name_hash(name) & mask;; s = (s + 1) & mask) {
    const std::uint16_t i = kTable<List>.slots[s];
    if (i == 0) return false;
    if (List[i - 1] == name) return true;
  }
}

// The name with ASCII letters lower-cased, as the lists hold them.
inline std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace tessary::query_analysis::lists

// `StatementMode`: how a manual statement runs. A read runs as a read; "commit" runs a reviewed
// statement and commits it; "rollback" runs it in a transaction that is rolled back afterwards
// (a preview). Commands carry the mode as its name; everything past the reader keeps the enum.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "wire/codec.hpp"

namespace tessary::wire {

enum class StatementMode : std::uint8_t { kRead, kCommit, kRollback };

template <>
struct EnumNames<StatementMode> {
  static constexpr std::string_view kNames[] = {"read", "commit", "rollback"};
};

// Exact, case-sensitive ("Commit" is no mode).
constexpr std::optional<StatementMode> parse_statement_mode(std::string_view name) {
  return enum_from_name<StatementMode>(name);
}

constexpr std::string_view statement_mode_name(StatementMode mode) { return enum_name(mode); }

}  // namespace tessary::wire

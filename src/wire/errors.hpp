// The reader's error texts. Every record reader words its failures through these, so that one
// kind of failure always reads the same way:
//   missing field `x`            duplicate field `x`
//   unknown field `x`, expected `a` | `a` or `b` | one of `a`, `b`, `c`
//   unknown variant `x`, expected ...     (same three list forms)
//   invalid type: string "x", expected u16
//   invalid value: integer `256`, expected u8
//   invalid length 3, expected fewer elements in array
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessary::wire {

class Value;

std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_value(const Value& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);

// Where a text reader failed: the readers note the offset of the value at which they failed
// (the first note wins), and the text readers (read_json) append " at line L column C".
// invalid_type and invalid_value note `found` themselves.
std::unexpected<std::string> fail_at(const Value& at, std::string message);
void clear_error_offset();
std::optional<std::size_t> take_error_offset();

// How a found value is named in the two errors above: null, boolean `true`, integer `5`,
// floating point `5.0`, string "x", sequence, map.
std::string describe(const Value& found);

// `a` / `a` or `b` / one of `a`, `b`, `c`.
std::string expected_list(std::span<const std::string_view> names);

}  // namespace tessary::wire

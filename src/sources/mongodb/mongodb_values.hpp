// How BSON values become the texts of read cells, the JSON of nested values and column types.
// Pure; any thread may call them. Private to the connector (it names libbson's types).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <bson/bson.h>

namespace tessary::sources::mongodb {

// The column type of a value: real, text, bigint, timestamp, numeric, boolean, null or document.
std::string_view bson_type_name(const bson_iter_t& value);

// A read cell: NULL for a null value, otherwise its text. false in `ok` means the value could
// not be written; `cut` is set when a part nested deeper than kMaxBsonDepth shows as a marker.
std::optional<std::string> bson_cell_text(const bson_iter_t& value, bool& ok, bool& cut);

// The compact JSON of a value at `depth` levels inside a cell (0 for the cell's own value); false
// when it cannot be written. Documents and arrays at kMaxBsonDepth show as a marker and set `cut`.
bool bson_display_json(const bson_iter_t& value, std::string& out, bool& cut, int depth);

// The document as compact canonical Extended JSON (version 2); nullopt when it cannot be written,
// also when it nests deeper than kMaxBsonDepth.
std::optional<std::string> canonical_json(const bson_t& document);

// Milliseconds since the epoch as a UTC date and time: `separator` between date and time, the
// milliseconds only when not zero, then `suffix`; beyond the calendar's range, the count itself.
std::string millis_timestamp_text(int64_t millis, std::string_view separator, std::string_view suffix);

// The shortest decimal text that reads back as `d`, never with an exponent; NaN, inf, -inf.
std::string double_cell_text(double d);

}  // namespace tessary::sources::mongodb

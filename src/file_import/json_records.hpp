// The JSON reader of file connections (private to file_import): a JSON array of objects or JSON
// Lines, streamed through an 8 KiB buffer, one record at a time. Keys become columns in order of
// first appearance; strings give their content, null no value, numbers and booleans their text as
// written, nested arrays and objects compact JSON.
//
// Nothing recurses on the input's depth: a record's values are captured as text by counting
// brackets, and json_value_text walks a nested value with a stack of its own, refusing a value
// nested 128 levels deep (127 pass) as a malformed nested array or object.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.hpp"

namespace tessary::file_import {

struct JsonLimits {
  std::uint64_t max_bytes = 0;
  std::uint64_t max_rows = 0;
  std::uint64_t max_columns = 0;
};

// The limits of file connections: 512 MiB, 5,000,000 records, 1,000 keys.
inline constexpr JsonLimits kFileJsonLimits{536870912, 5000000, 1000};

inline constexpr std::size_t kMaxJsonDepth = 127;

// True when the read must stop (read as a cancellation).
using JsonStopCheck = std::function<bool()>;
using JsonRecordPairs = std::vector<std::pair<std::string, std::optional<std::string>>>;
// Takes one record in its key order; a sentence ends the read.
using JsonRecordSink = std::function<std::optional<std::string>(JsonRecordPairs& record)>;

struct JsonReadSummary {
  std::vector<std::string> columns;
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
};

// Reads the open file `fd` from its current offset; the caller closes it.
Result<JsonReadSummary> read_json_records(int fd, const JsonLimits& limits, const JsonStopCheck& stop,
                                          const JsonRecordSink& sink);

// The import text of one nested or scalar value's JSON text.
Result<std::string> json_value_text(std::string_view value);

}  // namespace tessary::file_import

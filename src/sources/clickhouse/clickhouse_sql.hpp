// The ClickHouse statement checks and literals, on their own so that the manual-statement
// review can use them without the connector: a read must be one statement that starts with no
// writing word and carries no FORMAT or SETTINGS (the connector appends its own); a reviewed write
// is one of a short list of kinds. One pass over the text finds its words and separators outside
// quoted values and comments; no parser is involved. Stateless; takes no locks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace tessary::sources {

struct ClickHouseScan {
  std::vector<std::string> words;        // lower-cased ASCII words outside quotes and comments
  std::vector<std::size_t> separators;   // byte positions of ";" outside quotes and comments
  std::vector<std::size_t> word_starts;  // byte position of each word, parallel to `words`
};
Result<ClickHouseScan> scan_clickhouse_sql(std::string_view sql);
// Whether `text` holds only white space and comments.
Result<bool> clickhouse_text_is_blank(std::string_view text);
bool is_clickhouse_write_keyword(std::string_view word);

// The statement followed by "\nFORMAT JSONCompact", or the refusal.
Result<std::string> validate_clickhouse_read_query(std::string_view sql);
// The trimmed statement without its final ";", or the refusal.
Result<std::string> validate_clickhouse_manual_operation(std::string_view sql);

// A ClickHouse string literal, as sql/quote writes it: backslashes doubled, quotes behind a
// backslash, single quotes around. Any bytes are carried (NUL and invalid UTF-8 included), so it
// never fails.
std::string escape_clickhouse_string(std::string_view text);
// The column catalogue of `database` (schema discovery), with its own FORMAT clause.
std::string clickhouse_schema_discovery_sql(std::string_view database);

inline constexpr std::string_view kClickHouseFormatSuffix = "\nFORMAT JSONCompact";

}  // namespace tessary::sources

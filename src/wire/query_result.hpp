// QueryResult: the one result record of every read. Its compact text is byte for byte the same
// wherever it is written (a result's hash is taken over it), so every writer goes through
// write_query_result_json.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "wire/cell_table.hpp"
#include "wire/codec.hpp"

namespace tessary::wire {

struct Column {
  std::string name;
  std::string key;  // "c" + zero-based position: unique even when names repeat
  std::string data_type;
  friend bool operator==(const Column&, const Column&) = default;
};
TESSARY_WIRE_RECORD(Column);

// A column named by the database at `position`, with its key.
Column make_column(std::string name, std::size_t position, std::string data_type);

struct QueryEditableColumn {
  std::string name;
  bool nullable = false;
  friend bool operator==(const QueryEditableColumn&, const QueryEditableColumn&) = default;
};
TESSARY_WIRE_RECORD(QueryEditableColumn);

struct QueryResultEditTarget {
  std::uint32_t relation_oid = 0;
  std::string schema;
  std::string table;
  std::vector<std::string> key_columns;
  std::vector<QueryEditableColumn> editable_columns;
  friend bool operator==(const QueryResultEditTarget&, const QueryResultEditTarget&) = default;
};
TESSARY_WIRE_RECORD(QueryResultEditTarget);

// Where a NULL cell stands for a field that a document lacks rather than for a null value.
struct MissingCell {
  std::uint32_t row = 0;
  std::uint32_t column = 0;
  friend bool operator==(const MissingCell&, const MissingCell&) = default;
};

// Where a cell's text held a provider's API key, which was replaced by the mask.
struct MaskedCell {
  std::uint32_t row = 0;
  std::uint32_t column = 0;
  friend bool operator==(const MaskedCell&, const MaskedCell&) = default;
};

struct QueryResult {
  std::vector<Column> columns;
  std::vector<Row> rows;
  std::uint64_t duration_ms = 0;
  bool truncated = false;
  std::uint64_t returned_rows = 0;
  std::uint64_t result_bytes = 0;
  std::optional<std::string> affected_rows;  // decimal digits; the key is left out when unset
  std::optional<QueryResultEditTarget> edit_target;
  // The NULL cells of a document read that stand for a missing field, in row order. The reply
  // carries them as one more key, "missingCells" ([row, column] pairs), only when there are any,
  // so every other result keeps its text; readers skip the key as they skip any unknown one, so a
  // stored result read back shows such cells as NULL, as exports write them.
  std::vector<MissingCell> missing_cells;
  // The cells whose text held a provider's key, masked before the result was kept or shown (a
  // run of the model's SQL), in row order. The reply carries them as "maskedCells" ([row,
  // column] pairs) after the missing cells, only when there are any; readers skip the key.
  std::vector<MaskedCell> masked_cells;
  // The rows as a read wrote them, in one buffer shared with the kept result; when set, `rows`
  // is empty. Only the tracked read's own path (its reply and its kept result) sees this form:
  // every other reader is handed `rows` (unpack_rows).
  std::shared_ptr<const CellTable> cells;
  friend bool operator==(const QueryResult& a, const QueryResult& b);
};
// Reads the object form (unknown keys skipped) or the array form of up to eight elements.
TESSARY_WIRE_RECORD(QueryResult);

// Whole milliseconds from `start` to now on the process clock (seconds * 1000 + the sub-second
// nanoseconds / 1,000,000).
std::uint64_t duration_ms_since(runtime::SteadyTime start);

// The empty result a producer begins from: no columns or rows, not truncated, zero counts, no
// affected rows or edit target, durationMs measured from `start`.
QueryResult empty_query_result(runtime::SteadyTime start);

// Gives a result whose rows are held in `cells` its rows as strings; the table is released.
void unpack_rows(QueryResult& r);

// Writes the record into `w` (the reply writer of every query command).
void write_query_result_json(Writer& w, const QueryResult& r);

// The record's JSON text as a reply body; the record is released.
Result<std::string> query_result_to_json(QueryResult r);

// The same object as a value tree (for embedding in a larger document: a tool result, whose form
// is fixed, so without the missing or masked cells); the record is released.
Value query_result_to_value(QueryResult r);

// Reads one record from a whole JSON text.
Result<QueryResult> read_query_result_json(std::string_view text);

}  // namespace tessary::wire

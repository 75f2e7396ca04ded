/*
 * Builds, compares, reads and writes query results. Rows come in two forms, strings in `rows` or
 * one shared table in `cells`, and at most one of them is filled; comparison and text writing take
 * either, while the value tree form unpacks first. Reading goes through the field tables, but
 * writing goes through one hand-written function that whole replies and nested results share. A
 * change to the record's keys therefore has to be made in the table, in that writer and, where
 * wanted, in the value tree builder.
 */
#include "wire/query_result.hpp"

#include "runtime/process_memory.hpp"
#include "wire/record.hpp"

namespace tessary::wire {

namespace {

constexpr FieldDesc kColumnFields[] = {
    field<&Column::name>("name"),
    field<&Column::key>("key"),
    field<&Column::data_type>("dataType"),
};
constexpr RecordDesc kColumn{"Column", kColumnFields, UnknownKeys::kSkip};

constexpr FieldDesc kEditableFields[] = {
    field<&QueryEditableColumn::name>("name"),
    field<&QueryEditableColumn::nullable>("nullable"),
};
constexpr RecordDesc kEditable{"QueryEditableColumn", kEditableFields, UnknownKeys::kSkip};

constexpr FieldDesc kEditTargetFields[] = {
    field<&QueryResultEditTarget::relation_oid>("relationOid"),
    field<&QueryResultEditTarget::schema>("schema"),
    field<&QueryResultEditTarget::table>("table"),
    field<&QueryResultEditTarget::key_columns>("keyColumns"),
    field<&QueryResultEditTarget::editable_columns>("editableColumns"),
};
constexpr RecordDesc kEditTarget{"QueryResultEditTarget", kEditTargetFields, UnknownKeys::kSkip};

// Serves reading only. The missing and masked cells have no entry, so their keys are skipped as
// unknown when a stored result is read back.
constexpr FieldDesc kQueryResultFields[] = {
    field<&QueryResult::columns>("columns"),
    field<&QueryResult::rows>("rows"),
    field<&QueryResult::duration_ms>("durationMs"),
    field<&QueryResult::truncated>("truncated"),
    field<&QueryResult::returned_rows>("returnedRows"),
    field<&QueryResult::result_bytes>("resultBytes"),
    field<&QueryResult::affected_rows>("affectedRows"),
    field<&QueryResult::edit_target>("editTarget"),
};
constexpr RecordDesc kQueryResult{"QueryResult", kQueryResultFields, UnknownKeys::kSkip};

// Takes an rvalue so that the text is moved into the tree, not copied; the source string must not
// be relied on afterwards.
Value string_value(std::string&& s) { return Value::string(std::move(s)); }

}  // namespace

TESSARY_WIRE_DEFINE_RECORD(Column, kColumn)
TESSARY_WIRE_DEFINE_RECORD(QueryEditableColumn, kEditable)
TESSARY_WIRE_DEFINE_RECORD(QueryResultEditTarget, kEditTarget)

Status Codec<QueryResult>::read(const Value& v, QueryResult& out) { return read_record(kQueryResult, v, &out); }

// Sends results nested in other records through the same writer as whole replies, so the text that
// is hashed cannot differ between them.
void Codec<QueryResult>::write(Writer& w, const QueryResult& r) { write_query_result_json(w, r); }

std::uint64_t duration_ms_since(runtime::SteadyTime start) {
  auto elapsed = runtime::steady_now() - start;
  // Without this check a negative span would wrap in the unsigned cast: -1 ms would become
  // 18446744073709551615.
  if (elapsed.count() < 0) return 0;
  // The cast drops the fraction, so 1.9 ms counts as 1 and anything under a millisecond as 0.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

QueryResult empty_query_result(runtime::SteadyTime start) {
  QueryResult r;
  r.duration_ms = duration_ms_since(start);
  return r;
}

Column make_column(std::string name, std::size_t position, std::string data_type) {
  // Position 12 gives "12" and then "c12".
  std::string key = std::to_string(position);
  key.insert(key.begin(), 'c');
  return Column{std::move(name), std::move(key), std::move(data_type)};
}

bool operator==(const QueryResult& a, const QueryResult& b) {
  auto rows_equal = [&] {
    // With no table on either side the rows are compared in place, without building copies.
    if (!a.cells && !b.cells) return a.rows == b.rows;
    // A table is expanded to strings first, so a packed result equals an unpacked one that holds
    // the same cells.
    return (a.cells ? a.cells->to_rows() : a.rows) == (b.cells ? b.cells->to_rows() : b.rows);
  };
  // rows_equal() comes last because it is the costly part: a difference in any earlier member ends
  // the comparison before a table is expanded.
  return a.columns == b.columns && a.duration_ms == b.duration_ms && a.truncated == b.truncated &&
         a.returned_rows == b.returned_rows && a.result_bytes == b.result_bytes &&
         a.affected_rows == b.affected_rows && a.edit_target == b.edit_target &&
         a.missing_cells == b.missing_cells && a.masked_cells == b.masked_cells && rows_equal();
}

void unpack_rows(QueryResult& r) {
  if (!r.cells) return;
  r.rows = r.cells->to_rows();
  // Drops only this result's share of the table; other holders keep theirs. The reset is needed
  // because the JSON writer emits both `cells` and `rows`: with both set, two rows would be
  // written as four.
  r.cells.reset();
}

void write_query_result_json(Writer& w, const QueryResult& r) {
  // Written by hand rather than from the table: this is the hottest writer of the system.
  w.begin_object();
  // The order of keys from here down is part of the hashed text, so moving one changes the hash of
  // the same result.
  w.key("columns");
  w.begin_array();
  for (const Column& c : r.columns) {
    w.begin_object();
    w.key("name");
    w.string(c.name);
    w.key("key");
    w.string(c.key);
    w.key("dataType");
    w.string(c.data_type);
    w.end_object();
  }
  w.end_array();
  w.key("rows");
  w.begin_array();
  // Only one of the two forms adds anything, since `rows` is empty when `cells` is set.
  if (r.cells) w.cell_rows(*r.cells);
  for (const Row& row : r.rows) {
    w.begin_array();
    for (const Cell& cell : row) {
      // An unset cell and an empty text stay distinct: the row "a", NULL, "" is written as
      // ["a",null,""].
      if (cell) {
        w.string(*cell);
      } else {
        w.null();
      }
    }
    w.end_array();
  }
  w.end_array();
  w.key("durationMs");
  w.u64(r.duration_ms);
  w.key("truncated");
  w.boolean(r.truncated);
  w.key("returnedRows");
  w.u64(r.returned_rows);
  w.key("resultBytes");
  w.u64(r.result_bytes);
  // From here on a key appears only when it has something to hold, so a plain read ends with
  // "resultBytes".
  if (r.affected_rows) {
    w.key("affectedRows");
    w.string(*r.affected_rows);
  }
  if (r.edit_target) {
    w.key("editTarget");
    write_record(kEditTarget, w, &*r.edit_target);
  }
  // A missing field at row 2, column 0 is written as "missingCells":[[2,0]].
  if (!r.missing_cells.empty()) {
    w.key("missingCells");
    w.begin_array();
    for (const MissingCell& m : r.missing_cells) {
      w.begin_array();
      w.u64(m.row);
      w.u64(m.column);
      w.end_array();
    }
    w.end_array();
  }
  if (!r.masked_cells.empty()) {
    w.key("maskedCells");
    w.begin_array();
    for (const MaskedCell& m : r.masked_cells) {
      w.begin_array();
      w.u64(m.row);
      w.u64(m.column);
      w.end_array();
    }
    w.end_array();
  }
  w.end_object();
}

Result<std::string> query_result_to_json(QueryResult r) {
  std::string out;
  // Room for the whole reply at once: each cell adds its quotes and comma, each row its
  // brackets, each column its three keys and texts; escapes are rare.
  size_t cells = r.cells ? r.cells->cells() : 0;
  const size_t rows = r.cells ? r.cells->rows() : r.rows.size();
  // Adds nothing for a packed result, whose cells were already counted from the table.
  for (const Row& row : r.rows) cells += row.size();
  size_t header = 256;  // the other keys and their values
  for (const Column& c : r.columns) header += 48 + c.name.size() + c.key.size() + c.data_type.size();
  // For 100 rows of one column "id" with key "c0", type "int4" and 400 result bytes, the header is
  // 256 + 48 + 8 = 312 and the total 312 + 400 + 300 + 300 = 1312. This is an estimate, not a
  // limit: the string still grows if many escapes exceed it.
  out.reserve(header + r.result_bytes + 3 * cells + 3 * rows);
  // A large reply mostly lands on memory the process has not touched yet (retained results come
  // and go around it): its pages are faulted in with one request rather than one by one.
  if (out.capacity() >= runtime::kPopulateFrom) {
    // Has to come after reserve, which fixes the buffer, and before the writer starts to fill it.
    runtime::populate_for_writing(out.data(), out.capacity());
  }
  Writer w(out);
  write_query_result_json(w, r);
  return out;
}

Value query_result_to_value(QueryResult r) {
  // The loops below move strings out of `rows`; without this step a packed result would give an
  // empty "rows" array.
  unpack_rows(r);
  Value out = Value::object();
  // The reference points into `out`, and adding another key may move its members, so the columns
  // are finished before "rows" is added. The key and editable column lists below follow the same
  // order.
  Value& columns = out.add("columns", Value::array());
  columns.items().reserve(r.columns.size());
  for (Column& c : r.columns) {
    Value col = Value::object();
    col.add("name", string_value(std::move(c.name)));
    col.add("key", string_value(std::move(c.key)));
    col.add("dataType", string_value(std::move(c.data_type)));
    columns.push_back(std::move(col));
  }
  Value& rows = out.add("rows", Value::array());
  rows.items().reserve(r.rows.size());
  for (Row& row : r.rows) {
    Value cells = Value::array();
    cells.items().reserve(row.size());
    for (Cell& cell : row) cells.push_back(cell ? string_value(std::move(*cell)) : Value());
    rows.push_back(std::move(cells));
  }
  out.add("durationMs", Value::number(r.duration_ms));
  out.add("truncated", Value::boolean(r.truncated));
  out.add("returnedRows", Value::number(r.returned_rows));
  out.add("resultBytes", Value::number(r.result_bytes));
  if (r.affected_rows) out.add("affectedRows", string_value(std::move(*r.affected_rows)));
  if (r.edit_target) {
    QueryResultEditTarget& t = *r.edit_target;
    Value target = Value::object();
    // Widened to 64 bits explicitly so that the call picks the unsigned overload; the braces would
    // reject a narrowing conversion.
    target.add("relationOid", Value::number(std::uint64_t{t.relation_oid}));
    target.add("schema", string_value(std::move(t.schema)));
    target.add("table", string_value(std::move(t.table)));
    Value& keys = target.add("keyColumns", Value::array());
    for (std::string& k : t.key_columns) keys.push_back(string_value(std::move(k)));
    Value& editable = target.add("editableColumns", Value::array());
    for (QueryEditableColumn& e : t.editable_columns) {
      Value col = Value::object();
      col.add("name", string_value(std::move(e.name)));
      col.add("nullable", Value::boolean(e.nullable));
      editable.push_back(std::move(col));
    }
    out.add("editTarget", std::move(target));
  }
  return out;
}

// The result always has its rows as strings, since the field table has no entry for `cells`.
Result<QueryResult> read_query_result_json(std::string_view text) { return read_json<QueryResult>(text); }

}  // namespace tessary::wire

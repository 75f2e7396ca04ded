/*
 * Runs one SQL statement in a PostgreSQL transaction and turns its rows, or its failure, into the
 * caller's result types. The public run functions meet in run_steps: it sends a prologue, collects
 * the rows through collect_postgres_result, then sends COMMIT or ROLLBACK. Collection prepares the
 * statement first, because the row description decides whether a read can be wrapped in a
 * size-limiting projection and how wide each row must be. Failures travel up as a step, a sentence
 * and sometimes the client's error, and are given their final wording at the end. The edit target
 * resolver, behind its mutex, is the mutable state shared between callers here.
 */
#include "sources/postgres/transactions.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "sources/bounded_rows.hpp"
#include "sql/sql.hpp"
#include "wire/writer.hpp"

namespace tessary::postgres {

namespace {

// The SQLSTATE goes between this and the suffix: 42601 gives "PostgreSQL rejected the query
// (42601). Check SQL syntax, ...".
constexpr const char* kRejectedPrefix = "PostgreSQL rejected the query (";
constexpr const char* kRejectedSuffix =
    "). Check SQL syntax, permissions, read-only restrictions or the statement timeout.";
constexpr const char* kInterrupted = "Database connection interrupted or query could not complete.";
constexpr const char* kNotVerified = "Database read-only enforcement could not be verified.";
constexpr const char* kNotStarted =
    "Transaction could not be started; verify the connection and permissions.";
// For writes only; a read over its limit is returned with its truncated mark instead.
constexpr const char* kOverLimit =
    "Result exceeded its limit; changes rolled back. Narrow RETURNING before retrying.";
constexpr const char* kFinalization =
    "Transaction finalization interrupted; verify outcome before retrying.";
// Ends in a colon and a space because the reason for the refusal is appended to it.
constexpr std::string_view kCommitRefused = "Commit failed and the transaction was rolled back: ";

// Names of the built-in types, as pg_type.typname has them; others are looked up.
const std::map<uint32_t, std::string_view>& builtin_type_names() {
  // Built once, on first use, which C++ makes safe between threads. The views point at string
  // literals, so they stay valid for the whole run.
  static const std::map<uint32_t, std::string_view> names = {
      {16, "bool"},        {17, "bytea"},      {18, "char"},         {19, "name"},
      {20, "int8"},        {21, "int2"},       {22, "int2vector"},   {23, "int4"},
      {24, "regproc"},     {25, "text"},       {26, "oid"},          {27, "tid"},
      {28, "xid"},         {29, "cid"},        {30, "oidvector"},    {114, "json"},
      {142, "xml"},        {194, "pg_node_tree"}, {199, "_json"},    {650, "cidr"},
      {700, "float4"},     {701, "float8"},    {705, "unknown"},     {790, "money"},
      {829, "macaddr"},    {869, "inet"},      {1000, "_bool"},      {1001, "_bytea"},
      {1002, "_char"},     {1003, "_name"},    {1005, "_int2"},      {1007, "_int4"},
      {1009, "_text"},     {1014, "_bpchar"},  {1015, "_varchar"},   {1016, "_int8"},
      {1021, "_float4"},   {1022, "_float8"},  {1028, "_oid"},       {1033, "aclitem"},
      {1034, "_aclitem"},  {1042, "bpchar"},   {1043, "varchar"},    {1082, "date"},
      {1083, "time"},      {1114, "timestamp"}, {1115, "_timestamp"}, {1182, "_date"},
      {1184, "timestamptz"}, {1185, "_timestamptz"}, {1186, "interval"}, {1231, "_numeric"},
      {1266, "timetz"},    {1560, "bit"},      {1562, "varbit"},     {1700, "numeric"},
      {2205, "regclass"},  {2206, "regtype"},  {2249, "record"},     {2278, "void"},
      {2950, "uuid"},      {2951, "_uuid"},    {3220, "pg_lsn"},     {3614, "tsvector"},
      {3802, "jsonb"},     {3807, "_jsonb"},   {3904, "int4range"},  {3926, "int8range"},
      {3910, "tstzrange"}, {3912, "daterange"}, {4089, "regnamespace"}, {4096, "regrole"},
  };
  return names;
}

}  // namespace

// Gives each requested OID a name and never fails: built-in types come from the table, the rest
// from at most one query. That query uses the client's connection, so it must not run while rows
// of another statement are still being read.
std::map<uint32_t, std::string> postgres_type_names(PostgresClient& client,
                                                    const std::vector<uint32_t>& oids) {
  std::map<uint32_t, std::string> out;
  std::string unknown;
  for (uint32_t oid : oids) {
    auto it = builtin_type_names().find(oid);
    if (it != builtin_type_names().end()) {
      out[oid] = std::string(it->second);
    } else if (!out.contains(oid)) {
      // The placeholder does two jobs: a repeated OID is found here and not asked for twice, and
      // an OID that the server does not know, or whose lookup fails, still has a name.
      out[oid] = "unknown";
      // Builds a PostgreSQL array literal: for 23, 90001, 90002, 90001 the text grows to
      // "{90001,90002", and the closing brace is added below.
      unknown += (unknown.empty() ? "{" : ",") + std::to_string(oid);
    }
  }
  if (unknown.empty()) return out;
  std::optional<std::string> param = unknown + "}";
  auto r = client.query("SELECT t.oid::bigint, t.typname::text FROM pg_catalog.pg_type AS t "
                        "WHERE t.oid = ANY($1::oid[])",
                        std::span(&param, 1));
  // A failed lookup costs the names, not the result: the unresolved types stay "unknown".
  if (!r) return out;
  for (int i = 0; i < r->rows(); ++i) {
    // The query casts the OID to bigint, so it arrives as plain digits; OIDs are unsigned 32-bit
    // numbers, so the narrowing loses nothing.
    out[static_cast<uint32_t>(std::stoull(std::string(r->text(i, 0))))] = std::string(r->text(i, 1));
  }
  return out;
}

namespace {

std::map<uint32_t, std::string> type_names(PostgresClient& client, const std::vector<uint32_t>& oids) {
  return postgres_type_names(client, oids);
}

// Whole milliseconds since start, rounded down (1999 µs gives 1). A start that lies in the future
// gives 0, as a negative count would become a huge unsigned number.
uint64_t elapsed_ms(runtime::SteadyTime start) {
  auto d = runtime::steady_now() - start;
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx). "é" is C3 A9: C3 is counted,
// A9 is not, so the length is 1. PostgreSQL gives error positions in characters, so a byte count
// would not compare with them.
size_t code_points(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

// The order of the tests sets the precedence: a refusal, then rows of the wrong width, then the
// server's error, and last a lost or unfinished exchange. For a server error the sentence carries
// the SQLSTATE but not the server's own message, which may quote data.
sources::EngineFailure postgres_error_message(PgError error) {
  if (error.refused) return std::move(*error.refused);
  if (error.malformed) return std::string(sources::kUnexpectedRowWidth);
  if (error.server) {
    return {kRejectedPrefix + error.server->sqlstate + kRejectedSuffix, error.server->sqlstate};
  }
  return std::string(kInterrupted);
}

// The detailed counterpart of postgres_error_message, with the same precedence, but passing on the
// server's message, detail and hint. `sql` must be the text the user sees, because the reported
// position is checked against it.
ManualQueryError postgres_manual_query_error(PgError error, std::string_view sql) {
  ManualQueryError m;
  if (error.refused) {
    m.message = std::move(*error.refused);
    m.stop_kind = sources::StopKind::kRefused;
    return m;
  }
  if (error.malformed) {
    m.message = sources::kUnexpectedRowWidth;
    return m;
  }
  if (!error.server) {
    m.message = kInterrupted;
    // Without a server answer, only the client's own flag tells whether the session is gone.
    m.connection_lost = error.connection_closed;
    return m;
  }
  PgServerError& s = *error.server;
  m.message = std::move(s.message);
  m.code = s.sqlstate;
  m.detail = std::move(s.detail);
  m.hint = std::move(s.hint);
  // Positions start at 1, and one past the end is valid: an error at the end of the input points
  // there. For the 6 characters of "SELECT", 7 is kept, while 0 and 8 are dropped, so a caller can
  // place a cursor without checking the range.
  if (s.statement_position && *s.statement_position != 0 &&
      *s.statement_position <= code_points(sql) + 1) {
    m.position = s.statement_position;
  }
  // SQLSTATE class 08 holds the connection exceptions.
  m.connection_lost = s.sqlstate.starts_with("08");
  return m;
}

namespace {

// The prologue with its statement time-out replaced; every other byte as the fixed text.
std::string with_statement_timeout(std::string_view prologue, uint64_t secs) {
  // Must match the prologue's text exactly. If it were absent, find() would return npos and
  // replace() would throw std::out_of_range, so change this together with both prologues. A value
  // of 30 gives "statement_timeout = '30s'".
  static constexpr std::string_view kFixed = "statement_timeout = '10s'";
  std::string out(prologue);
  out.replace(out.find(kFixed), kFixed.size(), "statement_timeout = '" + std::to_string(secs) + "s'");
  return out;
}

}  // namespace

std::string postgres_read_only_prologue(uint64_t statement_timeout_secs) {
  return with_statement_timeout(kReadOnlyPrologue, statement_timeout_secs);
}

std::string postgres_write_prologue(uint64_t statement_timeout_secs) {
  return with_statement_timeout(kWritePrologue, statement_timeout_secs);
}

// 57014 is query_canceled, the state PostgreSQL reports when statement_timeout expires; it reports
// the same state for a cancel request.
bool is_postgres_statement_timeout(const PgError& error) {
  return error.server && error.server->sqlstate == "57014";
}

// Opens the transaction and asks the server to confirm that it is read-only. Success leaves it
// open, and ending it is the caller's task.
sources::EngineResult<void> begin_postgres_read_only(PostgresClient& client, uint64_t statement_timeout_secs,
                                                     std::string_view more_settings) {
  // The prologue and its check are fixed texts of ours: one batch, one round trip. The check is
  // the batch's last result, and a failure anywhere in the batch stops the rest.
  std::string checked = postgres_read_only_prologue(statement_timeout_secs);
  // Inserted as SQL, without quoting, so it must be fixed text that ends in its own semicolon;
  // otherwise the SHOW would become part of its last statement. Standing before the SHOW, it is
  // also covered by the check.
  if (!more_settings.empty()) checked.append(" ").append(more_settings);
  checked += " SHOW transaction_read_only;";
  auto r = client.execute_batch_last(checked);
  if (!r) return std::unexpected(postgres_error_message(std::move(r.error())));
  // A missing result or a row count other than one means the check did not finish; an answer other
  // than "on" is reported separately below as not verified.
  if (!*r || r->rows() != 1) return fail(kInterrupted);
  if (r->columns() < 1 || r->is_null(0, 0) || r->text(0, 0) != "on") return fail(kNotVerified);
  return {};
}

namespace {
// Guards g_resolver, which may be set and read from different threads.
std::mutex g_resolver_mu;
DescribedTargetResolver g_resolver;
}  // namespace

void set_edit_target_resolver(DescribedTargetResolver resolver) {
  std::lock_guard lock(g_resolver_mu);
  g_resolver = std::move(resolver);
}

// Returns a copy, so the caller can run the resolver without holding the lock, and a later
// replacement does not affect a call in progress.
DescribedTargetResolver edit_target_resolver() {
  std::lock_guard lock(g_resolver_mu);
  return g_resolver;
}

// Collects the fields through the packed form and then unpacks the cells, so both forms share one
// place that moves the fields. The object is spent afterwards.
wire::QueryResult CollectedResult::to_query_result() && {
  wire::QueryResult q = std::move(*this).to_packed_query_result();
  wire::unpack_rows(q);
  return q;
}

wire::QueryResult CollectedResult::to_packed_query_result() && {
  wire::QueryResult q;
  q.columns = std::move(columns);
  // Taken before rows and cells are moved out, while the collected rows are still in place.
  q.returned_rows = row_count();
  q.rows = std::move(rows);
  q.cells = std::move(cells);
  q.duration_ms = duration_ms;
  q.truncated = truncated;
  q.result_bytes = result_bytes;
  q.affected_rows = std::move(affected_rows);
  q.edit_target = std::move(edit_target);
  return q;
}

namespace {

// Column types whose text is the stored value itself (or, for bytea, at least its length): the
// length test of the projection reads no more than the stored size.
constexpr uint32_t kBytea = 17, kText = 25, kJson = 114, kXml = 142, kBpchar = 1042, kVarchar = 1043;

// One query with nothing that a subquery cannot hold or that a read-only transaction refuses in
// its own words (data-changing WITH bodies, INTO, locking clauses).
bool plain_query(std::string_view sql) {
  // Text that does not parse, or holds more than one statement, counts as not plain: the caller
  // then runs the original, so a refusal here costs only the optimization. "SELECT * FROM t FOR
  // UPDATE" and "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d" are both turned down.
  auto parsed = sql::parse_statements(sql, sql::Dialect::PostgreSql);
  if (!parsed || parsed->size() != 1 || parsed->front().kind() != sql::StatementKind::Query) return false;
  const sql::Query& q = *parsed->front().as<sql::Query>();
  if (q.into || !q.locks.empty() || q.body.kind == sql::SetExprKind::Statement) return false;
  if (q.body.kind == sql::SetExprKind::Select && q.body.select && q.body.select->into) return false;
  if (q.with) {
    for (const auto& cte : q.with->ctes)
      if (cte.query && cte.query->body.kind == sql::SetExprKind::Statement) return false;
  }
  return true;
}

}  // namespace

// Both the parser and the splitter must find exactly one statement before its text is handed out.
std::optional<std::string> plain_query_text(std::string_view sql) {
  if (!plain_query(sql)) return std::nullopt;
  auto spans = sql::split_statements(sql, sql::Dialect::PostgreSql);
  if (!spans || spans->size() != 1) return std::nullopt;
  return std::string(spans->front().text);
}

// Wraps a plain query so that the server replaces values longer than max_bytes with NULL and marks
// the row, sparing the transfer. With a cap of 1000 and a text column "body", the item is CASE
// WHEN octet_length(t.c0::text) > 1000 THEN NULL ELSE t.c0 END AS "body". The cap applies to each
// value alone; the total is kept by collect_postgres_result. Returns nothing when no column can be
// tested or the query is not plain.
std::optional<std::string> server_cut_query(std::string_view sql, const PgResult& description, uint64_t max_bytes) {
  const int n = description.columns();
  std::vector<std::string> lengths(static_cast<size_t>(n));
  bool any = false;
  for (int i = 0; i < n; ++i) {
    const std::string c = "t.c" + std::to_string(i);
    switch (description.column_type(i)) {
      case kBytea:
        // Measures the stored bytes, not the text sent. In hex form 600 bytes become 1202
        // characters, so a value that passes a cap of 1000 here can still be stopped by the
        // client's own count.
        lengths[static_cast<size_t>(i)] = "octet_length(" + c + ")";
        break;
      case kText: case kJson: case kXml: case kBpchar: case kVarchar:
        lengths[static_cast<size_t>(i)] = "octet_length(" + c + "::text)";
        break;
      default:
        // Skips `any = true`: with no testable column the wrapper would gain nothing, and the
        // query is not even parsed.
        continue;
    }
    any = true;
  }
  if (!any || !plain_query(sql)) return std::nullopt;
  auto spans = sql::split_statements(sql, sql::Dialect::PostgreSql);
  if (!spans || spans->size() != 1) return std::nullopt;
  const std::string cap = std::to_string(max_bytes);
  // Columns are addressed as c0, c1 and so on, since the query's own names may repeat; the outer
  // AS restores them. In the final text, line breaks surround the query so that a trailing "--"
  // comment cannot swallow the closing parenthesis. IS TRUE turns the unknown result of testing a
  // NULL value into false, so the mark is never NULL.
  std::string items, over, aliases;
  for (int i = 0; i < n; ++i) {
    const std::string c = "t.c" + std::to_string(i);
    const std::string& length = lengths[static_cast<size_t>(i)];
    if (i) {
      items += ", ";
      aliases += ", ";
    }
    aliases += "c" + std::to_string(i);
    items += length.empty() ? c : "CASE WHEN " + length + " > " + cap + " THEN NULL ELSE " + c + " END";
    items += " AS " + sql::quote_identifier_bytes(sql::Dialect::PostgreSql, description.column_name(i));
    if (!length.empty()) over += std::string(over.empty() ? "" : " OR ") + length + " > " + cap;
  }
  // The inner OFFSET 0 keeps the query a subquery of its own: flattened into the projection,
  // each cut column's expression would be computed once for its length test, once for the mark
  // and once for its value (a 2 MB read took three times the server's work).
  return "SELECT " + items + ", (" + over + ") IS TRUE AS __tessary_cut FROM (SELECT * FROM (\n" +
         std::string(spans->front().text) + "\n) AS s OFFSET 0) AS t(" + aliases + ")";
}

// Prepares the statement, streams its rows through on_result until a limit stops it, then adds
// column types and the edit target. It neither begins nor ends a transaction. A result over the
// limit is a success with `truncated` set, so a caller that writes must check that flag before
// committing.
PgResultOr<CollectedResult> collect_postgres_result(PostgresClient& client, std::string_view sql,
                                                    runtime::SteadyTime start, uint64_t max_rows,
                                                    uint64_t max_bytes, bool count_affected_rows,
                                                    const EditTargetResolver& edit_target,
                                                    bool cut_on_server, bool packed) {
  auto description = client.prepare_unnamed(sql);
  if (!description) return std::unexpected(std::move(description.error()));
  // The cutting projection is parsed, bound and run in one round trip; the original's
  // description still names the columns and their types.
  std::optional<std::string> projection;
  if (cut_on_server) projection = server_cut_query(sql, *description, max_bytes);
  const bool marked = projection.has_value();
  CollectedResult out;
  std::vector<uint32_t> described_types;
  for (int i = 0; i < description->columns(); ++i) described_types.push_back(description->column_type(i));
  // A session that ends at the cap can ask nothing after the rows: its type names come first.
  std::optional<std::map<uint32_t, std::string>> early_types;
  // Looking a name up on the server replaces the unnamed statement: the read is then sent as text.
  bool unnamed_replaced = false;
  if (client.stops_abandoned_rows()) {
    // Only an OID outside the built-in table makes type_names send a query, so the prepared
    // statement survives when all types are built in.
    unnamed_replaced = std::ranges::any_of(described_types, [](uint32_t oid) { return !builtin_type_names().contains(oid); });
    early_types = type_names(client, described_types);
  }
  std::vector<std::string> names;  // of the row description
  bool described = false;
  // The rows must be as wide as the statement said (the projection adds its mark): a server that
  // sends fewer or more values would leave cells without columns, or columns without cells.
  const int expected_width = static_cast<int>(described_types.size()) + (marked ? 1 : 0);
  bool malformed = false;
  auto on_result = [&](const PgResult& r) {
    int status = r.status();
    // Checked on the final result too, so a read without rows is also held to its description.
    // Returning false only stops the reading; the error itself is made after the run.
    if ((status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) && r.columns() != expected_width) {
      malformed = true;
      return false;
    }
    // The projection's last column is its mark, not the query's.
    const int width = marked ? std::max(0, r.columns() - 1) : r.columns();
    // Names come from the first result that carries a row description, even one with no rows, so
    // an empty read still has its columns. A command that returns no rows leaves `names` empty.
    if ((status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) && !described) {
      described = true;
      for (int i = 0; i < width; ++i) names.push_back(r.column_name(i));
    }
    if (status == PGRES_SINGLE_TUPLE) {
      // A marked row holds a NULL that stands in for a long value. It must be dropped whole, or
      // that NULL would pass for real data.
      const bool cut = marked && r.columns() > width && !r.is_null(0, width) && r.text(0, width) == "t";
      uint64_t size = 0;
      // A NULL counts as 4 bytes: a row of "abc", NULL and "hello" has size 3 + 4 + 5 = 12.
      for (int c = 0; c < width; ++c) size += r.is_null(0, c) ? 4 : r.text(0, c).size();
      // Tested before the row is stored, so the limits are inclusive: with max_rows 100, exactly
      // 100 rows are complete and the 101st sets `truncated`. With 990 of 1000 bytes used, a
      // 12-byte row is left out entirely.
      if (cut || out.row_count() >= max_rows || out.result_bytes + size > max_bytes) {
        out.truncated = true;
        return false;
      }
      if (packed) {
        // Created with the first row, whose size serves as the estimate for the reservation; a
        // result without rows leaves `cells` null.
        if (!out.cells) {
          out.cells = std::make_shared<wire::CellTable>(static_cast<size_t>(width));
          out.cells->reserve_after_first_row(size, max_rows, max_bytes);
        }
        for (int c = 0; c < width; ++c) {
          if (r.is_null(0, c)) {
            out.cells->add_null();
          } else {
            out.cells->add(r.text(0, c));
          }
        }
        out.cells->end_row();
        out.result_bytes += size;
        return true;
      }
      wire::Row row;
      row.reserve(static_cast<size_t>(width));
      for (int c = 0; c < width; ++c) row.push_back(r.cell(0, c));
      out.rows.push_back(std::move(row));
      out.result_bytes += size;
      return true;
    }
    // Rows in single-row mode have already returned above, so this sees the closing result, which
    // carries the command's count. libpq gives an empty string for commands without a count, such
    // as CREATE TABLE, and that becomes "0".
    if (count_affected_rows && (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)) {
      std::string n = r.command_tuples();
      out.affected_rows = n.empty() ? "0" : n;
    }
    return true;
  };
  // The projection is new text and must be sent as such. The prepared statement can be run only if
  // no type lookup has replaced it since prepare_unnamed.
  auto run = projection         ? client.run_rows(*projection, on_result)
             : unnamed_replaced ? client.run_rows(sql, on_result)
                                : client.run_unnamed_rows(on_result);
  if (!run) return std::unexpected(std::move(run.error()));
  // The callback can stop the rows but not fail the run, so a width mismatch arrives here as a
  // successful run and is turned into an error.
  if (malformed) {
    PgError e;
    e.text = "rows do not match the statement's description";
    e.malformed = true;
    return std::unexpected(std::move(e));
  }
  if (out.cells) out.cells->release_spare();
  if (!names.empty()) {
    // Without early names the lookup waits until here, when the rows have been read and the
    // connection can take another query.
    auto types = early_types ? std::move(*early_types) : type_names(client, described_types);
    for (size_t i = 0; i < names.size(); ++i) {
      std::string type = i < described_types.size() ? types[described_types[i]] : "unknown";
      out.columns.push_back(wire::make_column(names[i], i, std::move(type)));
    }
  }
  // Asked only for a complete result with at least one row. It may query the client, and under
  // run_steps this still happens inside the transaction.
  if (edit_target && !out.truncated && out.row_count() != 0) {
    out.edit_target = edit_target(client, *description, out);
  }
  // Measured last, so the time includes type lookups and the edit target.
  out.duration_ms = elapsed_ms(start);
  return out;
}

namespace {

enum class StepFailure { kBegin, kStatement, kTimedOut, kOverLimit, kCommitRefused, kFinish };
// `error` is set for kStatement, kTimedOut and kCommitRefused, and empty for the other steps.
// run_postgres_reviewed_statement dereferences it for those three without a test, so a new use of
// them must fill it.
struct Failure {
  StepFailure step;
  std::string sentence;                 // for run_postgres_transaction
  std::optional<PgError> error;         // the client error of the statement
};

// Begin, collect, end. kRead gets the verified read-only prologue; other modes get the write
// prologue, and only kCommit commits, so the remaining modes run the statement and undo it. A
// failure while collecting returns without a ROLLBACK, which leaves the session inside its
// transaction.
std::expected<wire::QueryResult, Failure> run_steps(runtime::SteadyTime start, PostgresClient& client,
                                                    std::string_view sql, wire::StatementMode mode,
                                                    uint64_t max_rows, uint64_t max_bytes,
                                                    bool count_affected_rows,
                                                    const EditTargetResolver& edit_target,
                                                    uint64_t statement_timeout_secs) {
  const bool read = mode == wire::StatementMode::kRead;
  if (read) {
    if (auto b = begin_postgres_read_only(client, statement_timeout_secs); !b) {
      return std::unexpected(Failure{StepFailure::kBegin, b.error(), std::nullopt});
    }
  } else if (auto b = client.execute_batch(postgres_write_prologue(statement_timeout_secs)); !b) {
    return std::unexpected(
        Failure{StepFailure::kBegin, postgres_error_message(std::move(b.error())), std::nullopt});
  }
  // Only reads may be rewritten with the projection; a write is run as given.
  auto collected = collect_postgres_result(client, sql, start, max_rows, max_bytes,
                                           count_affected_rows, edit_target, /*cut_on_server=*/read);
  if (!collected) {
    // A copy, because the error is used twice: one is consumed for the sentence, the other travels
    // on whole for the structured form.
    PgError e = collected.error();
    const StepFailure step =
        is_postgres_statement_timeout(e) ? StepFailure::kTimedOut : StepFailure::kStatement;
    return std::unexpected(
        Failure{step, postgres_error_message(std::move(e)), std::move(collected.error())});
  }
  // A write whose result did not fit is never committed: the caller discards the session,
  // which ends the open transaction without its changes.
  if (collected->truncated && !read) {
    return std::unexpected(Failure{StepFailure::kOverLimit, kOverLimit, std::nullopt});
  }
  if (auto end = client.execute_batch(mode == wire::StatementMode::kCommit ? "COMMIT" : "ROLLBACK"); !end) {
    // The server's own answer to COMMIT (a deferred constraint, a serialization failure) ends the
    // transaction without its changes; only an end whose answer never came is uncertain.
    if (mode == wire::StatementMode::kCommit && end.error().server) {
      PgError e = end.error();
      return std::unexpected(Failure{StepFailure::kCommitRefused,
                                     std::string(kCommitRefused) + postgres_error_message(std::move(e)).sentence,
                                     std::move(end.error())});
    }
    // Reached when ROLLBACK fails, or when COMMIT fails without a server error; the sentence
    // therefore claims no outcome.
    return std::unexpected(Failure{StepFailure::kFinish, kFinalization, std::nullopt});
  }
  return std::move(*collected).to_query_result();
}

}  // namespace

Result<wire::QueryResult> run_postgres_transaction(runtime::SteadyTime start, PostgresClient& client,
                                                   std::string_view sql, wire::StatementMode mode,
                                                   uint64_t max_rows, uint64_t max_bytes,
                                                   bool count_affected_rows) {
  // Passes no edit target resolver and the fixed time-out; the failed step and the client error
  // are dropped, leaving just the sentence.
  auto r = run_steps(start, client, sql, mode, max_rows, max_bytes, count_affected_rows, {},
                     kFixedStatementTimeoutSecs);
  if (!r) return fail(std::move(r.error().sentence));
  return std::move(*r);
}

std::expected<wire::QueryResult, ManualQueryError> run_postgres_manual_transaction(
    runtime::SteadyTime start, PostgresClient& client, std::string_view sql, wire::StatementMode mode,
    bool count_affected_rows, const EditTargetResolver& edit_target) {
  return run_postgres_reviewed_statement(
      start, client,
      ReviewedStatement{sql, mode, /*structured_errors=*/true, count_affected_rows,
                        kFixedStatementTimeoutSecs, edit_target});
}

// Runs with the fixed manual row and byte limits, then words a failure for the caller: a single
// sentence, or the server's fields when structured_errors is set.
std::expected<wire::QueryResult, ManualQueryError> run_postgres_reviewed_statement(
    runtime::SteadyTime start, PostgresClient& client, const ReviewedStatement& s) {
  auto r = run_steps(start, client, s.sql, s.mode, kManualMaxRows, kManualMaxBytes,
                     s.count_affected_rows, s.edit_target, s.statement_timeout_secs);
  if (r) return std::move(*r);
  Failure& f = r.error();
  if (!s.structured_errors) {
    auto e = ManualQueryError::sentence(std::move(f.sentence));
    // The plain form has no SQLSTATE field filled here, so the stop kind is what distinguishes a
    // time-out.
    if (f.step == StepFailure::kTimedOut) e.stop_kind = sources::StopKind::kTimedOut;
    return std::unexpected(std::move(e));
  }
  switch (f.step) {
    case StepFailure::kBegin:
      // A read keeps the specific reason, such as read-only mode not being verified; a write gets
      // the general sentence.
      return std::unexpected(ManualQueryError::sentence(s.mode == wire::StatementMode::kRead ? f.sentence : kNotStarted));
    case StepFailure::kStatement:
      return std::unexpected(postgres_manual_query_error(std::move(*f.error), s.sql));
    case StepFailure::kTimedOut: {
      auto e = postgres_manual_query_error(std::move(*f.error), s.sql);
      e.stop_kind = sources::StopKind::kTimedOut;
      return std::unexpected(std::move(e));
    }
    case StepFailure::kOverLimit:
      return std::unexpected(ManualQueryError::sentence(kOverLimit));
    case StepFailure::kCommitRefused: {
      auto e = postgres_manual_query_error(std::move(*f.error), s.sql);
      // Yields, for example, "Commit failed and the transaction was rolled back: " followed by the
      // server's own message; code, detail and hint stay as the server sent them.
      e.message = std::string(kCommitRefused) + e.message;
      e.position.reset();  // the server's place is in COMMIT, not in the statement
      return std::unexpected(std::move(e));
    }
    case StepFailure::kFinish:
      return std::unexpected(ManualQueryError::sentence(kFinalization));
  }
  // Every StepFailure value returns above; this covers a value outside the enumeration and gives
  // the function a return on each path.
  return std::unexpected(ManualQueryError::sentence(kInterrupted));
}

// Runs begin_postgres_read_only with its default settings as one raced step, bounded by the
// deadline and the watcher. If the step succeeds, the transaction is open on `client`.
runtime::RaceOutcome<Result<void>> race_postgres_read_only_begin(
    const PostgresClientPtr& client, const runtime::CancelWatcher* watcher,
    runtime::SteadyTime deadline) {
  return race_postgres_step(client, [](PostgresClient& c) -> Result<void> { return begin_postgres_read_only(c); },
                            watcher, deadline);
}

}  // namespace tessary::postgres

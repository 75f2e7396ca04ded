// PostgreSQL: five catalogue queries in one verified read-only transaction on a fresh client,
// the schema and table bound as $1 and $2, each list cut at the database by a LIMIT one above
// its cap, and every text charged to the read's 256 KiB budget as it is taken. A read with a
// handoff leaves its client there once the record is complete.
#include "sources/postgres/postgres_table_metadata.hpp"

#include <chrono>

#include "sources/metadata_support.hpp"
#include "sources/postgres/postgres_catalog_queries.hpp"
#include "sources/postgres/postgres_client.hpp"
#include "sources/postgres/transactions.hpp"

namespace tessary::engines::postgres {

using namespace tessary::sources;

namespace {

namespace pg = tessary::postgres;
using pg::PgResult;
using pg::PostgresClient;
using pg::PostgresClientPtr;
using runtime::RaceEnd;

constexpr std::chrono::seconds kStepLimit{15};

// The catalogue joins are planned in the order they are written (each join's sides still
// chosen by cost): searching every order of the relationship query's eleven relations costs a
// fresh session some 50 ms, tens of times its execution, and the written order starts from the
// filtered catalogue. Results do not depend on join order. A session handed on to a browse gets
// the default back first: the page may select from a view, whose joins need the full search.
constexpr std::string_view kCatalogPlanning = "SET LOCAL join_collapse_limit = 1;";
constexpr std::string_view kCatalogPlanningReset = "SET LOCAL join_collapse_limit TO DEFAULT";

constexpr std::string_view kUnexpectedValue = "PostgreSQL returned an unexpected metadata value.";

std::string cell_text(const PgResult& r, int row, int col) { return std::string(r.text(row, col)); }
bool cell_bool(const PgResult& r, int row, int col) { return !r.is_null(row, col) && r.text(row, col) == "t"; }

Result<std::vector<wire::MetadataColumn>> postgres_columns(const PgResult& r, std::uint64_t& budget) {
  return check_postgres_column_bound<wire::MetadataColumn>(
      static_cast<std::size_t>(r.rows()), [&](std::size_t i) -> Result<wire::MetadataColumn> {
        const int row = static_cast<int>(i);
        wire::MetadataColumn c;
        c.name = cell_text(r, row, 0);
        c.data_type = cell_text(r, row, 1);
        c.nullable = cell_bool(r, row, 2);
        c.default_expression = r.cell(row, 3);
        c.generated = cell_bool(r, row, 4);
        c.identity = cell_bool(r, row, 5);
        c.comment = r.cell(row, 6);
        for (const auto* t : {&c.name, &c.data_type}) {
          if (auto s = charge_metadata_budget(budget, std::string_view(*t)); !s) return fail(s.error());
        }
        if (auto s = charge_metadata_budget(budget, c.default_expression); !s) return fail(s.error());
        if (auto s = charge_metadata_budget(budget, c.comment); !s) return fail(s.error());
        return c;
      });
}

Result<std::vector<wire::MetadataIndex>> collect_postgres_indexes(const PgResult& r,
                                                                 std::uint64_t& budget) {
  if (r.rows() > 128) return fail("PostgreSQL index metadata exceeded its bound.");
  std::vector<wire::MetadataIndex> out;
  for (int row = 0; row < r.rows(); ++row) {
    wire::MetadataIndex index;
    index.name = cell_text(r, row, 0);
    index.definition = r.cell(row, 1);
    index.unique = cell_bool(r, row, 2);
    index.primary = cell_bool(r, row, 3);
    auto columns = parse_postgres_text_array(r.text(row, 4));
    if (!columns) return fail(std::string(kUnexpectedValue));
    index.columns = std::move(*columns);
    if (auto s = charge_metadata_budget(budget, std::string_view(index.name)); !s) return fail(s.error());
    if (auto s = charge_metadata_budget(budget, index.definition); !s) return fail(s.error());
    for (const auto& c : index.columns) {
      if (auto s = charge_metadata_budget(budget, c); !s) return fail(s.error());
    }
    if (index.columns.size() > 256) return fail("PostgreSQL index columns exceeded their bound.");
    out.push_back(std::move(index));
  }
  return out;
}

Result<std::vector<wire::MetadataConstraint>> collect_postgres_constraints(const PgResult& r,
                                                                          std::uint64_t& budget) {
  if (r.rows() > 512) return fail("PostgreSQL constraint metadata exceeded its bound.");
  std::vector<wire::MetadataConstraint> out;
  for (int row = 0; row < r.rows(); ++row) {
    wire::MetadataConstraint c;
    const std::string_view kind = r.is_null(row, 1) ? std::string_view() : r.text(row, 1);
    if (kind == "primary") c.kind = wire::ConstraintKind::kPrimary;
    else if (kind == "unique") c.kind = wire::ConstraintKind::kUnique;
    else if (kind == "check") c.kind = wire::ConstraintKind::kCheck;
    else return fail("PostgreSQL returned an unsupported constraint kind.");
    c.name = cell_text(r, row, 0);
    c.definition = r.cell(row, 3);
    auto columns = parse_postgres_text_array(r.text(row, 2));
    if (!columns) return fail(std::string(kUnexpectedValue));
    if (auto s = charge_metadata_budget(budget, std::string_view(c.name)); !s) return fail(s.error());
    if (auto s = charge_metadata_budget(budget, c.definition); !s) return fail(s.error());
    for (auto& name : *columns) {
      if (!name) return fail(std::string(kUnexpectedValue));
      if (auto s = charge_metadata_budget(budget, std::string_view(*name)); !s) return fail(s.error());
      c.columns.push_back(std::move(*name));
    }
    if (c.columns.size() > 256) return fail("PostgreSQL constraint columns exceeded their bound.");
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<wire::MetadataRelationship>> group_postgres_relationships(const PgResult& r,
                                                                            std::uint64_t& budget) {
  constexpr std::string_view kTooMany = "PostgreSQL relationship metadata exceeded its bound.";
  constexpr std::string_view kOrder = "PostgreSQL relationship columns were not returned in order.";
  if (r.rows() > 32768) return fail(std::string(kTooMany));
  std::vector<wire::MetadataRelationship> out;
  for (int row = 0; row < r.rows(); ++row) {
    std::string texts[7];
    for (int k = 0; k < 7; ++k) texts[k] = cell_text(r, row, k);
    auto on_update = r.cell(row, 7);
    auto on_delete = r.cell(row, 8);
    long long ordinal = 0;
    try {
      ordinal = std::stoll(std::string(r.text(row, 9)));
    } catch (...) {
      return fail(std::string(kUnexpectedValue));
    }
    if (ordinal < 1 || ordinal > 128) return fail("PostgreSQL relationship columns exceeded their bound.");
    for (const auto& t : texts) {
      if (auto s = charge_metadata_budget(budget, std::string_view(t)); !s) return fail(s.error());
    }
    if (auto s = charge_metadata_budget(budget, on_update); !s) return fail(s.error());
    if (auto s = charge_metadata_budget(budget, on_delete); !s) return fail(s.error());
    wire::MetadataRelationship* found = nullptr;
    for (auto& rel : out) {
      if (rel.name == texts[0] && rel.from.schema == texts[1] && rel.from.table == texts[2] &&
          rel.to.schema == texts[3] && rel.to.table == texts[4]) {
        found = &rel;
        break;
      }
    }
    if (found) {
      if (static_cast<long long>(found->columns.size()) + 1 != ordinal) return fail(std::string(kOrder));
      found->columns.push_back({texts[5], texts[6]});
      continue;
    }
    if (ordinal != 1) return fail(std::string(kOrder));
    wire::MetadataRelationship rel;
    rel.name = texts[0];
    rel.from = {texts[1], texts[2]};
    rel.to = {texts[3], texts[4]};
    rel.columns.push_back({texts[5], texts[6]});
    rel.on_update = std::move(on_update);
    rel.on_delete = std::move(on_delete);
    out.push_back(std::move(rel));
    if (out.size() > 256) return fail(std::string(kTooMany));
  }
  return out;
}

}  // namespace

Result<std::vector<std::optional<std::string>>> parse_postgres_text_array(std::string_view text) {
  constexpr std::string_view kBad = "PostgreSQL returned an unreadable array.";
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return fail(std::string(kBad));
  std::vector<std::optional<std::string>> out;
  std::string_view body = text.substr(1, text.size() - 2);
  if (body.empty()) return out;
  std::size_t i = 0;
  while (true) {
    if (i < body.size() && body[i] == '"') {
      std::string value;
      ++i;
      bool closed = false;
      while (i < body.size()) {
        char c = body[i++];
        if (c == '\\' && i < body.size()) {
          value += body[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return fail(std::string(kBad));
      out.emplace_back(std::move(value));
    } else {
      std::size_t end = body.find(',', i);
      std::string_view raw = body.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
      if (raw.empty() || raw.find_first_of("{}\"\\") != std::string_view::npos) return fail(std::string(kBad));
      bool is_null = raw.size() == 4 && (raw[0] | 0x20) == 'n' && (raw[1] | 0x20) == 'u' &&
                     (raw[2] | 0x20) == 'l' && (raw[3] | 0x20) == 'l';
      if (is_null) out.emplace_back(std::nullopt);
      else out.emplace_back(std::string(raw));
      i += raw.size();
    }
    if (i == body.size()) break;
    if (body[i] != ',') return fail(std::string(kBad));
    ++i;
  }
  return out;
}

Result<wire::TableMetadata> PostgresMetadataReader::read(const MetadataRead& ctx) const {
  const runtime::CancelWatcher* watcher = &ctx.watcher;
  auto connected = pg::race_postgres_connect(ctx.input, watcher,
                                                   runtime::deadline_after(kStepLimit));
  if (connected.end == RaceEnd::kCancelled) return fail(std::string(kMetadataCancelled));
  if (connected.end == RaceEnd::kTimedOut) return fail("Table metadata connection timed out.");
  if (connected.threw || !connected.value) {
    return fail("Database connection interrupted or query could not complete.");
  }
  if (!*connected.value) return fail(connected.value->error());
  PostgresClientPtr client = std::move(**connected.value);

  auto begun = pg::race_postgres_step(
      client,
      [](PostgresClient& c) {
        return pg::begin_postgres_read_only(c, pg::kFixedStatementTimeoutSecs, kCatalogPlanning);
      },
      watcher, runtime::deadline_after(kStepLimit));
  if (begun.end == RaceEnd::kCancelled) return fail(std::string(kMetadataCancelled));
  if (begun.end == RaceEnd::kTimedOut) return fail("Table metadata transaction timed out.");
  if (begun.threw || !begun.value) {
    return fail("Database connection interrupted or query could not complete.");
  }
  if (!*begun.value) return fail(begun.value->error());
  if (watcher->is_cancelled()) return fail(std::string(kMetadataCancelled));

  // The five catalogue queries are one step on the blocking pool, sent one after another on the
  // one client and raced as a whole against the query's signal and the step limit (which never
  // passes before the read's own 15 seconds, begun earlier, with the same sentence): a hand-over
  // between threads per query costs more than the query on a busy machine. A failed query ends
  // the step, and so does an object kind without a row (nothing more is asked of a stale table);
  // the answers are then taken in order, as if each query had been a step of its own.
  const std::vector<std::optional<std::string>> params{ctx.schema, ctx.table};
  // Whether the session may go on to a browse: every query answered and the planning setting
  // back at its default. Written by the step, read after it finished.
  auto reusable = std::make_shared<bool>(false);
  auto asked = pg::race_postgres_step(
      client,
      [params, reusable, hand_on = ctx.handoff != nullptr](PostgresClient& c) {
        std::vector<pg::PgResultOr<PgResult>> answers;
        for (std::string_view sql : {kObjectKindSql, kColumnsSql, kIndexesSql, kConstraintsSql, kRelationshipsSql}) {
          answers.push_back(c.query(sql, params));
          if (!answers.back()) break;
          if (answers.size() == 1 && (answers.back()->rows() == 0 || answers.back()->is_null(0, 0))) break;
        }
        if (hand_on && answers.size() == 5 && answers.back()) {
          *reusable = static_cast<bool>(c.execute_batch(kCatalogPlanningReset));
        }
        return answers;
      },
      watcher, runtime::deadline_after(kStepLimit));
  if (asked.end == RaceEnd::kCancelled) return fail(std::string(kMetadataCancelled));
  if (asked.end == RaceEnd::kTimedOut) return fail("Table metadata query timed out.");
  if (asked.threw || !asked.value) {
    return fail("Database connection interrupted or query could not complete.");
  }
  std::size_t taken = 0;
  auto next = [&]() -> Result<PgResult> {
    if (taken >= asked.value->size()) {
      return fail("Database connection interrupted or query could not complete.");
    }
    auto& answer = (*asked.value)[taken++];
    if (!answer) return fail(pg::postgres_error_message(std::move(answer.error())));
    return std::move(*answer);
  };

  std::uint64_t budget = 0;
  wire::TableMetadata m;
  m.source = wire::Source::kPostgres;
  m.schema = ctx.schema;
  m.table = ctx.table;
  m.ddl = wire::Section<std::string>::unavailable(
      "Authoritative table DDL is unavailable for PostgreSQL in this adapter.");

  auto kind = next();
  if (!kind) return fail(kind.error());
  if (kind->rows() == 0 || kind->is_null(0, 0)) return fail(std::string(kMetadataStale));
  std::string kind_text = cell_text(*kind, 0, 0);
  if (auto s = charge_metadata_budget(budget, std::string_view(kind_text)); !s) return fail(s.error());
  m.object_kind = wire::Section<std::string>::available(std::move(kind_text));

  auto column_rows = next();
  if (!column_rows) return fail(column_rows.error());
  auto columns = postgres_columns(*column_rows, budget);
  if (!columns) return fail(columns.error());
  m.columns = wire::Section<std::vector<wire::MetadataColumn>>::available(std::move(*columns));

  auto index_rows = next();
  if (!index_rows) return fail(index_rows.error());
  auto indexes = collect_postgres_indexes(*index_rows, budget);
  if (!indexes) return fail(indexes.error());
  m.indexes = wire::Section<std::vector<wire::MetadataIndex>>::available(std::move(*indexes));

  auto constraint_rows = next();
  if (!constraint_rows) return fail(constraint_rows.error());
  auto constraints = collect_postgres_constraints(*constraint_rows, budget);
  if (!constraints) return fail(constraints.error());
  m.constraints =
      wire::Section<std::vector<wire::MetadataConstraint>>::available(std::move(*constraints));

  auto relationship_rows = next();
  if (!relationship_rows) return fail(relationship_rows.error());
  auto relationships = group_postgres_relationships(*relationship_rows, budget);
  if (!relationships) return fail(relationships.error());
  m.relationships =
      wire::Section<std::vector<wire::MetadataRelationship>>::available(std::move(*relationships));
  if (ctx.handoff && *reusable) ctx.handoff->put(std::make_unique<PostgresHeldSession>(std::move(client)));
  return m;
}

}  // namespace tessary::engines::postgres

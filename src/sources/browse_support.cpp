// One page as every engine reader finishes it: the bounds, whether and where another page
// starts and the paging notes; the quoted fragments and WHERE builders the readers share; and
// the supervision of the readers that run on a blocking worker.
#include "sources/browse_support.hpp"

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "runtime/race.hpp"
#include "sources/bounded_rows.hpp"
#include "sql/quote.hpp"

namespace tessary::sources {

namespace {

std::vector<wire::Column> plan_columns(const BrowsePlan& plan) {
  std::vector<wire::Column> out;
  out.reserve(plan.columns.size());
  for (std::size_t i = 0; i < plan.columns.size(); ++i) {
    out.push_back(wire::make_column(plan.columns[i].name, i, plan.columns[i].type));
  }
  return out;
}

}  // namespace

Result<std::string> browse_table_reference(const BrowsePlan& plan, sql::Dialect dialect) {
  auto schema = sql::quote_identifier(dialect, plan.schema);
  if (!schema) return schema;
  auto table = sql::quote_identifier(dialect, plan.table);
  if (!table) return table;
  return *schema + "." + *table;
}

Result<std::string> browse_table_reference(const BrowsePlan& plan) {
  return browse_table_reference(plan, sql::Dialect::PostgreSql);
}

Result<std::string> browse_select_list(const BrowsePlan& plan, bool cast_to_text, sql::Dialect dialect) {
  std::string out;
  for (std::size_t i = 0; i < plan.columns.size(); ++i) {
    auto id = sql::quote_identifier(dialect, plan.columns[i].name);
    if (!id) return id;
    if (i) out += ", ";
    if (cast_to_text) out += "CAST(" + *id + " AS text) AS " + *id;
    else out += *id;
  }
  return out;
}

Result<std::string> browse_select_list(const BrowsePlan& plan, bool cast_to_text) {
  return browse_select_list(plan, cast_to_text, sql::Dialect::PostgreSql);
}

Result<std::string> browse_order_items(const BrowsePlan& plan, sql::Dialect dialect,
                                       std::optional<std::string_view> qualifier) {
  std::string out;
  for (std::size_t i = 0; i < plan.order.size(); ++i) {
    auto id = sql::quote_identifier(dialect, plan.order[i].column);
    if (!id) return id;
    if (i) out += ", ";
    if (qualifier) {
      out += *qualifier;
      out += '.';
    }
    out += *id;
    out += plan.order[i].direction == wire::BrowseDirection::kAsc ? " ASC" : " DESC";
  }
  return out;
}

Result<std::string> browse_order_by_clause(const BrowsePlan& plan,
                                           std::optional<std::string_view> qualifier) {
  if (plan.order.empty()) return std::string();
  auto items = browse_order_items(plan, sql::Dialect::PostgreSql, qualifier);
  if (!items) return items;
  return "\n ORDER BY " + *items;
}

std::string_view browse_comparison(wire::BrowseOperator op, std::string_view not_equal) {
  switch (op) {
    case wire::BrowseOperator::kEq: return "=";
    case wire::BrowseOperator::kNe: return not_equal;
    case wire::BrowseOperator::kLt: return "<";
    case wire::BrowseOperator::kLte: return "<=";
    case wire::BrowseOperator::kGt: return ">";
    case wire::BrowseOperator::kGte: return ">=";
    case wire::BrowseOperator::kContains:
    case wire::BrowseOperator::kIsNull:
    case wire::BrowseOperator::kIsNotNull: break;
  }
  return "";
}

bool take_browse_rows(BrowsePage& page, std::vector<wire::Row>&& rows, std::uint64_t limit) {
  bool more = false;
  for (auto& row : rows) {
    if (page.result.rows.size() >= limit) {
      more = true;
      break;
    }
    page.result.result_bytes += sources::row_bytes(row);
    page.result.rows.push_back(std::move(row));
  }
  page.result.returned_rows = page.result.rows.size();
  return more;
}

BrowsePage start_browse_page(const BrowsePlan& plan, runtime::SteadyTime start) {
  BrowsePage page;
  page.result = wire::empty_query_result(start);
  page.result.columns = plan_columns(plan);
  return page;
}

Result<PushOutcome> push_browse_row(BrowsePage& page, wire::Row&& row) {
  std::uint64_t cost = 0;
  for (const auto& cell : row) {
    const std::uint64_t c = cell ? cell->size() : 4;
    if (c > std::numeric_limits<std::uint64_t>::max() - cost) {
      return fail("Browse result exceeded its byte bound.");
    }
    cost += c;
  }
  auto& r = page.result;
  if (r.rows.size() < kBrowsePageMaxRows) {
    if (cost > std::numeric_limits<std::uint64_t>::max() - r.result_bytes) {
      return fail("Browse result exceeded its byte bound.");
    }
    if (r.result_bytes + cost <= kBrowsePageMaxBytes) {
      r.rows.push_back(std::move(row));
      r.result_bytes += cost;
      r.returned_rows = r.rows.size();
      return PushOutcome::kContinue;
    }
  }
  r.truncated = true;
  return PushOutcome::kStop;
}

void finish_browse_page(const BrowsePlan& plan, BrowsePage& page, bool more, bool bounded,
                        std::optional<std::string> total_rows, std::string sql,
                        runtime::SteadyTime start) {
  page.result.duration_ms = wire::duration_ms_since(start);
  page.result.columns = plan_columns(plan);
  page.bounded = bounded;
  // Readers whose driver bounded the rows it read never pushed the refused row themselves.
  if (bounded) page.result.truncated = true;
  page.total_rows = std::move(total_rows);
  page.sql = std::move(sql);
  if (!more) {
    page.has_more = bounded;
    page.next_offset.reset();
    return;
  }
  page.has_more = true;
  page.next_offset.reset();
  const std::uint64_t returned = page.result.returned_rows;
  if (!bounded && returned <= std::numeric_limits<std::uint64_t>::max() - plan.offset &&
      plan.offset + returned <= kBrowseMaxOffset) {
    page.next_offset = plan.offset + returned;
  }
}

std::optional<std::string> browse_paging_warning(const BrowsePlan& plan, bool bounded, bool has_more) {
  std::string out;
  auto add = [&](std::string_view note) {
    if (!out.empty()) out += ' ';
    out += note;
  };
  if (!plan.stable_order) {
    add("No authoritative non-null unique key was available; row order may change between pages.");
  }
  if (plan.offset != 0 || has_more) {
    add("Offset paging may shift when rows change between requests; refresh to reconcile concurrent "
        "changes.");
    const std::uint64_t end = plan.limit > std::numeric_limits<std::uint64_t>::max() - plan.offset
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : plan.offset + plan.limit;
    if (has_more && end > kBrowseMaxOffset) add("Browse offset limit reached. Narrow the database filters to continue.");
  }
  if (bounded) add("The page reached the row/byte result bound before a safe continuation point.");
  if (out.empty()) return std::nullopt;
  return out;
}

BrowseResponse browse_response(const BrowsePlan& plan, BrowsePage&& page) {
  BrowseResponse r;
  r.warning = browse_paging_warning(plan, page.bounded, page.has_more);
  r.result = std::move(page.result);
  r.has_more = page.has_more;
  r.next_offset = page.next_offset;
  r.total_rows = std::move(page.total_rows);
  r.order = plan.order;
  r.stable_order = plan.stable_order;
  r.sql = std::move(page.sql);
  return r;
}

namespace {

sql::Dialect dialect_of(WhereVariant v) {
  switch (v) {
    case WhereVariant::kMysql: return sql::Dialect::MySql;
    case WhereVariant::kOracle: return sql::Dialect::Oracle;
    case WhereVariant::kSqlServer: return sql::Dialect::SqlServer;
  }
  return sql::Dialect::MySql;
}

}  // namespace

Result<BrowseWhere> build_browse_where_clause(const std::vector<PlanFilter>& filters,
                                              WhereVariant variant) {
  BrowseWhere out;
  std::string conditions;
  for (const auto& f : filters) {
    auto column = sql::quote_identifier(dialect_of(variant), f.column);
    if (!column) return fail(column.error());
    std::string condition;
    switch (f.op) {
      case wire::BrowseOperator::kEq:
      case wire::BrowseOperator::kNe:
      case wire::BrowseOperator::kLt:
      case wire::BrowseOperator::kLte:
      case wire::BrowseOperator::kGt:
      case wire::BrowseOperator::kGte:
        out.params.push_back(f.value);
        condition = *column + " " + std::string(browse_comparison(f.op)) + " " +
                    sql::parameter_placeholder(dialect_of(variant), out.params.size());
        break;
      case wire::BrowseOperator::kContains: {
        out.params.push_back(f.value);
        const std::string p = sql::parameter_placeholder(dialect_of(variant), out.params.size());
        switch (variant) {
          case WhereVariant::kMysql:
            condition = "LOCATE(" + p + ", CAST(" + *column + " AS CHAR)) > 0";
            break;
          case WhereVariant::kOracle:
            condition = "INSTR(CAST(" + *column + " AS VARCHAR2(4000)), " + p + ") > 0";
            break;
          case WhereVariant::kSqlServer:
            condition = "CHARINDEX(" + p + ", CAST(" + *column + " AS nvarchar(max))) > 0";
            break;
        }
        break;
      }
      case wire::BrowseOperator::kIsNull: condition = *column + " IS NULL"; break;
      case wire::BrowseOperator::kIsNotNull: condition = *column + " IS NOT NULL"; break;
    }
    if (!conditions.empty()) conditions += " AND ";
    conditions += condition;
  }
  if (!conditions.empty()) out.clause = " WHERE " + conditions;
  return out;
}

Result<SqliteWhere> build_sqlite_browse_where(const BrowsePlan& plan, std::string_view placeholder) {
  SqliteWhere out;
  for (const auto& f : plan.filters) {
    auto c = sql::quote_identifier(sql::Dialect::Sqlite, f.column);
    if (!c) return fail(c.error());
    std::string condition;
    switch (f.op) {
      case wire::BrowseOperator::kEq:
      case wire::BrowseOperator::kNe:
      case wire::BrowseOperator::kLt:
      case wire::BrowseOperator::kLte:
      case wire::BrowseOperator::kGt:
      case wire::BrowseOperator::kGte:
        condition = *c + " " + std::string(browse_comparison(f.op)) + " " +
                    std::string(placeholder);
        out.params.push_back(f.value.value_or(""));
        break;
      case wire::BrowseOperator::kContains:
        condition = "instr(CAST(" + *c + " AS TEXT), " + std::string(placeholder) + ") > 0";
        out.params.push_back(f.value.value_or(""));
        break;
      case wire::BrowseOperator::kIsNull: condition = *c + " IS NULL"; break;
      case wire::BrowseOperator::kIsNotNull: condition = *c + " IS NOT NULL"; break;
    }
    if (!out.conditions.empty()) out.conditions += " AND ";
    out.conditions += condition;
  }
  return out;
}

Result<EmbeddedBrowseSql> build_embedded_browse_sql(const BrowsePlan& plan) {
  auto table = browse_table_reference(plan);
  if (!table) return fail(table.error());
  auto select = browse_select_list(plan, false);
  if (!select) return fail(select.error());
  auto order = browse_order_by_clause(plan, std::nullopt);
  if (!order) return fail(order.error());
  auto where = build_sqlite_browse_where(plan, "?");
  if (!where) return fail(where.error());
  EmbeddedBrowseSql out;
  out.from = " FROM " + *table + (where->conditions.empty() ? "" : " WHERE " + where->conditions);
  out.page_sql = "SELECT " + *select + out.from + *order + " LIMIT ? OFFSET ?";
  out.params = std::move(where->params);
  return out;
}

namespace {

// Tells the supervisor when the worker has ended, whatever way it ends.
struct WorkerEnd {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  void mark() {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return ended; });
  }
};

}  // namespace

Result<BrowseResponse> supervise_browse_worker(const BrowseRead& read, BrowseWorker reader,
                                               const BrowseWorkerSentences& words) {
  auto stop = make_stop_flag();
  auto end = std::make_shared<WorkerEnd>();
  const runtime::SteadyTime deadline = runtime::deadline_after(std::chrono::seconds(15));
  auto out = runtime::race(
      [input = read.input, plan = read.plan, stop, end, reader = std::move(reader),
       hold = read.hold]() {
        struct Mark {
          std::shared_ptr<WorkerEnd> end;
          ~Mark() { end->mark(); }
        } mark{end};
        return reader(input, plan, stop);
      },
      &read.watcher, deadline);
  // A worker that answers only once the deadline has passed (its own time limit stopped it) is
  // reported as the time-out it is, not as the interrupted statement.
  if (out.end == runtime::RaceEnd::kFinished && runtime::steady_now() >= deadline) {
    out.end = runtime::RaceEnd::kTimedOut;
  }
  // Set on every way out, so a worker never runs on after its result was taken or given up.
  stop->store(true);
  switch (out.end) {
    case runtime::RaceEnd::kFinished:
      if (out.threw || !out.value) return fail(std::string(words.interrupted));
      return std::move(*out.value);
    case runtime::RaceEnd::kTimedOut:
      // Not awaited: the worker's progress handler ends the statement on its own.
      return fail(std::string(words.timed_out));
    case runtime::RaceEnd::kCancelled:
      end->wait();
      return fail(std::string(words.cancelled));
  }
  return fail(std::string(words.interrupted));
}

}  // namespace tessary::sources

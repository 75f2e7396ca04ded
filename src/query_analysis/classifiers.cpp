/*
 * Judges SQL texts by their parsed tree, to tell how a write should be run, whether table names
 * stay in a chosen scope and what text a query plan needs. The entry points that parse are thin
 * wrappers: each runs its `_on_this_stack` twin through on_enough_stack, because deeply nested SQL
 * makes the parse and the walk recurse deeply. The twins parse in the dialect of the kind's rules,
 * or in the one passed in for plans, then read statement_facts or walk the tree with ScopeGuard.
 * The write classifier and the scope check consult check_read_query before their own parse.
 */
#include "query_analysis/query_analysis.hpp"
#include "query_analysis/stack_guard.hpp"
#include "query_analysis/statement_rules.hpp"
#include "query_analysis/statement_kind.hpp"
#include "sql/sql.hpp"
#include "wire/source.hpp"

namespace tessary::query_analysis {
namespace {

constexpr std::string_view kScopeUnparsable =
    "Could not validate selected catalog and schema scope.";
constexpr std::string_view kScopeDynamic =
    "Dynamic table identifiers are unavailable in this source preview.";
constexpr std::string_view kScopeOutside =
    "Preview queries must stay in the selected catalog and schema; external data paths are "
    "unavailable.";

// Folds only A to Z by adding 32 ('S' is 83, 's' is 115), so "Sales" equals "SALES" under any
// locale. Bytes of non-ASCII letters must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// A name part that could leave the selected scope through a path: empty, a control character
// (C0, DEL or C1), ".", "/", ":" or a backslash.
bool part_is_clean(std::string_view p) {
  if (p.empty()) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    // Plain char may be signed. Byte 0xC2 would then be -62, count as less than 32, and names with
    // non-ASCII letters would be refused.
    auto c = static_cast<unsigned char>(p[i]);
    if (c < 32 || c == 127 || c == '.' || c == '/' || c == ':' || c == '\\') return false;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < p.size()) {
      // C2 85 (U+0085) is refused here, while C2 A0 passes. The length test above keeps a trailing
      // C2 from reading past the end.
      auto n = static_cast<unsigned char>(p[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return false;
    }
  }
  return true;
}

// Refuses a statement at the first table name outside the catalog and schema. Whenever a hook
// returns false it has set `refusal` first, and the caller takes its sentence from there. The
// object keeps views, so both strings must outlive it.
class ScopeGuard : public sql::Visitor {
 public:
  ScopeGuard(std::string_view catalog, std::string_view schema)
      : catalog_(catalog), schema_(schema) {}
  std::string refusal;

  bool table_factor(sql::TableFactor& t) override {
    if (t.kind != sql::TableFactorKind::Table) return true;
    return name_in_scope(t.name);
  }

  bool query(sql::Query& q) override {
    // A `TABLE name` body holds its name in the body itself, not in a table factor, so it needs
    // its own check.
    if (q.body.kind == sql::SetExprKind::Table) return name_in_scope(q.body.table);
    return true;
  }

 private:
  bool name_in_scope(const sql::ObjectName& n) {
    // Runs over the whole name before any value is read: only plain parts are judged by their
    // identifier text, and a name with a dynamic part gets the dynamic sentence whatever its other
    // parts hold.
    for (const auto& p : n.parts) {
      if (!p.is_plain()) return refuse(kScopeDynamic);
    }
    for (const auto& p : n.parts) {
      if (!part_is_clean(p.ident.value)) return refuse(kScopeOutside);
    }
    const auto& ps = n.parts;
    // With catalog "main" and schema "sales", `orders`, `Sales.orders` and `main.sales.orders`
    // pass. `main.orders` fails because the first of two parts is compared with the schema. No
    // parts, or more than three, leave this false.
    bool ok = false;
    if (ps.size() == 1) ok = true;
    if (ps.size() == 2) ok = equal_ignoring_ascii_case(ps[0].ident.value, schema_);
    if (ps.size() == 3) {
      ok = equal_ignoring_ascii_case(ps[0].ident.value, catalog_) &&
           equal_ignoring_ascii_case(ps[1].ident.value, schema_);
    }
    return ok || refuse(kScopeOutside);
  }

  bool refuse(std::string_view s) {
    refusal = std::string(s);
    return false;
  }

  std::string_view catalog_;
  std::string_view schema_;
};

}  // namespace

// Getting past the gate check means the text is not an accepted read. What cannot be examined, for
// want of rules or a parse, is rated "destructive", the more severe answer.
static std::optional<std::string> classify_write_statement_on_this_stack(std::string_view sql,
                                                                         Source kind) {
  if (check_read_query(sql, kind)) return std::nullopt;
  auto rules = statement_rules_for(kind);
  if (!rules) return "destructive";
  auto statements = parse_or_nothing(sql, rules->dialect());
  if (!statements) return "destructive";
  for (const auto& s : *statements) {
    StatementFacts f = statement_facts(s);
    switch (f.kind) {
      case StatementKind::Truncate:
      case StatementKind::Drop:
        return "destructive";
      case StatementKind::Update:
      case StatementKind::Delete:
        if (!f.has_where) return "destructive";
        // Leaves only the switch, so later statements still count: `UPDATE t SET a = 1 WHERE id =
        // 2; DROP TABLE t` ends as "destructive".
        break;
      case StatementKind::AlterTable:
        if (f.alter_drops) return "destructive";
        break;
      default:
        break;
    }
  }
  // Also the answer for texts that write nothing but fail the gate, such as two SELECTs in one
  // text.
  return "change";
}

static bool sql_is_single_dml_on_this_stack(std::string_view sql, Source kind) {
  auto rules = statement_rules_for(kind);
  if (!rules || !rules->speaks_sql()) return false;
  auto statements = parse_or_nothing(sql, rules->dialect());
  // The count is tested before element 0 is read, so a text that yields no statements returns
  // false here.
  if (!statements || statements->size() != 1) return false;
  StatementKind k = statement_facts((*statements)[0]).kind;
  return k == StatementKind::Insert || k == StatementKind::Update || k == StatementKind::Delete;
}

static bool sql_has_implicit_commit_ddl_on_this_stack(std::string_view sql, Source kind) {
  auto rules = statement_rules_for(kind);
  if (!rules || !rules->implicit_commit_ddl()) return false;
  auto statements = parse_or_nothing(sql, rules->dialect());
  // False means only that no such DDL was found. An unparsable text is not reported as an error,
  // so callers need their own admission check.
  if (!statements) return false;
  for (const auto& s : *statements) {
    switch (statement_facts(s).kind) {
      case StatementKind::Truncate:
      case StatementKind::CreateTable:
      case StatementKind::CreateIndex:
      case StatementKind::AlterTable:
      case StatementKind::Drop:
        return true;
      default:
        break;
    }
  }
  return false;
}

static Result<void> check_catalog_schema_scope_on_this_stack(std::string_view sql,
                                                             std::string_view catalog,
                                                             std::string_view schema, Source kind) {
  // The gate's refusal is returned unchanged and takes precedence over any scope sentence.
  if (auto r = check_read_query(sql, kind); !r) return r;
  auto rules = statement_rules_for(kind);
  if (!rules) return fail(std::string(kScopeUnparsable));
  auto statements = parse_or_nothing(sql, rules->dialect());
  if (!statements) return fail(std::string(kScopeUnparsable));
  for (auto& s : *statements) {
    ScopeGuard guard(catalog, schema);
    if (!sql::walk(s, guard)) return fail(std::move(guard.refusal));
  }
  return {};
}

static Result<std::string> prepare_plan_statement_on_this_stack(std::string_view sql, sql::Dialect dialect,
                                                                 std::string_view prefix) {
  if (sql.size() > kMaxSqlBytes) return fail("SQL exceeds the 64 KiB limit.");
  auto statements = sql::parse_statements(sql, dialect);
  if (!statements) return fail(unsupported_statement_error(statements.error()));
  if (statements->size() != 1) return fail("Plan one statement at a time.");
  const auto& s = (*statements)[0];
  StatementKind k = statement_facts(s).kind;
  if (k != StatementKind::Query && k != StatementKind::Insert && k != StatementKind::Update &&
      k != StatementKind::Delete) {
    return fail("Query plans support SELECT, INSERT, UPDATE and DELETE.");
  }
  // Prints the tree instead of copying the input, so exactly the one checked statement follows the
  // prefix.
  return std::string(prefix) + sql::print(s, dialect);
}

std::vector<std::string> object_name_parts(const sql::NodeList<sql::NamePart>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) {
    // Dynamic parts are dropped without a trace, so the result can be shorter than the name and
    // positions may shift.
    if (!p.is_plain()) continue;
    std::string v = p.ident.value;
    for (char& c : v) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::string unsupported_statement_error(const sql::ParseError& error) {
  return "Unsupported SQL statement at line " + std::to_string(error.position.line) + ", column " +
         std::to_string(error.position.column) + ".";
}

std::optional<std::string> classify_write_statement(std::string_view sql, Source kind) {
  return on_enough_stack([&] { return classify_write_statement_on_this_stack(sql, kind); });
}

bool sql_is_single_dml(std::string_view sql, Source kind) {
  return on_enough_stack([&] { return sql_is_single_dml_on_this_stack(sql, kind); });
}

bool sql_has_implicit_commit_ddl(std::string_view sql, Source kind) {
  return on_enough_stack([&] { return sql_has_implicit_commit_ddl_on_this_stack(sql, kind); });
}

Result<void> check_catalog_schema_scope(std::string_view sql, std::string_view catalog,
                                        std::string_view schema, Source kind) {
  return on_enough_stack(
      [&] { return check_catalog_schema_scope_on_this_stack(sql, catalog, schema, kind); });
}

Result<std::string> prepare_plan_statement(std::string_view sql, sql::Dialect dialect, std::string_view prefix) {
  return on_enough_stack([&] { return prepare_plan_statement_on_this_stack(sql, dialect, prefix); });
}

}  // namespace tessary::query_analysis

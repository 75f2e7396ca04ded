/*
 * Checks AI-written query text against the selected catalog and the captured schema rows.
 * validate_proposal_scope tests the text against the stored scope, then rewrites it relative to
 * that catalog; validate_proposal_names looks up each table and column it mentions. Both work on a
 * parsed tree walked by a visitor: CatalogRelative edits the tree, while NameCollector only
 * gathers names. validate_sql_names compares the gathered names after the last walk, so a name may
 * be used before the place that defines it.
 */
#include <string>
#include <unordered_set>

#include "ai_context/ai_context.hpp"
#include "ai_context/context_internal.hpp"
#include "query_analysis/query_analysis.hpp"
#include "sources/connector.hpp"
#include "sql/sql.hpp"
#include "sql/text_util.hpp"
#include "sql/walk.hpp"

namespace tessary::ai_context {

namespace {

bool blank(std::string_view s) { return sql::trim_unicode_space(s).empty(); }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = sql::ascii_lower(c);
  return out;
}

// Drops the selected catalog from three-part table names and four-part column references, so
// that the text reads relative to the catalog the connection is set to.
class CatalogRelative : public sql::Visitor {
 public:
  // Both names are lowered once here and the identifiers are lowered in expr, so the comparison
  // ignores ASCII case; other letters must match exactly.
  CatalogRelative(std::string catalog, std::string schema) : catalog_(lower_ascii(catalog)), schema_(lower_ascii(schema)) {}
  bool table_factor(sql::TableFactor& f) override {
    // Exactly three parts are needed: main.sales.orders becomes sales.orders, while a two-part
    // name stays as it is. The dropped part is not compared here, so the scope check has to run
    // before this visitor.
    if (f.kind == sql::TableFactorKind::Table && f.name.parts.size() == 3) f.name.parts.erase(f.name.parts.begin());
    return true;
  }
  bool expr(sql::Expr& e) override {
    // Unlike a table name, a four-part reference may be something other than
    // catalog.schema.table.column, such as a path into a nested field. It is shortened only when
    // its first two parts are the selected catalog and schema: main.sales.orders.id becomes
    // sales.orders.id.
    if (e.kind == sql::ExprKind::CompoundIdentifier && e.idents.size() == 4 &&
        lower_ascii(e.idents[0].value) == catalog_ && lower_ascii(e.idents[1].value) == schema_) {
      e.idents.erase(e.idents.begin());
    }
    return true;
  }

 private:
  std::string catalog_, schema_;
};

// Collects what a statement references and what it defines itself.
class NameCollector : public sql::Visitor {
 public:
  // One entry for each table reference, with its parts kept apart, because validate_sql_names
  // chooses its lookup by their number.
  std::vector<std::vector<std::string>> relations;  // lower-cased parts, in the order met
  std::vector<std::string> columns;                 // lower-cased, in the order met
  // Names the text defines itself: CTEs, table aliases and, added by validate_sql_names, created
  // tables. They need no match in the captured rows.
  std::unordered_set<std::string> known_relations;
  // Starts with the captured columns and grows with select aliases, column lists of CTEs and table
  // aliases, and the columns of created tables.
  std::unordered_set<std::string> known_columns;

  bool query(sql::Query& q) override {
    if (q.with) {
      for (const auto& cte : q.with->ctes) {
        known_relations.insert(lower_text(cte.alias.name.value));
        for (const auto& c : cte.alias.columns) known_columns.insert(lower_text(c.value));
      }
    }
    return true;
  }
  bool select(sql::Select& s) override {
    for (const auto& item : s.projection) {
      if (item.alias) known_columns.insert(lower_text(item.alias->value));
      for (const auto& a : item.aliases) known_columns.insert(lower_text(a.value));
    }
    return true;
  }
  bool table_factor(sql::TableFactor& f) override {
    // A table factor with arguments is a function call, not a stored table, so it is not looked
    // up. Its alias is still registered below, since columns may be qualified with it.
    if (f.kind == sql::TableFactorKind::Table && !f.has_args) {
      std::vector<std::string> parts;
      // A part that is not a plain identifier is held as an empty string, which keeps the number
      // of parts right.
      for (const auto& p : f.name.parts) parts.push_back(p.is_plain() ? lower_text(p.ident.value) : std::string());
      relations.push_back(std::move(parts));
    }
    if (f.alias) {
      known_relations.insert(lower_text(f.alias->name.value));
      for (const auto& c : f.alias->columns) known_columns.insert(lower_text(c.value));
    }
    return true;
  }
  bool expr(sql::Expr& e) override {
    if (e.kind == sql::ExprKind::Identifier && !e.idents.empty()) columns.push_back(lower_text(e.idents[0].value));
    if (e.kind == sql::ExprKind::CompoundIdentifier && !e.idents.empty()) {
      // Only the last part counts as the column: o.total is recorded as "total". The qualifier is
      // not kept, so a column is matched against the captured columns of all tables together.
      columns.push_back(lower_text(e.idents.back().value));
    }
    return true;
  }
};

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back('.');
    out += p;
  }
  return out;
}

// Tables are checked before columns, and the first unknown name in the order met ends the check
// with an error that quotes it, cut to 128 characters. Text that cannot be parsed is refused, not
// passed on unchecked.
Result<void> validate_sql_names(std::string_view proposal, wire::Source kind, const std::vector<CatalogRow>& rows) {
  constexpr std::string_view kUnparsable = "Could not validate proposal identifiers.";
  auto statements = sql::parse_statements(proposal, query_analysis::sql_dialect_for_source(kind));
  if (!statements) return fail(std::string(kUnparsable));
  NameCollector names;
  std::unordered_set<std::string> tables, schema_tables;
  for (const auto& row : rows) {
    // Cells are schema, table and column in that order, and each may be absent or null. A row
    // without a column still registers its table below.
    if (row.size() >= 3 && row[2]) names.known_columns.insert(lower_text(*row[2]));
    std::string schema = row.size() > 0 && row[0] ? lower_text(*row[0]) : std::string();
    std::string table = row.size() > 1 && row[1] ? lower_text(*row[1]) : std::string();
    tables.insert(table);
    // The separator keeps the pair unambiguous: with a dot, schema "a.b" with table "c" would give
    // the same key as schema "a" with table "b.c".
    schema_tables.insert(schema + '\x1f' + table);
  }
  for (auto& statement : *statements) {
    if (auto* create = statement.as<sql::CreateTable>()) {
      std::vector<std::string> parts;
      for (const auto& p : create->name.parts) parts.push_back(lower_text(p.ident.value));
      // A created table is known by its name as written, so after creating sales.daily the text
      // must refer to sales.daily; a bare "daily" is looked up in the captured rows.
      names.known_relations.insert(joined(parts));
      for (const auto& c : create->columns) names.known_columns.insert(lower_text(c.name.value));
    }
    sql::walk(statement, names);
  }
  for (const auto& parts : names.relations) {
    std::string name = joined(parts);
    if (names.known_relations.count(name)) continue;
    // One part matches a table in any captured schema; two parts must match schema and table
    // together. A longer name has no lookup here and passes only if the text defines it.
    bool found = (parts.size() == 1 && tables.count(parts[0])) ||
                 (parts.size() == 2 && schema_tables.count(parts[0] + '\x1f' + parts[1]));
    if (!found) {
      return fail("AI proposed a table outside the captured schema: " + first_scalars(name, 128) +
                  ". Refresh the schema or clarify the selected tables.");
    }
  }
  for (const auto& c : names.columns) {
    if (!names.known_columns.count(c)) {
      return fail("AI proposed a column or alias absent from the captured schema and query outputs: " +
                  first_scalars(c, 128) + ". Refresh the schema or clarify the field.");
    }
  }
  return {};
}

}  // namespace

Result<std::string> validate_proposal_scope(std::string_view sql_text, wire::Source kind,
                                            const std::optional<std::string>& scope) {
  // Sources without catalog scoping, and blank text, get the text back unchanged; a scope is not
  // even required for them.
  if (!sources::connector_for(kind)->catalog_scoped || blank(sql_text)) return std::string(sql_text);
  if (!scope) return fail("Selected catalog scope is unavailable.");
  auto parsed = wire::parse_json(*scope);
  // Stays null for malformed JSON, for JSON that is not an object and for a missing key. Getting
  // past the next test therefore proves that parsed holds an object, which the schema lookup
  // relies on.
  const wire::Value* catalog = parsed && parsed->is_object() ? parsed->find("catalog") : nullptr;
  if (!catalog || !catalog->is_string()) return fail("Selected catalog scope is invalid.");
  const wire::Value* schema = parsed->find("schema");
  if (!schema || !schema->is_string()) return fail("Selected schema scope is invalid.");
  // Has to see the original text: once CatalogRelative has run, the catalog names to be checked
  // are gone.
  if (auto r = query_analysis::check_catalog_schema_scope(sql_text, catalog->as_string(), schema->as_string(), kind); !r) {
    return fail(r.error());
  }
  const auto dialect = query_analysis::sql_dialect_for_source(kind);
  auto statements = sql::parse_statements(sql_text, dialect);
  if (!statements || statements->empty()) return fail("Could not validate proposal identifiers in the selected catalog.");
  CatalogRelative relative(catalog->as_string(), schema->as_string());
  for (auto& s : *statements) sql::walk(s, relative);
  return sql::print(statements->front(), dialect);
}

Result<void> validate_proposal_names(std::string_view proposal, wire::Source kind, const std::vector<CatalogRow>& rows) {
  if (blank(proposal)) return {};
  auto connector = sources::connector_for(kind);
  // A connector with its own name check replaces the SQL check entirely; its proposals are not
  // parsed here.
  if (connector->proposal_names) return connector->proposal_names(proposal, rows);
  return validate_sql_names(proposal, kind, rows);
}

}  // namespace tessary::ai_context

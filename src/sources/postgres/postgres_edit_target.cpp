// The edit target of a PostgreSQL query result: when every source column comes from one
// permanent table (an ordinary table without inheritance children, or a partitioned table), the
// result's cells can be edited through that table's key. A column is trusted only when its name
// is its table column's own name and occurs once in the result, so aliases, repeats and
// expressions never become editable. Any error or unmet rule leaves the result without a target.
#include <libpq-fe.h>

#include <map>
#include <set>

#include "sources/postgres/postgres_client.hpp"
#include "sources/postgres/postgres_edit.hpp"

namespace tessary::engines::postgres {

using sources::EditColumn;

namespace {

constexpr std::string_view kRelationSql =
    "SELECT n.nspname, c.relname FROM pg_catalog.pg_class c\n"
    "         JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace\n"
    "         WHERE c.oid = $1 AND c.relpersistence <> 't' AND\n"
    "         (c.relkind = 'p' OR (c.relkind = 'r' AND NOT EXISTS\n"
    "             (SELECT 1 FROM pg_catalog.pg_inherits i WHERE i.inhparent = c.oid)))";
constexpr std::string_view kAttributeNamesSql =
    "SELECT attnum, attname FROM pg_catalog.pg_attribute\n"
    "         WHERE attrelid = $1 AND attnum > 0 AND NOT attisdropped LIMIT 1025";

struct SourceColumn {
  std::string name;
  Oid table = InvalidOid;
  int attribute = 0;  // 0: none
};

// The names that come from `relation`, occur once among the result's names, carry an attribute
// number, and whose attribute has exactly that name.
std::set<std::string, std::less<>> collect_editable_result_names(const std::vector<SourceColumn>& columns,
                                                                 Oid relation,
                                                                 const std::map<int, std::string>& attribute_names) {
  std::map<std::string, std::size_t, std::less<>> counts;
  for (const auto& c : columns) ++counts[c.name];
  std::set<std::string, std::less<>> out;
  for (const auto& c : columns) {
    if (c.table != relation || counts[c.name] != 1 || c.attribute <= 0) continue;
    auto it = attribute_names.find(c.attribute);
    if (it != attribute_names.end() && it->second == c.name) out.insert(c.name);
  }
  return out;
}

}  // namespace

std::optional<wire::QueryResultEditTarget> resolve_postgres_edit_target(tessary::postgres::PostgresClient& client,
                                                                        const tessary::postgres::PgResult& description) {
  if (!description) return std::nullopt;
  std::vector<SourceColumn> columns;
  Oid relation = InvalidOid;
  for (int i = 0; i < description.columns(); ++i) {
    SourceColumn c{description.column_name(i), PQftable(description.get(), i),
                   PQftablecol(description.get(), i)};
    if (c.table != InvalidOid) {
      if (relation == InvalidOid) relation = c.table;
      else if (relation != c.table) return std::nullopt;
    }
    columns.push_back(std::move(c));
  }
  if (relation == InvalidOid) return std::nullopt;
  const std::vector<std::optional<std::string>> oid_param{std::to_string(relation)};
  auto named = client.query(kRelationSql, oid_param);
  if (!named || named->rows() == 0 || named->is_null(0, 0) || named->is_null(0, 1)) return std::nullopt;
  const std::string schema(named->text(0, 0));
  const std::string table(named->text(0, 1));
  auto context = read_postgres_edit_columns(client, schema, table);
  if (!context || context->key_columns.empty()) return std::nullopt;
  auto column_of = [&](std::string_view name) -> const EditColumn* {
    for (const auto& c : context->columns) {
      if (c.name == name) return &c;
    }
    return nullptr;
  };
  for (const auto& k : context->key_columns) {
    const EditColumn* c = column_of(k);
    if (!c || !c->cast_type) return std::nullopt;
  }
  auto attributes = client.query(kAttributeNamesSql, oid_param);
  if (!attributes) return std::nullopt;
  std::map<int, std::string> attribute_names;
  for (int i = 0; i < attributes->rows(); ++i) {
    if (attributes->is_null(i, 0) || attributes->is_null(i, 1)) continue;
    attribute_names[std::stoi(std::string(attributes->text(i, 0)))] = std::string(attributes->text(i, 1));
  }
  const auto trusted = collect_editable_result_names(columns, relation, attribute_names);
  if (trusted.empty()) return std::nullopt;
  for (const auto& k : context->key_columns) {
    if (!trusted.contains(k)) return std::nullopt;
  }
  wire::QueryResultEditTarget target;
  target.relation_oid = relation;
  target.schema = schema;
  target.table = table;
  target.key_columns = context->key_columns;
  for (const auto& c : context->columns) {
    if (trusted.contains(c.name) && c.cast_type && !c.generated && !c.identity) {
      target.editable_columns.push_back({c.name, c.nullable});
    }
  }
  if (target.editable_columns.empty()) return std::nullopt;
  return target;
}

}  // namespace tessary::engines::postgres

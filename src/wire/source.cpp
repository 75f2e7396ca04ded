#include "wire/source.hpp"

#include <utility>

#include "wire/errors.hpp"
#include "wire/source_placeholder.hpp"

namespace tessary::wire {

namespace {

constexpr std::string_view kDisplayNames[] = {
    "PostgreSQL", "MySQL",      "MariaDB",     "SQLite",          "libSQL / Turso",
    "Redis",      "MongoDB",    "Oracle",      "SQL Server",      "DuckDB",
    "ClickHouse", "Snowflake",  "BigQuery",    "Amazon Redshift", "Amazon DynamoDB",
    "Databricks", "Trino",      "Elasticsearch", "OpenSearch"};

static_assert(std::size(kDisplayNames) == kSourceCount);

}  // namespace

std::string_view source_display_name(Source s) { return kDisplayNames[static_cast<std::size_t>(s)]; }

std::string listed_names(std::span<const std::string_view> names) {
  std::string listed;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) listed += i + 1 == names.size() ? " and " : ", ";
    listed += names[i];
  }
  return listed;
}

std::string listed_display_names(std::span<const Source> kinds) {
  std::vector<std::string_view> names;
  for (Source kind : kinds) names.push_back(source_display_name(kind));
  return listed_names(names);
}

std::string not_available_yet_sentence(Source s) {
  return std::string(source_display_name(s)) + " connections are not available yet.";
}

Result<Source> parse_source_name(std::string_view text) {
  if (auto s = enum_from_name<Source>(text)) return *s;
  return fail(unknown_variant(text, enum_names<Source>()));
}

Status Codec<Source>::read(const Value& v, Source& out) {
  std::size_t index = 0;
  if (auto s = read_enum_index(v, enum_names<Source>(), index); !s) return s;
  out = static_cast<Source>(index);
  return {};
}

void Codec<Source>::write(Writer& w, Source in) { w.string(source_name(in)); }

Result<Source> read_source(const Value& v) { return read<Source>(v); }

Result<Source> read_source_json(std::string_view text) { return read_json<Source>(text); }

Result<std::optional<Source>> parse_optional_source(const Value& v) {
  if (v.is_null()) return std::optional<Source>();
  auto s = read_source(v);
  if (!s) return fail(std::move(s.error()));
  return std::optional<Source>(*s);
}

Result<std::optional<Source>> read_source_argument(const Value* argument) {
  if (argument == nullptr) return std::optional<Source>();
  return parse_optional_source(*argument);
}

Value source_value(Source s) { return Value::string(std::string(source_name(s))); }

Source source_or_assumed(std::optional<Source> kind) { return kind.value_or(kDefaultSource); }

bool is_assumed_source(Source kind) { return kind == kDefaultSource; }

std::optional<Source> stored_source(const Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return enum_from_name<Source>(v->as_string());
}

bool is_always_read_only(Source s) {
  switch (s) {
    case Source::kLibsql:
    case Source::kRedshift:
    case Source::kDynamodb:
    case Source::kDatabricks:
    case Source::kTrino:
    case Source::kElasticsearch:
    case Source::kOpensearch:
      return true;
    case Source::kPostgres:
    case Source::kMysql:
    case Source::kMariadb:
    case Source::kSqlite:
    case Source::kRedis:
    case Source::kMongodb:
    case Source::kOracle:
    case Source::kSqlserver:
    case Source::kDuckdb:
    case Source::kClickhouse:
    case Source::kSnowflake:
    case Source::kBigquery:
      return false;
  }
  std::unreachable();  // every kind is listed above
}

}  // namespace tessary::wire

namespace tessary::wire {

bool speaks_sql(Source s) {
  switch (s) {
    case Source::kRedis:
    case Source::kMongodb:
    case Source::kDynamodb:
    case Source::kElasticsearch:
    case Source::kOpensearch:
      return false;
    case Source::kPostgres:
    case Source::kMysql:
    case Source::kMariadb:
    case Source::kSqlite:
    case Source::kLibsql:
    case Source::kOracle:
    case Source::kSqlserver:
    case Source::kDuckdb:
    case Source::kClickhouse:
    case Source::kSnowflake:
    case Source::kBigquery:
    case Source::kRedshift:
    case Source::kDatabricks:
    case Source::kTrino:
      return true;
  }
  std::unreachable();  // every kind is listed above
}

}  // namespace tessary::wire

// `Source`'s enumerators and the kinds' JSON names: the kinds by name. Only the places that may
// name a kind have this header's include folder on their path (src/wire, src/sources,
// src/lib/connectors.cpp, and the tests, tools and benchmarks); wire/source.hpp brings it in there,
// and elsewhere `Source::k...`, `source_name` and `parse_source_name` do not compile. The order is
// fixed: it indexes every per-kind table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "wire/source.hpp"

namespace tessary::wire {

enum class Source : std::uint8_t {
  kPostgres,
  kMysql,
  kMariadb,
  kSqlite,
  kLibsql,
  kRedis,
  kMongodb,
  kOracle,
  kSqlserver,
  kDuckdb,
  kClickhouse,
  kSnowflake,
  kBigquery,
  kRedshift,
  kDynamodb,
  kDatabricks,
  kTrino,
  kElasticsearch,
  kOpensearch,
};

static_assert(static_cast<std::size_t>(Source::kOpensearch) + 1 == kSourceCount);

// The kinds' JSON names, in kind order.
template <>
struct EnumNames<Source> {
  static constexpr std::string_view kNames[] = {
      "postgres",  "mysql",     "mariadb",    "sqlite",   "libsql",        "redis",     "mongodb",
      "oracle",    "sqlserver", "duckdb",     "clickhouse", "snowflake", "bigquery", "redshift",
      "dynamodb",  "databricks", "trino",     "elasticsearch", "opensearch"};
};
static_assert(std::size(EnumNames<Source>::kNames) == kSourceCount);

// The lower-case JSON name ("postgres").
constexpr std::string_view source_name(Source s) { return enum_name(s); }

// Exact, case-sensitive; a failure lists the 19 names.
Result<Source> parse_source_name(std::string_view text);

// The kind a record or command assumes where it names none: postgres, the first, which a kind
// member left to its initialiser holds.
inline constexpr Source kDefaultSource = Source::kPostgres;
static_assert(Source{} == kDefaultSource);

}  // namespace tessary::wire

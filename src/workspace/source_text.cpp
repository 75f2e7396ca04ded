#include "workspace/source_text.hpp"

#include <array>

namespace tessary::workspace::detail {

namespace {
constexpr std::array<std::string_view, 19> kKinds = {
    "postgres",   "mysql",    "mariadb",  "sqlite",    "libsql",        "redis",     "mongodb",
    "oracle",     "sqlserver", "duckdb",  "clickhouse", "snowflake",    "bigquery",  "redshift",
    "dynamodb",   "databricks", "trino",  "elasticsearch", "opensearch"};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

std::string source_json_text(std::string_view name) {
  return "\"" + std::string(name) + "\"";
}

std::optional<std::string> source_from_json_text(std::string_view text) {
  while (!text.empty() && is_json_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_json_space(text.back())) text.remove_suffix(1);
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  text = text.substr(1, text.size() - 2);
  for (auto k : kKinds)
    if (k == text) return std::string(k);
  return std::nullopt;
}

}  // namespace tessary::workspace::detail

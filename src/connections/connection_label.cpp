#include "connections/connection_label.hpp"

#include <utility>

#include "wire/value.hpp"
#include "workspace/workspace.hpp"

namespace tessary::connections {

using wire::Source;

Result<void> validate_index_patterns(std::string_view text, bool allow_patterns) {
  constexpr std::string_view kBadName =
      "Use lowercase index names or patterns without paths, cluster prefixes or exclusions.";
  constexpr std::string_view kTooMany = "Choose up to 32 index names or patterns within 1,024 characters.";
  if (text.empty() || text.size() > 1024) return fail(std::string(kTooMany));
  size_t entries = 0;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view e = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (++entries > 32) return fail(std::string(kTooMany));
    if (e.empty() || e.size() > 255 || e == "." || e == ".." || e[0] == '+' || e[0] == '-' ||
        e[0] == '_') {
      return fail(std::string(kBadName));
    }
    for (char c : e) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || (allow_patterns && (c == '*' || c == '?'));
      if (!ok) return fail(std::string(kBadName));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return {};
}

std::string search_settings_label(std::string_view database) {
  // The settings record: exactly indexPattern (a string) and auth (one of the three modes).
  auto v = wire::parse_json(database);
  if (!v || !v->is_object() || v->members().size() != 2) return "Indices";
  const wire::Value* pattern = v->find("indexPattern");
  const wire::Value* auth = v->find("auth");
  if (!pattern || !pattern->is_string() || !auth || !auth->is_string()) return "Indices";
  const std::string& mode = auth->as_string();
  if (mode != "none" && mode != "basic" && mode != "apiKey") return "Indices";
  if (!validate_index_patterns(pattern->as_string(), true)) return "Indices";
  return pattern->as_string();
}

namespace {

const wire::Value* string_member(const wire::Value& v, std::string_view key) {
  const wire::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m && m->is_string() ? m : nullptr;
}

std::string settings_base(Source source, std::string_view database) {
  auto v = wire::parse_json(database);
  switch (source) {
    case Source::kRedshift:
      if (v) {
        if (auto* d = string_member(*v, "database")) return d->as_string();
      }
      return "Amazon Redshift";
    case Source::kDatabricks:
    case Source::kTrino:
      if (v) {
        auto* catalog = string_member(*v, "catalog");
        auto* schema = string_member(*v, "schema");
        if (catalog && schema) return catalog->as_string() + "." + schema->as_string();
      }
      return source == Source::kTrino ? "Trino" : "Databricks";
    case Source::kDynamodb:
      if (v && v->is_object()) {
        if (const wire::Value* tables = v->find("tables"); tables && tables->is_array()) {
          std::string out;
          for (const auto& t : tables->items()) {
            if (!t.is_string()) continue;
            if (!out.empty()) out += ", ";
            out += t.as_string();
          }
          return out;
        }
      }
      return "Amazon DynamoDB";
    case Source::kPostgres:
    case Source::kMysql:
    case Source::kMariadb:
    case Source::kSqlite:
    case Source::kLibsql:
    case Source::kRedis:
    case Source::kMongodb:
    case Source::kOracle:
    case Source::kSqlserver:
    case Source::kDuckdb:
    case Source::kClickhouse:
    case Source::kSnowflake:
    case Source::kBigquery:
    case Source::kElasticsearch:
    case Source::kOpensearch:
      return std::string(database);
  }
  std::unreachable();  // every kind is listed above
}

std::string upper_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return s;
}

}  // namespace

Result<std::string> build_connection_label(workspace::WorkspaceStore& store,
                                           const wire::ConnectionInput& input) {
  std::string base;
  switch (input.source) {
    case Source::kDuckdb: {
      auto meta = workspace::load_file_snapshot_metadata(store, input.database);
      if (!meta) return fail(meta.error());
      if (*meta) {
        return fmt::format("{} · {} · v{}", (*meta)->origin_name, upper_ascii((*meta)->format),
                           (*meta)->version);
      }
      base = input.database;
      break;
    }
    case Source::kRedshift:
    case Source::kDatabricks:
    case Source::kTrino:
    case Source::kDynamodb:
      base = settings_base(input.source, input.database);
      break;
    case Source::kElasticsearch:
    case Source::kOpensearch:
      base = search_settings_label(input.database);
      break;
    case Source::kPostgres:
    case Source::kMysql:
    case Source::kMariadb:
    case Source::kSqlite:
    case Source::kLibsql:
    case Source::kRedis:
    case Source::kMongodb:
    case Source::kOracle:
    case Source::kSqlserver:
    case Source::kClickhouse:
    case Source::kSnowflake:
    case Source::kBigquery:
      base = input.database;
  }
  if (!input.host.empty()) return base + "@" + input.host;
  size_t sep = base.find_last_of("/\\");
  if (sep == std::string::npos) return base;
  std::string tail = base.substr(sep + 1);
  return tail.empty() ? base : tail;
}

}  // namespace tessary::connections

#include "sources/search/search_connector.hpp"

#include "sources/capabilities/exporter.hpp"
#include "sources/capabilities/import_target.hpp"
#include "sources/search/search.hpp"
#include "sources/search/search_statement_rules.hpp"
#include "wire/value.hpp"
#include "wire/writer.hpp"

namespace tessary::sources {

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

std::string search_probe_request(std::string_view index_pattern) {
  std::string out;
  wire::Writer w(out);
  w.begin_object();
  w.key("index");
  w.string(index_pattern);
  w.key("query");
  w.begin_object();
  w.key("match_none");
  w.begin_object();
  w.end_object();
  w.end_object();
  w.key("size");
  w.u64(0);
  w.end_object();
  return out;
}

namespace {

RunOutcome run_search_statement(const StatementRun& run) {
  // The probe hands over an empty text: its request is the count-only search over the scope.
  if (!run.describe && run.sql.empty()) {
    auto settings = parse_search_settings(run.connection);
    if (!settings) return std::unexpected(stop(StopKind::kRefused, settings.error()));
    return run_search_read(run.connection, run.cancel, search_probe_request(settings->index_pattern), false);
  }
  return run_search_read(run.connection, run.cancel, run.sql, run.describe);
}

}  // namespace

Connector search_connector() {
  Connector c;
  c.validate = validate_search_connection;
  c.run = run_search_statement;
  c.mcp_tools.sample = McpSample::kSearchRequest;
  // The `database` setting names the authentication mode.
  c.auth_mode_credentials = true;
  // The probe's request needs the settings reader of the runner; the runner gets an empty text.
  c.probe_read = {"", false};
  c.label_base = search_settings_label;
  return c;
}

}  // namespace tessary::sources

namespace tessary::engines::search {

void register_engine() {
  auto elasticsearch = sources::search_connector();
  elasticsearch.statement_rules = statement_rules(wire::Source::kElasticsearch);
  auto opensearch = sources::search_connector();
  opensearch.statement_rules = statement_rules(wire::Source::kOpensearch);
  elasticsearch.import_target = sources::not_writable_import_target();
  opensearch.import_target = sources::not_writable_import_target();
  elasticsearch.exporter = sources::without_native_export();
  opensearch.exporter = sources::without_native_export();
  sources::register_connector(wire::Source::kElasticsearch, std::move(elasticsearch));
  sources::register_connector(wire::Source::kOpensearch, std::move(opensearch));
}

}  // namespace tessary::engines::search

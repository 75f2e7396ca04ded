#include <fmt/format.h>

#include <string>
#include <unordered_set>

#include "query_analysis/query_analysis.hpp"
#include "workbench/workbench.hpp"
#include "workspace/workspace.hpp"

namespace tessary::workbench {

namespace {

constexpr std::size_t kMaxDocuments = 24;
constexpr std::size_t kMaxDashboards = 30;
constexpr std::size_t kMaxWidgets = 20;
constexpr std::size_t kMaxKnowledgeRefs = 32;
constexpr std::size_t kShortText = 200;
constexpr std::size_t kDocumentSql = 262'144;
constexpr std::size_t kDocumentPrompt = 65'536;
constexpr std::size_t kDocumentTable = 1'000;
constexpr std::size_t kWidgetText = 16'000;
constexpr std::size_t kWidgetSql = 65'536;

Result<void> limits() { return fail(std::string(kLayoutLimits)); }

// Code points; text that is not UTF-8 counts as over every limit.
std::size_t chars(std::string_view s) { return workspace::scalar_count(s).value_or(SIZE_MAX); }

Result<void> check_short_text(const std::string& path, std::string_view text) {
  if (chars(text) > kShortText) return fail(fmt::format("{} exceeds the {}-character limit.", path, kShortText));
  if (workspace::has_control(text)) return fail(fmt::format("{} contains an unsupported control character.", path));
  return {};
}


Result<void> check_optional_id(const std::string& path, const std::optional<std::string>& id) {
  if (!id) return {};
  if (id->empty()) return fail(fmt::format("{} cannot be empty.", path));
  return check_short_text(path, *id);
}

Result<void> check_text_limit(const std::string& path, std::string_view text, std::size_t limit) {
  if (chars(text) > limit) return fail(fmt::format("{} exceeds the {}-character draft storage limit.", path, limit));
  return {};
}

bool one_of(std::string_view v, std::initializer_list<std::string_view> accepted) {
  for (auto a : accepted) {
    if (v == a) return true;
  }
  return false;
}

bool has_non_space(std::string_view s) { return !workspace::trim_unicode(s).empty(); }

#define TRY(expr)                 \
  if (auto r_ = (expr); !r_) { \
    return r_;                    \
  }

Result<void> check_document(const wire::Document& d, const std::string& p,
                            std::unordered_set<std::string>& ids) {
  TRY(check_short_text(p + ".id", d.id));
  TRY(check_short_text(p + ".title", d.title));
  TRY(check_text_limit(p + ".sql", d.sql, kDocumentSql));
  TRY(check_text_limit(p + ".prompt", d.prompt, kDocumentPrompt));
  TRY(check_text_limit(p + ".table", d.table, kDocumentTable));
  TRY(check_optional_id(p + ".savedConnectionId", d.saved_connection_id));
  TRY(check_optional_id(p + ".savedTableViewId", d.saved_table_view_id));
  if (d.saved_table_view_id && d.kind != "Explore") {
    return fail(fmt::format("{}.savedTableViewId is only supported for Explore tabs.", p));
  }
  TRY(check_optional_id(p + ".conversationId", d.conversation_id));
  TRY(check_optional_id(p + ".dashboardId", d.dashboard_id));
  if (d.knowledge_refs.size() > kMaxKnowledgeRefs) {
    return fail(fmt::format("{}.knowledgeRefs exceeds the {}-reference limit.", p, kMaxKnowledgeRefs));
  }
  for (std::size_t j = 0; j < d.knowledge_refs.size(); ++j) {
    TRY(check_short_text(fmt::format("{}.knowledgeRefs[{}].id", p, j), d.knowledge_refs[j].id));
    if (d.knowledge_refs[j].version == 0) return fail(fmt::format("{}.knowledgeRefs[{}].version must be positive.", p, j));
  }
  TRY(check_optional_id(p + ".knowledgeParentRunId", d.knowledge_parent_run_id));
  if (d.id.empty() || !ids.insert(d.id).second) return limits();
  if (!one_of(d.kind, {"Ask", "Query", "Explore", "History", "Settings", "Dashboard", "Knowledge", "Connections"})) {
    return limits();
  }
  return {};
}

Result<void> check_widget(const Widget& w, const std::string& p, std::unordered_set<std::string>& ids) {
  TRY(check_short_text(p + ".id", w.id));
  TRY(check_short_text(p + ".title", w.title));
  TRY(check_text_limit(p + ".text", w.text, kWidgetText));
  TRY(check_text_limit(p + ".sql", w.sql, kWidgetSql));
  TRY(check_optional_id(p + ".savedConnectionId", w.saved_connection_id));
  TRY(check_optional_id(p + ".savedQueryId", w.saved_query_id));
  TRY(check_optional_id(p + ".x", w.x));
  TRY(check_optional_id(p + ".y", w.y));
  TRY(check_optional_id(p + ".dateColumn", w.date_column));
  if (w.id.empty() || !ids.insert(w.id).second) return limits();
  if (!one_of(w.kind, {"text", "heading", "query"}) || !one_of(w.chart, {"bar", "line", "table", "number"}) ||
      !one_of(w.width, {"half", "full"}) || w.sql.size() > kWidgetSql) {
    return limits();
  }
  if (w.kind == "query") {
    if (!w.saved_query_id || !w.saved_connection_id || !w.query_version || *w.query_version < 1) return limits();
    if (!query_analysis::is_read_query_for_any_source(w.sql)) return fail(std::string(kReadOnlyWidgets));
  }
  return {};
}

}  // namespace

Result<void> validate_layout(const Layout& layout) {
  if (layout.documents.size() > kMaxDocuments || layout.dashboards.size() > kMaxDashboards) return limits();
  std::unordered_set<std::string> document_ids;
  for (std::size_t i = 0; i < layout.documents.size(); ++i) {
    TRY(check_document(layout.documents[i], fmt::format("documents[{}]", i), document_ids));
  }
  if (layout.active_id && !document_ids.contains(*layout.active_id)) return limits();
  std::unordered_set<std::string> dashboard_ids;
  for (std::size_t k = 0; k < layout.dashboards.size(); ++k) {
    const Dashboard& d = layout.dashboards[k];
    const std::string p = fmt::format("dashboards[{}]", k);
    TRY(check_short_text(p + ".id", d.id));
    TRY(check_short_text(p + ".name", d.name));
    if (d.id.empty() || !dashboard_ids.insert(d.id).second || !has_non_space(d.name) ||
        d.widgets.size() > kMaxWidgets ||
        (d.date_range && !one_of(*d.date_range, {"7d", "30d", "90d", "12m", "ytd"}))) {
      return limits();
    }
    std::unordered_set<std::string> widget_ids;
    for (std::size_t n = 0; n < d.widgets.size(); ++n) {
      TRY(check_widget(d.widgets[n], fmt::format("{}.widgets[{}]", p, n), widget_ids));
    }
  }
  return {};
}

}  // namespace tessary::workbench

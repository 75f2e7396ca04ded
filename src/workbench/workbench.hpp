// The workbench as the frontend shows it: one `Layout` record (open documents, the active one,
// dashboards with their widgets) stored as a single JSON row of the workspace database.
//
// Owns: the Layout, Dashboard and Widget records and their strict JSON form (the Document record
// is wire::Document), `validate_layout` (limits, accepted values, references; the first broken
// rule's sentence), and the row `workspace_layout` id 1 with its save stamp.
// Locks: load and save hold the workspace connection lock for their whole database work; a save
// is one transaction with the query recovery copies of changed and closed Query documents.
// Validation, writing the JSON and its size check run before the lock is taken.
// Dashboard queries: a widget's refresh proves that its saved query (at the pinned version) and
// its saved connection still exist and that the open connection still reaches that saved
// connection, may narrow the widget's own SQL to a date range, and runs it as a tracked read.
// The read-only gate checks the SQL at the command and again in the read path. Nothing is kept
// between calls; the workspace reads hold their owners' locks only while they read.
// Never: repairs or rewrites a stored layout it cannot read (the row is preserved), believes the
// `savedAt` inside a stored payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard_filter/dashboard_filter.hpp"
#include "runtime/result.hpp"
#include "wire/codec.hpp"
#include "wire/requests.hpp"

namespace tessary::workspace {
class WorkspaceStore;
}
namespace tessary::connections {
class ConnectionRegistry;
}
namespace tessary::wire {
struct SavedConnection;
struct QueryResult;
}

namespace tessary::workbench {

struct Widget {
  std::string id;
  std::string kind;  // "text", "heading", "query"
  std::string title;
  std::string text;
  std::optional<std::string> saved_query_id;
  std::optional<int64_t> query_version;
  std::string sql;
  std::optional<std::string> saved_connection_id;
  std::string chart;  // "bar", "line", "table", "number"
  std::optional<std::string> x;
  std::optional<std::string> y;
  std::string width;  // "half", "full"
  std::optional<std::string> date_column;
  friend bool operator==(const Widget&, const Widget&) = default;
};

struct Dashboard {
  std::string id;
  std::string name;
  std::vector<Widget> widgets;
  std::optional<std::string> date_range;
  friend bool operator==(const Dashboard&, const Dashboard&) = default;
};

struct Layout {
  std::vector<wire::Document> documents;
  std::optional<std::string> active_id;
  std::vector<Dashboard> dashboards;
  std::optional<int64_t> saved_at;
  friend bool operator==(const Layout&, const Layout&) = default;
};

// Sentences.
inline constexpr std::string_view kLayoutLimits =
    "Workspace layout exceeds its limits or contains invalid references.";
inline constexpr std::string_view kReadOnlyWidgets = "Dashboard widgets support reviewed read queries only.";
inline constexpr std::string_view kLayoutUnreadable =
    "Workspace layout could not be read. Its data has been preserved.";
inline constexpr std::string_view kLayoutUnavailable = "Workspace layout unavailable.";
inline constexpr std::string_view kLayoutNotSaved = "Workspace layout could not be saved.";

// The largest stored layout text in bytes (335 MiB and a little).
inline constexpr std::size_t kMaxLayoutBytes = 351'844'096;

// Readers and writers of the records (compact JSON, keys in field order).
Result<Layout> read_layout(std::string_view json_text);
Result<Layout> read_layout(const wire::Value& value);
std::string write_layout(const Layout& layout);
Result<wire::Document> read_layout_document(std::string_view json_text);
std::string write_layout_document(const wire::Document& document);

// Success, or the sentence of the first rule the layout breaks.
Result<void> validate_layout(const Layout& layout);

// The command bodies. The save answers its stamp (milliseconds since the Unix epoch, from the
// injectable wall clock), which the next load reports as `savedAt`.
Result<Layout> load_workspace_layout(workspace::WorkspaceStore& store);
Result<int64_t> save_workspace_layout(workspace::WorkspaceStore& store, const Layout& layout);

// ---- Dashboard queries ----

// One query widget's refresh request. Its `sql` is what runs: the saved query only proves that
// the widget still points at a query and at a version that query has had.
struct DashboardRead {
  std::string saved_connection_id;
  std::string saved_query_id;
  int64_t query_version = 0;
  std::string sql;
  std::optional<dashboard_filter::DateFilter> filter;
  friend bool operator==(const DashboardRead&, const DashboardRead&) = default;
};

inline constexpr std::string_view kSavedQueryUnavailable =
    "Saved query is unavailable. Restore it or remove this widget.";
inline constexpr std::string_view kPinnedVersionInvalid =
    "Pinned query version is invalid. Update this widget.";
inline constexpr std::string_view kSavedConnectionUnavailable =
    "Saved connection is unavailable. Choose another connection for this widget.";
inline constexpr std::string_view kDashboardConnectionChanged =
    "Dashboard connection changed. Reconnect its saved connection before refreshing.";

// The widget's saved connection, once its saved query, pinned version and connection are found
// and its SQL passes the read-only gate for that connection's kind.
Result<wire::SavedConnection> resolve_widget_query(workspace::WorkspaceStore& store,
                                                   const DashboardRead& request);

// The command body: the checks above, the open connection's identity against the saved one,
// the date filter, then the tracked read under `query_id`. Blocks; call from a worker thread.
Result<wire::QueryResult> execute_dashboard_query(connections::ConnectionRegistry& registry,
                                                  std::string_view connection_id,
                                                  std::string_view query_id,
                                                  const DashboardRead& request);

// For tests: the save with its JSON text limit lowered.
Result<int64_t> save_workspace_layout_limited(workspace::WorkspaceStore& store, const Layout& layout,
                                              std::size_t max_bytes);

}  // namespace tessary::workbench

namespace tessary::wire {
TESSARY_WIRE_RECORD(workbench::Widget);
TESSARY_WIRE_RECORD(workbench::Dashboard);
TESSARY_WIRE_RECORD(workbench::Layout);
TESSARY_WIRE_RECORD(workbench::DashboardRead);
}  // namespace tessary::wire

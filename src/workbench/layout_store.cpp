#include <fmt/format.h>

#include "query_recovery/query_recovery.hpp"
#include "workbench/workbench.hpp"
#include "workspace/workspace.hpp"

namespace tessary::workbench {

namespace {

using query_recovery::kRecoveryUnavailable;

constexpr std::string_view kSelectLayout = "SELECT payload,saved_at FROM workspace_layout WHERE id=1";

Result<void> recovery_unavailable() { return fail(std::string(kRecoveryUnavailable)); }

bool same_version(const wire::Document& a, const wire::Document& b) {
  // revision_refs_equal: same length, and position by position the same id and version.
  return a.sql == b.sql && a.saved_connection_id == b.saved_connection_id && a.source == b.source &&
         a.title == b.title && a.knowledge_refs == b.knowledge_refs && a.knowledge_mode == b.knowledge_mode &&
         a.knowledge_parent_run_id == b.knowledge_parent_run_id;
}

// Copies changed and closed Query documents into query_recovery, inside the save's transaction
// and before the layout row is overwritten (it reads the previous row).
Result<void> snapshot_query_recovery(sqlite::Database& db, const Layout& layout, int64_t stamp) {
  auto row = query_recovery::query_recovery_row(db, kSelectLayout);
  if (!row) return recovery_unavailable();
  std::vector<wire::Document> previous;
  int64_t previous_stamp = stamp;
  if (*row) {
    auto old = read_layout((*row)->first);
    if (!old) return recovery_unavailable();
    previous = std::move(old->documents);
    previous_stamp = (*row)->second.value_or(stamp);
  }
  for (const wire::Document& n : layout.documents) {
    const wire::Document* p = nullptr;
    for (const auto& candidate : previous) {
      if (candidate.id == n.id) {
        p = &candidate;
        break;
      }
    }
    if (p && same_version(n, *p)) continue;
    if (p) {
      auto exists = query_recovery::query_recovery_exists(
          db, "SELECT EXISTS(SELECT 1 FROM query_recovery WHERE document_id=?1)", n.id);
      if (!exists || !*exists) return recovery_unavailable();
      if (!**exists) {
        if (auto r = query_recovery::insert_query_recovery(db, *p, "checkpoint", previous_stamp); !r) return r;
      }
    }
    if (auto r = query_recovery::insert_query_recovery(db, n, "checkpoint", stamp); !r) return r;
  }
  for (const auto& p : previous) {
    bool kept = false;
    for (const auto& n : layout.documents) kept = kept || n.id == p.id;
    if (kept) continue;
    if (auto r = query_recovery::insert_query_recovery(db, p, "closed", stamp); !r) return r;
  }
  return query_recovery::prune_query_recovery(db, stamp);
}

}  // namespace

Result<Layout> load_workspace_layout(workspace::WorkspaceStore& store) {
  return workspace::with_connection(store, kLayoutUnavailable, [](sqlite::Database& db) -> Result<Layout> {
    auto row = query_recovery::query_recovery_row(db, kSelectLayout);
    if (!row) return fail(std::string(kLayoutUnavailable));
    Layout layout;
    if (*row) {
      auto parsed = read_layout((*row)->first);
      if (!parsed) return fail(std::string(kLayoutUnreadable));
      layout = std::move(*parsed);
      // The column is the only save time believed; the payload's own is ignored.
      layout.saved_at = (*row)->second;
    }
    if (auto v = validate_layout(layout); !v) return fail(v.error());
    return layout;
  });
}

Result<int64_t> save_workspace_layout_limited(workspace::WorkspaceStore& store, const Layout& layout,
                                              std::size_t max_bytes) {
  if (auto v = validate_layout(layout); !v) return fail(v.error());
  std::string text = write_layout(layout);
  if (text.size() > max_bytes) {
    return fail(fmt::format(
        "Workspace layout exceeds its {} MiB storage limit; shorten a draft or remove unused dashboards "
        "before saving.",
        max_bytes / (1024 * 1024)));
  }
  return workspace::with_connection(store, kLayoutUnavailable, [&](sqlite::Database& db) -> Result<int64_t> {
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return fail(std::string(kLayoutNotSaved));
    const int64_t stamp = workspace::now_ms();
    if (auto s = snapshot_query_recovery(db, layout, stamp); !s) return fail(s.error());
    auto up = db.prepare(
        "INSERT INTO workspace_layout(id,payload,saved_at) VALUES(1,?1,?2) ON CONFLICT(id) DO UPDATE SET "
        "payload=excluded.payload,saved_at=excluded.saved_at");
    if (!up || !up->bind_all(text, stamp) || !up->run()) return fail(std::string(kLayoutNotSaved));
    if (!tx->commit()) return fail(std::string(kLayoutNotSaved));
    return stamp;
  });
}

Result<int64_t> save_workspace_layout(workspace::WorkspaceStore& store, const Layout& layout) {
  return save_workspace_layout_limited(store, layout, kMaxLayoutBytes);
}

}  // namespace tessary::workbench

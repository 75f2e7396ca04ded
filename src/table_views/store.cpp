// The saved table view store: listing, saving and deleting rows of `table_views`, each under the
// workspace store's connection lock, each write one statement.
#include "runtime/race.hpp"
#include "table_views/table_views.hpp"
#include "wire/connection.hpp"

namespace tessary::table_views {

namespace {

constexpr std::string_view kVersionRule = "Provide the saved table view version when updating.";
constexpr std::string_view kDeleteRule = "Provide the saved table view identity and version when deleting.";
constexpr std::string_view kChanged =
    "This table view changed or was deleted. Refresh the views before trying again.";
constexpr std::string_view kListInvalid = "Saved table view metadata is invalid; data was preserved.";
// An update stores version+1, so the highest version accepted must leave room for it: INT64_MAX -
// 1 becomes INT64_MAX, still a 64-bit integer.
constexpr std::int64_t kMaxExpectedVersion = INT64_MAX - 1;

// The column order is a contract with read_saved_table_view_row, which reads by index: version is
// 6 and state is 7. Callers append their own WHERE clause.
constexpr std::string_view kViewColumns =
    "SELECT id,name,saved_connection_id,source,database_name,table_name,version,state,created_at,"
    "updated_at FROM table_views";

std::unexpected<std::string> storage_error() { return fail(std::string(kStorageUnavailable)); }

bool valid_id(std::string_view id) {
  return !id.empty() && id.size() <= 128 && id.find('\0') == std::string_view::npos;
}

// Ties a view to a connection that is saved now. The binding's source and database must equal
// those in the stored config, so after a connection is pointed at another database, its earlier
// views can be neither listed nor saved through the old binding.
Result<void> check_table_view_binding(sqlite::Database& db, const wire::TableViewBinding& b) {
  if (auto v = validate_table_view_binding(b); !v) return v;
  auto st = db.prepare("SELECT config FROM connections WHERE id=?1");
  if (!st || !st->bind(1, b.saved_connection_id)) return storage_error();
  auto row = st->step();
  // A step has three outcomes: an error, no row, and a row. No row means that the connection was
  // never saved or is gone, which gets its own message.
  if (!row) return storage_error();
  if (!*row) return fail("Save this connection before saving table views.");
  auto saved = wire::read_saved_connection(st->column_text(0));
  if (!saved) return fail("Saved connection metadata is invalid; data was preserved.");
  if (saved->source != b.source || saved->database != b.database) {
    return fail("This view belongs to a different connection database. Reopen the table using its saved connection.");
  }
  return {};
}

// With a null binding it counts the whole table and source goes unused; otherwise it counts the
// views of one table.
Result<std::int64_t> count(sqlite::Database& db, const wire::TableViewBinding* binding,
                           const std::string& source) {
  auto st = binding ? db.prepare(
                          "SELECT count(*) FROM table_views WHERE saved_connection_id=?1 AND source=?2 "
                          "AND database_name=?3 AND table_name=?4")
                    : db.prepare("SELECT count(*) FROM table_views");
  if (!st) return storage_error();
  if (binding && !st->bind_all(binding->saved_connection_id, source, binding->database, binding->table)) {
    return storage_error();
  }
  auto row = st->step();
  // An aggregate without GROUP BY yields one row even for an empty table, so a missing row is
  // treated as a storage error.
  if (!row || !*row) return storage_error();
  return st->column_int64(0);
}

}  // namespace

Result<std::vector<SavedTableView>> list_table_view_rows(workspace::WorkspaceStore& store,
                                                         const wire::TableViewBinding& binding) {
  using Out = Result<std::vector<SavedTableView>>;
  return workspace::with_connection(store, kStorageUnavailable, [&](sqlite::Database& db) -> Out {
    if (auto b = check_table_view_binding(db, binding); !b) return fail(b.error());
    // The limit is one above the 100 views allowed, so that an excess shows: 101 rows give an
    // error below instead of a list silently cut short. Ordering by id after the key keeps the
    // order stable.
    auto st = db.prepare(std::string(kViewColumns) +
                         " WHERE saved_connection_id=?1 AND source=?2 AND database_name=?3 AND "
                         "table_name=?4 ORDER BY name_key,id LIMIT 101");
    // The source is bound as its JSON text, quotes included, the form in which saving stores it.
    // Any other spelling would match no rows.
    if (!st || !st->bind_all(binding.saved_connection_id, workspace::source_json_text(binding.source),
                             binding.database, binding.table)) {
      return storage_error();
    }
    std::vector<SavedTableView> out;
    while (true) {
      auto row = st->step();
      if (!row) return fail(std::string(kListInvalid));
      if (!*row) break;
      auto view = read_saved_table_view_row(*st);
      // One unreadable row fails the whole listing, so the caller never takes a partial list for a
      // complete one.
      if (!view) return fail(std::string(kListInvalid));
      out.push_back(std::move(*view));
    }
    if (out.size() > 100) return fail("Saved table view metadata exceeds its limit; data was preserved.");
    return out;
  });
}

Result<SavedTableView> save_table_view_row(workspace::WorkspaceStore& store,
                                           const wire::SaveTableView& in) {
  // Trimmed before validation, so surrounding spaces do not count towards the 100 characters, and
  // a name of spaces alone is refused as empty. The trimmed form is what gets stored and keyed.
  const std::string name(workspace::trim_unicode(in.name));
  if (auto v = validate_table_view_name(name); !v) return fail(v.error());
  // The id and the expected version come together or not at all: both mean an update, neither
  // means a new view. One without the other is refused, since an update without a version could
  // overwrite someone else's change.
  if (in.id.has_value() != in.expected_version.has_value() ||
      (in.expected_version && (*in.expected_version < 1 || *in.expected_version > kMaxExpectedVersion)) ||
      (in.id && !valid_id(*in.id))) {
    return fail(std::string(kVersionRule));
  }
  // State, source text and key are prepared before the connection is taken, so bad input fails
  // without touching the database and the lock is not held during encoding.
  auto state = encode_table_view_state(in.state);
  if (!state) return fail(state.error());
  const std::string source = workspace::source_json_text(in.binding.source);
  const std::string key = table_view_name_key(name);

  return workspace::with_connection(
      store, kStorageUnavailable, [&](sqlite::Database& db) -> Result<SavedTableView> {
        const auto& b = in.binding;
        if (auto c = check_table_view_binding(db, b); !c) return fail(c.error());
        // A new view gets its id before the name check, because that query binds an id in both
        // cases. A fresh id excludes no existing row.
        const std::string id = in.id ? *in.id : workspace::random_uuid();
        {
          // The candidate's own id is bound, so a view never collides with itself and a rename
          // that changes only the letter case passes.
          auto st = db.prepare(
              "SELECT EXISTS(SELECT 1 FROM table_views WHERE saved_connection_id=?1 AND source=?2 "
              "AND database_name=?3 AND table_name=?4 AND name_key=?5 AND id<>?6)");
          if (!st || !st->bind_all(b.saved_connection_id, source, b.database, b.table, key, id)) {
            return storage_error();
          }
          auto row = st->step();
          if (!row || !*row) return storage_error();
          // The check and the write below run in one with_connection call, so another save through
          // the same store cannot slip in the same name between them.
          if (st->column_int64(0) != 0) return fail("A table view with this name already exists for this table.");
        }
        const std::int64_t now = workspace::now_ms();
        // The limits apply to new views only; a table already holding 100 can still have its views
        // updated.
        if (!in.id) {
          auto all = count(db, nullptr, source);
          if (!all) return fail(all.error());
          auto here = count(db, &b, source);
          if (!here) return fail(here.error());
          // The counts are taken before the insert, hence >=: with 99 views the hundredth is
          // saved, with 100 the next is refused.
          if (*all >= 1000 || *here >= 100) {
            return fail(
                "Saved table views are limited to 100 per table and 1,000 overall. Delete an unused "
                "view before saving another.");
          }
          // Parameter 9 fills both created_at and updated_at, so a new view starts with equal
          // times and version 1.
          auto st = db.prepare(
              "INSERT INTO table_views(id,saved_connection_id,source,database_name,table_name,name,"
              "name_key,state,created_at,updated_at,version) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?9,1)");
          if (!st ||
              !st->bind_all(id, b.saved_connection_id, source, b.database, b.table, name, key, *state, now) ||
              !st->run()) {
            return storage_error();
          }
        } else {
          // The version in the WHERE clause detects concurrent edits. If two callers both read
          // version 3, the first save makes it 4 and the second, still sending 3, matches no row.
          // The binding columns must match too, so an update cannot move a view to another table.
          auto st = db.prepare(
              "UPDATE table_views SET name=?1,name_key=?2,state=?3,updated_at=?4,version=version+1 "
              "WHERE id=?5 AND version=?6 AND saved_connection_id=?7 AND source=?8 AND "
              "database_name=?9 AND table_name=?10");
          if (!st ||
              !st->bind_all(name, key, *state, now, id, *in.expected_version, b.saved_connection_id,
                            source, b.database, b.table) ||
              !st->run()) {
            return storage_error();
          }
          // Zero changed rows may mean a stale version, a deleted view or a different binding; the
          // message is the same for all three.
          if (db.changes() != 1) return fail(std::string(kChanged));
        }
        // Reads the row back so that the caller gets the stored version and creation time, which
        // an update does not know beforehand. The row also passes the decoder's full checks.
        auto st = db.prepare(std::string(kViewColumns) + " WHERE id=?1");
        if (!st || !st->bind(1, id)) return storage_error();
        auto row = st->step();
        if (!row || !*row) return storage_error();
        auto view = read_saved_table_view_row(*st);
        if (!view) return storage_error();
        return std::move(*view);
      });
}

Result<void> delete_table_view_row(workspace::WorkspaceStore& store, std::string_view id,
                                   std::int64_t expected_version) {
  // Unlike saving, this sets no upper limit on the version, because a delete does not increment
  // it.
  if (!valid_id(id) || expected_version < 1) return fail(std::string(kDeleteRule));
  return workspace::with_connection(store, kStorageUnavailable, [&](sqlite::Database& db) -> Result<void> {
    // Matches on id and version alone, without a binding check, so a view can still be deleted
    // after its connection was changed or removed.
    auto st = db.prepare("DELETE FROM table_views WHERE id=?1 AND version=?2");
    if (!st || !st->bind_all(id, expected_version) || !st->run()) return storage_error();
    // Deleting the same view twice fails the second time with this message, as does a version that
    // is out of date.
    if (db.changes() != 1) return fail(std::string(kChanged));
    return {};
  });
}

Result<std::vector<SavedTableView>> list_table_views(const workspace::StoreRef& store,
                                                     const wire::TableViewBinding& binding) {
  // The lambda holds its own copies of the store reference and the binding, so it does not depend
  // on the caller's arguments staying alive.
  return runtime::run_blocking("Saved table view",
                               [store, binding] { return list_table_view_rows(*store, binding); });
}

Result<SavedTableView> save_table_view(const workspace::StoreRef& store, const wire::SaveTableView& input) {
  return runtime::run_blocking("Saved table view", [store, input] { return save_table_view_row(*store, input); });
}

Result<void> delete_table_view(const workspace::StoreRef& store, const std::string& id,
                               std::int64_t expected_version) {
  // The id is captured as a std::string, which the string_view parameter of delete_table_view_row
  // then points into for the length of the call.
  return runtime::run_blocking("Saved table view", [store, id, expected_version] {
    return delete_table_view_row(*store, id, expected_version);
  });
}

}  // namespace tessary::table_views

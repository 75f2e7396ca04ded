#include "saved_queries/saved_queries.hpp"

#include "runtime/race.hpp"
#include "wire/record.hpp"
#include "wire/value.hpp"

namespace tessary::saved_queries {

namespace {

constexpr std::string_view kNameRule =
    "Give the query a name of 1–100 characters without control characters.";
constexpr std::string_view kSqlRule =
    "SQL must be nonempty, contain no NUL characters and fit within 64 KiB.";
constexpr std::string_view kLabelRule = "Connection label exceeds its limit.";
constexpr std::string_view kVersionRule = "Provide the saved query version when updating.";
constexpr std::string_view kLimit =
    "Saved queries are limited to 100. Delete a query before saving another.";
constexpr std::string_view kUpdateConflict =
    "This query changed or was deleted. Refresh before updating.";
constexpr std::string_view kDeleteConflict =
    "This query changed or was deleted. Refresh before deleting.";

constexpr char kColumns[] =
    "SELECT id,name,sql,connection_label,created_at,updated_at,version,source FROM saved_queries";

std::unexpected<std::string> storage_error() { return fail(std::string(kStorageUnavailable)); }

Result<SavedQuery> read_row(const sqlite::Statement& st) {
  SavedQuery q;
  q.id = st.column_text(0);
  q.name = st.column_text(1);
  q.sql = st.column_text(2);
  q.connection_label = st.column_optional_text(3);
  q.created_at = st.column_int64(4);
  q.updated_at = st.column_int64(5);
  q.version = st.column_int64(6);
  if (auto src = st.column_optional_text(7)) {
    auto kind = workspace::source_from_json_text(*src);
    if (!kind) return storage_error();
    q.source = *kind;
  }
  return q;
}

Result<int64_t> count_on(sqlite::Database& db) {
  auto st = db.prepare("SELECT count(*) FROM saved_queries");
  if (!st) return storage_error();
  auto row = st->step();
  if (!row || !*row) return storage_error();
  return st->column_int64(0);
}

Result<SavedQuery> get_on(sqlite::Database& db, std::string_view id) {
  auto st = db.prepare(std::string(kColumns) + " WHERE id=?1");
  if (!st || !st->bind(1, id)) return storage_error();
  auto row = st->step();
  if (!row || !*row) return storage_error();
  return read_row(*st);
}

// How long the JSON text of a field may be before it is refused unread. SQL: 65,536 bytes, each
// written as a six-byte escape at most, and the quotes. Name: 100 characters of at most twelve
// bytes of escapes each leave room for blanks around it; a name padded with more than 64 KiB of
// them is refused too.
constexpr size_t kMaxSqlText = 6 * 65536 + 2;
constexpr size_t kMaxNameText = 65536;

}  // namespace

std::optional<std::string> check_save_query_text(std::string_view raw_input) {
  auto members = wire::raw_object_members(raw_input);
  if (!members) return std::nullopt;  // the record reader answers for its form
  for (const auto& m : *members) {
    if (m.key == "name" && m.value.size() > kMaxNameText) return std::string(kNameRule);
    if (m.key == "sql" && m.value.size() > kMaxSqlText) return std::string(kSqlRule);
  }
  return std::nullopt;
}

namespace {

// The checks that need no storage, in their order; the trimmed name on success.
Result<std::string> check_input(const SaveQuery& in) {
  std::string_view name = workspace::trim_unicode(in.name);
  // 100 characters are at most 400 bytes: a longer text is refused before it is counted.
  if (name.size() > 400) return fail(std::string(kNameRule));
  auto chars = workspace::scalar_count(name);
  if (!chars || *chars < 1 || *chars > 100 || workspace::has_control(name))
    return fail(std::string(kNameRule));
  if (in.sql.size() > 65536 || workspace::trim_unicode(in.sql).empty() ||
      in.sql.find('\0') != std::string::npos)
    return fail(std::string(kSqlRule));
  if (in.connection_label && is_invalid_connection_label(*in.connection_label))
    return fail(std::string(kLabelRule));
  if (in.id.has_value() != in.expected_version.has_value() ||
      (in.expected_version && *in.expected_version < 1))
    return fail(std::string(kVersionRule));
  return std::string(name);
}

}  // namespace

bool is_invalid_connection_label(std::string_view label) {
  return label.size() > 200 || workspace::has_control(label);
}

Result<std::vector<SavedQuery>> read_saved_queries(workspace::WorkspaceStore& store) {
  using Out = Result<std::vector<SavedQuery>>;
  return workspace::with_connection(store, kStorageUnavailable, [](sqlite::Database& db) -> Out {
    auto st = db.prepare(std::string(kColumns) + " ORDER BY updated_at DESC,id");
    if (!st) return storage_error();
    std::vector<SavedQuery> out;
    while (true) {
      auto row = st->step();
      if (!row) return storage_error();
      if (!*row) break;
      auto q = read_row(*st);
      if (!q) return std::unexpected(q.error());
      out.push_back(std::move(*q));
    }
    return out;
  });
}

Result<SavedQuery> get_saved_query(workspace::WorkspaceStore& store, std::string_view id) {
  return workspace::with_connection(store, kStorageUnavailable,
                                    [&](sqlite::Database& db) { return get_on(db, id); });
}

Result<int64_t> count_saved_queries(workspace::WorkspaceStore& store) {
  return workspace::with_connection(store, kStorageUnavailable,
                                    [](sqlite::Database& db) { return count_on(db); });
}

Result<SavedQuery> save_saved_query(workspace::WorkspaceStore& store, const SaveQuery& in) {
  auto name = check_input(in);
  if (!name) return std::unexpected(name.error());
  auto source = workspace::source_json_text(in.source);
  return workspace::with_connection(
      store, kStorageUnavailable, [&](sqlite::Database& db) -> Result<SavedQuery> {
        int64_t now = workspace::now_ms();
        std::string id;
        if (!in.id) {
          id = workspace::random_uuid();
          auto count = count_on(db);
          if (!count) return std::unexpected(count.error());
          if (*count > 99) return fail(std::string(kLimit));
          auto st = db.prepare(
              "INSERT INTO saved_queries(id,name,sql,connection_label,created_at,updated_at,"
              "version,source) VALUES (?1,?2,?3,?4,?5,?5,1,?6)");
          if (!st || !st->bind_all(id, *name, in.sql, in.connection_label, now, source) ||
              !st->run())
            return storage_error();
        } else {
          id = *in.id;
          auto st = db.prepare(
              "UPDATE saved_queries SET name=?1,sql=?2,connection_label=?3,updated_at=?4,"
              "version=version+1,source=?7 WHERE id=?5 AND version=?6");
          if (!st ||
              !st->bind_all(*name, in.sql, in.connection_label, now, id, *in.expected_version,
                            source) ||
              !st->run())
            return storage_error();
          if (db.changes() == 0) return fail(std::string(kUpdateConflict));
        }
        return get_on(db, id);
      });
}

Result<void> delete_saved_query(workspace::WorkspaceStore& store, std::string_view id,
                                int64_t expected_version) {
  return workspace::with_connection(
      store, kStorageUnavailable, [&](sqlite::Database& db) -> Result<void> {
        auto st = db.prepare("DELETE FROM saved_queries WHERE id=?1 AND version=?2");
        if (!st || !st->bind_all(id, expected_version) || !st->run()) return storage_error();
        if (db.changes() != 1) return fail(std::string(kDeleteConflict));
        return {};
      });
}

Result<std::vector<SavedQuery>> saved_queries_list(const workspace::StoreRef& store) {
  return runtime::run_blocking("Saved query", [store] { return read_saved_queries(*store); });
}

Result<SavedQuery> saved_query_save(const workspace::StoreRef& store, const SaveQuery& input) {
  return runtime::run_blocking("Saved query",
                               [store, input] { return save_saved_query(*store, input); });
}

Result<void> saved_query_delete(const workspace::StoreRef& store, const std::string& id,
                                int64_t expected_version) {
  return runtime::run_blocking("Saved query", [store, id, expected_version] {
    return delete_saved_query(*store, id, expected_version);
  });
}

}  // namespace tessary::saved_queries

namespace tessary::wire {

namespace {
using saved_queries::SavedQuery;
constexpr FieldDesc kSavedQueryFields[] = {
    field<&SavedQuery::id>("id"),
    field<&SavedQuery::name>("name"),
    field<&SavedQuery::sql>("sql"),
    field<&SavedQuery::connection_label>("connectionLabel", Presence::kNullable, WhenAbsent::kNull),
    field<&SavedQuery::source>("source", Presence::kNullable, WhenAbsent::kNull),
    field<&SavedQuery::created_at>("createdAt"),
    field<&SavedQuery::updated_at>("updatedAt"),
    field<&SavedQuery::version>("version"),
};
constexpr RecordDesc kSavedQuery{"SavedQuery", kSavedQueryFields, UnknownKeys::kRefuse,
                                 Forms::kObjectOnly};
}  // namespace

TESSARY_WIRE_DEFINE_RECORD(SavedQuery, kSavedQuery)

}  // namespace tessary::wire

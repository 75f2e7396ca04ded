// The revision store: the `knowledge_revisions` table, its limits, search and the database key.
#include "knowledge/knowledge.hpp"
#include "knowledge/text.hpp"
#include "runtime/uuid.hpp"
#include "saved_connections/saved_connections.hpp"
#include "sqlite/sqlite.hpp"
#include "wire/record.hpp"
#include "runtime/digest.hpp"

namespace tessary::wire {

namespace {
// Keeps each knowledge object as a series of numbered revisions, one JSON payload per table row,
// and computes the hash that stands for a database. A save validates the definition, then in one
// transaction compares the caller's base version with the newest row, measures the room left and
// inserts the next version. Reads parse the payload again, so a damaged row ends as an error and
// not as a partial object. Bindings and live connections get their key from the same function,
// which is what lets them be compared as plain text.
constexpr FieldDesc kRevisionFields[] = {
    field<&knowledge::Revision::id>("id"),
    field<&knowledge::Revision::version>("version"),
    field<&knowledge::Revision::created_at>("createdAt"),
    field<&knowledge::Revision::updated_at>("updatedAt"),
    field<&knowledge::Revision::content_hash>("contentHash"),
    field<&knowledge::Revision::document>("document"),
};
// One descriptor serves both writing and reading, so a change to the field list changes the stored
// payload as well as what older rows must contain to load.
constexpr RecordDesc kRevision{"Revision", kRevisionFields, UnknownKeys::kRefuse,
                               Forms::kObjectOnly};
}  // namespace

TESSARY_WIRE_DEFINE_RECORD(knowledge::Revision, kRevision)

}  // namespace tessary::wire

namespace tessary::knowledge {

namespace {

// Folds a SQLite failure or a row of the wrong shape into one fixed sentence; the underlying error
// text is dropped. The type argument only selects the result type of the caller.
template <class T = void>
Result<T> storage_failure() {
  return fail(std::string(kStorageUnavailable));
}

}  // namespace

std::string serialize_revision(const Revision& r) { return wire::write_json(r); }

std::string serialize_revision_list(const std::vector<Revision>& list) {
  return wire::write_json(list);
}

Result<Revision> read_revision(std::string_view text) { return wire::read_json<Revision>(text); }

// Has three outcomes: an error, an empty optional when the id has no revisions, or the highest
// version number.
Result<std::optional<std::uint32_t>> latest_knowledge_version(sqlite::Database& db,
                                                              std::string_view id) {
  auto st = db.prepare("SELECT max(version) FROM knowledge_revisions WHERE id=?1");
  if (!st || !st->bind(1, id)) return storage_failure<std::optional<std::uint32_t>>();
  auto row = st->step();
  // An aggregate without GROUP BY yields exactly one row even for an unknown id, so a missing row
  // here is a failure and not an absence.
  if (!row || !*row) return storage_failure<std::optional<std::uint32_t>>();
  if (st->column_is_null(0)) return std::optional<std::uint32_t>();
  // SQLite columns can hold any type, and reading text as an integer would convert it silently.
  if (st->column_type(0) != sqlite::Type::kInteger)
    return storage_failure<std::optional<std::uint32_t>>();
  std::int64_t v = st->column_int64(0);
  // Checked before the narrowing cast: 4294967296 would otherwise wrap to 0, which the save path
  // treats as having no revision yet.
  if (v < 0 || v > UINT32_MAX) return storage_failure<std::optional<std::uint32_t>>();
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(v));
}

// Only a missing row gives the not-found sentence. A payload that is not text or does not parse
// counts as a storage failure, so callers can tell a wrong reference from damage.
Result<Revision> load_knowledge_revision(sqlite::Database& db, std::string_view id,
                                         std::uint32_t version) {
  auto st = db.prepare("SELECT payload FROM knowledge_revisions WHERE id=?1 AND version=?2");
  if (!st || !st->bind(1, id) || !st->bind(2, static_cast<std::int64_t>(version)))
    return storage_failure<Revision>();
  auto row = st->step();
  if (!row) return storage_failure<Revision>();
  if (!*row) return fail(std::string(kRevisionNotFound));
  if (st->column_type(0) != sqlite::Type::kText) return storage_failure<Revision>();
  auto rev = read_revision(st->column_text(0));
  if (!rev) return storage_failure<Revision>();
  return std::move(*rev);
}

// The cast to BLOB makes length() count bytes; on text it counts characters, so a two-byte letter
// would count once. On an empty table sum() is NULL, and coalesce turns that into 0.
Result<KnowledgeUsage> knowledge_storage_totals(sqlite::Database& db) {
  auto st = db.prepare(
      "SELECT count(*),coalesce(sum(length(CAST(payload AS BLOB))),0) FROM knowledge_revisions");
  if (!st) return storage_failure<KnowledgeUsage>();
  auto row = st->step();
  if (!row || !*row) return storage_failure<KnowledgeUsage>();
  return KnowledgeUsage{st->column_int64(0), st->column_int64(1)};
}

// Asks whether one more row of the given size fits. Subtracting from the limits avoids an
// overflowing sum: with a limit of 100 bytes and 90 used, 10 more pass and 11 are refused. An
// addition larger than the whole limit makes the right side negative and is refused too.
Result<void> check_knowledge_room(const KnowledgeUsage& usage, std::int64_t added_bytes) {
  if (usage.revisions > kMaxRevisions - 1 || usage.bytes > kMaxPayloadBytes - added_bytes)
    return fail(std::string(kStorageLimit));
  return {};
}

// Runs on the caller's connection, so inside a transaction it counts the same rows that the
// following insert adds to.
Result<void> knowledge_storage_usage(sqlite::Database& db, std::int64_t added_bytes) {
  auto usage = knowledge_storage_totals(db);
  if (!usage) return fail(std::move(usage.error()));
  return check_knowledge_room(*usage, added_bytes);
}

// Returns the newest revision of each object, the most recently inserted first. The search limit
// is in bytes and is applied before lower-casing.
Result<std::vector<Revision>> list_latest_knowledge(workspace::WorkspaceStore& store,
                                                    std::string_view search) {
  if (search.size() > kMaxSearchBytes) return fail(std::string(kSearchTooLong));
  const std::string needle = lower_case(search);
  return workspace::with_connection(
      store, kStorageUnavailable, [&](sqlite::Database& db) -> Result<std::vector<Revision>> {
        // The inner query finds the highest version for the id of the outer row, so older
        // revisions are neither parsed nor searched.
        auto st = db.prepare(
            "SELECT payload, id FROM knowledge_revisions k WHERE version=(SELECT max(version) "
            "FROM knowledge_revisions WHERE id=k.id) ORDER BY rowid DESC");
        if (!st) return storage_failure<std::vector<Revision>>();
        std::vector<Revision> out;
        for (;;) {
          auto row = st->step();
          if (!row) return storage_failure<std::vector<Revision>>();
          if (!*row) break;
          if (st->column_type(0) != sqlite::Type::kText)
            return storage_failure<std::vector<Revision>>();
          auto rev = read_revision(st->column_text(0));
          // The list stays refused, but names the damaged object.
          if (!rev) return fail(workspace::damaged_row_sentence(kStorageUnavailable, st->column_text(1)));
          // Rows are filtered after parsing, so a damaged row fails the list even if it would not
          // have matched. An empty needle skips the serialization and keeps everything.
          if (!needle.empty() &&
              lower_case(serialize_definition(rev->document)).find(needle) == std::string::npos)
            continue;
          out.push_back(std::move(*rev));
        }
        return out;
      });
}

// Turns a scope choice into the binding stored with a document. For a connection the key is
// computed from its saved settings at this moment and kept in the binding. An id that matches no
// saved connection, or an empty list, ends in the final refusal.
Result<Binding> check_knowledge_binding(workspace::WorkspaceStore& store,
                                        const ScopeChoice& choice) {
  if (choice.kind == ScopeChoice::Kind::kGlobal) return Binding{Binding::Kind::kGlobal, {}, {}};
  auto saved = saved_connections::list_saved_connection_configs(store);
  if (!saved) return fail(std::move(saved.error()));
  for (const auto& c : *saved) {
    if (c.id != choice.connection_id) continue;
    auto key = compute_database_key(c.source, c.host, c.port, c.database, c.ssh);
    if (!key) return fail(std::move(key.error()));
    return Binding{Binding::Kind::kConnection, choice.connection_id, std::move(*key)};
  }
  return fail(std::string(kChooseSavedDatabase));
}

// The caller names the version it edited, with 0 for an object that has none. If base and newest
// are both 3, version 4 is written; if the newest is already 4, the save is refused as stale and
// nothing is stored.
Result<Revision> save_knowledge_revision(workspace::WorkspaceStore& store,
                                         const std::optional<std::string>& id,
                                         std::uint32_t base_version, const Definition& document) {
  if (auto ok = validate_knowledge_definition(document); !ok) return fail(std::move(ok.error()));
  // Keeps base_version + 1 within the version limit and clear of wrap-around.
  if (base_version > kMaxVersion - 1) return fail(std::string(kVersionLimit));
  return workspace::with_connection(
      store, kStorageUnavailable, [&](sqlite::Database& db) -> Result<Revision> {
        // Rolled back on every early return, before the lock is released.
        auto tx = sqlite::Transaction::begin(db, sqlite::Transaction::Mode::kDeferred);
        if (!tx) return storage_failure<Revision>();

        std::string object_id;
        if (!id) {
          if (base_version != 0) return fail(std::string(kNewMustStartAtOne));
          object_id = runtime::new_uuid_v4();
        } else {
          if (!runtime::is_uuid_text(*id)) return fail(std::string(kInvalidId));
          object_id = *id;  // kept as given: two spellings of one UUID are two objects
        }

        // Read inside the transaction, so that the version check, the size check and the insert
        // work on one state of the table.
        auto latest = latest_knowledge_version(db, object_id);
        if (!latest) return fail(std::move(latest.error()));
        if (latest->value_or(0) != base_version) return fail(std::string(kStale));

        Revision rev;
        if (base_version == 0) {
          rev.created_at = workspace::now_ms();
        } else {
          // The creation time is carried over from the base revision. Its payload must therefore
          // still be readable, or no successor can be saved.
          auto base = load_knowledge_revision(db, object_id, base_version);
          if (!base) return fail(std::move(base.error()));
          rev.created_at = base->created_at;
        }
        rev.updated_at = workspace::now_ms();
        auto hash = definition_content_hash(document);
        if (!hash) return fail(std::move(hash.error()));
        // The id is moved out here, so the lookups that use object_id have to come before this
        // line.
        rev.id = std::move(object_id);
        rev.version = base_version + 1;
        rev.content_hash = std::move(*hash);
        rev.document = document;

        // Built once all fields are set, because these exact bytes are both measured against the
        // limit and inserted.
        const std::string payload = serialize_revision(rev);
        if (auto fits = knowledge_storage_usage(db, static_cast<std::int64_t>(payload.size()));
            !fits)
          return fail(std::move(fits.error()));

        auto ins =
            db.prepare("INSERT INTO knowledge_revisions(id,version,payload) VALUES (?1,?2,?3)");
        if (!ins || !ins->bind_all(rev.id, static_cast<std::int64_t>(rev.version), payload) ||
            !ins->run())
          return storage_failure<Revision>();
        // Without the commit the insert is rolled back, so the revision is handed out only after
        // it succeeds.
        if (!tx->commit()) return storage_failure<Revision>();
        return rev;
      });
}

// Hashes the JSON text of the value; an exception while writing it becomes an ordinary error
// result.
Result<std::string> json_value_hash(const wire::Value& v) {
  std::string text;
  try {
    text = wire::to_json(v);
  } catch (...) {
    return fail(std::string(kStorageUnavailable));
  }
  return runtime::sha256_hex(text);
}

// Key names, values and explicit nulls all enter the hash. Changing any of them gives databases
// new keys, and bindings already stored stop matching. Text is taken as given, so two spellings of
// one host give two keys.
Result<std::string> compute_database_key(wire::Source source, std::string_view host,
                                         std::uint16_t port, std::string_view database,
                                         const std::optional<wire::SshConfig>& ssh) {
  // An absent path becomes null while an empty one stays an empty string, so the two hash
  // differently.
  auto text_or_null = [](const std::optional<std::string>& s) {
    return s ? wire::Value::string(*s) : wire::Value();
  };
  wire::Value v = wire::Value::object();
  v.add("source", wire::source_value(source));
  v.add("host", wire::Value::string(std::string(host)));
  v.add("port", wire::Value::number(static_cast<std::uint64_t>(port)));
  v.add("database", wire::Value::string(std::string(database)));
  if (ssh) {
    wire::Value s = wire::Value::object();
    s.add("host", wire::Value::string(ssh->host));
    s.add("port", wire::Value::number(static_cast<std::uint64_t>(ssh->port)));
    s.add("user", wire::Value::string(ssh->user));
    s.add("privateKeyPath", text_or_null(ssh->private_key_path));
    s.add("knownHostsPath", text_or_null(ssh->known_hosts_path));
    v.add("ssh", std::move(s));
  } else {
    v.add("ssh", wire::Value());
  }
  return json_value_hash(v);
}

Result<std::string> database_key_of(const wire::ConnectionInput& live) {
  return compute_database_key(live.source, live.host, live.port, live.database, live.ssh);
}

}  // namespace tessary::knowledge

#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "connection_transport/connection_transport.hpp"
#include "saved_connections/rows.hpp"
#include "wire/source.hpp"

namespace tessary::saved_connections {

using namespace detail;

namespace detail {

Result<SavedConnection> read_row(sqlite::Database& db, std::string_view id, std::string_view invalid) {
  auto st = db.prepare("SELECT config FROM connections WHERE id=?1");
  if (!st || !st->bind(1, id)) return storage_error();
  auto row = st->step();
  if (!row) return storage_error();
  if (!*row) return error(kNotFound);
  if (st->column_type(0) != sqlite::Type::kText) return error(invalid);
  auto record = wire::read_saved_connection(st->column_text(0));
  if (!record) return error(invalid);
  return record;
}

Result<void> write_row(sqlite::Database& db, const SavedConnection& record) {
  std::string json = wire::write_saved_connection(record);
  auto st = db.prepare("UPDATE connections SET config=?2 WHERE id=?1");
  if (!st || !st->bind(1, record.id) || !st->bind(2, json) || !st->run()) return storage_error();
  return {};
}

Result<bool> is_snapshot(sqlite::Database& db, std::string_view canonical_path) {
  auto st = db.prepare("SELECT EXISTS(SELECT 1 FROM file_snapshots WHERE path=?1)");
  if (!st || !st->bind(1, canonical_path)) return storage_error();
  auto row = st->step();
  if (!row || !*row) return storage_error();
  return st->column_int64(0) != 0;
}

Result<void> check_name(std::string_view name) {
  // 100 characters are at most 400 bytes: a longer text is refused before it is counted.
  auto count = name.size() > 400 ? std::nullopt : workspace::scalar_count(name);
  if (!count || *count > 100 || workspace::trim_unicode(name).empty()) {
    return error("Give the saved connection a name of 1–100 characters.");
  }
  return {};
}

std::string trimmed_name(std::string_view name) { return std::string(workspace::trim_unicode(name)); }

Result<CredentialVault*> vault_of(WorkspaceStore& store) {
  if (!store.vault()) return storage_error();
  return store.vault().get();
}

}  // namespace detail

namespace {

constexpr std::string_view kImportedReadOnly = "Imported snapshots always remain read-only.";
constexpr std::string_view kFileKindExtras =
    "Local database file connections do not support SSH or client identity.";

// The decoded rows of the connections table as last listed, kept beside the workspace connection
// so that the lookups every MCP call makes (several per call) do not read and decode the table
// again while it is unchanged. Whatever writes the table on this connection (the operations here,
// file snapshots, a test's own statement) is seen by the row-change hook; a commit by another
// connection moves the database's data version. Only what was read outside a transaction is
// kept, so a rolled-back change is never kept; a rollback also forgets the list. Everything here
// is touched under the store's connection lock, which every statement on the connection holds.
struct ListedRecords {
  uint64_t changes = 0;
  bool kept = false;
  uint64_t kept_changes = 0;
  int64_t kept_version = 0;
  std::vector<SavedConnection> records;

  bool current(int64_t version) const {
    return kept && kept_changes == changes && kept_version == version;
  }
  void keep(std::vector<SavedConnection> rows, int64_t version, sqlite::Database& db) {
    kept = db.autocommit();
    kept_changes = changes;
    kept_version = version;
    records = std::move(rows);
  }
};

void note_row_change(void* listed, int, const char*, const char* table, sqlite3_int64) {
  if (std::strcmp(table, "connections") == 0) ++static_cast<ListedRecords*>(listed)->changes;
}

void note_rollback(void* listed) { ++static_cast<ListedRecords*>(listed)->changes; }

ListedRecords& listed_records_of(sqlite::Database& db) {
  static std::mutex mu;
  static std::unordered_map<sqlite3*, std::unique_ptr<ListedRecords>> by_connection;
  ListedRecords* listed = nullptr;
  {
    std::lock_guard l(mu);
    auto& slot = by_connection[db.handle()];
    if (!slot) slot = std::make_unique<ListedRecords>();
    listed = slot.get();
  }
  // A connection opened later at the same address carries no hook of ours yet: the list kept
  // under that address belongs to a database closed since.
  if (sqlite3_update_hook(db.handle(), note_row_change, listed) != listed) {
    listed->kept = false;
    listed->records.clear();
  }
  sqlite3_rollback_hook(db.handle(), note_rollback, listed);
  return *listed;
}

std::optional<int64_t> data_version(sqlite::Database& db) {
  auto st = db.cached("PRAGMA data_version");
  if (!st) return std::nullopt;
  auto row = (*st)->step();
  if (!row || !*row) return std::nullopt;
  return (*st)->column_int64(0);
}

}  // namespace

Result<std::vector<SavedConnection>> list_saved_connection_configs(WorkspaceStore& store) {
  return workspace::with_connection(
      store, workspace::kStorageUnavailable,
      [](sqlite::Database& db) -> Result<std::vector<SavedConnection>> {
        ListedRecords& listed = listed_records_of(db);
        const auto version = data_version(db);
        if (!version) return storage_error();
        if (!listed.current(*version)) {
          auto st = db.cached("SELECT config, id FROM connections ORDER BY rowid DESC");
          if (!st) return storage_error();
          std::vector<SavedConnection> records;
          for (;;) {
            auto row = (*st)->step();
            if (!row) return storage_error();
            if (!*row) break;
            if ((*st)->column_type(0) != sqlite::Type::kText) return storage_error();
            auto record = wire::read_saved_connection((*st)->column_text_view(0));
            // The list stays refused, but it names the row, so that the row can be forgotten.
            if (!record) {
              return fail(workspace::damaged_row_sentence(kMetadataInvalidPreserved,
                                                          (*st)->column_text(1)));
            }
            records.push_back(std::move(*record));
          }
          listed.keep(std::move(records), *version, db);
        }
        std::vector<SavedConnection> out = listed.records;
        for (auto& record : out)
          if (is_read_only_kind(record.source) || record.file_import) record.read_only = true;
        return out;
      });
}

Result<SavedConnection> find_saved_connection(WorkspaceStore& store, std::string_view id) {
  return workspace::with_connection(store, workspace::kStorageUnavailable,
                                    [&](sqlite::Database& db) { return read_row(db, id); });
}

Result<SavedConnection> insert_saved_connection(WorkspaceStore& store, std::string_view name,
                                                const ConnectionInput& input) {
  if (auto v = connection_transport::validate_connection_input(input); !v) {
    return std::unexpected(v.error());
  }
  const bool file_kind = is_file_kind(input.source);
  if (file_kind && (input.ssh || input.client_identity)) return error(kFileKindExtras);
  if (auto n = check_name(name); !n) return std::unexpected(n.error());
  auto vault = vault_of(store);
  if (!vault) return std::unexpected(vault.error());

  SavedConnection record;
  record.id = workspace::random_uuid();
  if (connection_transport::kind_settings(input.source).file_snapshots) {
    auto meta = workspace::load_file_snapshot_metadata(store, input.database);
    if (!meta) return std::unexpected(meta.error());
    record.file_import = std::move(*meta);
  }
  record.source = input.source;
  record.name = trimmed_name(name);
  record.host = input.host;
  record.port = input.port;
  record.database = input.database;
  record.user = input.user;
  record.tls = input.tls;
  record.read_only = input.read_only || is_read_only_kind(input.source) || record.file_import;
  record.managed_profile = input.managed_profile;
  record.ca_certificate = input.ca_certificate;
  record.ssh = input.ssh;
  if (input.client_identity) {
    record.client_identity =
        wire::SavedClientIdentity{input.client_identity->path, !input.client_identity->password.empty()};
  }
  record.created_at = workspace::now_ms();
  record.favorite = false;
  record.restore_on_startup = true;
  if (!file_kind) record.credential_format = std::string(kBundleFormat);
  const std::string json = wire::write_saved_connection(record);

  // The vault is called between short holds of the connection lock, never under it: a keyring
  // that waits (for a prompt, or forever) must not hold up the history and every other store
  // operation. The order still leaves no secret behind a crash: the entry is marked pending, the
  // vault written, then the row written and the mark cleared in one transaction. A row never
  // names an entry that was not written, and an entry no row names stays marked for the next
  // open to remove.
  auto below_limit = [&](sqlite::Database& db) -> Result<void> {
    auto count = db.prepare("SELECT count(*) FROM connections");
    if (!count) return storage_error();
    auto row = count->step();
    if (!row || !*row) return storage_error();
    if (count->column_int64(0) >= 100) {
      return error("Saved connection limit reached (100). Forget an unused connection first.");
    }
    return {};
  };
  auto clear_pending = [&] {
    (void)workspace::with_connection(store, workspace::kStorageUnavailable,
                                     [&](sqlite::Database& db) -> Result<void> {
                                       (void)workspace::clear_vault_entry_pending(db, record.id);
                                       return {};
                                     });
  };
  if (auto room = workspace::with_connection(
          store, workspace::kStorageUnavailable, [&](sqlite::Database& db) -> Result<void> {
            if (auto r = below_limit(db); !r) return r;
            if (!file_kind && !workspace::mark_vault_entry_pending(db, record.id)) {
              return storage_error();
            }
            return {};
          });
      !room) {
    return std::unexpected(room.error());
  }
  if (!file_kind) {
    std::optional<std::string> passphrase;
    if (input.client_identity && !input.client_identity->password.empty()) {
      passphrase = input.client_identity->password;
    }
    auto written = write_verified_credential_bundle(**vault, record.id, input.password, passphrase);
    if (!written) {
      if ((*vault)->delete_secret(record.id)) clear_pending();
      return std::unexpected(written.error());
    }
  }
  auto inserted = workspace::with_connection(
      store, workspace::kStorageUnavailable, [&](sqlite::Database& db) -> Result<SavedConnection> {
        if (!db.exec("BEGIN IMMEDIATE")) return storage_error();
        // Counted again: another save may have filled the last place meanwhile.
        auto room = below_limit(db);
        if (room) {
          auto ins = db.prepare("INSERT INTO connections(id,config) VALUES (?1,?2)");
          if (ins && ins->bind(1, record.id) && ins->bind(2, json) && ins->run() &&
              (file_kind || workspace::clear_vault_entry_pending(db, record.id)) &&
              db.exec("COMMIT")) {
            return record;
          }
        }
        (void)db.exec("ROLLBACK");
        if (!room) return std::unexpected(room.error());
        return storage_error();
      });
  if (inserted || file_kind) return inserted;
  if ((*vault)->delete_secret(record.id)) {
    clear_pending();
    return inserted;
  }
  return error(
      "Connection metadata could not be saved and vault cleanup failed. A password entry "
      "may remain under the tessary vault service; no password was written to SQLite.");
}

Result<SavedConnection> set_saved_connection_read_only_record(WorkspaceStore& store,
                                                              std::string_view id, bool read_only) {
  return workspace::with_connection(
      store, workspace::kStorageUnavailable, [&](sqlite::Database& db) -> Result<SavedConnection> {
        auto record = read_row(db, id);
        if (!record) return record;
        if (!read_only && is_read_only_kind(record->source)) {
          return fail(fmt::format("{} connections are read-only.",
                                  wire::source_display_name(record->source)));
        }
        if (record->file_import) {
          if (!read_only) return error(kImportedReadOnly);
        } else if (connection_transport::kind_settings(record->source).file_snapshots) {
          auto canonical = workspace::snapshot_path_text(record->database);
          if (!canonical) return std::unexpected(canonical.error());
          auto snapshot = is_snapshot(db, *canonical);
          if (!snapshot) return std::unexpected(snapshot.error());
          if (*snapshot && !read_only) return error(kImportedReadOnly);
        }
        record->read_only = read_only || is_read_only_kind(record->source);
        if (auto w = write_row(db, *record); !w) return std::unexpected(w.error());
        return record;
      });
}

Result<SavedConnection> update_saved_connection_field(WorkspaceStore& store, std::string_view id,
                                                      bool restore_on_startup) {
  return workspace::with_connection(
      store, workspace::kStorageUnavailable, [&](sqlite::Database& db) -> Result<SavedConnection> {
        auto record = read_row(db, id);
        if (!record) return record;
        record->restore_on_startup = restore_on_startup;
        if (auto w = write_row(db, *record); !w) return std::unexpected(w.error());
        return record;
      });
}

Result<void> delete_saved_connection(WorkspaceStore& store, std::string_view id) {
  auto vault = vault_of(store);
  if (!vault) return std::unexpected(vault.error());
  // The row goes in the same transaction that marks its entries pending, so that a crash at any
  // point leaves either the row with its secrets or no row and marked entries, which the next
  // open removes; never a row whose password is gone. The vault entries are deleted after that
  // transaction, outside the connection lock.
  auto in_transaction = [](sqlite::Database& db, auto&& body) -> bool {
    if (!db.exec("BEGIN IMMEDIATE")) return false;
    if (body() && db.exec("COMMIT")) return true;
    (void)db.exec("ROLLBACK");
    return false;
  };
  std::string config;
  std::vector<std::string> entries;
  auto removed = workspace::with_connection(
      store, workspace::kStorageUnavailable, [&](sqlite::Database& db) -> Result<void> {
        // The row is taken as stored text: a damaged row can be forgotten too. Its entries are
        // the ones a readable record names; for a record that does not read, the entry under
        // its own id (the default credential identifier).
        bool config_is_text = false;
        {
          auto st = db.prepare("SELECT config FROM connections WHERE id=?1");
          if (!st || !st->bind(1, id)) return storage_error();
          auto row = st->step();
          if (!row) return storage_error();
          if (!*row) return error(kNotFound);
          config_is_text = st->column_type(0) == sqlite::Type::kText;
          config = st->column_text(0);
        }
        if (auto record = wire::read_saved_connection(config); record && config_is_text) {
          entries = record->retired_credential_ids;
          bool has_entry = !(is_file_kind(record->source) && !record->credential_id &&
                             !record->credential_format);
          if (has_entry) entries.push_back(credential_id_of(*record));
        } else {
          entries.push_back(std::string(id));
        }
        bool done = in_transaction(db, [&] {
          for (const auto& e : entries)
            if (!workspace::mark_vault_entry_pending(db, e)) return false;
          auto del = db.prepare("DELETE FROM connections WHERE id=?1");
          return del && del->bind(1, id) && del->run();
        });
        if (!done) return storage_error();
        return {};
      });
  if (!removed) return removed;

  for (const auto& e : entries) {
    if (auto d = (*vault)->delete_secret(e); !d) {
      // The vault kept a secret: put the row back, so the user can retry the forget. If that
      // fails too, the row stays gone; its entries stay marked and the next open removes them.
      (void)workspace::with_connection(
          store, workspace::kStorageUnavailable, [&](sqlite::Database& db) -> Result<void> {
            (void)in_transaction(db, [&] {
              auto ins = db.prepare("INSERT INTO connections(id,config) VALUES (?1,?2)");
              if (!ins || !ins->bind(1, id) || !ins->bind(2, config) || !ins->run()) return false;
              for (const auto& m : entries)
                if (!workspace::clear_vault_entry_pending(db, m)) return false;
              return true;
            });
            return {};
          });
      return d;
    }
  }
  (void)workspace::with_connection(store, workspace::kStorageUnavailable,
                                   [&](sqlite::Database& db) -> Result<void> {
                                     for (const auto& e : entries)
                                       (void)workspace::clear_vault_entry_pending(db, e);
                                     return {};
                                   });
  return {};
}

Result<SavedConnection> update_connection_organization_record(
    WorkspaceStore& store, std::string_view id, const wire::ConnectionOrganization& organization) {
  std::optional<std::string> group;
  if (organization.group) {
    std::string_view trimmed = workspace::trim_unicode(*organization.group);
    auto count = trimmed.size() > 320 ? std::nullopt : workspace::scalar_count(trimmed);
    if (!count || (*count > 0 && (*count > 80 || workspace::has_control(trimmed)))) {
      return error("Use a group name of up to 80 characters without control characters.");
    }
    if (!trimmed.empty()) group = std::string(trimmed);
  }
  if (organization.environment) {
    static constexpr std::string_view kLabels[] = {"local", "testing", "staging", "production",
                                                   "development"};
    if (std::find(std::begin(kLabels), std::end(kLabels), *organization.environment) ==
        std::end(kLabels)) {
      return error("Choose a supported connection environment.");
    }
  }
  return workspace::with_connection(
      store, workspace::kStorageUnavailable, [&](sqlite::Database& db) -> Result<SavedConnection> {
        auto record = read_row(db, id, kMetadataInvalidPreserved);
        if (!record) return record;
        record->favorite = organization.favorite;
        record->group = group;
        record->environment = organization.environment;
        if (auto w = write_row(db, *record); !w) return std::unexpected(w.error());
        return record;
      });
}

}  // namespace tessary::saved_connections

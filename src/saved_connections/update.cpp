#include "connection_transport/connection_transport.hpp"
#include "saved_connections/rows.hpp"

namespace tessary::saved_connections {

using namespace detail;

namespace {

constexpr std::string_view kImmutable =
    "Imported file connections are immutable; use Refresh to create a new snapshot.";
constexpr std::string_view kTypeChange = "Connection type cannot be changed. Add a new connection instead.";
constexpr std::string_view kPassphraseUnavailable =
    "Saved client identity passphrase is unavailable. Enter it again before changing this "
    "connection.";
constexpr std::string_view kDbCredentialUnavailable =
    "Saved database credential is unavailable. Enter the existing database password before "
    "changing this connection.";

bool is_search_kind(wire::Source s) {
  return connection_transport::kind_settings(s).auth_mode_credentials;
}

bool blank_or_absent_equal(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a == b;
}

bool ssh_equal(const std::optional<wire::SshConfig>& a, const std::optional<wire::SshConfig>& b) {
  if (!a || !b) return !a && !b;
  return ssh_config_equals(*a, *b);
}

// An imported file connection accepts a new name only: the same target, no secrets typed.
bool same_imported_target(const SavedConnection& s, const ConnectionInput& in) {
  bool identity_same = (!s.client_identity && !in.client_identity) ||
                       (s.client_identity && in.client_identity &&
                        s.client_identity->path == in.client_identity->path &&
                        in.client_identity->password.empty());
  return in.source == s.source && in.host == s.host && in.port == s.port &&
         in.database == s.database && in.user == s.user && in.tls == s.tls &&
         in.managed_profile == s.managed_profile &&
         blank_or_absent_equal(in.ca_certificate, s.ca_certificate) && ssh_equal(in.ssh, s.ssh) &&
         identity_same && in.password.empty();
}

// The rollback that follows a failed step inside the transaction; its own failure changes nothing
// the caller can act on.
void rollback(sqlite::Database& db) { (void)db.exec("ROLLBACK"); }

}  // namespace

namespace {

// What an update will write: the new record and, when the secrets rotate, the new entry's text.
struct UpdatePlan {
  SavedConnection record;
  bool rotation = false;
  std::string secret;
};

// Works out the update from the stored record and the input, reading saved secrets from the
// vault where the update keeps them. Touches no database: callers hold no lock meanwhile.
// `snapshot` says whether an input of a snapshot kind names a registered file snapshot (or why
// that could not be told).
Result<UpdatePlan> plan_update(CredentialVault& vault, const SavedConnection& stored,
                               std::string_view name, const ConnectionInput& input,
                               const Result<bool>& snapshot) {
  const wire::Source kind = input.source;
  bool auth_cleared = false;
  if (is_search_kind(kind)) {
    auto check = resolve_search_credential_input(vault, stored, input);
    if (!check) return std::unexpected(check.error());
    auth_cleared = read_auth_mode(input.database) == "none" &&
                   read_auth_mode(stored.database) != "none";
  } else if (is_read_only_kind(kind)) {
    ConnectionInput copy = input;
    if (copy.password.empty()) {
      auto saved = read_credential_bundle(vault, stored);
      if (!saved) return std::unexpected(saved.error());
      copy.password = std::move(saved->db_password);
    }
    if (auto v = connection_transport::validate_connection_input(copy); !v) {
      return std::unexpected(v.error());
    }
  }

  UpdatePlan plan{stored, false, {}};
  SavedConnection& record = plan.record;
  if (stored.file_import) {
    if (!input.read_only) return error("Imported snapshots always remain read-only.");
    if (!same_imported_target(stored, input)) return error(kImmutable);
    record.name = trimmed_name(name);
    record.read_only = true;
    return plan;
  }

  if (is_file_kind(kind) && (input.ssh || input.client_identity)) {
    return error("Local database file connections do not support SSH or client identity.");
  }
  if (!snapshot) return std::unexpected(snapshot.error());
  if (*snapshot) return error(kImmutable);
  if (kind != stored.source) return error(kTypeChange);

  const bool new_password = !input.password.empty();
  const bool new_passphrase = input.client_identity && !input.client_identity->password.empty();
  const bool same_identity_path = stored.client_identity && input.client_identity &&
                                  stored.client_identity->path == input.client_identity->path;
  const bool identity_kept = same_identity_path && !new_passphrase;
  const bool identity_changed =
      bool(stored.client_identity) != bool(input.client_identity) ||
      (stored.client_identity && input.client_identity && !same_identity_path) ||
      (same_identity_path && new_passphrase);
  const bool bundle_next = input.client_identity || stored.credential_format == kBundleFormat;
  const bool format_upgrade = input.client_identity && stored.credential_format != kBundleFormat;
  plan.rotation = auth_cleared || new_password || identity_changed || format_upgrade;

  record.name = trimmed_name(name);
  record.host = input.host;
  record.port = input.port;
  record.database = input.database;
  record.user = input.user;
  record.tls = input.tls;
  record.managed_profile = input.managed_profile;
  record.ca_certificate = input.ca_certificate;
  record.ssh = input.ssh;
  record.read_only = input.read_only || is_read_only_kind(kind);
  if (!input.client_identity) {
    record.client_identity.reset();
  } else {
    bool has_password = identity_kept ? stored.client_identity->has_password : new_passphrase;
    record.client_identity = wire::SavedClientIdentity{input.client_identity->path, has_password};
  }
  if (!plan.rotation) return plan;

  std::optional<SavedSecrets> saved;
  bool read_needed = (!auth_cleared && bundle_next && !new_password) ||
                     (same_identity_path && stored.client_identity->has_password && !new_passphrase);
  if (read_needed) {
    auto r = read_credential_bundle(vault, stored);
    if (!r) {
      return fail(std::string(new_password ? kPassphraseUnavailable : kDbCredentialUnavailable) +
                  " " + r.error());
    }
    saved = std::move(*r);
  }
  record.retired_credential_ids.push_back(credential_id_of(stored));
  record.credential_id = workspace::random_uuid();
  std::string db_secret;
  if (auth_cleared) {
    db_secret.clear();
  } else if (new_password) {
    db_secret = input.password;
  } else if (saved) {
    db_secret = saved->db_password;
  } else {
    return error(kDbCredentialUnavailable);
  }
  if (bundle_next) record.credential_format = std::string(kBundleFormat);
  else record.credential_format.reset();
  std::optional<std::string> passphrase;
  if (input.client_identity) {
    if (new_passphrase) passphrase = input.client_identity->password;
    else if (same_identity_path && saved && saved->client_identity_password)
      passphrase = saved->client_identity_password;
    if (record.client_identity->has_password && !passphrase) return error(kPassphraseUnavailable);
  }
  if (bundle_next) {
    auto text = write_credential_bundle(db_secret, passphrase);
    if (!text) return storage_error();
    plan.secret = std::move(*text);
  } else {
    plan.secret = std::move(db_secret);
  }
  return plan;
}

}  // namespace

Result<SavedConnection> update_saved_connection(WorkspaceStore& store, std::string_view id,
                                                std::string_view name, const ConnectionInput& input) {
  const wire::Source kind = input.source;
  if (!is_read_only_kind(kind)) {
    if (auto v = connection_transport::validate_connection_input(input); !v) {
      return std::unexpected(v.error());
    }
  }
  if (auto n = check_name(name); !n) return std::unexpected(n.error());
  auto vault_ptr = vault_of(store);
  if (!vault_ptr) return std::unexpected(vault_ptr.error());
  CredentialVault& vault = **vault_ptr;

  // The vault is called only between holds of the connection lock, never under it: a keyring
  // that waits (for a prompt, or forever) must not hold up the history and every other store
  // operation. The row is written only when it is still the one the plan was made from; when a
  // concurrent change moved it, the update is worked out again from the new row.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    struct Read {
      SavedConnection stored;
      Result<bool> snapshot = false;
    };
    auto read = workspace::with_connection(
        store, workspace::kStorageUnavailable, [&](sqlite::Database& db) -> Result<Read> {
          auto stored = read_row(db, id);
          if (!stored) return std::unexpected(stored.error());
          Read out{std::move(*stored), false};
          if (!out.stored.file_import && connection_transport::kind_settings(kind).file_snapshots) {
            auto canonical = workspace::snapshot_path_text(input.database);
            if (!canonical) out.snapshot = std::unexpected(canonical.error());
            else out.snapshot = is_snapshot(db, *canonical);
          }
          return out;
        });
    if (!read) return std::unexpected(read.error());
    const std::string stored_json = wire::write_saved_connection(read->stored);

    auto plan = plan_update(vault, read->stored, name, input, read->snapshot);
    if (!plan) return std::unexpected(plan.error());
    SavedConnection& record = plan->record;
    // The new entry is written (and read back) before the row names it.
    if (plan->rotation) {
      if (auto v = verify_vault_write(vault, *record.credential_id, plan->secret); !v) {
        return std::unexpected(v.error());
      }
    }
    enum class Write { kDone, kMoved };
    auto written = workspace::with_connection(
        store, workspace::kStorageUnavailable, [&](sqlite::Database& db) -> Result<Write> {
          auto now = read_row(db, id);
          if (!now) return std::unexpected(now.error());
          if (wire::write_saved_connection(*now) != stored_json) return Write::kMoved;
          if (!db.exec("BEGIN DEFERRED")) return storage_error();
          if (auto w = write_row(db, record); !w) {
            rollback(db);
            return std::unexpected(w.error());
          }
          if (!db.exec("COMMIT")) {
            rollback(db);
            return storage_error();
          }
          return Write::kDone;
        });
    if (!written || *written == Write::kMoved) {
      // The new entry is named by no row: it goes again.
      if (plan->rotation) {
        if (auto d = vault.delete_secret(*record.credential_id); !d) return std::unexpected(d.error());
      }
      if (!written) return std::unexpected(written.error());
      if (attempt == kAttempts) return storage_error();
      continue;
    }
    if (plan->rotation) {
      const auto before = record.retired_credential_ids;
      std::vector<std::string> left;
      for (const auto& retired : before) {
        if (!vault.delete_secret(retired)) left.push_back(retired);
      }
      record.retired_credential_ids = std::move(left);
      // The list on disk stays longer when this write fails; the reply then matches it.
      auto shortened = workspace::with_connection(
          store, workspace::kStorageUnavailable,
          [&](sqlite::Database& db) -> Result<void> { return write_row(db, record); });
      if (!shortened) record.retired_credential_ids = before;
    }
    return record;
  }
}

}  // namespace tessary::saved_connections

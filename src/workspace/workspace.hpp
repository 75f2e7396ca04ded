// The workspace database: the one local SQLite database every service keeps its state in.
//
// Owns: `workspace.sqlite` (write-ahead log, foreign keys on, secure delete, 2 s busy time-out),
// its lock file `workspace.lock` (held exclusively for the store's whole life, so a second process
// cannot open the same workspace), the schema at version 16 with the tables of every service,
// the repairs made on every open, the `file-snapshots` folder, the query history table and the
// file snapshot registry.
// Locks: one connection lock (a PoisonableMutex around the connection). Every store operation
// holds it from its first statement to its last; an operation that ends by an exception leaves
// it poisoned and every later operation answers its storage sentence. Lock order: the settings
// lock, then the provider-key lock, then the connection lock; a holder of the connection lock
// takes neither of the others.
// Store operations block: asynchronous callers run them on the blocking pool
// (runtime::run_blocking("<Area>", ...)), as the command bodies here do.
// Never: closes or reopens the store while the process runs; holds a lock across a return.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/poisonable_mutex.hpp"
#include "runtime/result.hpp"
#include "sqlite/sqlite.hpp"
#include "vault/credential_vault.hpp"
#include "wire/codec.hpp"
#include "wire/source.hpp"

namespace tessary::wire {
struct FileImportMetadata;
struct QueryResult;
struct SavedConnection;
}  // namespace tessary::wire

namespace tessary::workspace {

// The storage sentence of the workspace operations.
inline constexpr std::string_view kStorageUnavailable =
    "Local workspace storage is unavailable. No database action was executed.";
inline constexpr std::string_view kAlreadyOpen =
    "This workspace is already open in another tessary process. Close that process before "
    "opening it again.";
inline constexpr std::string_view kNewerVersion =
    "This workspace was created by a newer tessary version. Its data has been preserved; use a "
    "compatible version.";

// The schema version this build reads and writes.
inline constexpr int64_t kSchemaVersion = 16;

// The exclusive lock on `workspace.lock`: unlocked, then closed, when released.
class WorkspaceLock {
 public:
  WorkspaceLock() = default;
  explicit WorkspaceLock(int fd) : fd_(fd) {}
  WorkspaceLock(WorkspaceLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  WorkspaceLock& operator=(WorkspaceLock&&) = delete;
  WorkspaceLock(const WorkspaceLock&) = delete;
  ~WorkspaceLock();

 private:
  int fd_ = -1;
};

class WorkspaceStore {
 public:
  using ProviderKeys = std::map<std::string, std::string>;

  WorkspaceStore(WorkspaceLock lock, std::filesystem::path snapshot_dir,
                 std::shared_ptr<vault::CredentialVault> vault, sqlite::Database db);
  WorkspaceStore(const WorkspaceStore&) = delete;
  WorkspaceStore& operator=(const WorkspaceStore&) = delete;

  // The connection, reachable only under its lock. Prefer with_connection() below.
  runtime::PoisonableMutex<sqlite::Database>& connection() { return connection_; }
  // Held for the whole of every settings operation.
  runtime::PoisonableMutex<std::monostate>& settings_lock() { return settings_lock_; }
  // Provider API keys kept for this process only; never written to the database.
  runtime::PoisonableMutex<ProviderKeys>& session_provider_keys() { return provider_keys_; }
  // The vault chosen at start-up (null only where none was given, as in tests of the store).
  const std::shared_ptr<vault::CredentialVault>& vault() const { return vault_; }
  // Where imported file snapshots live.
  const std::filesystem::path& snapshot_dir() const { return snapshot_dir_; }
  // Every history row below this rowid has lost its SQL text (0: not known yet). Read and
  // written only under the connection's lock.
  int64_t& history_text_gone_below() { return history_text_gone_below_; }

 private:
  // Released in reverse order: the connection first, the lock file last.
  WorkspaceLock lock_;
  std::filesystem::path snapshot_dir_;
  std::shared_ptr<vault::CredentialVault> vault_;
  runtime::PoisonableMutex<std::monostate> settings_lock_;
  runtime::PoisonableMutex<ProviderKeys> provider_keys_;
  runtime::PoisonableMutex<sqlite::Database> connection_;
  int64_t history_text_gone_below_ = 0;
};

using StoreRef = std::shared_ptr<WorkspaceStore>;

// Locks, opens, migrates and repairs the workspace at `database_path` (`…/workspace.sqlite`),
// makes the database file private (0600) even when it existed, removes the vault entries that an
// interrupted save or forget left marked (see mark_vault_entry_pending), and hands it the shared
// vault. Called once per process during start-up, after the data folder
// exists; fails with one of the three sentences above and then leaves nothing locked or open.
Result<StoreRef> open_workspace_db(const std::filesystem::path& database_path,
                                   std::shared_ptr<vault::CredentialVault> vault = nullptr);

// Vault entries in flight. A save records the entry it is about to write before it writes the
// vault, and clears the mark in the transaction that writes the row naming it; a forget marks the
// row's entries in the transaction that deletes the row, and clears the marks once the vault has
// removed them. Opening the workspace removes every entry still marked, so a crash between the
// two never leaves a secret that no row names. Callers hold the connection lock; false on a
// storage failure.
bool mark_vault_entry_pending(sqlite::Database& db, std::string_view credential_id);
bool clear_vault_entry_pending(sqlite::Database& db, std::string_view credential_id);

// The shape of every store operation: takes the connection lock (a poisoned lock gives
// `storage_message` at once), runs `fn` on the connection and returns its result. An exception
// leaving `fn` poisons the lock and gives `storage_message`.
template <class Fn>
auto with_connection(WorkspaceStore& store, std::string_view storage_message, Fn&& fn)
    -> decltype(fn(std::declval<sqlite::Database&>())) {
  try {
    auto guard = store.connection().lock();
    if (!guard) return fail(std::string(storage_message));
    return fn(**guard);
  } catch (...) {
    return fail(std::string(storage_message));
  }
}

// Runs one fixed statement that takes no parameters and returns no rows; the number of changed
// rows. A statement with parameters or one that returns a row is refused.
sqlite::Expected<int64_t> execute_workspace_sql(sqlite::Database& db, std::string_view sql);

// A random version-4 UUID in lower-case hyphenated text.
std::string random_uuid();

// The stored form of a connection kind: its JSON text, the lower-case name in double quotes.
std::string source_json_text(wire::Source source);
std::optional<std::string> source_json_text(const std::optional<wire::Source>& source);
// The kind read back from its stored text with the reader of `Source` (white space around it
// allowed); none when the reader refuses the text.
std::optional<wire::Source> source_from_json_text(std::string_view text);

// Rules on user text shared by the stores. Unicode white space is the White_Space property;
// control characters are U+0000-U+001F and U+007F-U+009F.
bool is_unicode_space(char32_t c);
bool is_control(char32_t c);
// `text` without leading and trailing Unicode white space (unchanged when not valid UTF-8).
std::string_view trim_unicode(std::string_view text);
// The number of Unicode scalar values, or none when the text is not valid UTF-8.
std::optional<std::size_t> scalar_count(std::string_view text);
// True when the text holds a control character (text that is not valid UTF-8 counts as one).
bool has_control(std::string_view text);

// `sentence` followed by " Damaged record: <id>." so that a refused list names the row that a
// user can then forget. An id that is not 1 to 64 bytes of A-Z, a-z, 0-9, "-" and "_" is shown
// as "(unreadable)": a damaged row's id is outside text too.
std::string damaged_row_sentence(std::string_view sentence, std::string_view id);

// Wall time in milliseconds since the Unix epoch, 0 when the clock reads earlier.
int64_t now_ms();

// ---- Query history --------------------------------------------------------------------------

inline constexpr std::string_view kClearWhileRunning =
    "Wait for running queries to finish before clearing history.";

// One history row as listed.
struct QueryHistoryEntry {
  std::string id;
  std::string connection_label;
  std::optional<wire::Source> source;
  std::optional<std::string> sql;
  std::string status;
  int64_t started_at = 0;
  std::optional<int64_t> duration_ms;
  std::optional<int64_t> returned_rows;
  bool truncated = false;
  friend bool operator==(const QueryHistoryEntry&, const QueryHistoryEntry&) = default;
};

// Writes a running row and prunes the table (500 finished rows, SQL text for the newest 100,
// text over 65,536 bytes stored as NULL).
Result<void> insert_query_history(WorkspaceStore& store, std::string_view query_id,
                                  std::string_view connection_label,
                                  std::optional<std::string_view> sql,
                                  std::optional<wire::Source> source);
Result<void> finish_query_history(WorkspaceStore& store, std::string_view query_id,
                                  std::string_view status, uint64_t duration_ms,
                                  std::optional<int64_t> returned_rows, bool truncated);
// Newest first, at most 500.
Result<std::vector<QueryHistoryEntry>> list_query_history(WorkspaceStore& store);
Result<void> clear_query_history_rows(WorkspaceStore& store);

// Command bodies: run the operation on the blocking pool ("History task interrupted." when the
// work is lost).
Result<std::vector<QueryHistoryEntry>> query_history(const StoreRef& store);
Result<void> clear_query_history(const StoreRef& store);

// ---- Offered to the readers and connectors ---------------------------------------------------

// A date-time that carries a UTC offset as "YYYY-MM-DD HH:MM:SS[.fff|.ffffff|.fffffffff]+HH:MM":
// the local time at that offset, the fraction in the fewest of 3, 6 or 9 digits that hold it
// (none when zero), and the offset's sign, hours and minutes.
std::string format_date_time_text(std::chrono::sys_time<std::chrono::nanoseconds> instant,
                                  std::chrono::seconds utc_offset);

// The result a connector starts from: no columns, no rows, nothing truncated, and the whole
// milliseconds elapsed since `start` (on the runtime's steady clock) as its duration.
wire::QueryResult empty_query_result(runtime::SteadyTime start);

// ---- File snapshots ---------------------------------------------------------------------------

inline constexpr std::string_view kSnapshotPathUnavailable =
    "The managed snapshot path is unavailable.";

// The canonical text of an existing path (absolute, links resolved, malformed UTF-8 replaced by
// U+FFFD): the one form under which a snapshot is registered and looked up.
Result<std::string> snapshot_path_text(const std::filesystem::path& path);
// True when the path is a registered snapshot, active or not.
Result<bool> is_file_snapshot_path(WorkspaceStore& store, const std::filesystem::path& path);
// The metadata of the newest snapshot registered at the path, or none.
Result<std::optional<wire::FileImportMetadata>> load_file_snapshot_metadata(
    WorkspaceStore& store, const std::filesystem::path& path);
// The kind whose file connections hold imported snapshots. The connector table sits above this
// module, so start-up installs the reader (lib::register_connectors); until then no kind does,
// and no snapshot is registered.
void set_file_snapshot_kind_reader(std::function<std::optional<wire::Source>()> reader);
// Registers a published snapshot: as a new read-only file connection of the snapshot kind (no
// `saved_id`), or as the new content of the file connection `saved_id`, whose metadata version
// it must follow by one. The connection record and the snapshot row are written in one
// transaction; older snapshots of a refreshed connection become inactive. Returns the record as
// written.
Result<wire::SavedConnection> save_file_connection(WorkspaceStore& store, std::string_view name,
                                                   const wire::FileImportMetadata& metadata,
                                                   const std::filesystem::path& snapshot_path,
                                                   const std::optional<std::string>& saved_id);

}  // namespace tessary::workspace

namespace tessary::wire {
// Written as the reply object of `query_history`, every key present.
TESSARY_WIRE_RECORD(workspace::QueryHistoryEntry);
}  // namespace tessary::wire

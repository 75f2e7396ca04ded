#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/random.h>

#include <cerrno>
#include <random>

#include "runtime/clock.hpp"
#include "workspace/migrations.hpp"
#include "workspace/workspace.hpp"

namespace tessary::workspace {

namespace {

std::string G() { return std::string(kStorageUnavailable); }

// Creates `dir` and any missing parents, private to the user (0700); existing folders are left
// as they are.
bool create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir && !create_private_dirs(parent)) return false;
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  return errno == EEXIST && std::filesystem::is_directory(dir, ec);
}

constexpr std::string_view kPendingVaultEntriesTable =
    "CREATE TABLE IF NOT EXISTS pending_vault_entries (credential_id TEXT PRIMARY KEY)";

void remove_pending_vault_entries(sqlite::Database& db, vault::CredentialVault& vault) {
  std::vector<std::string> ids;
  {
    auto st = db.prepare("SELECT credential_id FROM pending_vault_entries");
    if (!st) return;
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
      ids.push_back(st->column_text(0));
    }
  }
  for (const auto& id : ids) {
    if (!vault.delete_secret(id)) continue;
    (void)clear_vault_entry_pending(db, id);
  }
}

}  // namespace

bool mark_vault_entry_pending(sqlite::Database& db, std::string_view credential_id) {
  auto st = db.prepare("INSERT OR IGNORE INTO pending_vault_entries(credential_id) VALUES (?1)");
  return st && st->bind(1, credential_id) && st->run();
}

bool clear_vault_entry_pending(sqlite::Database& db, std::string_view credential_id) {
  auto st = db.prepare("DELETE FROM pending_vault_entries WHERE credential_id=?1");
  return st && st->bind(1, credential_id) && st->run();
}

WorkspaceLock::~WorkspaceLock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

WorkspaceStore::WorkspaceStore(WorkspaceLock lock, std::filesystem::path snapshot_dir,
                               std::shared_ptr<vault::CredentialVault> vault, sqlite::Database db)
    : lock_(std::move(lock)),
      snapshot_dir_(std::move(snapshot_dir)),
      vault_(std::move(vault)),
      connection_(std::move(db)) {}

std::string random_uuid() {
  // Straight from the kernel's generator: no per-thread library state on the pool threads.
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      std::random_device rd;
      for (auto& c : b) c = static_cast<unsigned char>(rd());
      break;
    }
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xf]);
  }
  return out;
}

int64_t now_ms() {
  int64_t ms = runtime::wall_now_ms();
  return ms < 0 ? 0 : ms;
}

sqlite::Expected<int64_t> execute_workspace_sql(sqlite::Database& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (st->parameter_count() != 0)
    return std::unexpected(sqlite::Error{21, "statement takes parameters"});
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (*row) return std::unexpected(sqlite::Error{21, "statement returned a row"});
  return db.changes();
}

Result<StoreRef> open_workspace_db(const std::filesystem::path& database_path,
                                   std::shared_ptr<vault::CredentialVault> vault) {
  // 1. The lock file beside the database: created when missing, never written or deleted.
  std::filesystem::path lock_path = database_path;
  lock_path.replace_extension("lock");
  // Never through a link: a planted link would have us create or lock a file of its choosing.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(G());
  WorkspaceLock lock(fd);

  // 2. An exclusive lock without waiting: another process that holds it keeps us out.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(std::string(kAlreadyOpen));

  // 3. The database. A new file is created private to the user before SQLite opens it; its
  // log and shared-memory files take the same permissions.
  // An existing database (and its log files) is made private too: it holds connection details,
  // history and settings, and SQLite gives new log files the database's own mode.
  {
    int dbfd = ::open(database_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (dbfd >= 0) ::close(dbfd);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::string path = database_path.string() + suffix;
      int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      if (f < 0) continue;
      struct stat st;
      bool ok = ::fstat(f, &st) == 0 && S_ISREG(st.st_mode) &&
                ((st.st_mode & 07777) == 0600 || ::fchmod(f, 0600) == 0);
      ::close(f);
      if (!ok && *suffix == '\0') return fail(G());
    }
  }
  using namespace sqlite::open_flags;
  auto opened =
      sqlite::Database::open(database_path.string(), kReadWrite | kCreate | kUri | kNoMutex);
  if (!opened) return fail(G());
  sqlite::Database db = std::move(*opened);

  // 4-5. Connection settings. WAL goes on before the version is read.
  if (!db.busy_timeout(2000)) return fail(G());
  if (!db.exec("PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA secure_delete=ON;"))
    return fail(G());

  // 6. The schema version.
  auto version = detail::read_user_version(db);
  if (!version) return fail(G());
  if (*version > kSchemaVersion) return fail(std::string(kNewerVersion));

  // 7. Migration steps with the AI record repair between 10 and 11.
  if (!detail::migrate(db, *version, kSchemaVersion)) return fail(G());

  // 8. History rows left running by an earlier process.
  if (!execute_workspace_sql(db,
                             "UPDATE query_history SET status='interrupted' WHERE "
                             "status='running'"))
    return fail(G());

  // 8b. Vault entries that a save or forget of an earlier process left half done: the mark went
  // in before the vault was touched, and the row that would have named the entry never came (or
  // went). Only entries marked here are removed: the vault is shared with every other data folder
  // of this user, so an entry merely unnamed by this workspace may belong to another. A removal
  // that fails now stays marked and is tried again at the next open.
  if (!execute_workspace_sql(db, kPendingVaultEntriesTable)) return fail(G());
  if (vault) remove_pending_vault_entries(db, *vault);

  // 9. The snapshot folder beside the database.
  std::filesystem::path parent = database_path.parent_path();
  if (parent.empty()) parent = ".";
  std::filesystem::path snapshot_dir = parent / "file-snapshots";
  if (!create_private_dirs(snapshot_dir)) return fail(G());

  return std::make_shared<WorkspaceStore>(std::move(lock), std::move(snapshot_dir),
                                          std::move(vault), std::move(db));
}

}  // namespace tessary::workspace

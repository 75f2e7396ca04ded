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

}  // namespace

WorkspaceLock::~WorkspaceLock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

WorkspaceStore::WorkspaceStore(WorkspaceLock lock, std::filesystem::path snapshot_dir,
                               std::shared_ptr<CredentialVault> vault, sqlite::Database db)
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
                                   std::shared_ptr<CredentialVault> vault) {
  // 1. The lock file beside the database: created when missing, never written or deleted.
  std::filesystem::path lock_path = database_path;
  lock_path.replace_extension("lock");
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(G());
  WorkspaceLock lock(fd);

  // 2. An exclusive lock without waiting: another process that holds it keeps us out.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(std::string(kAlreadyOpen));

  // 3. The database. A new file is created private to the user before SQLite opens it; its
  // log and shared-memory files take the same permissions.
  {
    int dbfd = ::open(database_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (dbfd >= 0) ::close(dbfd);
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

  // 9. The snapshot folder beside the database.
  std::filesystem::path parent = database_path.parent_path();
  if (parent.empty()) parent = ".";
  std::filesystem::path snapshot_dir = parent / "file-snapshots";
  if (!create_private_dirs(snapshot_dir)) return fail(G());

  return std::make_shared<WorkspaceStore>(std::move(lock), std::move(snapshot_dir),
                                          std::move(vault), std::move(db));
}

}  // namespace tessary::workspace

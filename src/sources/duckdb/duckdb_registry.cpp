// The registry of open DuckDB database files: one open database per canonical path, shared by
// every lease in the access mode it was opened with.
#include "sources/duckdb/duckdb_library_internal.hpp"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>

#include "connection_transport/connection_transport.hpp"
#include "runtime/poisonable_mutex.hpp"
#include "sources/duckdb/duckdb_source.hpp"

namespace tessary::sources {

struct DuckDbRegistryEntry {
  bool read_only = false;
  duckdb_database database = nullptr;
  // Only makes further connections after the lock-down batch; never runs statements.
  runtime::PoisonableMutex<duckdb_connection> base;
  // Leases handed out and not yet released; counted under the registry mutex.
  size_t leases = 0;
  // The file is opened outside the registry mutex, so that a slow open of one file holds no
  // other: until then the entry stands in the registry as opening, and a lease of the same file
  // waits here for that one open instead of opening the file a second time.
  enum class State : std::uint8_t { kOpening, kOpen, kFailed };
  std::mutex state_mu;
  std::condition_variable state_cv;
  State state = State::kOpening;
  std::string failure;

  void settle(State s, std::string why = {}) {
    std::lock_guard l(state_mu);
    state = s;
    failure = std::move(why);
    state_cv.notify_all();
  }
  State wait_settled() {
    std::unique_lock l(state_mu);
    state_cv.wait(l, [&] { return state != State::kOpening; });
    return state;
  }
  State current() {
    std::lock_guard l(state_mu);
    return state;
  }
  void close_database() {
    if (auto g = base.lock(); g && **g) duckdb_disconnect(&**g);
    if (database) duckdb_close(&database);
    database = nullptr;
  }
  ~DuckDbRegistryEntry() { close_database(); }
};

namespace {

using Registry = std::map<std::string, std::shared_ptr<DuckDbRegistryEntry>>;

runtime::PoisonableMutex<Registry>& registry() {
  static auto* r = new runtime::PoisonableMutex<Registry>();  // never destroyed
  return *r;
}

std::function<void(const std::string&)>& open_seam() {
  static auto* s = new std::function<void(const std::string&)>();
  return *s;
}

constexpr std::string_view kLockDown =
    "SET enable_external_access=false; SET autoinstall_known_extensions=false; SET "
    "autoload_known_extensions=false";

Result<DuckDbConnectionHandle> connect_from(DuckDbRegistryEntry& entry) {
  auto base = entry.base.lock();
  if (!base) return fail("DuckDB connection unavailable.");
  duckdb_connection c = nullptr;
  if (duckdb_connect(entry.database, &c) != DuckDBSuccess) {
    return fail(std::string(kDuckDbOperationRejected));
  }
  return std::make_shared<DuckDbConnection>(c);
}

}  // namespace

DuckDbConnection::~DuckDbConnection() { close(); }

void DuckDbConnection::interrupt() {
  std::lock_guard lock(mu_);
  if (!closed_ && raw_) duckdb_interrupt(static_cast<duckdb_connection>(raw_));
}

void DuckDbConnection::close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  auto c = static_cast<duckdb_connection>(raw_);
  if (c) duckdb_disconnect(&c);
}

DuckDbLease::DuckDbLease(std::string path, DuckDbConnectionHandle connection,
                         std::shared_ptr<DuckDbRegistryEntry> entry)
    : path_(std::move(path)), connection_(std::move(connection)), entry_(std::move(entry)) {}

DuckDbLease& DuckDbLease::operator=(DuckDbLease&& o) noexcept {
  if (this != &o) {
    release();
    path_ = std::move(o.path_);
    connection_ = std::move(o.connection_);
    entry_ = std::move(o.entry_);
  }
  return *this;
}

DuckDbLease::~DuckDbLease() { release(); }

void DuckDbLease::release() {
  // The lease's own connection closes first; a transaction still open on it rolls back.
  if (connection_) {
    connection_->close();
    connection_.reset();
  }
  if (!entry_) return;
  auto reg = registry().lock();
  if (!reg) {
    entry_.reset();
    return;
  }
  if (entry_->leases > 0) --entry_->leases;
  auto found = (*reg)->find(path_);
  if (entry_->leases == 0 && found != (*reg)->end() && found->second == entry_) {
    (*reg)->erase(found);
  }
  // Dropped under the registry lock: the file is closed before anyone may open it again.
  entry_.reset();
}

namespace {

// Opens the file of a new entry and runs the lock-down batch on its base connection; the
// registry mutex is not held.
Result<void> open_database(DuckDbRegistryEntry& entry, const std::string& path) {
  if (open_seam()) open_seam()(path);
  if (auto loaded = load_duckdb_library(); !loaded) return loaded;
  duckdb_config config = nullptr;
  if (duckdb_create_config(&config) != DuckDBSuccess) {
    return fail(std::string(kDuckDbOperationRejected));
  }
  duckdb_set_config(config, "access_mode", entry.read_only ? "READ_ONLY" : "READ_WRITE");
  char* open_error = nullptr;
  const duckdb_state opened = duckdb_open_ext(path.c_str(), &entry.database, config, &open_error);
  duckdb_destroy_config(&config);
  if (opened != DuckDBSuccess) {
    std::string message = open_error ? open_error : "";
    if (open_error) duckdb_free(open_error);
    entry.database = nullptr;
    return fail(duckdb_open_error_message(message));
  }
  duckdb_connection base = nullptr;
  if (duckdb_connect(entry.database, &base) != DuckDBSuccess) {
    return fail(std::string(kDuckDbOperationRejected));
  }
  {
    auto g = entry.base.lock();
    **g = base;
  }
  duckdb_result result;
  const duckdb_state locked = duckdb_query(base, std::string(kLockDown).c_str(), &result);
  if (locked != DuckDBSuccess) {
    std::string sentence = duckdb_result_failure(&result);
    duckdb_destroy_result(&result);
    return fail(std::move(sentence));
  }
  duckdb_destroy_result(&result);
  return {};
}

}  // namespace

Result<DuckDbLease> open_duckdb_connection(const wire::ConnectionInput& input) {
  if (auto ok = connection_transport::validate_connection_input(input); !ok) return fail(ok.error());
  std::error_code ec;
  auto canonical = std::filesystem::canonical(std::filesystem::path(input.database), ec);
  if (ec || !std::filesystem::is_regular_file(canonical, ec) || ec) {
    return fail("DuckDB file is unavailable.");
  }
  const std::string path = canonical.string();
  std::shared_ptr<DuckDbRegistryEntry> entry;   // the entry this call opens
  std::shared_ptr<DuckDbRegistryEntry> waited;  // another call's entry, while its open runs
  while (!entry) {
    auto reg = registry().lock();
    if (!reg) return fail("DuckDB connection registry unavailable.");
    // A reference kept across a wait is dropped under the registry mutex, so that the last one
    // closes the file before anyone may open it again.
    waited.reset();
    auto found = (*reg)->find(path);
    if (found == (*reg)->end()) {
      entry = std::make_shared<DuckDbRegistryEntry>();
      entry->read_only = input.read_only;
      (*reg)->emplace(path, entry);
      break;
    }
    if (found->second->read_only != input.read_only) {
      return fail(
          "This DuckDB file is already open with a different access mode. Close its other "
          "Tessary connections first.");
    }
    if (found->second->current() == DuckDbRegistryEntry::State::kOpen) {
      auto c = connect_from(*found->second);
      if (!c) return fail(c.error());
      ++found->second->leases;
      return DuckDbLease(path, std::move(*c), found->second);
    }
    // Another call is opening this file: wait for that open without the registry mutex.
    waited = found->second;
    reg.reset();
    if (waited->wait_settled() == DuckDbRegistryEntry::State::kFailed) {
      std::string why = waited->failure;
      if (auto again = registry().lock()) waited.reset();
      return fail(std::move(why));
    }
  }

  Result<void> opened = open_database(*entry, path);
  auto reg = registry().lock();
  Result<DuckDbConnectionHandle> c = fail("DuckDB connection registry unavailable.");
  if (!reg) {
    opened = fail("DuckDB connection registry unavailable.");
  } else if (opened) {
    c = connect_from(*entry);
    if (!c) opened = fail(c.error());
  }
  if (!opened) {
    if (reg) {
      auto found = (*reg)->find(path);
      if (found != (*reg)->end() && found->second == entry) (*reg)->erase(found);
    }
    // Closed before the waiters hear of the failure, so a retry opens the file afresh.
    entry->close_database();
    entry->settle(DuckDbRegistryEntry::State::kFailed, opened.error());
    return fail(opened.error());
  }
  ++entry->leases;
  entry->settle(DuckDbRegistryEntry::State::kOpen);
  return DuckDbLease(path, std::move(*c), std::move(entry));
}

void set_duckdb_open_seam(std::function<void(const std::string& path)> seam) {
  open_seam() = std::move(seam);
}

size_t duckdb_open_file_count() {
  auto reg = registry().lock();
  return reg ? (*reg)->size() : 0;
}

}  // namespace tessary::sources

/*
 * Wraps SQLite connections, statements and transactions in owning objects and turns its result
 * codes into Error values. A Database prepares Statements, which are bound, stepped, read column
 * by column and reset; frequent texts go through a cache in the Database and come back as handles
 * that clean up after themselves. A Transaction drives its Database through exec and uses the
 * connection's autocommit state to tell whether there is still something to roll back. Error
 * details are read from the connection, so they must be fetched straight after the failing call,
 * before another call on it replaces them.
 */
#include "sqlite/sqlite.hpp"

#include <sqlite3.h>

#include <cstring>
#include <deque>

namespace tessary::sqlite {

namespace {

// Copies the message, because SQLite's own text lasts only until a later call. Without a
// connection only the general text for the code is available, and the offset stays -1.
Error make_error(sqlite3* db, int rc) {
  Error e;
  if (db) {
    // The low byte is the primary code. With rc = 19 and an extended code of 2067, 2067 & 0xff =
    // 19, so the more precise 2067 is kept; if the low bytes differ, rc stands.
    int ext = sqlite3_extended_errcode(db);
    // The connection's code belongs to the last call on it; prefer it when it matches.
    e.code = (ext & 0xff) == (rc & 0xff) ? ext : rc;
    e.message = sqlite3_errmsg(db);
    e.offset = sqlite3_error_offset(db);
  } else {
    e.code = rc;
    e.message = sqlite3_errstr(rc);
  }
  return e;
}

}  // namespace

// ---- Statement -------------------------------------------------------------------------

Statement::Statement(Statement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)), db_(std::exchange(o.db_, nullptr)) {}

// Finalizes the statement held so far before taking the other one, which is left empty so that its
// destructor does nothing.
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(o.stmt_, nullptr);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Error Statement::error(int rc) const { return make_error(db_, rc); }

// Returns from the enclosing method on failure and evaluates the call once. It relies on an
// error(int) in scope, and the do/while lets it stand as one statement, even in an unbraced if.
#define TESSARY_SQLITE_CHECK(call)                 \
  do {                                             \
    int rc_ = (call);                              \
    if (rc_ != SQLITE_OK) return std::unexpected(error(rc_)); \
  } while (0)

// This and the other binds fail with a misuse code on a statement that has been stepped but not
// reset.
Status Statement::bind(int index, int64_t value) {
  TESSARY_SQLITE_CHECK(sqlite3_bind_int64(stmt_, index, value));
  return {};
}

Status Statement::bind(int index, double value) {
  TESSARY_SQLITE_CHECK(sqlite3_bind_double(stmt_, index, value));
  return {};
}

Status Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes before it returns, so the caller's text need not
  // live until the step. The explicit length means no closing NUL is needed.
  TESSARY_SQLITE_CHECK(sqlite3_bind_text64(stmt_, index, text.data(), text.size(),
                                           SQLITE_TRANSIENT, SQLITE_UTF8));
  return {};
}

Status Statement::bind(int index, std::nullptr_t) {
  TESSARY_SQLITE_CHECK(sqlite3_bind_null(stmt_, index));
  return {};
}

Status Statement::bind(int index, const std::optional<std::string>& text) {
  // An empty optional is bound as SQL NULL, which differs from an empty string.
  if (!text) return bind(index, nullptr);
  return bind(index, std::string_view(*text));
}

Status Statement::bind(int index, const std::optional<int64_t>& value) {
  if (!value) return bind(index, nullptr);
  return bind(index, *value);
}

Status Statement::bind_blob(int index, std::string_view bytes) {
  TESSARY_SQLITE_CHECK(
      sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  return {};
}

// SQLite gives the largest parameter number, not how many are used: a statement with only ?5 gives
// 5.
int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

Expected<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error(rc));
}

// Takes a single step: a statement without rows finishes in it. A row is refused as misuse, and
// the statement then stays on that row until it is reset.
Status Statement::run() {
  auto r = step();
  if (!r) return std::unexpected(r.error());
  if (*r) return std::unexpected(Error{SQLITE_MISUSE, "statement returned a row", -1, true});
  return {};
}

// SQLite returns the failure of the last step again here, so an error does not mean that the reset
// itself went wrong.
Status Statement::reset() {
  TESSARY_SQLITE_CHECK(sqlite3_reset(stmt_));
  return {};
}

// Needed besides reset(), which keeps the bound values; afterwards the parameters are NULL.
Status Statement::clear_bindings() {
  TESSARY_SQLITE_CHECK(sqlite3_clear_bindings(stmt_));
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

Type Statement::column_type(int col) const {
  // The cast works because Type uses SQLite's own numbers. Ask for the type before reading the
  // value: once a read has converted the column, its type is undefined.
  return static_cast<Type>(sqlite3_column_type(stmt_, col));
}

int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::column_text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  // The length is asked for after the text: the text call may convert the value, and the count
  // must describe the converted bytes. Using it also keeps NUL characters inside the text.
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

// Keeps NULL apart from an empty string, which column_text alone cannot do.
std::optional<std::string> Statement::column_optional_text(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_text(col);
}

std::optional<int64_t> Statement::column_optional_int64(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_int64(col);
}

std::string Statement::column_blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  // SQLite gives a null pointer for a blob of length zero as well as for NULL, so both come back
  // empty; column_is_null tells them apart.
  if (!p) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

// The storage class is read first and picks the one matching accessor, so no value is converted.
// The fields of the other classes keep their defaults, and a NULL cell has only its type.
Statement::Cell Statement::column_cell(int col) const {
  sqlite3_value* v = sqlite3_column_value(stmt_, col);
  Cell c;
  c.type = static_cast<Type>(sqlite3_value_type(v));
  switch (c.type) {
    case Type::kInteger:
      c.integer = sqlite3_value_int64(v);
      break;
    case Type::kFloat:
      c.real = sqlite3_value_double(v);
      break;
    case Type::kText: {
      const unsigned char* p = sqlite3_value_text(v);
      if (p) c.bytes = std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_value_bytes(v)));
      break;
    }
    case Type::kBlob: {
      const void* p = sqlite3_value_blob(v);
      if (p) c.bytes = std::string_view(static_cast<const char*>(p), static_cast<size_t>(sqlite3_value_bytes(v)));
      break;
    }
    case Type::kNull:
      break;
  }
  return c;
}

// Same order of calls as column_text, but the view points into SQLite's memory.
std::string_view Statement::column_text_view(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::string_view Statement::column_blob_view(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p) return {};
  return std::string_view(static_cast<const char*>(p), static_cast<size_t>(n));
}

std::string Statement::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  // SQLite gives null when it runs out of memory, and a std::string must not be built from null.
  return n ? n : "";
}

std::string Statement::column_decltype(int col) const {
  const char* n = sqlite3_column_decltype(stmt_, col);
  return n ? n : "";
}

std::string Statement::sql() const {
  const char* s = sqlite3_sql(stmt_);
  return s ? s : "";
}

bool Statement::readonly() const { return sqlite3_stmt_readonly(stmt_) != 0; }

// ---- Database --------------------------------------------------------------------------

// A deque, so that a handle stays valid while later texts are added.
struct Database::StatementCache {
  // Searched from front to back and never trimmed before the connection closes, which suits a
  // small set of fixed texts.
  std::deque<std::pair<std::string, Statement>> entries;
};

Database::Database() = default;

Database::Database(sqlite3* db) : db_(db) {}

Database::Database(Database&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), progress_(std::move(o.progress_)), cache_(std::move(o.cache_)) {}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    // The connection held so far must be closed first, while its own handler and cache are still
    // in place.
    close();
    db_ = std::exchange(o.db_, nullptr);
    progress_ = std::move(o.progress_);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

Database::~Database() { close(); }

// May be called more than once. The cached statements go first, as a living statement would put
// off the real close; the progress handler goes last, as the connection holds a raw pointer to it.
void Database::close() {
  cache_.reset();
  if (!db_) return;
  // sqlite3_close_v2 defers the close until any statement still alive is finalized.
  sqlite3_close_v2(db_);
  db_ = nullptr;
  progress_.reset();
}

CachedStatement::~CachedStatement() {
  // A moved-from handle has no statement, so only the last holder resets it. Results are dropped:
  // reset would only repeat a failure that the step has already reported.
  if (!statement_) return;
  (void)statement_->reset();
  (void)statement_->clear_bindings();
}

// Texts are compared byte for byte, so "select 1" and "SELECT 1" are two entries. A text that
// fails to prepare is not kept and is tried again at the next call.
Expected<CachedStatement> Database::cached(std::string_view sql) {
  if (!cache_) cache_ = std::make_unique<StatementCache>();
  for (auto& [text, statement] : cache_->entries) {
    if (text == sql) return CachedStatement(&statement);
  }
  auto prepared = prepare(sql);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  cache_->entries.emplace_back(std::string(sql), std::move(*prepared));
  return CachedStatement(&cache_->entries.back().second);
}

Status Database::exec_cached(std::string_view sql) {
  auto statement = cached(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  // The handle lives until the return, so the statement is reset after its run and its Error has
  // been copied out by then.
  return (*statement)->run();
}

Error Database::error(int rc) const { return make_error(db_, rc); }

Expected<Database> Database::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = make_error(db, rc);
    // SQLite usually hands out a connection even when opening fails, to carry the message. It must
    // be closed, but only after make_error has read it.
    if (db) sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return Database(db);
}

Status Database::exec(std::string_view sql) {
  // sqlite3_exec needs text that ends in NUL, which a view does not promise. The batch stops at
  // its first failure; earlier statements keep their effect unless a transaction surrounds them.
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error e = make_error(db_, rc);
    if (msg) {
      // The message was allocated by SQLite, so it is copied and then freed with sqlite3_free.
      e.message = msg;
      sqlite3_free(msg);
    }
    return std::unexpected(std::move(e));
  }
  return {};
}

Expected<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  // Takes ownership at once, so the returns below finalize the statement. SQLite reports success
  // with a null statement for empty text or a lone comment, which is refused next.
  Statement st(stmt, db_);
  if (!stmt) return std::unexpected(Error{SQLITE_MISUSE, "no statement to prepare", -1, true});
  // Anything but white space or comments after the first statement is a second statement.
  if (tail && tail < sql.data() + sql.size()) {
    // Preparing the rest lets SQLite judge it: "SELECT 1; -- done" leaves only a comment and
    // passes, "SELECT 1; SELECT 2" yields a second statement and is refused. A rest that does not
    // parse returns its own error.
    std::string rest(tail, sql.data() + sql.size() - tail);
    sqlite3_stmt* extra = nullptr;
    rc = sqlite3_prepare_v2(db_, rest.c_str(), static_cast<int>(rest.size()), &extra, nullptr);
    if (extra) {
      sqlite3_finalize(extra);
      return std::unexpected(Error{SQLITE_MISUSE, "more than one statement", -1, true});
    }
    if (rc != SQLITE_OK) return std::unexpected(error(rc));
  }
  return st;
}

// Zero or a negative value turns waiting off, so a locked database is reported at once.
Status Database::busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

void Database::interrupt() {
  if (db_) sqlite3_interrupt(db_);
}

void Database::set_progress_handler(int instructions, std::function<bool()> handler) {
  if (!handler) {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    progress_.reset();
    return;
  }
  // Kept on the heap so that the address given to SQLite stays the same when the Database is
  // moved.
  auto fn = std::make_unique<std::function<bool()>>(std::move(handler));
  sqlite3_progress_handler(
      db_, instructions,
      [](void* p) -> int { return (*static_cast<std::function<bool()>*>(p))() ? 1 : 0; },
      fn.get());
  // Replaces the old function only after SQLite has the new pointer; the other way round it would
  // briefly hold a pointer to a destroyed one.
  progress_ = std::move(fn);
}

// False between a BEGIN and its COMMIT or ROLLBACK. Transaction::rollback depends on this.
bool Database::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

// Counts the rows of the latest INSERT, UPDATE or DELETE only, without those changed by triggers.
int64_t Database::changes() const { return sqlite3_changes64(db_); }

int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Database::extended_errcode() const { return sqlite3_extended_errcode(db_); }

std::string Database::errmsg() const { return sqlite3_errmsg(db_); }

// ---- Transaction -----------------------------------------------------------------------

Expected<Transaction> Transaction::begin(Database& db, Mode mode) {
  const char* sql = mode == Mode::kDeferred    ? "BEGIN DEFERRED"
                    : mode == Mode::kImmediate ? "BEGIN IMMEDIATE"
                                               : "BEGIN EXCLUSIVE";
  if (auto st = db.exec(sql); !st) return std::unexpected(st.error());
  // Keeps a pointer to the Database, which must therefore outlive the transaction and not be moved
  // meanwhile.
  return Transaction(&db);
}

Status Transaction::commit() {
  // Guards against a second commit, or a commit after a rollback; both leave db_ null.
  if (!db_) return std::unexpected(Error{SQLITE_MISUSE, "transaction already ended", -1, true});
  // The Error is copied into st, so the rollback that may follow does not overwrite the reason the
  // COMMIT failed, such as a busy database.
  auto st = db_->exec("COMMIT");
  if (!st) {
    // A failed COMMIT may leave the transaction open; roll back when it does.
    rollback();
    return st;
  }
  db_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (!db_) return;
  // Some failures, such as a full disk, make SQLite roll back by itself; a ROLLBACK would then
  // fail for want of a transaction. The pointer is cleared either way, so the destructor does
  // nothing more.
  if (!db_->autocommit()) (void)db_->exec("ROLLBACK");
  db_ = nullptr;
}

}  // namespace tessary::sqlite

// The header writes these numbers out so that its users need not include sqlite3.h; a value that
// differs from SQLite's stops the build here.
static_assert(tessary::sqlite::open_flags::kReadWrite == SQLITE_OPEN_READWRITE);
static_assert(tessary::sqlite::open_flags::kCreate == SQLITE_OPEN_CREATE);
static_assert(tessary::sqlite::open_flags::kUri == SQLITE_OPEN_URI);
static_assert(tessary::sqlite::open_flags::kNoMutex == SQLITE_OPEN_NOMUTEX);
static_assert(tessary::sqlite::kConstraint == SQLITE_CONSTRAINT);

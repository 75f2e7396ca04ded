// A small RAII wrapper over the SQLite C API, shared by every module that talks to SQLite.
//
// Owns: one sqlite3* per Database, one sqlite3_stmt* per Statement; both close themselves.
// Offers: open with flags, exec of a batch, prepared statements (bind / step / column / reset),
// transactions that roll back unless committed, busy time-out, interrupt, a progress handler,
// and failures that carry SQLite's extended result code and message.
// Never: locks anything itself (callers decide the threading; open with kNoMutex accordingly),
// turns a failure into a user's sentence (callers map Error to their own sentence), throws.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tessary::sqlite {

// A failed call: SQLite's extended result code and its message.
struct Error {
  int code = 0;
  std::string message;
  // The byte offset in the SQL text that SQLite blames, or -1 when it names none.
  int offset = -1;
  // A refusal of this wrapper itself (several statements, no statement, a row where none was
  // expected), not a failure reported by the engine.
  bool access_layer = false;
  // The primary result code (the low byte of the extended code).
  int primary() const { return code & 0xff; }
};

template <class T>
using Expected = std::expected<T, Error>;
using Status = Expected<void>;

// Open flags (values of SQLITE_OPEN_*), combined with |.
namespace open_flags {
inline constexpr int kReadOnly = 0x00000001;
inline constexpr int kReadWrite = 0x00000002;
inline constexpr int kCreate = 0x00000004;
inline constexpr int kUri = 0x00000040;
inline constexpr int kMemory = 0x00000080;
inline constexpr int kNoMutex = 0x00008000;
inline constexpr int kFullMutex = 0x00010000;
}  // namespace open_flags

// Column and value types (values of SQLITE_INTEGER ... SQLITE_NULL).
enum class Type { kInteger = 1, kFloat = 2, kText = 3, kBlob = 4, kNull = 5 };

class Database;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  bool valid() const { return stmt_ != nullptr; }

  // Parameters are numbered from 1, as in SQL (?1, ?2 ...).
  Status bind(int index, int64_t value);
  Status bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Status bind(int index, double value);
  Status bind(int index, std::string_view text);
  Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Status bind(int index, std::nullptr_t);
  Status bind(int index, const std::optional<std::string>& text);
  Status bind(int index, const std::optional<int64_t>& value);
  Status bind_blob(int index, std::string_view bytes);
  int parameter_count() const;

  // Binds the values to ?1, ?2 ... in order.
  template <class... Args>
  Status bind_all(const Args&... args) {
    int i = 0;
    Status st;
    ((st = st ? bind(++i, args) : st), ...);
    return st;
  }

  // Runs one step: true when a row is ready, false when the statement is done.
  Expected<bool> step();
  // Steps to the end, for statements that return no rows; fails when one does.
  Status run();
  Status reset();
  Status clear_bindings();

  int column_count() const;
  Type column_type(int col) const;
  bool column_is_null(int col) const { return column_type(col) == Type::kNull; }
  int64_t column_int64(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;
  std::optional<std::string> column_optional_text(int col) const;
  std::optional<int64_t> column_optional_int64(int col) const;
  std::string column_blob(int col) const;
  // The stored bytes of a text or blob value without a copy; valid until the next step, reset or
  // conversion of the column.
  std::string_view column_text_view(int col) const;
  std::string_view column_blob_view(int col) const;
  // One cell of the current row from a single look-up of the column: its storage class and, by
  // class, its integer, its real, or the stored bytes of its text or blob without a copy (valid
  // until the next step or reset). Cheaper than a column_* call per part, each of which looks the
  // column up again; for a connection that one thread uses at a time (opened without SQLite's
  // own locking), as the value is not held under the connection's lock.
  struct Cell {
    Type type = Type::kNull;
    int64_t integer = 0;
    double real = 0;
    std::string_view bytes;
  };
  Cell column_cell(int col) const;
  std::string column_name(int col) const;
  // The declared type of a result column that comes straight from a table column, else empty.
  std::string column_decltype(int col) const;

  std::string sql() const;
  bool readonly() const;

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Error error(int rc) const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// A statement kept by its Database for reuse (see Database::cached): reset, its bindings
// cleared, when the handle is dropped. Valid while the Database lives.
class CachedStatement {
 public:
  explicit CachedStatement(Statement* statement) : statement_(statement) {}
  CachedStatement(CachedStatement&& o) noexcept : statement_(std::exchange(o.statement_, nullptr)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();
  Statement* operator->() const { return statement_; }
  Statement& operator*() const { return *statement_; }

 private:
  Statement* statement_;
};

class Database {
 public:
  Database();
  Database(Database&& o) noexcept;
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens `path` with open_flags; every connection has extended result codes switched on.
  static Expected<Database> open(const std::string& path, int flags);

  bool valid() const { return db_ != nullptr; }
  void close();

  // Runs a batch of statements separated by semicolons; rows they return are ignored.
  Status exec(std::string_view sql);
  // Prepares exactly one statement; text after it (other than white space and comments) fails.
  Expected<Statement> prepare(std::string_view sql);
  // The statement of a fixed text, prepared on its first use on this connection and kept until
  // the connection closes: for the few statements that run on every query, whose parsing cost
  // more than their work. One handle of a text at a time.
  Expected<CachedStatement> cached(std::string_view sql);
  // Runs the cached statement of one fixed text that takes no parameters and returns no rows.
  Status exec_cached(std::string_view sql);

  Status busy_timeout(int milliseconds);
  // Safe to call from another thread while a statement runs on this connection.
  void interrupt();
  // Called every `instructions` virtual-machine steps; returning true stops the statement
  // (it then fails with SQLITE_INTERRUPT). An empty function removes the handler.
  void set_progress_handler(int instructions, std::function<bool()> handler);

  bool autocommit() const;
  int64_t changes() const;
  int64_t last_insert_rowid() const;
  int extended_errcode() const;
  std::string errmsg() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db);
  Error error(int rc) const;
  sqlite3* db_ = nullptr;
  std::unique_ptr<std::function<bool()>> progress_;
  // The kept statements, finalized before the connection closes.
  struct StatementCache;
  std::unique_ptr<StatementCache> cache_;
};

// A transaction that rolls back when it is left without commit().
class Transaction {
 public:
  enum class Mode { kDeferred, kImmediate, kExclusive };
  static Expected<Transaction> begin(Database& db, Mode mode = Mode::kDeferred);
  Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  Status commit();
  void rollback();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

// The result code names used by callers.
inline constexpr int kConstraint = 19;
inline constexpr int kInterrupt = 9;
inline constexpr int kBusy = 5;

}  // namespace tessary::sqlite

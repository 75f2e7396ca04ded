// The narrow access interface that every Oracle capability uses: a client that loads the Oracle
// client libraries once per process and opens connections, and a connection that runs one
// statement at a time (text binds :1..:n), describes its query columns, fetches typed rows, reads
// LOB cells within a bound, counts changed rows, commits, rolls back, bounds each server call by
// its call time-out and can be broken from another thread. The connection closes when its last
// reference goes.
//
// The process uses the run-time loaded client (oracle_library.cpp) unless a test installed
// another with set_oracle_client (tessary-bridge's scripted double); the window binary never
// installs one. Errors carry the ORA code (0 when none), the access layer's DPI code (0 when
// none) and the first message text; oracle_error_message (oracle_statements.hpp) is the only
// way one becomes user text.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::engines::oracle {

struct OracleError {
  int32_t ora_code = 0;
  int32_t dpi_code = 0;
  std::string text;
};

template <class T>
using OracleResult = std::expected<T, OracleError>;

// The column types the statement layer tells apart; every other type reads as text.
enum class OracleType : std::uint8_t {
  kText,
  kNumber,
  kDate,
  kTimestamp,
  kTimestampTz,
  kTimestampLtz,
  kClob,
  kNclob,
  kBlob,
  kOther,
};

struct OracleColumn {
  std::string name;
  std::string type_name;  // the access layer's name of the Oracle type ("NUMBER", "VARCHAR2", ...)
  OracleType type = OracleType::kOther;
  int16_t precision = 0;
  int8_t scale = 0;
};

struct OracleTimestamp {
  int16_t year = 0;
  uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  uint32_t nanosecond = 0;
  int8_t tz_hour = 0, tz_minute = 0;
};

// One fetched value: DATE and TIMESTAMP values as their parts, LOB values left on the server (the
// cell is read through read_lob), every other value as the access layer's text.
struct OracleValue {
  enum class Kind : std::uint8_t { kNull, kText, kTimestamp, kLob };
  Kind kind = Kind::kNull;
  std::string text;  // kText: the access layer's text form (numbers with a full stop)
  OracleTimestamp timestamp;
};

enum class OracleStatementKind : std::uint8_t { kQuery, kDml, kOther };

using OracleBinds = std::vector<std::optional<std::string>>;

class OracleConnection {
 public:
  virtual ~OracleConnection() = default;
  virtual OracleResult<void> set_call_timeout(uint32_t milliseconds) = 0;
  // Prepares and runs `sql` (LOB columns fetched as locators) with text binds; replaces the
  // statement before it.
  virtual OracleResult<OracleStatementKind> execute(std::string_view sql, const OracleBinds& binds) = 0;
  virtual std::vector<OracleColumn> columns() = 0;
  // The next row into `row` (one value per column); false at the end.
  virtual OracleResult<bool> fetch(std::vector<OracleValue>& row) = 0;
  // At most `max_units` characters (CLOB, NCLOB: the UTF-8 bytes of them) or bytes (BLOB) of
  // the LOB in column `column` of the row fetched last.
  virtual OracleResult<std::string> read_lob(std::size_t column, uint64_t max_units) = 0;
  virtual OracleResult<uint64_t> row_count() = 0;
  virtual OracleResult<void> commit() = 0;
  virtual OracleResult<void> rollback() = 0;
  // Breaks the call running on another thread; safe from any thread, its failure ignored.
  virtual void break_execution() = 0;
  // Called while the lock of a slot holding this connection is held. The access layer does
  // nothing here; a test stand-in may fail, as a holder that fails while holding the lock.
  virtual void while_held() {}
};

class OracleClient {
 public:
  virtual ~OracleClient() = default;
  // Loads the client libraries from `library_dir` (none: the system's search path). Once it has
  // succeeded, later calls do nothing.
  virtual OracleResult<void> init(const std::optional<std::string>& library_dir) = 0;
  virtual OracleResult<std::shared_ptr<OracleConnection>> connect(std::string_view user, std::string_view password,
                                                                  std::string_view connect_string) = 0;
};

// The client of this process: the installed one, else the run-time loaded one.
std::shared_ptr<OracleClient> oracle_client();
void set_oracle_client(std::shared_ptr<OracleClient> client);

// The run-time loaded client (Oracle's access layer, bound by name).
std::shared_ptr<OracleClient> make_library_client();

}  // namespace tessary::engines::oracle

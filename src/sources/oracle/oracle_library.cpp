// The run-time loaded Oracle client: Oracle's access layer (ODPI-C, libodpic.so) is opened with
// dlopen and its C entry points bound by name; the access layer in turn loads the Oracle client
// libraries from the client folder. Nothing of it is linked at build time, so a machine without
// it still runs every other engine, and every Oracle action answers the client sentence. The
// declarations below follow the access layer's public documentation (version 5 of its
// interface); only the leading members of its records are read, and records it writes get
// room to spare.
#include <atomic>
#include <cstring>
#include <mutex>

#include "sources/oracle/oracle_access.hpp"
#include "sources/run_time_library.hpp"

namespace tessary::engines::oracle {

namespace {

// ---- The access layer's C interface, as documented ----
struct dpiContext;
struct dpiConn;
struct dpiStmt;
struct dpiLob;

// Member order and widths are a binary contract: the library fills this memory itself, and the C++
// compiler cannot notice a mismatch.
struct DpiErrorInfo {
  int32_t code;
  uint16_t offset16;
  const char* message;
  uint32_t message_length;
  const char* encoding;
  const char* fn_name;
  const char* action;
  const char* sql_state;
  int is_recoverable;
  int is_warning;
  uint32_t offset;
  char spare[64];
};

// Members left null or zero ask for the layer's defaults; init sets just the client folder.
struct DpiContextCreateParams {
  const char* default_driver_name;
  const char* default_encoding;
  const char* load_error_url;
  const char* oracle_client_lib_dir;
  const char* oracle_client_config_dir;
  int soda_use_json_desc;
  int use_json_id;
  char spare[64];
};

// Text with an explicit length and no terminator to rely on. In execute it points into the
// caller's bind text, in fetch into the layer's own buffer.
struct DpiBytes {
  char* ptr;
  uint32_t length;
  const char* encoding;
};

struct DpiTimestamp {
  int16_t year;
  uint8_t month, day, hour, minute, second;
  uint32_t fsecond;
  int8_t tz_hour_offset, tz_minute_offset;
};

// The value has meaning only when is_null is 0. Nothing in the record says which union member is
// live; the reader must know it from the type of the column or bind.
struct DpiData {
  int is_null;
  union {
    DpiBytes as_bytes;
    DpiTimestamp as_timestamp;
    dpiLob* as_lob;
    char spare[64];
  } value;
};

struct DpiStmtInfo {
  int is_query, is_plsql, is_ddl, is_dml;
  uint16_t statement_type;
  int is_returning;
  char spare[32];
};

// The leading members of the query column record; the rest is the layer's own.
struct DpiQueryInfo {
  const char* name;
  uint32_t name_length;
  uint32_t oracle_type_num;
  uint32_t default_native_type_num;
  uint16_t oci_type_code;
  uint32_t db_size_in_bytes;
  uint32_t client_size_in_bytes;
  uint32_t size_in_chars;
  int16_t precision;
  int8_t scale;
  char spare[256];
};

// The interface version that init asks for. The record layouts above belong to this major version,
// so the two have to change together.
constexpr unsigned kMajorVersion = 5;
constexpr unsigned kMinorVersion = 0;
constexpr int kSuccess = 0;
constexpr uint32_t kNativeBytes = 3004;
constexpr uint32_t kOracleVarchar = 2001;
constexpr uint32_t kOracleNumber = 2010;
constexpr uint32_t kOracleDate = 2011;
constexpr uint32_t kOracleTimestamp = 2012;
constexpr uint32_t kOracleTimestampTz = 2013;
constexpr uint32_t kOracleTimestampLtz = 2014;
constexpr uint32_t kOracleClob = 2017;
constexpr uint32_t kOracleNclob = 2018;
constexpr uint32_t kOracleBlob = 2019;
// The largest VARCHAR2 Oracle supports, in bytes, reached when extended string sizes are enabled.
constexpr uint32_t kTextDefineBytes = 32767;

// Filled by name in load_api. Nothing checks these signatures against the library, so a wrong
// parameter list compiles and binds, and shows only when the call misbehaves.
struct Api {
  int (*context_create)(unsigned, unsigned, DpiContextCreateParams*, dpiContext**, DpiErrorInfo*);
  void (*context_get_error)(const dpiContext*, DpiErrorInfo*);
  int (*conn_create)(const dpiContext*, const char*, uint32_t, const char*, uint32_t, const char*, uint32_t,
                     const void*, void*, dpiConn**);
  int (*conn_set_call_timeout)(dpiConn*, uint32_t);
  int (*conn_prepare_stmt)(dpiConn*, int, const char*, uint32_t, const char*, uint32_t, dpiStmt**);
  int (*conn_commit)(dpiConn*);
  int (*conn_rollback)(dpiConn*);
  int (*conn_break_execution)(dpiConn*);
  int (*conn_release)(dpiConn*);
  int (*stmt_bind_value_by_name)(dpiStmt*, const char*, uint32_t, uint32_t, DpiData*);
  int (*stmt_execute)(dpiStmt*, uint32_t, uint32_t*);
  int (*stmt_get_info)(dpiStmt*, DpiStmtInfo*);
  int (*stmt_get_query_info)(dpiStmt*, uint32_t, DpiQueryInfo*);
  int (*stmt_define_value)(dpiStmt*, uint32_t, uint32_t, uint32_t, uint32_t, int, void*);
  int (*stmt_fetch)(dpiStmt*, int*, uint32_t*);
  int (*stmt_get_query_value)(dpiStmt*, uint32_t, uint32_t*, DpiData**);
  int (*stmt_get_row_count)(dpiStmt*, uint64_t*);
  int (*stmt_release)(dpiStmt*);
  int (*lob_get_buffer_size)(dpiLob*, uint64_t, uint64_t*);
  int (*lob_read_bytes)(dpiLob*, uint64_t, uint64_t, char*, uint64_t*);
};

// The first number is the ORA code, zero here, and the second the DPI code. The same error answers
// a failed load and a connect without a successful init.
OracleError not_loadable() {
  return OracleError{0, 1047, "DPI-1047: Cannot locate the Oracle access layer or its client library"};
}

// The access layer, or why not: any missing library or entry point is the not-loadable case.
OracleResult<Api> load_api(const std::optional<std::string>& dir) {
  std::optional<sources::RunTimeLibrary> lib;
  // With the folder /opt/client the first try is /opt/client/libodpic.so. Without a folder, or
  // when that file cannot be mapped, the bare name on the next line leaves the search to the
  // dynamic loader.
  if (dir) lib.emplace((*dir + "/libodpic.so").c_str());
  if (!lib || !lib->mapped()) lib.emplace("libodpic.so");
  Api a{};
  lib->bind(a.context_create, "dpiContext_createWithParams");
  lib->bind(a.context_get_error, "dpiContext_getError");
  lib->bind(a.conn_create, "dpiConn_create");
  lib->bind(a.conn_set_call_timeout, "dpiConn_setCallTimeout");
  lib->bind(a.conn_prepare_stmt, "dpiConn_prepareStmt");
  lib->bind(a.conn_commit, "dpiConn_commit");
  lib->bind(a.conn_rollback, "dpiConn_rollback");
  lib->bind(a.conn_break_execution, "dpiConn_breakExecution");
  lib->bind(a.conn_release, "dpiConn_release");
  lib->bind(a.stmt_bind_value_by_name, "dpiStmt_bindValueByName");
  lib->bind(a.stmt_execute, "dpiStmt_execute");
  lib->bind(a.stmt_get_info, "dpiStmt_getInfo");
  lib->bind(a.stmt_get_query_info, "dpiStmt_getQueryInfo");
  lib->bind(a.stmt_define_value, "dpiStmt_defineValue");
  lib->bind(a.stmt_fetch, "dpiStmt_fetch");
  lib->bind(a.stmt_get_query_value, "dpiStmt_getQueryValue");
  lib->bind(a.stmt_get_row_count, "dpiStmt_getRowCount");
  lib->bind(a.stmt_release, "dpiStmt_release");
  lib->bind(a.lob_get_buffer_size, "dpiLob_getBufferSize");
  lib->bind(a.lob_read_bytes, "dpiLob_readBytes");
  // Tested once after all the binds, so a partly filled table never leaves this function; the
  // callers use its members without testing for null.
  if (!lib->complete()) return std::unexpected(not_loadable());
  return a;  // the library stays loaded for the life of the process
}

// A text starting "DPI-1047:" is parsed from its fifth character up to the colon, giving dpi_code
// 1047. Each other text, such as one starting "ORA-01013", takes its number from info.code. A null
// message gives an empty text.
OracleError error_of(const DpiErrorInfo& info) {
  OracleError e;
  e.text.assign(info.message ? info.message : "", info.message ? info.message_length : 0);
  if (e.text.starts_with("DPI-")) {
    e.dpi_code = std::atoi(e.text.c_str() + 4);
  } else {
    e.ora_code = info.code;
  }
  return e;
}

// Types without a form of their own, such as RAW, ROWID and the intervals, fall to kText, whose
// cells fetch copies as bytes.
OracleType type_of(uint32_t t) {
  switch (t) {
    case kOracleNumber: return OracleType::kNumber;
    case kOracleDate: return OracleType::kDate;
    case kOracleTimestamp: return OracleType::kTimestamp;
    case kOracleTimestampTz: return OracleType::kTimestampTz;
    case kOracleTimestampLtz: return OracleType::kTimestampLtz;
    case kOracleClob: return OracleType::kClob;
    case kOracleNclob: return OracleType::kNclob;
    case kOracleBlob: return OracleType::kBlob;
    default: return OracleType::kText;
  }
}

// Kept apart from type_of so that the name stays exact where the handling is shared: 2006 is named
// RAW here but is kText there. An unlisted number gives UNKNOWN, not an error.
std::string type_name_of(uint32_t t) {
  switch (t) {
    case 2001: return "VARCHAR2";
    case 2002: return "NVARCHAR2";
    case 2003: return "CHAR";
    case 2004: return "NCHAR";
    case 2005: return "ROWID";
    case 2006: return "RAW";
    case 2007: return "BINARY_FLOAT";
    case 2008: return "BINARY_DOUBLE";
    case kOracleNumber: return "NUMBER";
    case kOracleDate: return "DATE";
    case kOracleTimestamp: return "TIMESTAMP";
    case kOracleTimestampTz: return "TIMESTAMP WITH TIME ZONE";
    case kOracleTimestampLtz: return "TIMESTAMP WITH LOCAL TIME ZONE";
    case 2015: return "INTERVAL DAY TO SECOND";
    case 2016: return "INTERVAL YEAR TO MONTH";
    case kOracleClob: return "CLOB";
    case kOracleNclob: return "NCLOB";
    case kOracleBlob: return "BLOB";
    case 2020: return "BFILE";
    case 2022: return "BOOLEAN";
    case 2024: return "LONG";
    case 2025: return "LONG RAW";
    case 2027: return "JSON";
    default: return "UNKNOWN";
  }
}

// One session with at most one open statement: execute replaces it, and fetch, read_lob and
// row_count work on the current one. The object owns both handles and releases them itself.
class LibraryConnection final : public OracleConnection {
 public:
  LibraryConnection(const Api& api, dpiContext* context, dpiConn* conn) : api_(api), context_(context), conn_(conn) {}
  ~LibraryConnection() override {
    // The statement is released before the connection it was prepared on.
    release_statement();
    api_.conn_release(conn_);
  }

  OracleResult<void> set_call_timeout(uint32_t ms) override {
    if (api_.conn_set_call_timeout(conn_, ms) != kSuccess) return std::unexpected(last_error());
    return {};
  }

  // Prepares, binds and executes, then describes the columns if the statement is a query. When a
  // later step fails, the prepared statement stays held until the next execute or the destructor
  // releases it.
  OracleResult<OracleStatementKind> execute(std::string_view sql, const OracleBinds& binds) override {
    release_statement();
    if (api_.conn_prepare_stmt(conn_, 0, sql.data(), static_cast<uint32_t>(sql.size()), nullptr, 0, &stmt_) != kSuccess) {
      // A failed prepare leaves nothing to release, and the null keeps release_statement from
      // passing on a handle that was never made.
      stmt_ = nullptr;
      return std::unexpected(last_error());
    }
    for (std::size_t i = 0; i < binds.size(); ++i) {
      DpiData d{};
      // An empty string is not null at this level: it goes out with is_null 0 and length 0, while
      // an absent value sends only the flag.
      d.is_null = binds[i] ? 0 : 1;
      if (binds[i]) {
        d.value.as_bytes.ptr = const_cast<char*>(binds[i]->data());
        d.value.as_bytes.length = static_cast<uint32_t>(binds[i]->size());
      }
      // Markers are named by position: the binds "7" and none give 1 = "7" and 2 = NULL, for :1
      // and :2 in the statement.
      std::string name = std::to_string(i + 1);
      if (api_.stmt_bind_value_by_name(stmt_, name.data(), static_cast<uint32_t>(name.size()), kNativeBytes, &d) !=
          kSuccess) {
        return std::unexpected(last_error());
      }
    }
    uint32_t count = 0;
    // Mode 0 is the layer's default and does not commit, so changes stay open until commit or
    // rollback is called. The count receives the number of query columns.
    if (api_.stmt_execute(stmt_, 0, &count) != kSuccess) return std::unexpected(last_error());
    DpiStmtInfo info{};
    if (api_.stmt_get_info(stmt_, &info) != kSuccess) return std::unexpected(last_error());
    // Cleared before the kind is known, so after a statement that is not a query columns() is
    // empty instead of showing the previous query.
    columns_.clear();
    if (!info.is_query) {
      // INSERT 3, UPDATE 4, DELETE 5, MERGE 16 in the access layer's statement types.
      const bool dml = info.statement_type == 3 || info.statement_type == 4 || info.statement_type == 5 ||
                       info.statement_type == 16;
      // LOCK TABLE, DDL and PL/SQL blocks come out as kOther.
      return dml ? OracleStatementKind::kDml : OracleStatementKind::kOther;
    }
    // The layer counts columns from 1 and columns_ from 0, so position 1 becomes columns_[0];
    // fetch makes the same shift with i + 1.
    for (uint32_t pos = 1; pos <= count; ++pos) {
      DpiQueryInfo q{};
      if (api_.stmt_get_query_info(stmt_, pos, &q) != kSuccess) return std::unexpected(last_error());
      OracleColumn c{std::string(q.name, q.name_length), type_name_of(q.oracle_type_num), type_of(q.oracle_type_num),
                     q.precision, q.scale};
      // Numbers in the layer's own text (a full stop whatever the session), plain values as
      // the server's text; dates, timestamps and LOBs keep their own form.
      if (c.type == OracleType::kNumber) {
        if (api_.stmt_define_value(stmt_, pos, kOracleNumber, kNativeBytes, 0, 0, nullptr) != kSuccess) {
          return std::unexpected(last_error());
        }
      } else if (c.type == OracleType::kText) {
        if (api_.stmt_define_value(stmt_, pos, kOracleVarchar, kNativeBytes, kTextDefineBytes, 1, nullptr) != kSuccess) {
          return std::unexpected(last_error());
        }
      }
      columns_.push_back(std::move(c));
    }
    return OracleStatementKind::kQuery;
  }

  std::vector<OracleColumn> columns() override { return columns_; }

  // Needs a preceding execute that returned kQuery. At the end of the rows it returns false before
  // touching the caller's row, which then still holds the values of the last one.
  OracleResult<bool> fetch(std::vector<OracleValue>& row) override {
    int found = 0;
    uint32_t index = 0;
    if (api_.stmt_fetch(stmt_, &found, &index) != kSuccess) return std::unexpected(last_error());
    if (!found) return false;
    // Both lists are reset for each row: a null cell keeps a default value and a null LOB pointer,
    // so a LOB of the previous row cannot be read in its place.
    row.assign(columns_.size(), OracleValue{});
    lobs_.assign(columns_.size(), nullptr);
    for (uint32_t i = 0; i < columns_.size(); ++i) {
      uint32_t native = 0;
      DpiData* d = nullptr;
      if (api_.stmt_get_query_value(stmt_, i + 1, &native, &d) != kSuccess) return std::unexpected(last_error());
      if (d->is_null) continue;
      switch (columns_[i].type) {
        case OracleType::kDate:
        case OracleType::kTimestamp:
        case OracleType::kTimestampTz:
        case OracleType::kTimestampLtz: {
          const DpiTimestamp& t = d->value.as_timestamp;
          row[i].kind = OracleValue::Kind::kTimestamp;
          row[i].timestamp = OracleTimestamp{t.year,    t.month,  t.day,           t.hour,           t.minute,
                                             t.second,  t.fsecond, t.tz_hour_offset, t.tz_minute_offset};
          break;
        }
        case OracleType::kClob:
        case OracleType::kNclob:
        case OracleType::kBlob:
          row[i].kind = OracleValue::Kind::kLob;
          // Only the locator is kept, and the content is read on request by read_lob. That works
          // for the current row alone, since the next fetch or execute drops the pointer.
          lobs_[i] = d->value.as_lob;
          break;
        default:
          row[i].kind = OracleValue::Kind::kText;
          // Copied because the buffer belongs to the layer, which reuses it for later rows.
          row[i].text.assign(d->value.as_bytes.ptr, d->value.as_bytes.length);
      }
    }
    return true;
  }

  OracleResult<std::string> read_lob(std::size_t column, uint64_t max_units) override {
    // A column out of range, a null cell and a column that is not a LOB all end in a null pointer.
    // The error carries zero for both codes, as it comes from here and not from Oracle.
    dpiLob* lob = column < lobs_.size() ? lobs_[column] : nullptr;
    if (!lob) return std::unexpected(OracleError{0, 0, "no LOB in this column"});
    uint64_t bytes = 0;
    // The limit counts characters in a CLOB but bytes in a BLOB, and one character may take
    // several bytes, so the layer is asked how large the buffer must be.
    if (api_.lob_get_buffer_size(lob, max_units, &bytes) != kSuccess) return std::unexpected(last_error());
    std::string out(bytes, '\0');
    uint64_t got = bytes;
    // Reading starts at 1, the first unit of a LOB. The length goes in as the buffer size and
    // comes back as the bytes read, to which the text is then cut. A CLOB of 10 characters read
    // with a limit of 4 gives its first 4, with no sign that more follow.
    if (api_.lob_read_bytes(lob, 1, max_units, out.data(), &got) != kSuccess) return std::unexpected(last_error());
    out.resize(got);
    return out;
  }

  // For a change this is the number of rows affected; for a query, the rows fetched so far.
  OracleResult<uint64_t> row_count() override {
    uint64_t n = 0;
    if (api_.stmt_get_row_count(stmt_, &n) != kSuccess) return std::unexpected(last_error());
    return n;
  }
  OracleResult<void> commit() override {
    if (api_.conn_commit(conn_) != kSuccess) return std::unexpected(last_error());
    return {};
  }
  OracleResult<void> rollback() override {
    if (api_.conn_rollback(conn_) != kSuccess) return std::unexpected(last_error());
    return {};
  }
  // Of use only from another thread, as the connection's own is blocked inside the call to be
  // broken. The result is dropped because the interrupted call reports its own failure.
  void break_execution() override { api_.conn_break_execution(conn_); }

 private:
  // Has to follow the failing call at once and on the same thread: the layer keeps only the latest
  // error of each thread.
  OracleError last_error() {
    DpiErrorInfo info{};
    api_.context_get_error(context_, &info);
    return error_of(info);
  }
  // Can be called with no statement open. The LOB pointers go too, as they came from rows of the
  // statement being released.
  void release_statement() {
    if (stmt_) api_.stmt_release(stmt_);
    stmt_ = nullptr;
    lobs_.clear();
  }

  // Refers to the table inside the client that made this connection, so that client must outlive
  // it.
  const Api& api_;
  dpiContext* context_;
  dpiConn* conn_;
  dpiStmt* stmt_ = nullptr;
  std::vector<OracleColumn> columns_;
  std::vector<dpiLob*> lobs_;
};

// Holds the one context that its connections share. init must have succeeded before connect can
// work; until then connect answers with the not-loadable error.
class LibraryClient final : public OracleClient {
 public:
  OracleResult<void> init(const std::optional<std::string>& library_dir) override {
    std::lock_guard lock(mu_);
    if (context_) return {};  // the first success fixes the folder until restart
    auto api = load_api(library_dir);
    if (!api) return std::unexpected(api.error());
    DpiContextCreateParams params{};
    if (library_dir) params.oracle_client_lib_dir = library_dir->c_str();
    DpiErrorInfo info{};
    dpiContext* context = nullptr;
    // A failure here or in load_api stores nothing, so a later init starts afresh and may name
    // another folder.
    if (api->context_create(kMajorVersion, kMinorVersion, &params, &context, &info) != kSuccess) {
      return std::unexpected(error_of(info));
    }
    // The table is stored before the context, both under the lock. connect takes a non-null
    // context as the sign that the table is filled and then reads it without the lock; after this
    // point init no longer changes either.
    api_ = *api;
    context_ = context;
    return {};
  }

  OracleResult<std::shared_ptr<OracleConnection>> connect(std::string_view user, std::string_view password,
                                                          std::string_view connect_string) override {
    dpiContext* context;
    {
      // The lock covers just the pointer, not the login, so a slow server does not hold up other
      // connects.
      std::lock_guard lock(mu_);
      context = context_;
    }
    if (!context) return std::unexpected(not_loadable());
    dpiConn* conn = nullptr;
    if (api_.conn_create(context, user.data(), static_cast<uint32_t>(user.size()), password.data(),
                         static_cast<uint32_t>(password.size()), connect_string.data(),
                         static_cast<uint32_t>(connect_string.size()), nullptr, nullptr, &conn) != kSuccess) {
      // No LibraryConnection exists yet to ask for its last error, so the context is asked
      // directly.
      DpiErrorInfo info{};
      api_.context_get_error(context, &info);
      return std::unexpected(error_of(info));
    }
    return std::make_shared<LibraryConnection>(api_, context, conn);
  }

 private:
  std::mutex mu_;
  Api api_{};
  dpiContext* context_ = nullptr;
};

}  // namespace

std::shared_ptr<OracleClient> make_library_client() { return std::make_shared<LibraryClient>(); }

}  // namespace tessary::engines::oracle

/*
 * Plays an Oracle server from a JSON script, so that code above the access interface can run
 * without one. The script is parsed into one Script, which the client and its connections share,
 * and the client is then installed for the process. A connection looks up an answer for each
 * statement and replays its rows, error and delay. The answers do not change after installation,
 * so connections point straight into them; only the log, written as one JSON object per line,
 * needs a lock.
 */
#include "sources/oracle/oracle_double.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "sources/oracle/oracle_access.hpp"

namespace tessary::engines::oracle {

namespace {

using Json = nlohmann::ordered_json;

// One scripted reply, used for statements and for connect strings. Rows stay as JSON until
// fetched, because the column type decides how a cell is read.
struct Answer {
  std::string when;
  std::optional<std::string> bind;  // answers only a statement that binds this value
  std::vector<OracleColumn> columns;
  // Tells an empty column list from none at all: either list makes the statement a query, whatever
  // its first word.
  bool has_columns = false;
  Json rows = Json::array();
  uint64_t row_count = 0;
  std::optional<std::string> error;
  uint64_t delay_ms = 0;
};

struct Script {
  std::string log;
  std::vector<Answer> answers;
  bool fail_while_held = false;
  // Connections on several threads share the log, and the lock keeps their lines whole.
  std::mutex log_mu;

  void write(const Json& line) {
    std::lock_guard lock(log_mu);
    if (log.empty()) return;
    // Opened and closed for each line, so a line is handed to the system by the time the call
    // returns, and earlier content is kept.
    std::ofstream out(log, std::ios::app);
    // Invalid UTF-8 in a statement or bind is replaced; by default dump would throw.
    out << line.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
  }
  // The first match in script order wins, so a narrow answer must stand before a general one. The
  // text is matched as a case-sensitive substring, and an empty one matches nothing. An answer
  // with a bind needs an equal value among the binds, so it cannot match a connect string, which
  // is looked up without any.
  const Answer* find(std::string_view text, const OracleBinds& binds = {}) const {
    for (const auto& a : answers) {
      if (a.when.empty() || text.find(a.when) == std::string_view::npos) continue;
      if (a.bind && std::find(binds.begin(), binds.end(), std::optional<std::string>(*a.bind)) == binds.end()) continue;
      return &a;
    }
    return nullptr;
  }
};

// Names not listed, such as VARCHAR2, read as text.
OracleType type_of(const std::string& name) {
  if (name == "NUMBER" || name == "FLOAT" || name == "BINARY_DOUBLE" || name == "BINARY_FLOAT") return OracleType::kNumber;
  if (name == "DATE") return OracleType::kDate;
  if (name == "TIMESTAMP") return OracleType::kTimestamp;
  if (name == "TIMESTAMP WITH TIME ZONE") return OracleType::kTimestampTz;
  if (name == "TIMESTAMP WITH LOCAL TIME ZONE") return OracleType::kTimestampLtz;
  if (name == "CLOB") return OracleType::kClob;
  if (name == "NCLOB") return OracleType::kNclob;
  if (name == "BLOB") return OracleType::kBlob;
  return OracleType::kText;
}

// The number is read from after the prefix up to the first non-digit: ORA-00942: followed by a
// message gives 942. Text with neither prefix leaves both codes 0.
OracleError error_of(const std::string& text) {
  OracleError e;
  e.text = text;
  if (text.starts_with("ORA-")) e.ora_code = std::atoi(text.c_str() + 4);
  if (text.starts_with("DPI-")) e.dpi_code = std::atoi(text.c_str() + 4);
  return e;
}

// Two digits make one byte: 4F4B gives OK.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The bytes of a script cell (text, raw bytes or a repeated text).
std::string cell_bytes(const Json& cell, OracleType type) {
  // The object form works for any column type, and can carry bytes that JSON text cannot.
  if (cell.is_object() && cell.contains("hex")) return from_hex(cell["hex"].get<std::string>());
  // Lets a short script stand for a large cell: repeat ab with count 3 gives ababab. Without a
  // count the cell is empty.
  if (cell.is_object() && cell.contains("repeat")) {
    std::string unit = cell["repeat"].get<std::string>();
    std::string out;
    uint64_t n = cell.value("count", uint64_t{0});
    out.reserve(unit.size() * n);
    for (uint64_t i = 0; i < n; ++i) out += unit;
    return out;
  }
  if (cell.is_string()) {
    // A plain string in a BLOB column is hex; in other columns it is the text itself.
    return type == OracleType::kBlob ? from_hex(cell.get<std::string>()) : cell.get<std::string>();
  }
  // Numbers become their JSON text, so 12.50 reads as 12.5. A cell that needs exact digits must be
  // a string.
  return cell.dump();
}

// "YYYY-MM-DD HH:MM:SS[.fffffffff][ ±HH:MM]"
OracleTimestamp parse_timestamp(const std::string& s) {
  OracleTimestamp t;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // Parts that are missing stay 0, so a date alone means midnight.
  std::sscanf(s.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &se);
  t.year = static_cast<int16_t>(y);
  t.month = static_cast<uint8_t>(mo);
  t.day = static_cast<uint8_t>(d);
  t.hour = static_cast<uint8_t>(h);
  t.minute = static_cast<uint8_t>(mi);
  t.second = static_cast<uint8_t>(se);
  // The length of YYYY-MM-DD HH:MM:SS. The fraction and zone are looked for from here, so the
  // parts before must be zero-padded.
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    std::string digits;
    for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) digits.push_back(s[pos]);
    // Padding to nine digits turns the fraction into nanoseconds: .5 becomes 500000000. Digits
    // past the ninth are cut.
    digits.resize(9, '0');
    t.nanosecond = static_cast<uint32_t>(std::stoul(digits));
  }
  while (pos < s.size() && s[pos] == ' ') ++pos;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    // The sign is read apart from the numbers and applied to both, so -05:30 gives -5 and -30, and
    // -00:30 keeps its sign in the minutes.
    int sign = s[pos] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    std::sscanf(s.c_str() + pos + 1, "%d:%d", &oh, &om);
    t.tz_hour = static_cast<int8_t>(sign * oh);
    t.tz_minute = static_cast<int8_t>(sign * om);
  }
  return t;
}

// The word must be given in upper case; the statement may use either. Leading blanks and opening
// parentheses are skipped, so (select matches SELECT.
bool word_first(std::string_view sql, std::string_view word) {
  std::size_t i = sql.find_first_not_of(" \t\r\n(");
  if (i == std::string_view::npos || sql.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    char c = sql[i + k];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != word[k]) return false;
  }
  return true;
}

// One thread runs statements while another may call break_execution, so the break flag is the one
// member here under the mutex.
class DoubleConnection final : public OracleConnection {
 public:
  explicit DoubleConnection(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  // Logged when the last reference goes, which lets a test see that a connection was dropped.
  ~DoubleConnection() override { script_->write(Json{{"call", "close"}}); }

  OracleResult<void> set_call_timeout(uint32_t ms) override {
    call_timeout_ms_ = ms;
    return {};
  }

  OracleResult<OracleStatementKind> execute(std::string_view sql, const OracleBinds& binds) override {
    Json b = Json::array();
    for (const auto& v : binds) b.push_back(v ? Json(*v) : Json(nullptr));
    script_->write(Json{{"call", "execute"}, {"sql", sql}, {"binds", b}});
    // Starts afresh for each statement: the row position, the delay and the LOB cells of the
    // statement before do not carry over.
    answer_ = script_->find(sql, binds);
    next_row_ = 0;
    delayed_ = false;
    lob_cells_.clear();
    // A SELECT without a matching answer is still a query, with no columns and no rows.
    const bool query = (answer_ && answer_->has_columns) || word_first(sql, "SELECT") || word_first(sql, "WITH");
    // A query's delay is left to its first fetch, so a break or time-out shows up there. Other
    // statements wait here, before their scripted error is given.
    if (!query) {
      if (auto waited = wait(); !waited) return std::unexpected(waited.error());
    }
    if (answer_ && answer_->error) return std::unexpected(error_of(*answer_->error));
    if (query) return OracleStatementKind::kQuery;
    for (auto w : {"INSERT", "UPDATE", "DELETE", "MERGE"}) {
      if (word_first(sql, w)) return OracleStatementKind::kDml;
    }
    return OracleStatementKind::kOther;
  }

  std::vector<OracleColumn> columns() override { return answer_ ? answer_->columns : std::vector<OracleColumn>{}; }

  OracleResult<bool> fetch(std::vector<OracleValue>& row) override {
    // The delay is spent once per statement, not once per row.
    if (!delayed_) {
      delayed_ = true;
      if (auto waited = wait(); !waited) return std::unexpected(waited.error());
    }
    if (!answer_ || next_row_ >= answer_->rows.size()) return false;
    const Json& cells = answer_->rows[next_row_++];
    // Cells start as null, so a JSON null or a row shorter than the column list leaves them null.
    // Cells beyond the columns are ignored.
    row.assign(answer_->columns.size(), OracleValue{});
    lob_cells_.assign(answer_->columns.size(), std::string());
    for (std::size_t i = 0; i < answer_->columns.size() && i < cells.size(); ++i) {
      const Json& cell = cells[i];
      if (cell.is_null()) continue;
      switch (answer_->columns[i].type) {
        case OracleType::kDate:
        case OracleType::kTimestamp:
        case OracleType::kTimestampTz:
        case OracleType::kTimestampLtz:
          row[i].kind = OracleValue::Kind::kTimestamp;
          row[i].timestamp = parse_timestamp(cell.get<std::string>());
          break;
        case OracleType::kClob:
        case OracleType::kNclob:
        case OracleType::kBlob:
          row[i].kind = OracleValue::Kind::kLob;
          // The row carries only the LOB kind, as with a real locator; the bytes wait here for
          // read_lob until the next row or statement replaces them.
          lob_cells_[i] = cell_bytes(cell, answer_->columns[i].type);
          break;
        default:
          row[i].kind = OracleValue::Kind::kText;
          row[i].text = cell_bytes(cell, answer_->columns[i].type);
      }
    }
    return true;
  }

  OracleResult<std::string> read_lob(std::size_t column, uint64_t max_units) override {
    // Throws std::out_of_range when no row has been fetched or the column does not exist.
    const std::string& all = lob_cells_.at(column);
    std::size_t end = 0;
    if (answer_->columns[column].type == OracleType::kBlob) {
      end = std::min<uint64_t>(all.size(), max_units);
    } else {
      // Characters: a UTF-8 lead byte starts one; a stray byte counts as one.
      uint64_t chars = 0;
      // Steps over whole characters, so the cut never splits one: for the bytes 61 C3 A9, a limit
      // of 2 gives all three bytes and a limit of 1 gives one. The test of the byte before keeps a
      // stray continuation byte from joining an ASCII letter.
      while (end < all.size() && chars < max_units) {
        ++end;
        while (end < all.size() && (static_cast<unsigned char>(all[end]) & 0xC0) == 0x80 &&
               (static_cast<unsigned char>(all[end - 1]) & 0x80) != 0) {
          ++end;
        }
        ++chars;
      }
    }
    // Records the bytes handed out, not the size of the cell, so a test can check the bound.
    script_->write(Json{{"call", "readLob"}, {"bytes", end}});
    return all.substr(0, end);
  }

  OracleResult<uint64_t> row_count() override { return answer_ ? answer_->row_count : 0; }
  OracleResult<void> commit() override {
    script_->write(Json{{"call", "commit"}});
    return {};
  }
  OracleResult<void> rollback() override {
    script_->write(Json{{"call", "rollback"}});
    return {};
  }
  // Throws instead of returning an OracleError, so the caller's lock is released by unwinding.
  void while_held() override {
    if (script_->fail_while_held) throw std::runtime_error("the scripted holder failed");
  }
  void break_execution() override {
    // Logged before mu_ is taken, so the two locks are never held together here.
    script_->write(Json{{"call", "break"}});
    std::lock_guard lock(mu_);
    broken_ = true;
    cv_.notify_all();
  }

 private:
  // The answer's delay, ended early by a break or the call time-out.
  OracleResult<void> wait() {
    if (!answer_ || answer_->delay_ms == 0) return {};
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto until = start + std::chrono::milliseconds(answer_->delay_ms);
    // The time-out counts only when shorter than the delay: 200 ms against a delay of 500 ends
    // after 200 with DPI-1067, while 500 against 500 completes. Zero means no limit.
    const bool limited = call_timeout_ms_ > 0 && call_timeout_ms_ < answer_->delay_ms;
    const auto limit = start + std::chrono::milliseconds(call_timeout_ms_);
    std::unique_lock lock(mu_);
    // The predicate ignores spurious wake-ups, and a break that came before the wait ends it at
    // once.
    cv_.wait_until(lock, limited ? limit : until, [&] { return broken_; });
    if (broken_) {
      // A break is checked before the time-out and used up here, so the next delayed call is not
      // ended by it too.
      broken_ = false;
      return std::unexpected(error_of("ORA-01013: user requested cancel of current operation"));
    }
    if (limited) {
      return std::unexpected(OracleError{0, 1067, "DPI-1067: call timeout of " + std::to_string(call_timeout_ms_) +
                                                      " ms exceeded with ORA-3156"});
    }
    return {};
  }

  // Keeps the script alive for answer_, even after another client has been installed.
  std::shared_ptr<Script> script_;
  const Answer* answer_ = nullptr;
  std::size_t next_row_ = 0;
  bool delayed_ = false;
  std::vector<std::string> lob_cells_;
  uint32_t call_timeout_ms_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool broken_ = false;
};

class DoubleClient final : public OracleClient {
 public:
  explicit DoubleClient(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  OracleResult<void> init(const std::optional<std::string>&) override { return {}; }
  OracleResult<std::shared_ptr<OracleConnection>> connect(std::string_view, std::string_view,
                                                          std::string_view connect_string) override {
    script_->write(Json{{"call", "connect"}, {"sql", connect_string}, {"binds", Json::array()}});
    if (const Answer* a = script_->find(connect_string); a && a->error) return std::unexpected(error_of(*a->error));
    return std::make_shared<DoubleConnection>(script_);
  }

 private:
  std::shared_ptr<Script> script_;
};

// Declared ahead because the definition follows its caller.
Result<void> install(const Json& j);

}  // namespace

Result<void> install_scripted_oracle_double(const std::string& path) {
  std::ifstream in(path);
  if (!in) return fail("Oracle test script could not be read.");
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, broken JSON gives a discarded value, which the object check below
  // reports.
  Json j = Json::parse(text.str(), nullptr, false);
  if (!j.is_object()) return fail("Oracle test script is not a JSON object.");
  try {
    return install(j);
  } catch (const Json::exception& e) {
    return fail(std::string("Oracle test script: ") + e.what());
  }
}

namespace {

// The client is installed last, so a script that throws part way leaves the one before in place.
Result<void> install(const Json& j) {
  auto script = std::make_shared<Script>();
  script->log = j.value("log", "");
  script->fail_while_held = j.value("failWhileHeld", false);
  for (const auto& a : j.value("answers", Json::array())) {
    Answer answer;
    answer.when = a.value("when", "");
    if (a.contains("bind")) answer.bind = a["bind"].get<std::string>();
    if (a.contains("columns")) {
      answer.has_columns = true;
      for (const auto& c : a["columns"]) {
        // A column is an array of name, type, precision and scale, such as ID, NUMBER, 10, 2. The
        // first two are required and throw when absent; the others default to 0.
        std::string type = c.at(1).get<std::string>();
        answer.columns.push_back(OracleColumn{c.at(0).get<std::string>(), type, type_of(type),
                                              static_cast<int16_t>(c.size() > 2 ? c[2].get<int>() : 0),
                                              static_cast<int8_t>(c.size() > 3 ? c[3].get<int>() : 0)});
      }
    }
    if (a.contains("rows")) answer.rows = a["rows"];
    answer.row_count = a.value("rowCount", uint64_t{0});
    // A null error counts as none.
    if (a.contains("error") && a["error"].is_string()) answer.error = a["error"].get<std::string>();
    answer.delay_ms = a.value("delayMs", uint64_t{0});
    script->answers.push_back(std::move(answer));
  }
  set_oracle_client(std::make_shared<DoubleClient>(std::move(script)));
  return {};
}

}  // namespace

}  // namespace tessary::engines::oracle

#include <charconv>
#include <map>
#include <optional>

#include "sources/bounded_rows.hpp"
#include "sources/redis/redis_rules.hpp"
#include "sources/redis/redis_source.hpp"
#include "wire/connection.hpp"
#include "wire/value.hpp"

namespace tessary::sources::redis {

namespace {

using wire::Cell;
using wire::QueryResult;
using wire::Row;

// Scans ask the server for 100 elements a page; the user cannot change it.
constexpr std::string_view kScanCount = "100";
// The description samples up to 2,000 keys in pages of 500 and keeps at most 100 patterns.
constexpr std::string_view kDescribeScanCount = "500";
constexpr std::size_t kDescribeMaxScanned = 1999;
constexpr std::size_t kDescribeMaxPatterns = 100;
constexpr std::size_t kDescribeMaxFields = 50;

ClientError shape_error() { return ClientError{ClientErrorKind::kProtocol, {}}; }

std::optional<uint64_t> cursor_of(const Reply& r) {
  if (r.kind != Reply::Kind::kBulk && r.kind != Reply::Kind::kStatus) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(r.text.data(), r.text.data() + r.text.size(), v);
  if (ec != std::errc() || p != r.text.data() + r.text.size() || r.text.empty()) return std::nullopt;
  return v;
}

// A reply as a cell of a read: text for scalars, compact JSON of the elements' cells for arrays.
// An array's cell holds each nested array's cell as an escaped JSON string, so the text can
// double with every level of nesting: it is built only while it fits `cap` bytes (what the
// result can still hold), and nullopt means it does not, which truncates the result as the
// collector would. Memory and time stay within a few times `cap`, however deep the reply.
// The reply's texts are taken over into the cells.
std::optional<Cell> bounded_cell(Reply& r, uint64_t cap) {
  Cell cell;
  switch (r.kind) {
    case Reply::Kind::kNil:
      return Cell{};
    case Reply::Kind::kInteger:
      cell = std::to_string(r.integer);
      break;
    case Reply::Kind::kBulk:
    case Reply::Kind::kStatus:
      if (r.text.size() > cap) return std::nullopt;
      cell = take_utf8_lossy(std::move(r.text));
      break;
    case Reply::Kind::kArray: {
      std::string out = "[";
      for (std::size_t i = 0; i < r.items.size(); ++i) {
        if (i) out += ',';
        if (out.size() >= cap) return std::nullopt;
        auto inner = bounded_cell(r.items[i], cap - out.size());
        if (!inner) return std::nullopt;
        if (!*inner) {
          out += "null";
        } else {
          out += wire::to_json(wire::Value::string(std::move(**inner)));
        }
        if (out.size() > cap) return std::nullopt;
      }
      out += ']';
      cell = std::move(out);
      break;
    }
    case Reply::Kind::kError:
      // Only the error's code: a server's own text never reaches the user.
      cell = "error " + utf8_lossy(r.text.substr(0, r.text.find(' ')));
      break;
  }
  if (cell && cell->size() > cap) return std::nullopt;
  return cell;
}

// What the result can still take of cell text, less `used` bytes of the row being built.
uint64_t room(const QueryResult& result, uint64_t used = 0) {
  const uint64_t spent = result.result_bytes + used;
  return spent >= kPreviewByteCap ? 0 : kPreviewByteCap - spent;
}

// A two-element scan reply: the next cursor and the page's elements.
std::expected<std::pair<uint64_t, std::vector<Reply>*>, ClientError> scan_page(Reply& r) {
  if (r.kind != Reply::Kind::kArray || r.items.size() != 2 ||
      r.items[1].kind != Reply::Kind::kArray) {
    return std::unexpected(shape_error());
  }
  auto cursor = cursor_of(r.items[0]);
  if (!cursor) return std::unexpected(shape_error());
  return std::pair{*cursor, &r.items[1].items};
}

// Names of a page as UTF-8 text; any other element fails the page.
std::expected<std::vector<std::string>, ClientError> text_names(const std::vector<Reply>& items) {
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const auto& i : items) {
    if (i.kind != Reply::Kind::kBulk && i.kind != Reply::Kind::kStatus) {
      return std::unexpected(shape_error());
    }
    if (!is_valid_utf8(i.text)) return std::unexpected(shape_error());
    names.push_back(i.text);
  }
  return names;
}

// A status or bulk reply as UTF-8 text; any other reply fails.
std::expected<std::string, ClientError> text_of(ReplyResult r) {
  if (!r) return std::unexpected(r.error());
  if ((r->kind != Reply::Kind::kStatus && r->kind != Reply::Kind::kBulk) || !is_valid_utf8(r->text)) {
    return std::unexpected(shape_error());
  }
  return std::move(r->text);
}

std::expected<std::string, ClientError> text_reply(RedisConnection& c,
                                                   std::vector<std::string> args) {
  return text_of(c.command(args));
}

Result<QueryResult> fail_with(const ClientError& e) { return fail(redis_error_message(e)); }

bool push(QueryResult& result, Row row) {
  return push_bounded_row(result, std::move(row), kPreviewRowCap, kPreviewByteCap);
}

Result<void> render_scan_page(QueryResult& result, const std::string& cmd, Reply& reply) {
  auto page = scan_page(reply);
  if (!page) return fail(redis_error_message(page.error()));
  const auto [cursor, items] = *page;
  std::vector<std::string> names;
  if (cmd == "HSCAN") names = {"field", "value", "next_cursor"};
  else if (cmd == "ZSCAN") names = {"member", "score", "next_cursor"};
  else names = {"member", "next_cursor"};
  result.columns = text_columns(names);
  const std::size_t group = names.size() - 1;
  const std::string cursor_text = std::to_string(cursor);
  bool appended = false;
  for (std::size_t i = 0; i < items->size(); i += group) {
    Row row;
    bool fits = true;
    for (std::size_t k = 0; k < group && fits; ++k) {
      if (i + k >= items->size()) {
        row.push_back(std::nullopt);
        continue;
      }
      auto cell = bounded_cell((*items)[i + k], room(result, row_bytes(row)));
      fits = cell.has_value();
      if (fits) row.push_back(std::move(*cell));
    }
    if (!fits) {
      result.truncated = true;
      break;
    }
    row.push_back(cursor_text);
    if (!push(result, std::move(row))) break;
    appended = true;
  }
  if (!appended && cursor != 0) {
    Row row(group, std::nullopt);
    row.push_back(cursor_text);
    push(result, std::move(row));
  }
  if (cursor != 0) result.truncated = true;
  return {};
}

Result<void> render_key_listing(QueryResult& result, RedisConnection& c, Reply& reply) {
  auto page = scan_page(reply);
  if (!page) return fail(redis_error_message(page.error()));
  const auto [cursor, items] = *page;
  auto keys = text_names(*items);
  if (!keys) return fail(redis_error_message(keys.error()));
  result.columns = text_columns({"key", "type", "ttl", "next_cursor"});
  const std::string cursor_text = std::to_string(cursor);
  bool appended = false;
  // The page's TYPE and TTL go out together: one round trip for the page, not two per key.
  std::string asks;
  std::size_t size = 0;
  for (const auto& key : *keys) size += 2 * key.size() + 64;
  asks.reserve(size);
  for (const auto& key : *keys) {
    append_command(asks, {"TYPE", key});
    append_command(asks, {"TTL", key});
  }
  auto answers = c.pipeline_encoded(asks, keys->size() * 2);
  for (std::size_t i = 0; i < keys->size(); ++i) {
    auto type = text_of(std::move(answers[2 * i]));
    if (!type) return fail(redis_error_message(type.error()));
    auto& ttl = answers[2 * i + 1];
    if (!ttl) return fail(redis_error_message(ttl.error()));
    if (ttl->kind != Reply::Kind::kInteger) return fail(redis_error_message(shape_error()));
    if (!push(result, {std::move((*keys)[i]), std::move(*type), std::to_string(ttl->integer),
                       cursor_text})) {
      break;
    }
    appended = true;
  }
  if (!appended && cursor != 0) {
    push(result, {std::nullopt, std::nullopt, std::nullopt, cursor_text});
  }
  if (cursor != 0) result.truncated = true;
  return {};
}

Result<void> render_scored(QueryResult& result, const Reply& reply) {
  result.columns = text_columns({"member", "score"});
  if (reply.kind == Reply::Kind::kNil) return {};
  if (reply.kind != Reply::Kind::kArray || reply.items.size() % 2 != 0) {
    return fail(redis_error_message(shape_error()));
  }
  auto texts = text_names(reply.items);
  if (!texts) return fail(redis_error_message(texts.error()));
  for (std::size_t i = 0; i < texts->size(); i += 2) {
    if (!push(result, {std::move((*texts)[i]), std::move((*texts)[i + 1])})) break;
  }
  return {};
}

// Value rows, one reply element at a time: the elements of an array reply are handed over while
// the reply is read (so each becomes its row as soon as its bytes have arrived, and no tree of
// the whole reply is built); any other reply is given whole to `reply`. Each row is written
// once into the result's table, a bulk value straight from the reply's bytes.
class ValueRows {
 public:
  explicit ValueRows(QueryResult& result) : result_(result) {
    result_.columns = text_columns({"value"});
  }
  // One element, in reply order; once a row is refused the rest are left, as the collector
  // would refuse them too.
  void element(Reply& r) {
    if (!open_) return;
    if (r.kind == Reply::Kind::kBulk || r.kind == Reply::Kind::kStatus) {
      text(r.text);
      return;
    }
    auto cell = bounded_cell(r, room(result_));
    if (!cell) {
      refuse();
      return;
    }
    keep(*cell ? std::optional<std::string_view>(**cell) : std::nullopt);
  }
  // A bulk element's bytes, as bounded_cell takes them: over the room left they truncate the
  // result; text that is not UTF-8 is repaired (and then measured again).
  void text(std::string_view bytes) {
    if (!open_) return;
    const uint64_t cap = room(result_);
    if (bytes.size() > cap) {
      refuse();
      return;
    }
    if (is_valid_utf8(bytes)) {
      keep(bytes);
      return;
    }
    const std::string repaired = utf8_lossy(bytes);
    if (repaired.size() > cap) {
      refuse();
      return;
    }
    keep(repaired);
  }
  // The whole reply; an array's elements have already been handed over.
  void reply(Reply& r) {
    if (r.kind == Reply::Kind::kArray) {
      for (auto& item : r.items) element(item);
      return;
    }
    element(r);
  }
  // Hands the rows to the result: kept as written with `packed`, else as rows of strings.
  void finish(bool packed) {
    if (!table_) return;
    table_->release_spare();
    result_.cells = std::move(table_);
    if (!packed) wire::unpack_rows(result_);
  }

 private:
  void keep(std::optional<std::string_view> cell) {
    open_ = push_bounded_cells(result_, table_, std::span(&cell, 1), kPreviewRowCap, kPreviewByteCap);
  }
  void refuse() {
    result_.truncated = true;
    open_ = false;
  }

  QueryResult& result_;
  std::shared_ptr<wire::CellTable> table_;
  bool open_ = true;
};


// Value rows of one command's reply (see ValueRows).
template <class Args>
Result<QueryResult> read_value_rows(RedisConnection& c, const Args& sent, runtime::SteadyTime start, bool packed) {
  QueryResult result = wire::empty_query_result(start);
  ValueRows rows(result);
  ElementSink sink = [&rows](Reply& r) { rows.element(r); };
  TextSink texts = [&rows](std::string_view bytes) { rows.text(bytes); };
  auto reply = c.command(sent, &sink, &texts);
  if (!reply) return fail_with(reply.error());
  rows.reply(*reply);
  rows.finish(packed);
  result.duration_ms = wire::duration_ms_since(start);
  return result;
}

// Whether the reply of the command is rendered by its own shape rather than as value rows.
bool rendered_by_shape(const std::string& cmd) {
  return cmd == "HSCAN" || cmd == "SSCAN" || cmd == "ZSCAN" || cmd == "SCAN" || cmd == "ZRANGE";
}

// A read request that has passed the allow-list (or its refusal), sent on an open connection.
Result<QueryResult> run_read_command(RedisConnection& conn, Result<RedisQuery> admitted,
                                     runtime::SteadyTime start, bool packed = false) {
  RedisConnection* c = &conn;
  if (!admitted) return fail(std::move(admitted.error()));
  RedisQuery& q = *admitted;
  const std::string cmd = upper_command(q.command);
  auto& a = q.args;
  const bool scored =
      cmd == "ZRANGE" && a.size() >= 4 &&
      check_zrange_options({a.begin() + 3, a.end()}) == ZrangeOptions::kWithScores;

  std::vector<std::string> sent{cmd};
  if (cmd == "HSCAN" || cmd == "SSCAN" || cmd == "ZSCAN") {
    sent.insert(sent.end(), {a[0], a.size() > 1 ? a[1] : "0", "COUNT", std::string(kScanCount)});
  } else if (cmd == "SCAN") {
    sent.push_back(a.empty() ? "0" : a[0]);
    if (a.size() >= 3) sent.insert(sent.end(), {"MATCH", a[2]});
    sent.insert(sent.end(), {"COUNT", std::string(kScanCount)});
  } else {
    // The request is this read's own: its arguments (a thousand keys) move, not copy.
    sent.insert(sent.end(), std::make_move_iterator(a.begin()), std::make_move_iterator(a.end()));
  }
  const bool by_shape = cmd == "HSCAN" || cmd == "SSCAN" || cmd == "ZSCAN" || cmd == "SCAN" || scored;
  if (!by_shape) return read_value_rows(*c, sent, start, packed);

  QueryResult result = wire::empty_query_result(start);
  auto reply = c->command(sent);
  if (!reply) return fail_with(reply.error());
  if (cmd == "HSCAN" || cmd == "SSCAN" || cmd == "ZSCAN") {
    if (auto r = render_scan_page(result, cmd, *reply); !r) return fail(std::move(r.error()));
  } else if (cmd == "SCAN") {
    if (auto r = render_key_listing(result, *c, *reply); !r) return fail(std::move(r.error()));
  } else {
    if (auto r = render_scored(result, *reply); !r) return fail(std::move(r.error()));
  }
  result.duration_ms = wire::duration_ms_since(start);
  return result;
}

// A plain read request (or its refusal): a value read goes out from views of the request's text,
// without a string per argument; the others as run_read_command sends them.
Result<QueryResult> run_plain_read(RedisConnection& c, Result<RedisQueryView> admitted, runtime::SteadyTime start,
                                   bool packed) {
  if (!admitted) return fail(std::move(admitted.error()));
  std::string cmd = upper_command(admitted->command);
  if (rendered_by_shape(cmd)) {
    RedisQuery q;
    q.command.assign(admitted->command);
    q.args.assign(admitted->args.begin(), admitted->args.end());
    return run_read_command(c, std::move(q), start, packed);
  }
  std::vector<std::string_view> sent;
  sent.reserve(admitted->args.size() + 1);
  sent.push_back(cmd);
  sent.insert(sent.end(), admitted->args.begin(), admitted->args.end());
  return read_value_rows(c, std::span<const std::string_view>(sent), start, packed);
}

}  // namespace

RunOutcome run_redis_read_outcome(std::string_view text, const wire::ConnectionInput& input, bool describe,
                                  std::shared_ptr<runtime::Interrupt> interrupt, runtime::SteadyTime deadline,
                                  bool packed) {
  auto failed = [](Result<QueryResult> r) -> RunOutcome {
    if (!r) return std::unexpected(stop(StopKind::kFailed, std::move(r.error())));
    return std::move(*r);
  };
  const runtime::SteadyTime start = runtime::steady_now();
  // The text is read once: whether it is a guided operation, and the admitted request, which is
  // refused (as before) only once the connection is open.
  std::optional<Result<RedisQueryView>> plain;
  std::optional<RedisReadText> read;
  if (!describe) {
    plain = read_plain_redis_read(text);
    if (!plain) read = read_redis_read_text(text);
    if (read && read->guided) return failed(run_redis_edit(text, wire::StatementMode::kRead, input, interrupt, deadline));
  }
  auto c = connect_redis_or_failure(input, interrupt, deadline);
  if (!c) return std::unexpected(connect_stop(std::move(c.error())));
  if (describe) return failed(describe_redis_keys(*c, input, start));
  if (plain) return failed(run_plain_read(*c, std::move(*plain), start, packed));
  return failed(run_read_command(*c, std::move(read->query), start, packed));
}

Result<QueryResult> run_redis_read(std::string_view text, const wire::ConnectionInput& input,
                                   bool describe, std::shared_ptr<runtime::Interrupt> interrupt,
                                   runtime::SteadyTime deadline) {
  auto out = run_redis_read_outcome(text, input, describe, std::move(interrupt), deadline);
  if (!out) return fail(std::move(out.error().sentence));
  return std::move(*out);
}

Result<QueryResult> read_on_connection(RedisConnection& conn, std::string_view text,
                                       runtime::SteadyTime start) {
  if (auto plain = read_plain_redis_read(text)) return run_plain_read(conn, std::move(*plain), start, false);
  auto read = read_redis_read_text(text);
  if (read.guided) {
    // An operation is no read request: its admission speaks first, then the request reader.
    if (auto v = admit_redis_operation(text, true); !v) return fail(std::move(v.error()));
    return fail(std::string(kInvalidDocument));
  }
  return run_read_command(conn, std::move(read.query), start);
}

Result<QueryResult> describe_redis_keys(RedisConnection& c, const wire::ConnectionInput& input,
                                        runtime::SteadyTime start) {
  QueryResult result = wire::empty_query_result(start);
  result.columns =
      text_columns({"table_schema", "table_name", "column_name", "data_type", "is_nullable"});
  for (const char* column : {"key", "type", "ttl", "next_cursor"}) {
    push(result, {input.database, "keys", column, "text", "YES"});
  }

  std::map<std::string, std::string> samples;  // pattern -> first key met, in byte order
  uint64_t cursor = 0;
  std::size_t scanned = 0;
  while (true) {
    auto reply = c.command({"SCAN", std::to_string(cursor), "COUNT", std::string(kDescribeScanCount)});
    if (!reply) return fail_with(reply.error());
    auto page = scan_page(*reply);
    if (!page) return fail_with(page.error());
    auto keys = text_names(*page->second);
    if (!keys) return fail_with(keys.error());
    scanned += keys->size();
    for (const auto& key : *keys) {
      if (samples.size() >= kDescribeMaxPatterns) break;
      samples.try_emplace(redis_key_pattern(key), key);
    }
    cursor = page->first;
    if (cursor == 0 || scanned > kDescribeMaxScanned || samples.size() >= kDescribeMaxPatterns) {
      break;
    }
  }

  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> tables;
  for (const auto& [pattern, key] : samples) {
    auto type = text_reply(c, {"TYPE", key});
    if (!type) return fail_with(type.error());
    std::vector<std::pair<std::string, std::string>> columns;
    if (*type == "string") {
      columns = {{"value", "string"}};
    } else if (*type == "list") {
      columns = {{"value", "list item"}};
    } else if (*type == "set") {
      columns = {{"member", "set member"}};
    } else if (*type == "zset") {
      columns = {{"member", "zset member"}, {"score", "zset score"}};
    } else if (*type == "hash") {
      // Servers before NOVALUES refuse the first form; the plain form lists fields and values.
      std::vector<std::string> fields;
      auto names = [&](std::vector<std::string> args, bool pairs) -> bool {
        auto r = c.command(args);
        if (!r) return false;
        auto page = scan_page(*r);
        if (!page) return false;
        auto texts = text_names(*page->second);
        if (!texts) return false;
        fields.clear();
        for (std::size_t i = 0; i < texts->size(); i += pairs ? 2 : 1) fields.push_back((*texts)[i]);
        return true;
      };
      if (!names({"HSCAN", key, "0", "NOVALUES", "COUNT", "50"}, false) &&
          !names({"HSCAN", key, "0", "COUNT", "50"}, true)) {
        fields.clear();
      }
      if (fields.size() > kDescribeMaxFields) fields.resize(kDescribeMaxFields);
      for (auto& f : fields) columns.emplace_back(std::move(f), "hash field");
      if (columns.empty()) columns = {{"field", "hash field"}};
    } else {
      columns = {{"value", *type}};
    }
    tables.emplace_back(pattern, std::move(columns));
  }
  for (auto& [pattern, columns] : tables) {
    for (auto& [name, type] : columns) {
      if (!push_bounded_row(result, {input.database, pattern, std::move(name), std::move(type), "YES"},
                            kFullReadRowCap, kFullReadByteCap)) {
        return result;
      }
    }
  }
  return result;
}

}  // namespace tessary::sources::redis

#include <mutex>

#include "sources/bounded_rows.hpp"
#include "sources/redis/redis_rules.hpp"
#include "sources/redis/redis_source.hpp"
#include "wire/connection.hpp"
#include "wire/value.hpp"
#include "runtime/digest.hpp"

namespace tessary::sources::redis {

namespace {

// A complete inspection reads only small keys: the value must fit one reviewable cell.
constexpr int64_t kMaxInspectionMemory = 131072;
constexpr std::size_t kMaxInspectionPayload = 24576;

constexpr std::string_view kInspectionLimit =
    "Key exceeds the complete inspection limit. Use bounded reads and a reviewed field edit.";

std::mutex& seam_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(const std::string&)>& seam() {
  static std::function<void(const std::string&)> s;
  return s;
}

wire::Value value_of(const Reply& r) {
  switch (r.kind) {
    case Reply::Kind::kNil:
      return wire::Value();
    case Reply::Kind::kInteger: {
      wire::Value o = wire::Value::object();
      o.add("integer", wire::Value::string(std::to_string(r.integer)));
      return o;
    }
    case Reply::Kind::kBulk: {
      wire::Value o = wire::Value::object();
      if (is_valid_utf8(r.text)) {
        o.add("text", wire::Value::string(r.text));
      } else {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string hex;
        hex.reserve(r.text.size() * 2);
        for (unsigned char ch : r.text) {
          hex += kHex[ch >> 4];
          hex += kHex[ch & 15];
        }
        o.add("hex", wire::Value::string(std::move(hex)));
      }
      return o;
    }
    case Reply::Kind::kArray: {
      wire::Value a = wire::Value::array();
      for (const auto& item : r.items) a.push_back(value_of(item));
      return a;
    }
    case Reply::Kind::kStatus:
      return wire::Value::string(utf8_lossy(r.text));
    case Reply::Kind::kError:
      // Only the error's code: a server's own text never reaches the user.
      return wire::Value::string("error " + utf8_lossy(r.text.substr(0, r.text.find(' '))));
  }
  return wire::Value();
}

Result<wire::QueryResult> one_row(runtime::SteadyTime start, std::vector<std::string> names,
                                  wire::Row row) {
  wire::QueryResult result = wire::empty_query_result(start);
  result.columns = text_columns(names);
  push_bounded_row(result, std::move(row), kPreviewRowCap, kPreviewByteCap);
  result.duration_ms = wire::duration_ms_since(start);
  return result;
}

Result<wire::QueryResult> inspect_key(RedisConnection& c, const std::string& key,
                                      runtime::SteadyTime start) {
  auto bounds = check_redis_inspection_bounds(c, key);
  if (!bounds) return fail(std::move(bounds.error()));
  auto type = c.command({"TYPE", key});
  if (!type) return fail(redis_error_message(type.error()));
  if (type->kind != Reply::Kind::kStatus && type->kind != Reply::Kind::kBulk) {
    return fail(redis_error_message(ClientError{ClientErrorKind::kProtocol, {}}));
  }
  const std::string& t = type->text;
  std::vector<std::string> read;
  if (t == "string") read = {"GET", key};
  else if (t == "hash") read = {"HGETALL", key};
  else if (t == "list") read = {"LRANGE", key, "0", "-1"};
  else if (t == "set") read = {"SMEMBERS", key};
  else if (t == "zset") read = {"ZRANGE", key, "0", "-1", "WITHSCORES"};
  else if (t == "none") read = {"EXISTS", key};
  else return fail("Complete inspection supports strings, hashes, lists, sets and sorted sets.");
  auto value = c.command(read);
  if (!value) return fail(redis_error_message(value.error()));
  run_redis_watch_seam(key);
  // The watched key proves that what was read belongs to one state of the key.
  for (std::vector<std::string> step : {std::vector<std::string>{"MULTI"}, {"EXISTS", key}}) {
    if (auto r = c.command(step); !r) return fail(redis_error_message(r.error()));
  }
  auto exec = c.command({"EXEC"});
  if (!exec) return fail(redis_error_message(exec.error()));
  if (exec->kind == Reply::Kind::kNil) return fail("Key changed while loading. Reload before editing.");
  return one_row(start, {"type", "value", "expiresAtMs", "snapshot"},
                 {t, redis_value_cell(*value), std::to_string(bounds->expires_at_ms),
                  redis_edit_snapshot(bounds->payload, bounds->expires_at_ms)});
}

Result<wire::QueryResult> edit_key(RedisConnection& c, const EditKey& edit,
                                   runtime::SteadyTime start) {
  std::vector<std::string> command{upper_command(edit.command), edit.key};
  command.insert(command.end(), edit.args.begin(), edit.args.end());
  if (!edit.snapshot) {
    auto r = c.command(command);
    if (!r) return fail(redis_error_message(r.error()));
    return one_row(start, {"result"}, {redis_value_cell(*r)});
  }
  auto bounds = check_redis_inspection_bounds(c, edit.key);
  if (!bounds) return fail(std::move(bounds.error()));
  if (redis_edit_snapshot(bounds->payload, bounds->expires_at_ms) != *edit.snapshot) {
    return fail("Key contents or expiry changed. Reload before editing.");
  }
  run_redis_watch_seam(edit.key);
  if (auto r = c.command({"MULTI"}); !r) return fail(redis_error_message(r.error()));
  if (auto r = c.command(command); !r) return fail(redis_error_message(r.error()));
  auto exec = c.command({"EXEC"});
  if (!exec) return fail(redis_error_message(exec.error()));
  if (exec->kind == Reply::Kind::kNil) return fail("Key changed before the edit. Reload before editing.");
  if (exec->kind != Reply::Kind::kArray || exec->items.size() != 1) {
    return fail(redis_error_message(ClientError{ClientErrorKind::kProtocol, {}}));
  }
  const Reply& reply = exec->items[0];
  if (reply.kind == Reply::Kind::kError) {
    return fail(redis_error_message(
        ClientError{ClientErrorKind::kServer, reply.text.substr(0, reply.text.find(' '))}));
  }
  return one_row(start, {"result"}, {redis_value_cell(reply)});
}

}  // namespace

void run_redis_watch_seam(const std::string& key) {
  std::function<void(const std::string&)> s;
  {
    std::lock_guard lock(seam_mutex());
    s = seam();
  }
  if (s) s(key);
}

void set_redis_watch_seam(std::function<void(const std::string& key)> s) {
  std::lock_guard lock(seam_mutex());
  seam() = std::move(s);
}

std::string redis_value_cell(const Reply& reply) { return wire::to_json(value_of(reply)); }

std::string redis_edit_snapshot(const std::optional<std::string>& payload, int64_t expires_at_ms) {
  std::string bytes;
  bytes += payload ? '\x01' : '\x00';
  if (payload) bytes += *payload;
  const auto u = static_cast<uint64_t>(expires_at_ms);
  for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((u >> shift) & 0xFF);
  return runtime::sha256_hex(bytes);
}

Result<InspectionBounds> check_redis_inspection_bounds(RedisConnection& c, const std::string& key) {
  auto usage = c.command({"MEMORY", "USAGE", key});
  if (!usage) return fail(redis_error_message(usage.error()));
  if (usage->kind == Reply::Kind::kInteger && usage->integer > kMaxInspectionMemory) {
    return fail(std::string(kInspectionLimit));
  }
  auto dump = c.command({"DUMP", key});
  if (!dump) return fail(redis_error_message(dump.error()));
  InspectionBounds out;
  if (dump->kind == Reply::Kind::kBulk) {
    if (dump->text.size() > kMaxInspectionPayload) return fail(std::string(kInspectionLimit));
    out.payload = std::move(dump->text);
  }
  auto expiry = c.command({"PEXPIRETIME", key});
  if (!expiry || expiry->kind != Reply::Kind::kInteger) {
    return fail("Checked edits require Redis 7+ and permission for PEXPIRETIME.");
  }
  out.expires_at_ms = expiry->integer;
  return out;
}

Result<wire::QueryResult> run_redis_edit(std::string_view text, wire::StatementMode mode,
                                         const wire::ConnectionInput& input,
                                         std::shared_ptr<runtime::Interrupt> interrupt,
                                         runtime::SteadyTime deadline) {
  auto op = plan_redis_edit(text);
  if (!op) return fail(std::move(op.error()));
  const auto* edit = std::get_if<EditKey>(&*op);
  if (edit && (mode != wire::StatementMode::kCommit || input.read_only)) {
    return fail("Redis edits require reviewed execution; rollback preview is unavailable.");
  }
  const runtime::SteadyTime start = runtime::steady_now();
  auto c = connect_redis(input, std::move(interrupt), deadline);
  if (!c) return fail(std::move(c.error()));
  const std::string& key = edit ? edit->key : std::get<InspectKey>(*op).key;
  if (!edit || edit->snapshot) {
    if (auto w = c->command({"WATCH", key}); !w) return fail(redis_error_message(w.error()));
  }
  if (!edit) return inspect_key(*c, key, start);
  return edit_key(*c, *edit, start);
}

}  // namespace tessary::sources::redis

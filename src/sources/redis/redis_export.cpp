/*
 * Walks the keyspace with SCAN and writes one JSON entry for each distinct key that still exists.
 * The run method drives it all: scan_page fetches a page, each key is watched, measured, dumped
 * and confirmed, and Dump passes the text to the writer while counting rows. The cursor, the set
 * of seen keys and the running total of key bytes live for one run, so the exporter itself holds
 * no state. A run ends either with a bare error sentence or with an outcome that carries the rows
 * and bytes so far.
 */
#include "sources/redis/redis_export.hpp"

#include <charconv>
#include <unordered_set>

#include "sources/export_support.hpp"
#include "sources/text_helpers.hpp"
#include "sources/redis/redis_rules.hpp"
#include "sources/redis/redis_client.hpp"
#include "sources/redis/redis_source.hpp"

namespace tessary::engines::redis {

namespace {

using sources::ExportEnd;
using sources::ExportOutcome;
using sources::ExportResult;
using sources::redis::ClientError;
using sources::redis::Reply;

constexpr std::string_view kNeedsJson = "Redis export requires JSON.";
constexpr std::string_view kNeedsScan = "Redis export requires SCAN from cursor 0.";
constexpr std::string_view kScanLimit = "Redis scan reached its key or memory limit; destination preserved.";
constexpr std::string_view kKeyTooLarge = "Redis key exceeds 4 MiB; destination preserved.";
constexpr std::string_view kNeedsPexpiretime = "Redis export requires Redis 7+ and PEXPIRETIME permission.";
constexpr std::string_view kKeyChanged =
    "A key changed during capture; destination preserved. Retry when writes are quiet.";
// The import compares an entry's format with its own constant of the same text, so the two must
// change together or new dumps will be refused.
constexpr std::string_view kFormat = "tessary-redis-dump-v1";
constexpr uint64_t kMaxKeyBytes = 16777216;
// Applied twice to a key: to the size MEMORY USAGE reports, then to the length of the DUMP
// payload. A value of exactly 4194304 passes; one more ends the export.
constexpr int64_t kMaxKeyMemory = 4194304;

// Admits a SCAN with no arguments or with the single text "0". A MATCH or COUNT option makes the
// argument list longer and is refused, since run builds its own SCAN commands and would ignore it.
bool is_scan_from_zero(std::string_view sql) {
  auto q = sources::redis::deserialize_redis_query(sql);
  if (!q || sources::redis::upper_command(q->command) != "SCAN") return false;
  return q->args.empty() || (q->args.size() == 1 && q->args[0] == "0");
}

std::unexpected<std::string> redis_failure(const ClientError& e) {
  return std::unexpected(sources::redis::redis_error_message(e));
}

struct Scan {
  uint64_t cursor = 0;
  std::vector<std::string> keys;
};

std::expected<Scan, ClientError> scan_page(sources::redis::RedisConnection& c, uint64_t cursor) {
  auto r = c.command({"SCAN", std::to_string(cursor), "COUNT", "100"});
  if (!r) return std::unexpected(r.error());
  const ClientError shape{sources::redis::ClientErrorKind::kProtocol, {}};
  if (r->kind != Reply::Kind::kArray || r->items.size() != 2 || r->items[0].kind != Reply::Kind::kBulk ||
      r->items[1].kind != Reply::Kind::kArray) {
    return std::unexpected(shape);
  }
  Scan out;
  const std::string& text = r->items[0].text;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out.cursor);
  // from_chars stops at the first character it can't use, so the end pointer must be checked too:
  // "17x" parses as 17 but is refused here.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::unexpected(shape);
  for (auto& k : r->items[1].items) {
    if (k.kind != Reply::Kind::kBulk) return std::unexpected(shape);
    out.keys.push_back(std::move(k.text));
  }
  return out;
}

// One export's output and counts.
struct Dump {
  sources::ExportWriter writer;
  uint64_t rows = 0;
  explicit Dump(const sources::ExportRequest& r)
      : writer(wire::TransferExportFormat::kJson, r.file, r.limits.bytes) {}
  // Reports an early end with the counts reached so far, unlike redis_failure, which carries a
  // sentence alone.
  ExportOutcome ended(ExportEnd end, std::string_view message) const {
    return ExportOutcome{end, std::string(message), rows, writer.bytes_written()};
  }
  ExportOutcome refused(const sources::ExportWriteError& e) const {
    return ended(e.kind == sources::ExportWriteKind::kLimit ? ExportEnd::kLimited : ExportEnd::kFailed, e.message);
  }
};

}  // namespace

sources::ExportRules RedisExporter::rules() const {
  sources::ExportRules r;
  r.runner_time_out = sources::kExportTimedOutPreserved;
  return r;
}

std::optional<std::string> RedisExporter::check_request(std::string_view sql,
                                                        wire::TransferExportFormat format) const {
  if (format != wire::TransferExportFormat::kJson) return std::string(kNeedsJson);
  if (!is_scan_from_zero(sql)) return std::string(kNeedsScan);
  return std::nullopt;
}

std::optional<std::string_view> RedisExporter::all_keys_query() const {
  // This is the one-argument form that is_scan_from_zero accepts; a change to either must keep
  // them in agreement.
  return std::string_view(R"({"command":"SCAN","args":["0"]})");
}

ExportResult RedisExporter::run(const sources::ExportRequest& request) const {
  if (!is_scan_from_zero(request.sql)) return std::unexpected(std::string(kNeedsScan));
  auto connected = sources::redis::connect_redis(request.connection, request.stop.interrupt());
  if (!connected) return std::unexpected(std::move(connected.error()));
  sources::redis::RedisConnection& c = *connected;

  Dump dump(request);
  if (auto w = dump.writer.write_bytes("[\n"); !w) return dump.refused(w.error());
  std::unordered_set<std::string> seen;
  uint64_t key_bytes = 0;
  uint64_t cursor = 0;
  // The test comes last because 0 both starts a scan and marks its end. A page may be empty with a
  // cursor other than 0, and the scan then goes on.
  do {
    auto page = scan_page(c, cursor);
    if (!page) return redis_failure(page.error());
    cursor = page->cursor;
    for (std::string& key : page->keys) {
      // SCAN may return the same key more than once; without this check the dump would hold
      // duplicates, which the import refuses.
      if (seen.contains(key)) continue;
      key_bytes += key.size();
      // Tested before the key is inserted, so with a row limit of 2 the third distinct key ends
      // the export, while a repeat of the first two doesn't.
      if (key_bytes > kMaxKeyBytes || seen.size() >= request.limits.rows) {
        return dump.ended(ExportEnd::kLimited, kScanLimit);
      }
      seen.insert(key);
      if (auto changed = request.check_connection()) return std::unexpected(std::move(*changed));
      if (request.cancelled.load()) return dump.ended(ExportEnd::kCancelled, sources::kExportCancelled);

      // WATCH must precede the reads of the key: a change made after it turns the later EXEC reply
      // into nil, while a change before it is simply part of what is read.
      if (auto watched = c.command({"WATCH", key}); !watched) return redis_failure(watched.error());
      auto memory = c.command({"MEMORY", "USAGE", key});
      if (!memory) return redis_failure(memory.error());
      // Measured before DUMP so that a huge value isn't fetched first. A key that has gone gives
      // nil rather than an integer and passes on to the checks below.
      if (memory->kind == Reply::Kind::kInteger && memory->integer > kMaxKeyMemory) {
        return dump.ended(ExportEnd::kLimited, kKeyTooLarge);
      }
      auto payload = c.command({"DUMP", key});
      if (!payload) return redis_failure(payload.error());
      // A missing key answers -2, which is still an integer, so it gets past this check and is
      // dropped later by its nil payload.
      auto expiry = c.command({"PEXPIRETIME", key});
      if (!expiry || expiry->kind != Reply::Kind::kInteger) return std::unexpected(std::string(kNeedsPexpiretime));
      sources::redis::run_redis_watch_seam(key);
      auto replies = c.pipeline({{"MULTI"}, {"EXISTS", key}, {"EXEC"}});
      for (const auto& r : replies) {
        if (!r) return redis_failure(r.error());
      }
      // EXEC answers nil when the watched key has changed. This comes before the nil payload test,
      // so a key deleted after WATCH fails the export, while one already gone before WATCH is
      // skipped.
      if (replies.size() != 3 || replies[2]->kind == Reply::Kind::kNil) {
        return std::unexpected(std::string(kKeyChanged));
      }
      // A key gone since the scan leaves no entry; it still counts toward the key limit.
      if (payload->kind == Reply::Kind::kNil) continue;
      if (payload->text.size() > static_cast<std::size_t>(kMaxKeyMemory)) {
        return dump.ended(ExportEnd::kLimited, kKeyTooLarge);
      }
      std::string entry = "{\"format\":\"";
      entry += kFormat;
      // Hexadecimal needs no JSON escaping and doubles the length: the key "ab" becomes "6162".
      // The expiry is quoted because the import accepts string members only.
      entry += "\",\"keyHex\":\"" + sources::lower_hex(key) + "\",\"dumpHex\":\"";
      entry += sources::lower_hex(payload->text);
      entry += "\",\"expiresAtMs\":\"" + std::to_string(expiry->integer) + "\"}";
      // Keyed on rows written, not on position in the page, so a skipped key leaves no stray
      // comma.
      if (dump.rows > 0) {
        if (auto w = dump.writer.write_bytes(",\n"); !w) return dump.refused(w.error());
      }
      if (auto w = dump.writer.write_bytes(entry); !w) return dump.refused(w.error());
      ++dump.rows;
      request.publish(dump.rows, dump.writer.bytes_written());
    }
  } while (cursor != 0);

  // Checked once more before the array is closed; with no keys scanned, the check inside the loop
  // has never run.
  if (auto changed = request.check_connection()) return std::unexpected(std::move(*changed));
  if (auto w = dump.writer.write_bytes("\n]"); !w) return dump.refused(w.error());
  // Completion is reported only after the flush succeeds, as buffered output could still fail
  // here.
  if (auto f = dump.writer.flush(); !f) return dump.refused(f.error());
  return ExportOutcome{ExportEnd::kCompleted, std::nullopt, dump.rows, dump.writer.bytes_written()};
}

}  // namespace tessary::engines::redis

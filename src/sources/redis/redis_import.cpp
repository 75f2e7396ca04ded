/*
 * Turns a dump text into a checked batch, then restores that batch key by key. RedisImportBatches
 * is the entry point: parse validates the whole text and returns a read-only RedisBatch, and write
 * later takes that batch back and sends it to the server. Entries stay in their text form between
 * the two steps, so both decode the hexadecimal and the expiry with the same helpers. Parsing
 * refuses the batch at its first fault, before anything is sent; writing stops at the first
 * failure but leaves the keys restored before it in place.
 */
#include "sources/redis/redis_import.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "runtime/interrupt.hpp"
#include "sources/json_array_walk.hpp"
#include "sources/redis/redis_client.hpp"
#include "sources/text_helpers.hpp"
#include "wire/connection.hpp"
#include "wire/value.hpp"

namespace tessary::engines::redis {

namespace {

using sources::redis::ClientError;
using sources::redis::ClientErrorKind;
using sources::redis::Reply;

constexpr std::string_view kFormat = "tessary-redis-dump-v1";
constexpr std::string_view kTooLarge = "Redis import is limited to 4 MiB per reviewed batch.";
constexpr std::string_view kNotDump = "Choose a Tessary Redis dump JSON array.";
constexpr std::string_view kCount = "Import between 1 and 1000 keys per reviewed batch.";
constexpr std::string_view kUnsupported = "Unsupported Redis transfer entry.";
constexpr std::string_view kBadHex = "Invalid hexadecimal transfer data.";
constexpr std::string_view kDuplicate = "Transfer contains duplicate keys.";
constexpr std::string_view kBadExpiry = "Invalid absolute expiry.";
constexpr std::string_view kExpiryRange = "Expiry must be -1 or a positive timestamp in milliseconds.";
constexpr std::string_view kInvalidExpiry = "Invalid expiry.";
constexpr std::string_view kExpired = "A transfer key has already expired; import stopped without restoring it.";
constexpr std::string_view kRejected =
    "Redis rejected or could not acknowledge a restore. Existing keys are never replaced; the dump must be "
    "compatible with this Redis version.";
// Counts hexadecimal digits, not bytes, so a key may have at most 4096 bytes.
constexpr std::size_t kMaxKeyHex = 8192;

constexpr sources::ImportBatchWords kWords{
    .dialog_title = "Import Redis keys",
    .filter_name = "Redis dump JSON",
    .wrong_connection = "Choose a writable Redis connection.",
    .item = "key",
    .items = "keys",
    .verify = "the keys",
};

// One entry as read: its four texts.
struct Entry {
  std::string key_hex;
  std::string dump_hex;
  std::string expires_at_ms;
};

// Filled by parse_redis_import_batch and then handed out as a pointer to const, so what was
// checked is what restore_redis_batch reads.
class RedisBatch final : public sources::ImportBatch {
 public:
  std::vector<Entry> entries;
  std::uint64_t size() const override { return entries.size(); }
  std::vector<std::string> sample(std::size_t n) const override {
    std::vector<std::string> out;
    // Both bounds are needed: asking for 5 samples of a batch of 2 gives 2.
    for (std::size_t i = 0; i < n && i < entries.size(); ++i) {
      out.push_back("Key hex: " + entries[i].key_hex + " \xC2\xB7 expiry: " + entries[i].expires_at_ms);
    }
    return out;
  }
};

// A signed 64-bit decimal with an optional sign; nothing else.
std::optional<int64_t> parse_expiry(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // The sign is taken off by hand because from_chars refuses a leading plus. A second sign, as in
  // "--5", then fails the digit test, and a sign alone leaves no digits.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read with the sign so that the most negative value fits.
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
  // The digits are already known to be good, so this catches values out of range:
  // 9223372036854775808 is refused, while the same number with a minus sign fits.
  if (ec != std::errc() || p != signed_text.data() + signed_text.size()) return std::nullopt;
  return v;
}

// read_redis_dump_entry: exactly the four string members, in any order.
std::optional<Entry> read_redis_dump_entry(const wire::Value& v, std::string& format) {
  // A count of four, known names and no repeats together prove that each member is present, so no
  // separate test for a missing one is needed.
  if (!v.is_object() || v.members().size() != 4) return std::nullopt;
  Entry e;
  bool seen[4] = {false, false, false, false};
  for (const auto& m : v.members()) {
    if (!m.value.is_string()) return std::nullopt;
    int slot = m.key == "format" ? 0 : m.key == "keyHex" ? 1 : m.key == "dumpHex" ? 2 : m.key == "expiresAtMs" ? 3 : -1;
    if (slot < 0 || seen[slot]) return std::nullopt;
    seen[slot] = true;
    switch (slot) {
      case 0: format = m.value.as_string(); break;
      case 1: e.key_hex = m.value.as_string(); break;
      case 2: e.dump_hex = m.value.as_string(); break;
      default: e.expires_at_ms = m.value.as_string(); break;
    }
  }
  return e;
}

// Checks run from cheap to costly: the text size, the shape of the entries, their number, then the
// content of each. The first fault refuses the whole batch.
Result<std::shared_ptr<const sources::ImportBatch>> parse_redis_import_batch(std::string_view text) {
  if (text.size() > sources::kImportBatchMaxBytes) return fail(std::string(kTooLarge));
  auto unreadable = [] { return fail(std::string(kNotDump)); };
  // Entry by entry, so that a large text of small values never becomes one large tree.
  auto batch = std::make_shared<RedisBatch>();
  std::vector<std::string> formats;
  const bool read = sources::for_each_json_array_object(text, [&](wire::Value& parsed) {
    std::string format;
    auto entry = read_redis_dump_entry(parsed, format);
    if (!entry) return false;
    batch->entries.push_back(std::move(*entry));
    // Pushed together with its entry, so formats[n] belongs to entries[n] in the loop below.
    formats.push_back(std::move(format));
    return true;
  });
  if (!read) return unreadable();
  if (batch->entries.empty() || batch->entries.size() > sources::kImportBatchMaxItems) return fail(std::string(kCount));
  std::set<std::string> keys;
  for (std::size_t n = 0; n < batch->entries.size(); ++n) {
    const Entry& e = batch->entries[n];
    // An empty dump must be refused here, because decode_transfer_hex accepts an empty text as no
    // bytes. An empty key is let through, as Redis allows one.
    if (formats[n] != kFormat || e.key_hex.size() > kMaxKeyHex || e.dump_hex.empty()) return fail(std::string(kUnsupported));
    auto key = decode_transfer_hex(e.key_hex);
    if (!key) return fail(std::move(key.error()));
    // Compared as decoded bytes, not as text: "4A" and "4a" are the same key and count as a
    // duplicate.
    if (!keys.insert(std::move(*key)).second) return fail(std::string(kDuplicate));
    // The decoded value is dropped; this only proves that the text decodes, so that a bad entry
    // late in the file is found before any key is restored.
    if (auto value = decode_transfer_hex(e.dump_hex); !value) return fail(std::move(value.error()));
    auto expiry = parse_expiry(e.expires_at_ms);
    if (!expiry) return fail(std::string(kBadExpiry));
    // Here -1 means no expiry, while 0 and -2 are refused. Whether a timestamp has already passed
    // isn't judged until the write, against the server's clock.
    if (*expiry != -1 && *expiry <= 0) return fail(std::string(kExpiryRange));
  }
  return std::shared_ptr<const sources::ImportBatch>(std::move(batch));
}

// a * b + c, each step held at the 64-bit limits.
int64_t saturating_millis(int64_t seconds, int64_t micros) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t ms = 0;
  if (__builtin_mul_overflow(seconds, int64_t{1000}, &ms)) ms = seconds < 0 ? kMin : kMax;
  int64_t out = 0;
  if (__builtin_add_overflow(ms, micros / 1000, &out)) out = micros < 0 ? kMin : kMax;
  return out;
}

// TIME sends its numbers as bulk strings, so those are parsed as well as plain integers. Trailing
// characters, an empty text or an overflow give no value.
std::optional<int64_t> reply_integer(const Reply& r) {
  if (r.kind == Reply::Kind::kInteger) return r.integer;
  if (r.kind != Reply::Kind::kBulk) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(r.text.data(), r.text.data() + r.text.size(), v);
  if (ec != std::errc() || p != r.text.data() + r.text.size() || r.text.empty()) return std::nullopt;
  return v;
}

// The server's present time in milliseconds, from TIME.
Result<int64_t> server_time_ms(sources::redis::RedisConnection& connection) {
  auto reply = connection.command({"TIME"});
  if (!reply) return fail(sources::redis::redis_error_message(reply.error()));
  // Both stay empty when the reply has the wrong shape, so one test below covers that case and
  // unreadable numbers alike.
  std::optional<int64_t> seconds, micros;
  if (reply->kind == Reply::Kind::kArray && reply->items.size() == 2) {
    seconds = reply_integer(reply->items[0]);
    micros = reply_integer(reply->items[1]);
  }
  if (!seconds || !micros) return fail(sources::redis::redis_error_message(ClientError{ClientErrorKind::kProtocol, {}}));
  return saturating_millis(*seconds, *micros);
}

Result<void> restore_redis_batch(const sources::ImportBatchWrite& w) {
  // The cast is unchecked: the batch must be one that this engine's parse returned.
  const auto& batch = static_cast<const RedisBatch&>(w.batch);
  auto connection = sources::redis::connect_redis(w.connection, w.interrupt, w.deadline);
  if (!connection) return fail(std::move(connection.error()));
  for (const Entry& e : batch.entries) {
    // Asked again before each key, so a connection that changes midway stops the remaining
    // restores.
    if (auto same = w.same_connection(); !same) return fail(std::move(same.error()));
    auto expiry = parse_expiry(e.expires_at_ms);
    if (!expiry) return fail(std::string(kInvalidExpiry));
    // The time is fetched anew for each key with an expiry, since earlier restores take time. An
    // expiry equal to the present millisecond already counts as expired.
    if (*expiry >= 1) {
      auto now = server_time_ms(*connection);
      if (!now) return fail(std::move(now.error()));
      if (*expiry <= *now) return fail(std::string(kExpired));
    }
    auto key = decode_transfer_hex(e.key_hex);
    if (!key) return fail(std::move(key.error()));
    auto payload = decode_transfer_hex(e.dump_hex);
    if (!payload) return fail(std::move(payload.error()));
    // Never REPLACE: Redis refuses a key that already exists, which keeps it untouched.
    std::vector<std::string> args{"RESTORE", std::move(*key), *expiry == -1 ? "0" : std::to_string(*expiry),
                                  std::move(*payload)};
    if (*expiry != -1) args.emplace_back("ABSTTL");
    if (!connection->command(args)) return fail(std::string(kRejected));
    // A reply read after the apply gave the write up is not counted: the outcome was already told.
    if (w.interrupt->fired()) return fail(std::string(kRejected));
    // Raised only after the server has accepted the key, so if the third of five keys fails, the
    // count stands at 2.
    w.acknowledged.fetch_add(1);
  }
  return {};
}

// Holds no state of its own; what passes from parse to write travels in the batch.
class RedisImportBatches final : public sources::ImportBatchEngine {
 public:
  std::string_view command_family() const override { return "redis"; }
  const sources::ImportBatchWords& words() const override { return kWords; }
  Result<std::shared_ptr<const sources::ImportBatch>> parse(std::string_view bytes) const override {
    return parse_redis_import_batch(bytes);
  }
  Result<void> write(const sources::ImportBatchWrite& w) const override { return restore_redis_batch(w); }
};

}  // namespace

Result<std::string> decode_transfer_hex(std::string_view hex) {
  // The even length also keeps hex[i + 1] within the text in the loop below.
  if (hex.size() % 2 != 0) return fail(std::string(kBadHex));
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = sources::hex_digit(hex[i]);
    const int lo = sources::hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return fail(std::string(kBadHex));
    // The first digit fills the high four bits: "4a" gives 4 * 16 + 10 = 74, the letter J.
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

std::shared_ptr<const sources::ImportBatchEngine> redis_import_batches() {
  return std::make_shared<const RedisImportBatches>();
}

}  // namespace tessary::engines::redis

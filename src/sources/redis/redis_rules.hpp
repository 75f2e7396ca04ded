// The statement texts of Redis connections and the rules that admit them, with no connection and
// no state: the read request `RedisQuery` and its allow-list of bounded read commands, the guided
// key operations (`inspectKey`, `editKey`) and their review, and the key-pattern rule of the
// key-space description.
//
// The read allow-list is the safety rule of the read path: scripts, blocking commands,
// administration, writes and unbounded reads are refused by name and by argument shape, so only
// the listed commands ever leave the machine as reads. Edits pass their own review (single-key
// commands from a fixed list with bounded arguments). Every function is pure and any thread may
// call it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/result.hpp"

namespace tessary::sources::redis {

// Texts longer than this (bytes) are refused before they are read.
inline constexpr std::size_t kMaxRedisQueryBytes = 65536;

// One read command: the name exactly as written and its arguments.
struct RedisQuery {
  std::string command;
  std::vector<std::string> args;
};

// The record read strictly from one JSON value: an object {"command": string, "args": [string,
// ...]?} (no other key, none twice) or an array [command, args?]; nesting of 128 levels or more
// and anything but white space after the value are refused. The failure is the reader's detail,
// which no caller shows.
Result<RedisQuery> deserialize_redis_query(std::string_view text);

// The source-query reader of reads: deserialize_redis_query within 64 KiB; "Query exceeds
// 64 KiB." or "Use a valid source query JSON object; unknown fields are not supported.".
Result<RedisQuery> parse_redis_query(std::string_view text);

// A guided operation: inspect one key, or one edit command on one key with an optional snapshot
// digest from an earlier inspection.
struct InspectKey {
  std::string key;
};
struct EditKey {
  std::string key;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> snapshot;
};
using RedisOperation = std::variant<InspectKey, EditKey>;

Result<RedisOperation> parse_redis_operation(std::string_view text);

// The review of a guided operation: key length, the edit command table and argument rules, the
// snapshot form. Answers the operation unchanged or the refusal sentence.
Result<RedisOperation> plan_redis_edit(std::string_view text);

// The admission of a guided operation: the review, then, when `read_only`, only inspections.
Result<void> admit_redis_operation(std::string_view text, bool read_only);

// Whether the text is one JSON object (white space around it allowed) with a member named
// "operation": such a text is a guided operation, never a read request.
bool is_guided_operation(std::string_view text);

// A read text judged from one parse: whether it is a guided operation (judged by its own review,
// which the caller runs) and, when it is not, the `RedisQuery` that passed the allow-list with
// arguments of at most 4 KiB, or the refusal sentence.
struct RedisReadText {
  bool guided = false;
  Result<RedisQuery> query;
};
RedisReadText read_redis_read_text(std::string_view text);

// A read request of the plain form (one object of a "command" string and at most one "args"
// array of strings, none with an escape; nearly every request) as views of its text, checked
// as read_redis_read_text checks it: the request or its refusal. nullopt: not of the plain form,
// for read_redis_read_text to read. A plain text is never a guided operation.
struct RedisQueryView {
  std::string_view command;
  std::vector<std::string_view> args;
};
std::optional<Result<RedisQueryView>> read_plain_redis_read(std::string_view text);

// The read validation of a Redis text: a guided operation is judged by its read-only admission;
// anything else must be a `RedisQuery` on the allow-list with arguments of at most 4 KiB.
Result<void> validate_redis_read_query(std::string_view text);

// Exactly "MATCH" in any ASCII letter case.
bool is_match_keyword(std::string_view text);

enum class ZrangeOptions : std::uint8_t { kInvalid, kWithScores, kWithoutScores };
// The options of ZRANGE after key, start and stop: one or two of WITHSCORES and REV, not the
// same twice.
ZrangeOptions check_zrange_options(const std::vector<std::string>& options);

// The command name upper-cased for the allow-lists (the Unicode mappings that can yield ASCII
// letters included, so "ſcan" is SCAN); other non-ASCII characters stay as they are.
std::string upper_command(std::string_view command);

// The pattern of a key for the key-space description: each ":"-separated segment that is all
// digits, an id-like hexadecimal run of at least 8 bytes with a digit, or holds "@" becomes "*".
std::string redis_key_pattern(std::string_view key);

// UTF-8 helpers of the Redis readers: validity, and the text with every invalid sequence
// replaced by U+FFFD.
bool is_valid_utf8(std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);
// The same, taking the text over unchanged when it is already well-formed (the common case).
std::string take_utf8_lossy(std::string&& bytes);

// The sentences the rules answer.
inline constexpr std::string_view kUnsupportedRead =
    "Use a supported Redis read command with bounded arguments. Scripts, blocking commands, "
    "administration and writes are not supported.";
inline constexpr std::string_view kArgumentTooLong = "Redis argument exceeds 4 KiB.";
inline constexpr std::string_view kQueryTooLong = "Query exceeds 64 KiB.";
inline constexpr std::string_view kInvalidDocument =
    "Use a valid source query JSON object; unknown fields are not supported.";
inline constexpr std::string_view kEditsNeedReview = "Redis edits require manual review.";

}  // namespace tessary::sources::redis

// The statement texts of MongoDB connections and the rules that admit them as reads, with no
// connection and no state: the read request `MongoQuery` (a find or an aggregation), the
// document walk that refuses scripts, write stages and deep nesting, and the stage allow-list of
// bounded pipelines. The allow-list is the safety rule of the read path: only a find or the
// listed stages ever leave the machine as a read. Every function is pure; any thread may call it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace tessary::wire {
class Value;
}

namespace tessary::sources::mongodb {

inline constexpr std::size_t kMaxMongoQueryBytes = 65536;
inline constexpr int64_t kDefaultMongoLimit = 100;

// A read request. The document members are kept as Extended JSON texts, as written.
struct MongoQuery {
  std::string collection;
  std::string filter = "{}";
  std::optional<std::string> projection;
  std::optional<std::string> sort;
  std::optional<std::vector<std::string>> pipeline;  // present: an aggregation
  int64_t limit = kDefaultMongoLimit;
};

// {"collection": string, "filter"?: object, "projection"?: object, "sort"?: object,
//  "pipeline"?: [object, ...], "limit"?: integer}; unknown members refused.
Result<MongoQuery> parse_mongo_query(std::string_view text);

// The walk of a request: script and write operators at any depth, and nesting past level 40.
Result<void> check_mongo_read_document(const wire::Value& value, int level);

// Whether the text is one JSON object with a member named "operation" (a guided operation,
// never a read request).
bool is_guided_operation(std::string_view text);

// The admission of a guided operation: the review, then, when `reads_only`, only the reading
// operations (findOne, listIndexes).
Result<void> admit_mongo_operation(std::string_view text, bool reads_only);

// The read validation of a MongoDB text.
Result<void> validate_mongo_read_query(std::string_view text);

inline constexpr std::string_view kQueryTooLong = "Query exceeds 64 KiB.";
inline constexpr std::string_view kInvalidQuery =
    "Use a valid source query JSON object; unknown fields are not supported.";
inline constexpr std::string_view kCollectionAndLimit =
    "Choose a collection and a limit between 1 and 1000.";
inline constexpr std::string_view kScriptStages =
    "Script evaluation and write stages are not supported in document reads.";
inline constexpr std::string_view kTooDeep = "Document query nesting exceeds its limit.";
inline constexpr std::string_view kTooManyStages = "Use at most 30 aggregation stages.";
inline constexpr std::string_view kUnsupportedStage =
    "This aggregation stage is not supported. Use a bounded read pipeline.";
inline constexpr std::string_view kMutationsNeedReview = "MongoDB mutations require manual review.";

}  // namespace tessary::sources::mongodb

/*
 * Parses MongoDB request texts and decides which may run as reads. validate_mongo_read_query first
 * splits on a member named "operation": such a text goes to the operation planner and passes only
 * if it does not mutate, and other texts must parse as a find or an aggregation. That request then
 * has its name and limit checked, its whole JSON walked for refused operators and depth, and its
 * pipeline stages matched against the allow-list. The first failing check supplies the error, so
 * the order decides which message is shown.
 */
#include "sources/mongodb/mongodb_rules.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "sources/mongodb/mongodb_operation.hpp"
#include "wire/value.hpp"

namespace tessary::sources::mongodb {

namespace {

constexpr int kMaxLevel = 40;
constexpr std::size_t kMaxStages = 30;
constexpr std::size_t kMaxNameBytes = 120;

Result<MongoQuery> invalid() { return fail(std::string(kInvalidQuery)); }

// Accepts only a number written as an integer that fits int64: 100 passes, while 100.0 and 1e2
// give nullopt although they are whole. Overflow sets `ec` and is refused too.
std::optional<int64_t> integer_of(const wire::Value& v) {
  if (!v.is_number()) return std::nullopt;
  const std::string_view t = v.number_text();
  if (t.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return n;
}

bool plain_name(const wire::Value& v) {
  return v.is_string() && !v.as_string().empty() && v.as_string().size() <= kMaxNameBytes &&
         v.as_string()[0] != '$';
}

// A $lookup by equality on plain field names from a collection of this database.
bool bounded_lookup(const wire::Value& v) {
  // Four members with all four keys found leave no room for another, so the $lookup form with its
  // own "pipeline", whose stages the allow-list would not see, is refused.
  if (!v.is_object() || v.members().size() != 4) return false;
  for (const char* key : {"as", "foreignField", "from", "localField"}) {
    const wire::Value* m = v.find(key);
    if (!m || !plain_name(*m)) return false;
  }
  const std::string& from = v.find("from")->as_string();
  // Only `from` is barred from holding dots; field paths such as "address.city" stay allowed.
  return from.find('.') == std::string::npos && from.find('\0') == std::string::npos;
}

bool admitted_stage(const wire::Value& stage) {
  static constexpr std::array<std::string_view, 14> kPlain = {
      "$match", "$project", "$addFields", "$set",         "$unset",      "$sort",        "$skip",
      "$limit", "$group",   "$count",     "$unwind",      "$replaceRoot", "$replaceWith", "$sortByCount"};
  // Exactly one member, so a second key cannot ride along with an admitted one: {"$match": {},
  // "$out": "x"} fails here.
  if (!stage.is_object() || stage.members().size() != 1) return false;
  const auto& m = stage.members()[0];
  if (std::find(kPlain.begin(), kPlain.end(), m.key) != kPlain.end()) return true;
  return m.key == "$lookup" && bounded_lookup(m.value);
}

}  // namespace

Result<MongoQuery> parse_mongo_query(std::string_view text) {
  if (text.size() > kMaxMongoQueryBytes) return fail(std::string(kQueryTooLong));
  auto parsed = wire::parse_json(text);
  if (!parsed || !parsed->is_object()) return invalid();
  MongoQuery q;
  bool has_collection = false;
  for (const auto& m : parsed->members()) {
    if (m.key == "collection") {
      if (!m.value.is_string()) return invalid();
      q.collection = m.value.as_string();
      has_collection = true;
    } else if (m.key == "filter" || m.key == "projection" || m.key == "sort") {
      if (!m.value.is_object()) return invalid();
      std::string json = wire::to_json(m.value);
      if (m.key == "filter") q.filter = std::move(json);
      else if (m.key == "projection") q.projection = std::move(json);
      else q.sort = std::move(json);
    } else if (m.key == "pipeline") {
      if (!m.value.is_array()) return invalid();
      std::vector<std::string> stages;
      for (const auto& s : m.value.items()) {
        if (!s.is_object()) return invalid();
        stages.push_back(wire::to_json(s));
      }
      q.pipeline = std::move(stages);
    } else if (m.key == "limit") {
      auto n = integer_of(m.value);
      if (!n) return invalid();
      q.limit = *n;
    } else {
      return invalid();
    }
  }
  // Only presence is checked here. An empty name or a limit of 0 still parses and is refused by
  // validate_mongo_read_query.
  if (!has_collection) return invalid();
  return q;
}

Result<void> check_mongo_read_document(const wire::Value& value, int level) {
  // The request is level 0 and each object or array adds one, so a value at level 40 passes and
  // one at 41 fails, scalars included. Testing before the descent bounds the recursion.
  if (level > kMaxLevel) return fail(std::string(kTooDeep));
  if (value.is_object()) {
    for (const auto& m : value.members()) {
      // Keys are compared, not string values: {"$where": "x"} is refused at any depth, {"name":
      // "$where"} passes.
      if (m.key == "$out" || m.key == "$merge" || m.key == "$where" || m.key == "$function" ||
          m.key == "$accumulator") {
        return fail(std::string(kScriptStages));
      }
      if (auto r = check_mongo_read_document(m.value, level + 1); !r) return r;
    }
  } else if (value.is_array()) {
    for (const auto& item : value.items()) {
      if (auto r = check_mongo_read_document(item, level + 1); !r) return r;
    }
  }
  return {};
}

bool is_guided_operation(std::string_view text) {
  if (text.size() > kMaxMongoQueryBytes) return false;
  auto parsed = wire::parse_json(text);
  return parsed && parsed->is_object() && parsed->find("operation") != nullptr;
}

Result<void> admit_mongo_operation(std::string_view text, bool reads_only) {
  auto op = plan_mongo_operation(text);
  if (!op) return fail(std::move(op.error()));
  if (reads_only && is_mutation(op->kind)) return fail(std::string(kMutationsNeedReview));
  return {};
}

Result<void> validate_mongo_read_query(std::string_view text) {
  // Must come first, since parse_mongo_query refuses "operation" as an unknown member. An
  // over-long text does not count as guided and gets its error from that parse.
  if (is_guided_operation(text)) return admit_mongo_operation(text, true);
  auto q = parse_mongo_query(text);
  if (!q) return fail(std::move(q.error()));
  if (q->collection.empty() || q->collection.size() > kMaxNameBytes ||
      q->collection.find('\0') != std::string::npos || q->limit < 1 || q->limit > 1000) {
    return fail(std::string(kCollectionAndLimit));
  }
  // The MongoQuery holds its documents as JSON texts, so the request is parsed again to be walked
  // as values.
  auto whole = wire::parse_json(text);
  if (!whole) return fail(std::string(kInvalidQuery));
  if (auto r = check_mongo_read_document(*whole, 0); !r) return r;
  if (!q->pipeline) return {};
  const auto& stages = whole->find("pipeline")->items();
  if (stages.size() > kMaxStages) return fail(std::string(kTooManyStages));
  for (const auto& s : stages) {
    if (!admitted_stage(s)) return fail(std::string(kUnsupportedStage));
  }
  return {};
}

}  // namespace tessary::sources::mongodb

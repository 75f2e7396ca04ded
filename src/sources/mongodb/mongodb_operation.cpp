/*
 * Reads the JSON text of one guided MongoDB operation into a checked Operation, and builds the
 * filter that guards whole-document edits. plan_mongo_operation calls parse_mongo_operation for
 * the shape, checks the collection name and the command as a whole, then applies the rules of its
 * kind. Whole-document edits also take the snapshot path: decode_mongo_snapshot turns hexadecimal
 * text into BSON, and compare_mongo_documents turns that into one equality test on the root plus a
 * type test for each value. Expressions are small Bson documents, nested into one another by
 * copying.
 */
#include "sources/mongodb/mongodb_operation.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "sources/mongodb/mongodb_rules.hpp"
#include "wire/value.hpp"

namespace tessary::sources::mongodb {

// Only the first key decides: {"$oid": "...", "x": 1} counts as a wrapper, {"x": 1, "$oid": "..."}
// does not. An empty object counts as a document.
bool is_extended_json_wrapper(const wire::Value& v) {
  static constexpr std::array<std::string_view, 17> kTypeKeys = {
      "$oid",    "$date", "$numberInt", "$numberLong", "$numberDouble", "$numberDecimal", "$binary", "$uuid",
      "$regularExpression", "$timestamp", "$symbol", "$code", "$minKey", "$maxKey", "$undefined", "$dbPointer",
      "$regex"};
  if (!v.is_object() || v.members().empty()) return false;
  const std::string& k = v.members()[0].key;
  return std::find(kTypeKeys.begin(), kTypeKeys.end(), k) != kTypeKeys.end();
}

// Rewrites plain integers by the operation rules: 0 to 2^31-1 stay (libbson reads them as
// 32-bit), negative ones become 64-bit, 2^63 to 2^64-1 are refused, larger ones become doubles.
bool normalise_json_integers(wire::Value& v, bool negative_zero_double) {
  if (v.is_number()) {
    const std::string text(v.number_text());
    if (text.find_first_of(".eE") != std::string::npos) return true;
    const bool negative = text.starts_with('-');
    if (negative && negative_zero_double && text == "-0") {
      auto o = wire::Value::object();
      o.members().push_back({"$numberDouble", wire::Value::string(text)});
      v = std::move(o);
      return true;
    }
    if (negative) {
      int64_t n = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      // The whole text must be read without overflow: -5 becomes {"$numberLong": "-5"}, while
      // -9223372036854775809, one below the int64_t range, goes on to the double below.
      if (ec == std::errc() && p == text.data() + text.size()) {
        auto o = wire::Value::object();
        o.members().push_back({"$numberLong", wire::Value::string(text)});
        v = std::move(o);
        return true;
      }
    } else {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      // What fits uint64_t is settled here: 9223372036854775807 stays as written and
      // 9223372036854775808 returns false. 18446744073709551616 overflows from_chars, so it passes
      // this return and becomes a double.
      if (ec == std::errc() && p == text.data() + text.size()) return n <= static_cast<uint64_t>(INT64_MAX);
    }
    auto o = wire::Value::object();
    o.members().push_back({"$numberDouble", wire::Value::string(text)});
    v = std::move(o);
    return true;
  }
  if (v.is_object()) {
    for (auto& m : v.members()) {
      // The rewrite is in place and stops at the first refusal, so after false the value may be
      // half rewritten; document_of works on a copy.
      if (!normalise_json_integers(m.value, negative_zero_double)) return false;
    }
  } else if (v.is_array()) {
    for (auto& i : v.items()) {
      if (!normalise_json_integers(i, negative_zero_double)) return false;
    }
  }
  return true;
}

namespace {

constexpr std::size_t kMaxSnapshotText = 2 * kMaxSnapshotBytes;
// The list is measured before each addition and already holds the whole-document comparison, so
// 1000 type tests fit: one for the root and 999 for values below it.
constexpr std::size_t kMaxGuardValues = 1000;
// The root is at depth 0 and its fields at depth 1, so a value 24 levels below the root is
// accepted and one at 25 is refused.
constexpr int kMaxGuardDepth = 24;
constexpr uint32_t kMaxFilterBytes = 524288;
constexpr std::string_view kFieldLimit =
    "Document nesting or field count exceeds the complete-edit limit. Use updateOne for individual fields.";

template <class T = Operation>
Result<T> invalid() {
  return fail(std::string(kInvalidQuery));
}

// Empty when the value is not a plain document, holds a refused integer or fails to convert; the
// caller reports all three alike. A wrapper stands for a single value, so it cannot serve as a
// filter, document, update or keys.
std::optional<Bson> document_of(const wire::Value& v) {
  if (!v.is_object() || is_extended_json_wrapper(v)) return std::nullopt;
  wire::Value copy = v;
  if (!normalise_json_integers(copy, false)) return std::nullopt;
  Bson b = bson_from_json(wire::to_json(copy));
  if (!b) return std::nullopt;
  return b;
}

struct KindRow {
  std::string_view tag;
  OperationKind kind;
  std::vector<std::string_view> keys;  // besides "operation"; "unique" optional
};

// The parser checks member names against these rows. A key name other than collection, snapshot,
// name and unique is read as a document, so a new scalar key needs a branch there too.
const std::vector<KindRow>& kinds() {
  static const std::vector<KindRow> rows = {
      {"findOne", OperationKind::kFindOne, {"collection", "filter"}},
      {"listIndexes", OperationKind::kListIndexes, {"collection"}},
      {"insertOne", OperationKind::kInsertOne, {"collection", "document"}},
      {"updateOne", OperationKind::kUpdateOne, {"collection", "filter", "update"}},
      {"deleteOne", OperationKind::kDeleteOne, {"collection", "filter"}},
      {"replaceDocument", OperationKind::kReplaceDocument, {"collection", "snapshot", "document"}},
      {"deleteDocument", OperationKind::kDeleteDocument, {"collection", "snapshot"}},
      {"createCollection", OperationKind::kCreateCollection, {"collection"}},
      {"dropCollection", OperationKind::kDropCollection, {"collection"}},
      {"createIndex", OperationKind::kCreateIndex, {"collection", "keys", "name", "unique"}},
      {"dropIndex", OperationKind::kDropIndex, {"collection", "name"}},
  };
  return rows;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expressions are held as the one member "e" of a document, so that they can be appended by
// iterator wherever they are needed.
Bson expression_root() {
  Bson e = Bson::empty();
  BSON_APPEND_UTF8(e.get(), "e", "$$ROOT");
  return e;
}

void append_expression(bson_t* to, const char* key, const Bson& expression) {
  bson_iter_t it;
  bson_iter_init_find(&it, expression.get(), "e");
  bson_append_iter(to, key, -1, &it);
}

// Gives {"$getField": {"field": {"$literal": name}, "input": input}}. A path would split the name
// "a.b" at its dot, and $literal keeps a name that starts with $ from being read as an expression.
// The nested documents must be closed innermost first.
Bson field_expression(const Bson& input, const char* field) {
  Bson e = Bson::empty();
  bson_t get, args, literal;
  BSON_APPEND_DOCUMENT_BEGIN(e.get(), "e", &get);
  BSON_APPEND_DOCUMENT_BEGIN(&get, "$getField", &args);
  BSON_APPEND_DOCUMENT_BEGIN(&args, "field", &literal);
  BSON_APPEND_UTF8(&literal, "$literal", field);
  bson_append_document_end(&args, &literal);
  append_expression(&args, "input", input);
  bson_append_document_end(&get, &args);
  bson_append_document_end(e.get(), &get);
  return e;
}

Bson element_expression(const Bson& input, int32_t index) {
  Bson e = Bson::empty();
  bson_t at, list;
  BSON_APPEND_DOCUMENT_BEGIN(e.get(), "e", &at);
  BSON_APPEND_ARRAY_BEGIN(&at, "$arrayElemAt", &list);
  append_expression(&list, "0", input);
  BSON_APPEND_INT32(&list, "1", index);
  bson_append_array_end(&at, &list);
  bson_append_document_end(e.get(), &at);
  return e;
}

// {"$eq": [{"$type": E}, {"$type": {"$literal": v}}]}
Bson type_guard(const Bson& expression, const bson_iter_t& value) {
  Bson c = Bson::empty();
  bson_t eq, left, right, literal;
  BSON_APPEND_ARRAY_BEGIN(c.get(), "$eq", &eq);
  BSON_APPEND_DOCUMENT_BEGIN(&eq, "0", &left);
  append_expression(&left, "$type", expression);
  bson_append_document_end(&eq, &left);
  BSON_APPEND_DOCUMENT_BEGIN(&eq, "1", &right);
  BSON_APPEND_DOCUMENT_BEGIN(&right, "$type", &literal);
  bson_append_iter(&literal, "$literal", -1, &value);
  bson_append_document_end(&right, &literal);
  bson_append_document_end(&eq, &right);
  bson_append_array_end(c.get(), &eq);
  return c;
}

// Adds the test of this value, then those of everything inside it, each child's expression
// wrapping its parent's. For {"_id": 7, "tags": ["a"]} it adds four: the root, _id, tags and
// element 0 of tags. After a failure the list is incomplete and must not be used.
Result<void> append_type_guards(const bson_iter_t& value, const Bson& expression, std::vector<Bson>& list, int depth) {
  if (depth > kMaxGuardDepth || list.size() > kMaxGuardValues) return fail(std::string(kFieldLimit));
  list.push_back(type_guard(expression, value));
  const bson_type_t type = bson_iter_type(&value);
  if (type != BSON_TYPE_ARRAY && type != BSON_TYPE_DOCUMENT) return {};
  bson_iter_t child;
  if (!bson_iter_recurse(&value, &child)) return fail("Invalid document snapshot.");
  int32_t index = 0;
  while (bson_iter_next(&child)) {
    Bson next = type == BSON_TYPE_ARRAY ? element_expression(expression, index++)
                                        : field_expression(expression, bson_iter_key(&child));
    if (auto r = append_type_guards(child, next, list, depth + 1); !r) return r;
  }
  return {};
}

// Equality of two BSON values by type and value (embedded documents in any key order). Values
// nested deeper than kMaxBsonDepth are never equal, so the walk's depth stays bounded.
bool same_bson_value(const bson_iter_t& a, const bson_iter_t& b, int depth = 0);

bool same_documents(const bson_iter_t& a, const bson_iter_t& b, bool array, int depth) {
  if (depth >= kMaxBsonDepth) return false;
  bson_iter_t x, y;
  if (!bson_iter_recurse(&a, &x) || !bson_iter_recurse(&b, &y)) return false;
  if (array) {
    while (true) {
      const bool nx = bson_iter_next(&x), ny = bson_iter_next(&y);
      if (nx != ny) return false;
      if (!nx) return true;
      if (!same_bson_value(x, y, depth + 1)) return false;
    }
  }
  std::size_t count_a = 0, count_b = 0;
  while (bson_iter_next(&x)) {
    ++count_a;
    // bson_iter_find only moves forward, so each lookup starts from a fresh iterator over b; a
    // shared one would miss fields that come earlier in b than in a.
    bson_iter_t found;
    if (!bson_iter_recurse(&b, &found) || !bson_iter_find(&found, bson_iter_key(&x))) return false;
    if (!same_bson_value(x, found, depth + 1)) return false;
  }
  while (bson_iter_next(&y)) ++count_b;
  // The first loop shows only that a's fields are in b. {"a": 1} against {"a": 1, "b": 2} passes
  // it, and the counts 1 and 2 tell them apart.
  return count_a == count_b;
}

bool same_bson_value(const bson_iter_t& a, const bson_iter_t& b, int depth) {
  const bson_type_t t = bson_iter_type(&a);
  if (t != bson_iter_type(&b)) return false;
  switch (t) {
    // Compared as numbers, not bytes: 0.0 equals -0.0, and NaN is unequal even to itself.
    case BSON_TYPE_DOUBLE: return bson_iter_double(&a) == bson_iter_double(&b);
    case BSON_TYPE_DOCUMENT: return same_documents(a, b, false, depth);
    case BSON_TYPE_ARRAY: return same_documents(a, b, true, depth);
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
    case BSON_TYPE_MINKEY:
    case BSON_TYPE_MAXKEY: return true;
    default: {
      // The other types compare by their encoded bytes.
      const bson_value_t* x = bson_iter_value(const_cast<bson_iter_t*>(&a));
      // The cast is needed because bson_iter_value fills a value kept inside the iterator, so both
      // iterators must stay unchanged until their values are appended.
      const bson_value_t* y = bson_iter_value(const_cast<bson_iter_t*>(&b));
      bson_t dx = BSON_INITIALIZER, dy = BSON_INITIALIZER;
      bson_append_value(&dx, "v", 1, x);
      bson_append_value(&dy, "v", 1, y);
      const bool same = dx.len == dy.len && std::equal(bson_get_data(&dx), bson_get_data(&dx) + dx.len, bson_get_data(&dy));
      bson_destroy(&dx);
      bson_destroy(&dy);
      return same;
    }
  }
}

bool nonempty(const Bson& b) { return b && bson_count_keys(b.get()) > 0; }

}  // namespace

// Defined by exclusion, so a kind added later counts as a mutation until it is listed here.
bool is_mutation(OperationKind kind) { return kind != OperationKind::kFindOne && kind != OperationKind::kListIndexes; }

Result<Operation> parse_mongo_operation(std::string_view text) {
  if (text.size() > kMaxMongoQueryBytes) return fail(std::string(kQueryTooLong));
  auto parsed = wire::parse_json(text);
  if (!parsed || !parsed->is_object()) return invalid();
  const wire::Value* tag = parsed->find("operation");
  if (!tag || !tag->is_string()) return invalid();
  const auto& rows = kinds();
  auto row = std::find_if(rows.begin(), rows.end(), [&](const KindRow& r) { return r.tag == tag->as_string(); });
  if (row == rows.end()) return invalid();
  Operation op;
  op.kind = row->kind;
  std::size_t seen = 0;
  for (const auto& m : parsed->members()) {
    if (m.key == "operation") continue;
    if (std::find(row->keys.begin(), row->keys.end(), m.key) == row->keys.end()) return invalid();
    ++seen;
    const auto& v = m.value;
    if (m.key == "collection" || m.key == "snapshot" || m.key == "name") {
      if (!v.is_string()) return invalid();
      (m.key == "collection" ? op.collection : m.key == "snapshot" ? op.snapshot : op.name) = v.as_string();
    } else if (m.key == "unique") {
      if (!v.is_bool()) return invalid();
      op.unique = v.as_bool();
    } else {
      auto doc = document_of(v);
      if (!doc) return invalid();
      (m.key == "filter" ? op.filter : m.key == "document" ? op.document : m.key == "update" ? op.update : op.keys) =
          std::move(*doc);
    }
  }
  const bool has_unique = parsed->find("unique") != nullptr;
  // createIndex lists four keys, so it needs four members when "unique" is given and three when it
  // is not.
  if (seen != row->keys.size() - (op.kind == OperationKind::kCreateIndex && !has_unique ? 1 : 0)) return invalid();
  return op;
}

Result<Operation> plan_mongo_operation(std::string_view text) {
  auto op = parse_mongo_operation(text);
  if (!op) return op;
  const std::string& c = op->collection;
  // A NUL would end the name early wherever it is read as a C string. Only the start is tested for
  // "system.", so "my.system.x" passes.
  if (c.empty() || c.size() > 120 || c.find('\0') != std::string::npos || c.starts_with("system.")) {
    return fail("Choose an ordinary MongoDB collection.");
  }
  // Operation does not keep the JSON, so the text is parsed again to let the check walk the whole
  // command, with its filter, update and documents.
  auto whole = wire::parse_json(text);
  if (!whole) return fail("Invalid document command.");
  if (auto r = check_mongo_read_document(*whole, 0); !r) return fail(std::move(r.error()));
  switch (op->kind) {
    case OperationKind::kUpdateOne: {
      static constexpr std::array<std::string_view, 12> kOperators = {
          "$set", "$unset", "$inc", "$mul", "$min", "$max", "$pop", "$push", "$pull", "$addToSet", "$rename", "$currentDate"};
      // Each top-level key must be a listed operator: {"$set": {"a": 1}, "b": 2} is refused for b.
      // The nonempty tests also keep the iterator off a null update.
      bool ok = nonempty(op->filter) && nonempty(op->update);
      bson_iter_t it;
      if (ok && bson_iter_init(&it, op->update.get())) {
        while (bson_iter_next(&it)) {
          ok = ok && std::find(kOperators.begin(), kOperators.end(), std::string_view(bson_iter_key(&it))) != kOperators.end();
        }
      }
      if (!ok) return fail("Use a nonempty filter and supported MongoDB update operators.");
      break;
    }
    case OperationKind::kDeleteOne:
      if (!nonempty(op->filter)) return fail("Delete requires a nonempty filter.");
      break;
    case OperationKind::kReplaceDocument: {
      // The filter is built only to learn whether the snapshot stays within the limits, then
      // dropped, so an edit too large to compare is refused at this stage.
      if (auto f = compare_mongo_documents(op->snapshot); !f) return fail(std::move(f.error()));
      auto s = decode_mongo_snapshot(op->snapshot);
      if (!s) return fail(std::move(s.error()));
      bson_iter_t a, b;
      // The type counts too: a snapshot whose _id is a 64-bit 5 refuses a document with "_id": 5,
      // which reads as 32-bit; {"$numberLong": "5"} matches.
      if (!bson_iter_init_find(&a, s->get(), "_id") || !bson_iter_init_find(&b, op->document.get(), "_id") ||
          !same_bson_value(a, b)) {
        return fail("Document replacement must preserve _id and its BSON type.");
      }
      break;
    }
    case OperationKind::kDeleteDocument:
      if (auto f = compare_mongo_documents(op->snapshot); !f) return fail(std::move(f.error()));
      break;
    case OperationKind::kCreateIndex: {
      const uint32_t n = bson_count_keys(op->keys.get());
      bool ok = n >= 1 && n <= 16 && !op->name.empty() && op->name.size() <= 120;
      bson_iter_t it;
      if (ok && bson_iter_init(&it, op->keys.get())) {
        while (bson_iter_next(&it)) {
          const bson_type_t t = bson_iter_type(&it);
          // Both widths are needed because document_of reads 1 as 32-bit and turns -1 into 64-bit.
          // Other types, such as the string "text" or the double 1.0, give 0 and are refused.
          const int64_t v = t == BSON_TYPE_INT32 ? bson_iter_int32(&it) : t == BSON_TYPE_INT64 ? bson_iter_int64(&it) : 0;
          ok = ok && (v == 1 || v == -1);
        }
      }
      if (!ok) return fail("Use a named ascending/descending index with at most 16 keys.");
      break;
    }
    case OperationKind::kDropIndex:
      if (op->name.empty() || op->name.size() > 120 || op->name == "_id_") return fail("Choose a non-primary index name.");
      break;
    case OperationKind::kFindOne:
    case OperationKind::kListIndexes:
    case OperationKind::kInsertOne:
    case OperationKind::kCreateCollection:
    case OperationKind::kDropCollection:
      break;
  }
  return op;
}

Result<Bson> decode_mongo_snapshot(std::string_view snapshot) {
  // Two digits make one byte, so an odd length cannot be decoded. Testing the size first keeps the
  // allocation below to 24576 bytes.
  if (snapshot.size() % 2 != 0 || snapshot.size() > kMaxSnapshotText) {
    return fail("Document snapshot exceeds the editing limit.");
  }
  std::vector<uint8_t> bytes(snapshot.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int hi = hex_digit(snapshot[2 * i]), lo = hex_digit(snapshot[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("Invalid document snapshot.");
    bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  // The smallest BSON document is a four-byte length and a closing zero, so an empty snapshot
  // stops here.
  if (bytes.size() < 5) return fail("Invalid document snapshot.");
  // libbson copies the bytes, and returns null if the length they state is not their size. The
  // copy goes to an owner at once, so the later returns free it.
  bson_t* doc = bson_new_from_data(bytes.data(), bytes.size());
  if (!doc) return fail("Invalid document snapshot.");
  Bson owned(doc);
  // libbson's validator recurses: a snapshot deeper than any edit compares is refused first.
  if (bson_nests_deeper_than(*doc, kMaxBsonDepth)) return fail(std::string(kFieldLimit));
  if (!bson_validate(doc, BSON_VALIDATE_NONE, nullptr)) return fail("Invalid document snapshot.");
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, "_id")) return fail("Document snapshot needs _id.");
  return owned;
}

Result<Bson> compare_mongo_documents(std::string_view snapshot) {
  auto s = decode_mongo_snapshot(snapshot);
  if (!s) return fail(std::move(s.error()));
  std::vector<Bson> list;
  {
    // This first condition fails when a value changes or a field is added, removed or moved. The
    // type tests after it catch what it lets through, namely equal numbers of different types.
    Bson whole = Bson::empty();
    bson_t eq, literal;
    BSON_APPEND_ARRAY_BEGIN(whole.get(), "$eq", &eq);
    BSON_APPEND_UTF8(&eq, "0", "$$ROOT");
    BSON_APPEND_DOCUMENT_BEGIN(&eq, "1", &literal);
    BSON_APPEND_DOCUMENT(&literal, "$literal", s->get());
    bson_append_document_end(&eq, &literal);
    bson_append_array_end(whole.get(), &eq);
    list.push_back(std::move(whole));
  }
  // The snapshot itself is the first value: held as a document value for the walk.
  Bson holder = Bson::empty();
  BSON_APPEND_DOCUMENT(holder.get(), "v", s->get());
  bson_iter_t root;
  bson_iter_init_find(&root, holder.get(), "v");
  if (auto r = append_type_guards(root, expression_root(), list, 0); !r) return fail(std::move(r.error()));

  Bson filter = Bson::empty();
  bson_iter_t id;
  bson_iter_init_find(&id, s->get(), "_id");
  // The plain _id condition lets the server find the one candidate through the _id index, and
  // $expr then tests that document. The 3 is the length of "_id".
  bson_append_iter(filter.get(), "_id", 3, &id);
  bson_t expr, conditions;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "$expr", &expr);
  BSON_APPEND_ARRAY_BEGIN(&expr, "$and", &conditions);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string key = std::to_string(i);
    if (!bson_append_document(&conditions, key.c_str(), -1, list[i].get())) return fail("Could not compare document.");
  }
  bson_append_array_end(&expr, &conditions);
  bson_append_document_end(filter.get(), &expr);
  // A small snapshot can still give a large filter, because each type test repeats its value and
  // its path. For {"a": {"b": 1}} the 1 is written four times: in the whole comparison and in the
  // tests of the root, a and b.
  if (filter.get()->len > kMaxFilterBytes) {
    return fail("Document comparison exceeds the complete-edit limit. Use updateOne for individual fields.");
  }
  return filter;
}

}  // namespace tessary::sources::mongodb

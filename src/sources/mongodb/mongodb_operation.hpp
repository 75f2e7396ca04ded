// The guided MongoDB operations: one JSON object naming one action on one collection (read one
// document, list indexes, insert, update, replace or delete one document, create or drop the
// collection or an index), its review, and the document snapshots that guard whole-document
// edits. A snapshot is the hexadecimal text of a document's BSON bytes as read; its exact-match
// filter matches the stored document only while its _id, fields, values and BSON types at every
// level are unchanged. Everything here is pure; any thread may call it.
#pragma once

#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "sources/mongodb/mongodb_bson.hpp"

namespace tessary::wire {
class Value;
}

namespace tessary::sources::mongodb {

// Whether an object is one Extended JSON value ({"$oid": …} and the other type keys) rather than
// a document.
bool is_extended_json_wrapper(const wire::Value& v);

// Rewrites the plain integers of a JSON value by the document rules before libbson reads it:
// 0 to 2^31-1 stay (32-bit), 2^31 to 2^63-1 stay (64-bit), negative ones become 64-bit, 2^63
// to 2^64-1 are refused (false), larger ones and fractions become doubles; with
// `negative_zero_double` the integer -0 becomes a double too.
bool normalise_json_integers(wire::Value& v, bool negative_zero_double);

enum class OperationKind {
  kFindOne,
  kListIndexes,
  kInsertOne,
  kUpdateOne,
  kDeleteOne,
  kReplaceDocument,
  kDeleteDocument,
  kCreateCollection,
  kDropCollection,
  kCreateIndex,
  kDropIndex,
};

// One operation; each kind uses only its own fields.
struct Operation {
  OperationKind kind = OperationKind::kFindOne;
  std::string collection;
  Bson filter;    // findOne, updateOne, deleteOne
  Bson document;  // insertOne, replaceDocument
  Bson update;    // updateOne
  Bson keys;      // createIndex
  std::string snapshot;  // replaceDocument, deleteDocument
  std::string name;      // createIndex, dropIndex
  bool unique = false;   // createIndex
};

bool is_mutation(OperationKind kind);

// Reads the shape only: the tag, exactly the kind's keys, their JSON types.
Result<Operation> parse_mongo_operation(std::string_view text);

// The review: the collection, the script and nesting walk, then the kind's own rules.
Result<Operation> plan_mongo_operation(std::string_view text);

// The snapshot's document (with a top-level _id), or the refusal.
Result<Bson> decode_mongo_snapshot(std::string_view snapshot);

// The exact-match filter of a snapshot.
Result<Bson> compare_mongo_documents(std::string_view snapshot);

inline constexpr std::size_t kMaxSnapshotBytes = 24576;

}  // namespace tessary::sources::mongodb

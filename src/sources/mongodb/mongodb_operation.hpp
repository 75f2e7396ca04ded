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

namespace tessary::sources::mongodb {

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

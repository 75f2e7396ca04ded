#include "sources/mongodb/mongodb_library_internal.hpp"

#include "sources/bounded_rows.hpp"
#include "sources/mongodb/mongodb_bson.hpp"
#include "sources/mongodb/mongodb_client.hpp"
#include "sources/mongodb/mongodb_cursor.hpp"
#include "sources/mongodb/mongodb_operation.hpp"
#include "sources/mongodb/mongodb_source.hpp"
#include "sources/mongodb/mongodb_values.hpp"
#include "sources/text_helpers.hpp"
#include "wire/connection.hpp"
#include "wire/value.hpp"

namespace tessary::sources::mongodb {

namespace {

using wire::QueryResult;

std::string driver_failure(const bson_error_t& e) { return mongo_error_message(mongo_error_of(e)); }

int64_t count_in(const bson_t& reply, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &reply, key)) return 0;
  return bson_iter_as_int64(&it);
}

// An index as {"key": …, then the options the server reported}, compact relaxed JSON.
std::optional<std::string> index_text(const bson_t& index) {
  bson_t ordered = BSON_INITIALIZER;
  bson_iter_t it;
  if (bson_iter_init_find(&it, &index, "key")) bson_append_iter(&ordered, "key", 3, &it);
  if (bson_iter_init(&it, &index)) {
    while (bson_iter_next(&it)) {
      if (std::string_view(bson_iter_key(&it)) != "key") bson_append_iter(&ordered, bson_iter_key(&it), -1, &it);
    }
  }
  if (bson_nests_deeper_than(ordered, kMaxBsonDepth)) {
    bson_destroy(&ordered);
    return std::nullopt;
  }
  size_t len = 0;
  char* text = bson_as_relaxed_extended_json(&ordered, &len);
  bson_destroy(&ordered);
  if (!text) return std::nullopt;
  auto parsed = wire::parse_json(std::string_view(text, len));
  bson_free(text);
  if (!parsed) return std::nullopt;
  return wire::to_json(*parsed);
}

Result<void> find_one(mongoc_collection_t* coll, const Operation& op, QueryResult& result) {
  result.columns = {wire::make_column("document", 0, "document"), wire::make_column("snapshot", 1, "text")};
  bson_t opts = BSON_INITIALIZER;
  BSON_APPEND_INT64(&opts, "limit", 1);
  Cursor cursor(
      mongoc_collection_find_with_opts(coll, op.filter.get(), &opts, nullptr));
  bson_destroy(&opts);
  const bson_t* doc;
  const bool found = mongoc_cursor_next(cursor.get(), &doc);
  bson_error_t e;
  if (!found) {
    if (mongoc_cursor_error(cursor.get(), &e)) return fail(driver_failure(e));
    return {};
  }
  auto text = canonical_json(*doc);
  if (!text) return fail("Could not capture document.");
  wire::Cell snapshot;
  if (doc->len <= kMaxSnapshotBytes) {
    std::string hex = lower_hex({reinterpret_cast<const char*>(bson_get_data(doc)), doc->len});
    if (compare_mongo_documents(hex)) snapshot = std::move(hex);
  }
  push_bounded_row(result, {std::move(*text), std::move(snapshot)}, kPreviewRowCap, kPreviewByteCap);
  return {};
}

Result<void> list_indexes(mongoc_collection_t* coll, QueryResult& result) {
  result.columns = {wire::make_column("index", 0, "document")};
  Cursor cursor(mongoc_collection_find_indexes_with_opts(coll, nullptr));
  const bson_t* index;
  while (mongoc_cursor_next(cursor.get(), &index)) {
    auto text = index_text(*index);
    if (!text) return fail("Could not display index.");
    if (!push_bounded_row(result, {std::move(*text)}, kPreviewRowCap, kPreviewByteCap)) return {};
  }
  bson_error_t e;
  if (mongoc_cursor_error(cursor.get(), &e)) return fail(driver_failure(e));
  return {};
}

Result<void> run_operation(mongoc_client_t* client, const wire::ConnectionInput& input, const Operation& op,
                           QueryResult& result) {
  Database db(mongoc_client_get_database(client, input.database.c_str()));
  Collection coll(
      mongoc_database_get_collection(db.get(), op.collection.c_str()));
  bson_error_t e{};
  bson_t reply = BSON_INITIALIZER;
  auto done = [&](bool ok) -> Result<void> {
    if (!ok) {
      bson_destroy(&reply);
      return fail(driver_failure(e));
    }
    return {};
  };
  Result<void> out;
  switch (op.kind) {
    case OperationKind::kFindOne: out = find_one(coll.get(), op, result); break;
    case OperationKind::kListIndexes: out = list_indexes(coll.get(), result); break;
    case OperationKind::kInsertOne:
      out = done(mongo_insert_one(coll.get(), *op.document, e));
      if (out) result.affected_rows = "1";
      break;
    case OperationKind::kUpdateOne:
      bson_destroy(&reply);
      out = done(mongoc_collection_update_one(coll.get(), op.filter.get(), op.update.get(), nullptr, &reply, &e));
      if (out) result.affected_rows = std::to_string(count_in(reply, "modifiedCount"));
      break;
    case OperationKind::kDeleteOne:
      bson_destroy(&reply);
      out = done(mongoc_collection_delete_one(coll.get(), op.filter.get(), nullptr, &reply, &e));
      if (out) result.affected_rows = std::to_string(count_in(reply, "deletedCount"));
      break;
    case OperationKind::kReplaceDocument: {
      auto filter = compare_mongo_documents(op.snapshot);
      if (!filter) {
        out = fail(std::move(filter.error()));
        break;
      }
      bson_destroy(&reply);
      out = done(mongoc_collection_replace_one(coll.get(), filter->get(), op.document.get(), nullptr, &reply, &e));
      if (!out) break;
      if (count_in(reply, "matchedCount") != 1) {
        out = fail("Document changed or was deleted. Reload it before editing again.");
        break;
      }
      result.affected_rows = std::to_string(count_in(reply, "modifiedCount"));
      break;
    }
    case OperationKind::kDeleteDocument: {
      auto filter = compare_mongo_documents(op.snapshot);
      if (!filter) {
        out = fail(std::move(filter.error()));
        break;
      }
      bson_destroy(&reply);
      out = done(mongoc_collection_delete_one(coll.get(), filter->get(), nullptr, &reply, &e));
      if (!out) break;
      if (count_in(reply, "deletedCount") != 1) {
        out = fail("Document changed or was deleted. Reload it before deleting.");
        break;
      }
      result.affected_rows = "1";
      break;
    }
    case OperationKind::kCreateCollection: {
      mongoc_collection_t* created = mongoc_database_create_collection(db.get(), op.collection.c_str(), nullptr, &e);
      if (created) mongoc_collection_destroy(created);
      out = done(created != nullptr);
      break;
    }
    case OperationKind::kDropCollection: out = done(mongoc_collection_drop_with_opts(coll.get(), nullptr, &e)); break;
    case OperationKind::kCreateIndex: {
      bson_t command = BSON_INITIALIZER, indexes, index;
      BSON_APPEND_UTF8(&command, "createIndexes", op.collection.c_str());
      BSON_APPEND_ARRAY_BEGIN(&command, "indexes", &indexes);
      BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &index);
      BSON_APPEND_DOCUMENT(&index, "key", op.keys.get());
      BSON_APPEND_UTF8(&index, "name", op.name.c_str());
      BSON_APPEND_BOOL(&index, "unique", op.unique);
      bson_append_document_end(&indexes, &index);
      bson_append_array_end(&command, &indexes);
      bson_destroy(&reply);
      const bool ok = mongoc_collection_write_command_with_opts(coll.get(), &command, nullptr, &reply, &e);
      bson_destroy(&command);
      out = done(ok);
      break;
    }
    case OperationKind::kDropIndex:
      out = done(mongoc_collection_drop_index_with_opts(coll.get(), op.name.c_str(), nullptr, &e));
      break;
  }
  bson_destroy(&reply);
  return out;
}

}  // namespace

bool mongo_insert_one(mongoc_collection_t* collection, const bson_t& document, bson_error_t& error) {
  return mongoc_collection_insert_one(collection, &document, nullptr, nullptr, &error);
}

Result<QueryResult> run_mongo_edit(std::string_view text, wire::StatementMode mode, const wire::ConnectionInput& input,
                                   std::shared_ptr<runtime::Interrupt> interrupt) {
  auto op = plan_mongo_operation(text);
  if (!op) return fail(std::move(op.error()));
  if (is_mutation(op->kind) && (mode != wire::StatementMode::kCommit || input.read_only)) {
    return fail("MongoDB writes require reviewed execution; rollback preview is unavailable.");
  }
  // A value the stored document would hold as another is refused, as an import refuses it; an
  // update's fields are named without their operator.
  if (auto whole = wire::parse_json(text); whole && whole->is_object()) {
    std::optional<std::string> changed;
    if (const wire::Value* document = whole->find("document")) changed = value_changed_in_bson(*document, "");
    if (const wire::Value* update = whole->find("update"); update && update->is_object()) {
      for (const auto& m : update->members()) {
        if (!changed) changed = value_changed_in_bson(m.value, "");
      }
    }
    if (changed) return fail("F" + changed->substr(1));
  }
  const runtime::SteadyTime start = runtime::steady_now();
  auto c = connect_mongodb(input, std::move(interrupt));
  if (!c) return fail(std::move(c.error()));
  QueryResult result = wire::empty_query_result(start);
  if (auto r = run_operation(c->client(), input, *op, result); !r) return fail(std::move(r.error()));
  result.duration_ms = wire::duration_ms_since(start);
  return result;
}

}  // namespace tessary::sources::mongodb

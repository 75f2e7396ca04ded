/*
 * Runs MongoDB reads and turns the documents that come back into a table of columns and rows.
 * run_mongodb_read_outcome picks one of three paths: a guided operation goes to run_mongo_edit, a
 * describe call samples each collection for its field paths, and other text is validated, parsed
 * and run as a query. explain_mongo_query builds its own command and returns the server's plan as
 * one JSON cell. Results are bounded by counts and bytes, and a read cut short by its limits is
 * marked as truncated.
 */
#include "sources/mongodb/mongodb_library_internal.hpp"

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "sources/bounded_rows.hpp"
#include "sources/mongodb/mongodb_bson.hpp"
#include "sources/mongodb/mongodb_client.hpp"
#include "sources/mongodb/mongodb_cursor.hpp"
#include "sources/mongodb/mongodb_rules.hpp"
#include "sources/mongodb/mongodb_source.hpp"
#include "sources/mongodb/mongodb_values.hpp"
#include "wire/connection.hpp"

namespace tessary::sources::mongodb {

namespace {

using wire::QueryResult;

constexpr uint64_t kFetchByteCap = 2097152;
constexpr std::size_t kMaxFieldColumns = 200;
constexpr int64_t kDescribeSample = 20;
constexpr int64_t kDescribeTimeLimitMs = 5000;
constexpr std::size_t kMaxPaths = 200;
constexpr std::string_view kWholeDocument = "_document";
constexpr std::string_view kUndisplayable = "Could not display MongoDB document.";
constexpr std::string_view kKeptSending =
    "MongoDB kept sending documents past the requested limit, so the read was stopped. Check that the host and port "
    "are those of a MongoDB server.";

Bson from_json(const std::string& json) { return bson_from_json(json); }

std::string driver_failure(const bson_error_t& e) { return mongo_error_message(mongo_error_of(e)); }

QueryResult start_describe_result(runtime::SteadyTime start) {
  QueryResult r = wire::empty_query_result(start);
  r.columns = text_columns({"table_schema", "table_name", "column_name", "data_type", "is_nullable"});
  r.duration_ms = wire::duration_ms_since(start);
  return r;
}

// Records this path and then those below it. try_emplace keeps the type seen first, so a field
// that is an int in one document and a string in a later one is listed as the int. An array of
// documents adds no index to the path: {"items": [{"sku": 1}]} gives items and items.sku.
void collect_field_paths(const std::string& path, const bson_iter_t& value, int depth,
                         std::map<std::string, std::string>& paths) {
  paths.try_emplace(path, std::string(bson_type_name(value)));
  // Top-level fields have depth 0, so a.b.c at depth 2 is still recorded but nothing below it is.
  // Reaching kMaxPaths stops the descent, while the remaining fields of the levels already entered
  // are still added.
  if (depth > 1 || paths.size() >= kMaxPaths) return;
  bson_iter_t children;
  const bson_type_t type = bson_iter_type(&value);
  if (type == BSON_TYPE_DOCUMENT) {
    if (!bson_iter_recurse(&value, &children)) return;
  } else if (type == BSON_TYPE_ARRAY) {
    bson_iter_t items;
    if (!bson_iter_recurse(&value, &items)) return;
    bool found = false;
    while (bson_iter_next(&items)) {
      // Only the first document in an array is looked at, even if it is empty; an array without
      // one adds just its own path.
      if (bson_iter_type(&items) == BSON_TYPE_DOCUMENT && bson_iter_recurse(&items, &children)) {
        found = true;
        break;
      }
    }
    if (!found) return;
  } else {
    return;
  }
  while (bson_iter_next(&children)) {
    collect_field_paths(path + "." + bson_iter_key(&children), children, depth + 1, paths);
  }
}

Result<QueryResult> describe(mongoc_client_t* client, const wire::ConnectionInput& input, runtime::SteadyTime start) {
  QueryResult result = start_describe_result(start);
  Database db(mongoc_client_get_database(client, input.database.c_str()));
  std::vector<std::string> names;
  {
    Cursor listing(mongoc_database_find_collections_with_opts(db.get(), nullptr));
    // Every collection gives at least one row, so names past the row cap could never show; the
    // listing stops there (and its cursor is killed) however long the server goes on.
    const bson_t* info;
    while (names.size() < kFullReadRowCap && mongoc_cursor_next(listing.get(), &info)) {
      bson_iter_t it;
      if (bson_iter_init_find(&it, info, "name") && BSON_ITER_HOLDS_UTF8(&it)) names.emplace_back(bson_iter_utf8(&it, nullptr));
    }
    bson_error_t e;
    // mongoc_cursor_next returns false both at the end and on an error, so the error has to be
    // asked for after the loop.
    if (mongoc_cursor_error(listing.get(), &e)) return fail(driver_failure(e));
  }
  // Returns false when the row is not taken; describe then ends early and returns the rows
  // gathered so far.
  auto push = [&](std::string collection, std::string column, std::string type) {
    return push_bounded_row(result, {input.database, std::move(collection), std::move(column), std::move(type), "YES"},
                            kFullReadRowCap, kFullReadByteCap);
  };
  for (const auto& name : names) {
    Collection coll(mongoc_database_get_collection(db.get(), name.c_str()));
    bson_t filter = BSON_INITIALIZER;
    bson_t opts = BSON_INITIALIZER;
    BSON_APPEND_INT64(&opts, "limit", kDescribeSample);
    BSON_APPEND_INT64(&opts, "maxTimeMS", kDescribeTimeLimitMs);
    Cursor cursor(mongoc_collection_find_with_opts(coll.get(), &filter, &opts, nullptr));
    // The cursor holds its own copies of the filter and options, so both can be released before
    // the first document is read.
    bson_destroy(&filter);
    bson_destroy(&opts);
    // The sample is bounded whatever the server sends: a document past the limit it was asked
    // for ends the call (the server is not behaving as MongoDB does), and past 16 MiB of
    // documents the sample stops; either way each step asks for at most one more batch, and the
    // cursor is killed when it is released.
    std::map<std::string, std::string> paths;
    const bson_t* doc;
    int64_t sampled = 0;
    uint64_t sampled_bytes = 0;
    while (sampled_bytes <= kFullReadByteCap && mongoc_cursor_next(cursor.get(), &doc)) {
      // With a limit of 20, the 21st document ends the whole describe call with an error, not just
      // this collection's sample.
      if (++sampled > kDescribeSample) return fail(std::string(kKeptSending));
      sampled_bytes += doc->len;
      bson_iter_t it;
      if (!bson_iter_init(&it, doc)) continue;
      while (bson_iter_next(&it)) collect_field_paths(bson_iter_key(&it), it, 0, paths);
    }
    bson_error_t e;
    if (mongoc_cursor_error(cursor.get(), &e)) return fail(driver_failure(e));
    // A collection with no documents, or only empty ones, would otherwise vanish from the listing,
    // so it gets one _document row.
    if (paths.empty()) {
      if (!push(name, std::string(kWholeDocument), "document")) return result;
    }
    for (auto& [path, type] : paths) {
      if (!push(name, path, type)) return result;
    }
  }
  return result;
}

Result<QueryResult> read(mongoc_client_t* client, const wire::ConnectionInput& input, std::string_view text,
                         uint64_t timeout_secs, runtime::SteadyTime start) {
  if (auto v = validate_mongo_read_query(text); !v) return fail(std::move(v.error()));
  auto q = parse_mongo_query(text);
  if (!q) return fail(std::move(q.error()));
  Collection coll(mongoc_client_get_collection(client, input.database.c_str(), q->collection.c_str()));
  // One document more than asked for shows whether there is more to read: with a limit of 100, a
  // 101st document marks the result as truncated and is not shown as a row.
  const int64_t fetch = q->limit + 1;
  // Capping the seconds at INT64_MAX / 1000 first keeps the conversion and the multiplication by
  // 1000 from overflowing.
  const int64_t time_limit_ms = static_cast<int64_t>(std::min<uint64_t>(timeout_secs, INT64_MAX / 1000)) * 1000;
  bson_t opts = BSON_INITIALIZER;
  BSON_APPEND_INT64(&opts, "maxTimeMS", time_limit_ms);
  Cursor cursor = open_query_cursor(coll.get(), *q, opts, fetch);
  bson_destroy(&opts);
  if (!cursor) return fail(std::string(kInvalidQuery));

  std::vector<Bson> docs;
  uint64_t fetched_bytes = 0;
  const bson_t* doc;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    // A document too deep for libbson's writer is measured by its own size; its cells show the
    // deeper part as a marker.
    size_t len = doc->len;
    if (!bson_nests_deeper_than(*doc, kMaxBsonDepth)) {
      // Only the length of the JSON text is wanted, as the measure for the byte cap, so the text
      // is freed at once.
      char* json = bson_as_relaxed_extended_json(doc, &len);
      if (!json) return fail(std::string(kUndisplayable));
      bson_free(json);
    }
    fetched_bytes += len;
    // The driver's document is valid only until the next call on the cursor, so a copy is kept.
    // The document that crosses the byte cap is kept too, as the test comes after it.
    docs.emplace_back(bson_copy(doc));
    if (static_cast<int64_t>(docs.size()) > q->limit || fetched_bytes > kFetchByteCap) break;
  }
  bson_error_t e;
  if (mongoc_cursor_error(cursor.get(), &e)) return fail(driver_failure(e));
  // The error must be read before this, as it lives in the cursor. The rows below need only the
  // copies, so the cursor is not held open while they are built.
  cursor.reset();

  QueryResult result = wire::empty_query_result(start);
  std::set<std::string> names;
  for (const auto& d : docs) {
    bson_iter_t it;
    if (!bson_iter_init(&it, d.get())) continue;
    while (bson_iter_next(&it)) names.emplace(bson_iter_key(&it));
  }
  // The set holds each top-level name once, in sorted order, which becomes the column order. With
  // 201 names the table falls back to a single column holding each whole document.
  if (names.size() > kMaxFieldColumns) names = {std::string(kWholeDocument)};
  std::size_t position = 0;
  for (const auto& name : names) {
    std::string type;
    for (const auto& d : docs) {
      bson_iter_t it;
      // The column takes its type from the first document that has the field; later documents may
      // hold another type there.
      if (bson_iter_init_find(&it, d.get(), name.c_str())) {
        type = bson_type_name(it);
        break;
      }
    }
    if (type.empty()) type = name == kWholeDocument ? "document" : "text";
    result.columns.push_back(wire::make_column(name, position++, type));
  }
  const std::size_t shown = std::min<std::size_t>(docs.size(), static_cast<std::size_t>(q->limit));
  std::vector<std::uint32_t> missing;
  for (std::size_t i = 0; i < shown; ++i) {
    wire::Row row;
    row.reserve(names.size());
    missing.clear();
    for (const auto& name : names) {
      if (name == kWholeDocument) {
        auto whole = canonical_json(*docs[i]);
        if (!whole) return fail(std::string(kUndisplayable));
        row.emplace_back(std::move(*whole));
        continue;
      }
      bson_iter_t it;
      if (!bson_iter_init_find(&it, docs[i].get(), name.c_str())) {
        // Each name adds exactly one cell, so the row's size is the number of the column about to
        // be filled. The list lets an absent field be told apart from one that is stored.
        missing.push_back(static_cast<std::uint32_t>(row.size()));
        row.emplace_back(std::nullopt);
        continue;
      }
      bool ok = true, cut = false;
      auto cell = bson_cell_text(it, ok, cut);
      if (!ok) return fail(std::string(kUndisplayable));
      if (cut) result.truncated = true;
      row.push_back(std::move(cell));
    }
    if (!push_bounded_row(result, std::move(row), kPreviewRowCap, kPreviewByteCap)) break;
    // The row number is known only once the row has been accepted, so the absent cells are
    // recorded after the push; a refused row leaves no entries behind.
    const auto at = static_cast<std::uint32_t>(result.rows.size() - 1);
    for (std::uint32_t column : missing) result.missing_cells.push_back({at, column});
  }
  if (static_cast<int64_t>(docs.size()) > q->limit || fetched_bytes > kFetchByteCap) result.truncated = true;
  result.duration_ms = wire::duration_ms_since(start);
  return result;
}

}  // namespace

RunOutcome run_mongodb_read_outcome(std::string_view text, const wire::ConnectionInput& input, bool describe_flag,
                                    uint64_t timeout_secs, std::shared_ptr<runtime::Interrupt> interrupt) {
  auto failed = [](Result<QueryResult> r) -> RunOutcome {
    if (!r) return std::unexpected(stop(StopKind::kFailed, std::move(r.error())));
    return std::move(*r);
  };
  // The describe flag wins: with it set, the text is not looked at, even if it holds a guided
  // operation.
  if (!describe_flag && is_guided_operation(text)) {
    return failed(run_mongo_edit(text, wire::StatementMode::kRead, input, std::move(interrupt)));
  }
  // Taken before connecting, so the reported duration includes the time to connect.
  const runtime::SteadyTime start = runtime::steady_now();
  auto c = connect_mongodb_or_failure(input, std::move(interrupt));
  if (!c) return std::unexpected(connect_stop(std::move(c.error())));
  if (describe_flag) return failed(describe(c->client(), input, start));
  return failed(read(c->client(), input, text, timeout_secs, start));
}

Result<QueryResult> run_mongodb_read(std::string_view text, const wire::ConnectionInput& input, bool describe_flag,
                                     uint64_t timeout_secs, std::shared_ptr<runtime::Interrupt> interrupt) {
  auto out = run_mongodb_read_outcome(text, input, describe_flag, timeout_secs, std::move(interrupt));
  // Only the sentence is passed on; callers that need the kind of stop use
  // run_mongodb_read_outcome.
  if (!out) return fail(std::move(out.error().sentence));
  return std::move(*out);
}

Result<QueryResult> explain_mongo_query(std::string_view text, const wire::ConnectionInput& input,
                                        std::shared_ptr<runtime::Interrupt> interrupt) {
  constexpr int32_t kPlanningLimitMs = 10000;
  if (auto v = validate_mongo_read_query(text); !v) return fail(std::move(v.error()));
  auto q = parse_mongo_query(text);
  if (!q) return fail(std::move(q.error()));
  bson_t command = BSON_INITIALIZER;
  bson_t inner;
  BSON_APPEND_DOCUMENT_BEGIN(&command, "explain", &inner);
  // Failures are collected here, not returned at once, because the nested documents must be closed
  // and the command destroyed first. Building it all before connecting means that bad JSON costs
  // no connection.
  bool ok = true;
  if (q->pipeline) {
    BSON_APPEND_UTF8(&inner, "aggregate", q->collection.c_str());
    bson_t stages;
    BSON_APPEND_ARRAY_BEGIN(&inner, "pipeline", &stages);
    std::size_t i = 0;
    for (const auto& s : *q->pipeline) {
      Bson stage = from_json(s);
      ok = ok && stage;
      // BSON arrays are documents keyed "0", "1" and so on, so the stage number becomes the key.
      const std::string key = std::to_string(i++);
      if (stage) bson_append_document(&stages, key.c_str(), -1, stage.get());
    }
    bson_append_array_end(&inner, &stages);
    bson_t cursor = BSON_INITIALIZER;
    BSON_APPEND_DOCUMENT(&inner, "cursor", &cursor);
  } else {
    BSON_APPEND_UTF8(&inner, "find", q->collection.c_str());
    Bson filter = from_json(q->filter);
    ok = ok && filter;
    if (filter) BSON_APPEND_DOCUMENT(&inner, "filter", filter.get());
    BSON_APPEND_INT64(&inner, "limit", q->limit);
    // Each pair holds a pointer to an optional string: *json tells whether the query has that
    // part, and **json is its text.
    for (const auto& [key, json] : {std::pair{"projection", &q->projection}, std::pair{"sort", &q->sort}}) {
      if (!*json) continue;
      Bson doc = from_json(**json);
      ok = ok && doc;
      if (doc) BSON_APPEND_DOCUMENT(&inner, key, doc.get());
    }
  }
  bson_append_document_end(&command, &inner);
  // With queryPlanner the server chooses a plan without running the query, so no documents are
  // read for the result.
  BSON_APPEND_UTF8(&command, "verbosity", "queryPlanner");
  BSON_APPEND_INT32(&command, "maxTimeMS", kPlanningLimitMs);
  if (!ok) {
    bson_destroy(&command);
    return fail(std::string(kInvalidQuery));
  }
  const runtime::SteadyTime start = runtime::steady_now();
  auto c = connect_mongodb(input, std::move(interrupt));
  if (!c) {
    bson_destroy(&command);
    return fail(std::move(c.error()));
  }
  bson_t reply;
  bson_error_t e;
  const bool answered = mongoc_client_command_simple(c->client(), input.database.c_str(), &command, nullptr, &reply, &e);
  bson_destroy(&command);
  if (!answered) {
    // The driver sets up the reply even when the command fails, so it has to be destroyed on this
    // path as well.
    bson_destroy(&reply);
    return fail(driver_failure(e));
  }
  auto json = canonical_json(reply);
  bson_destroy(&reply);
  if (!json) return fail(std::string(kUndisplayable));
  QueryResult result = wire::empty_query_result(start);
  result.columns = {wire::make_column("QUERY PLAN", 0, "json")};
  push_bounded_row(result, {std::move(*json)}, kPreviewRowCap, kPreviewByteCap);
  result.duration_ms = wire::duration_ms_since(start);
  return result;
}

}  // namespace tessary::sources::mongodb

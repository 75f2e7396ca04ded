// libmongoc handles owned by RAII, and the cursor of a MongoQuery's find or aggregation that the
// read and the full export share. Private to this engine.
#pragma once

#include "sources/mongodb/mongodb_library_internal.hpp"

#include <cstdint>
#include <memory>
#include <optional>

#include "sources/mongodb/mongodb_rules.hpp"

namespace tessary::sources::mongodb {

struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
struct DatabaseDeleter {
  void operator()(mongoc_database_t* d) const { mongoc_database_destroy(d); }
};
using Collection = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
using Cursor = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;
using Database = std::unique_ptr<mongoc_database_t, DatabaseDeleter>;

// The pipeline's stages followed, with `limit`, by {"$limit": limit} (64-bit), run as an
// aggregation; or a find with the filter, `limit`, projection and sort. `opts` carries the other
// options (time limit, batch size). Null when a member is not valid Extended JSON.
Cursor open_query_cursor(mongoc_collection_t* collection, const MongoQuery& query, const bson_t& opts,
                         std::optional<int64_t> limit);

}  // namespace tessary::sources::mongodb

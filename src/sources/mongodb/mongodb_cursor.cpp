#include "sources/mongodb/mongodb_cursor.hpp"

#include <string>

#include "sources/mongodb/mongodb_bson.hpp"

namespace tessary::sources::mongodb {

Cursor open_query_cursor(mongoc_collection_t* collection, const MongoQuery& q, const bson_t& base_opts,
                         std::optional<int64_t> limit) {
  Bson opts(bson_copy(&base_opts));
  if (q.pipeline) {
    Bson pipeline = Bson::empty();
    bson_t stages;
    BSON_APPEND_ARRAY_BEGIN(pipeline.get(), "pipeline", &stages);
    std::size_t i = 0;
    bool ok = true;
    for (const auto& s : *q.pipeline) {
      Bson stage = bson_from_json(s);
      ok = ok && stage;
      const std::string key = std::to_string(i++);
      if (stage) bson_append_document(&stages, key.c_str(), -1, stage.get());
    }
    if (limit) {
      bson_t last;
      const std::string key = std::to_string(i);
      bson_append_document_begin(&stages, key.c_str(), -1, &last);
      BSON_APPEND_INT64(&last, "$limit", *limit);
      bson_append_document_end(&stages, &last);
    }
    bson_append_array_end(pipeline.get(), &stages);
    if (!ok) return nullptr;
    return Cursor(mongoc_collection_aggregate(collection, MONGOC_QUERY_NONE, pipeline.get(), opts.get(), nullptr));
  }
  Bson filter = bson_from_json(q.filter);
  Bson projection = q.projection ? bson_from_json(*q.projection) : nullptr;
  Bson sort = q.sort ? bson_from_json(*q.sort) : nullptr;
  if (!filter || (q.projection && !projection) || (q.sort && !sort)) return nullptr;
  if (limit) BSON_APPEND_INT64(opts.get(), "limit", *limit);
  if (projection) BSON_APPEND_DOCUMENT(opts.get(), "projection", projection.get());
  if (sort) BSON_APPEND_DOCUMENT(opts.get(), "sort", sort.get());
  return Cursor(mongoc_collection_find_with_opts(collection, filter.get(), opts.get(), nullptr));
}

}  // namespace tessary::sources::mongodb

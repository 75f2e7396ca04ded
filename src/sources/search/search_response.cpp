// Search answers to result rows: complete, exact answers only, as a document listing or as
// count and aggregation rows.
#include "sources/bounded_rows.hpp"
#include <algorithm>

#include "sources/search/search.hpp"
#include "sources/search/search_internal.hpp"

namespace tessary::sources {

namespace {

constexpr std::string_view kMalformed = "The search response has an unsupported or malformed shape.";

wire::Column named_column(std::string name, std::string type) {
  wire::Column c;
  // The key takes a copy before the name is moved on the next line; swapping the two would leave
  // the key built from a moved-from string.
  c.key = name;
  c.name = std::move(name);
  c.data_type = std::move(type);
  return c;
}

// Takes the pointer that find returns as it is: an absent member, a non-number and a number that
// classifies as anything but kPositive all give nullopt, which read_answer turns into the
// malformed-shape failure.
std::optional<std::uint64_t> u64_of(const wire::Value* v) {
  if (!v || !v->is_number()) return std::nullopt;
  const wire::NumberInfo n = wire::classify_number(v->number_text());
  if (n.kind != wire::NumberInfo::kPositive) return std::nullopt;
  return n.u;
}

// The index and id are owned copies, while score and source are slices of the response body, so a
// Hit must not outlive that body.
struct Hit {
  std::string index;
  std::string id;
  std::optional<std::string_view> score;
  std::optional<std::string_view> source;
};

// The aggregations view also points into the response body; read_search_response copies or decodes
// what it needs while the body is still there.
struct Answer {
  std::uint64_t total = 0;
  std::vector<Hit> hits;
  std::optional<std::string_view> aggregations;
};

// Works in two stages: the shape of the whole answer is checked first, then its completeness and
// exactness. A malformed answer therefore gets the shape message even when it also reports a
// timeout.
Result<Answer> read_answer(std::string_view body) {
  auto v = wire::parse_json(body);
  if (!v || !v->is_object()) return fail(std::string(kMalformed));
  const wire::Value* timed_out = v->find("timed_out");
  const wire::Value* early = v->find("terminated_early");
  const wire::Value* shards = v->find("_shards");
  const wire::Value* hits = v->find("hits");
  // timed_out must be present and boolean. terminated_early may be absent, but when present it
  // must be boolean too, so a JSON null there is refused.
  if (!timed_out || !timed_out->is_bool() || (early && !early->is_bool()) || !shards || !shards->is_object() || !hits ||
      !hits->is_object()) {
    return fail(std::string(kMalformed));
  }
  auto total_shards = u64_of(shards->find("total"));
  auto successful = u64_of(shards->find("successful"));
  auto failed = u64_of(shards->find("failed"));
  const wire::Value* total = hits->find("total");
  const wire::Value* list = hits->find("hits");
  // The total has to be an object with value and relation; a bare number is refused because it
  // could not say whether the count is exact.
  if (!total_shards || !successful || !failed || !total || !total->is_object() || !list || !list->is_array()) {
    return fail(std::string(kMalformed));
  }
  auto total_value = u64_of(total->find("value"));
  const wire::Value* relation = total->find("relation");
  if (!total_value || !relation || !relation->is_string()) return fail(std::string(kMalformed));
  Answer a;
  a.total = *total_value;
  for (const auto& h : list->items()) {
    const wire::Value* index = h.is_object() ? h.find("_index") : nullptr;
    const wire::Value* id = h.is_object() ? h.find("_id") : nullptr;
    if (!index || !index->is_string() || !id || !id->is_string()) return fail(std::string(kMalformed));
    Hit hit{index->as_string(), id->as_string(), std::nullopt, std::nullopt};
    // Cuts the value's own JSON text out of the body instead of printing it again, so digits and
    // formatting stay as the server sent them. A missing or null value gives nullopt, which later
    // leaves the cell empty.
    auto raw_of = [&](const wire::Value* x) -> std::optional<std::string_view> {
      if (!x || x->is_null()) return std::nullopt;
      const std::size_t end = wire::raw_value_end(body, x->offset());
      if (end == std::string_view::npos) return std::nullopt;
      return body.substr(x->offset(), end - x->offset());
    };
    hit.score = raw_of(h.find("_score"));
    hit.source = raw_of(h.find("_source"));
    a.hits.push_back(std::move(hit));
  }
  if (const wire::Value* aggs = v->find("aggregations")) {
    if (!aggs->is_object()) return fail(std::string(kMalformed));
    const std::size_t end = wire::raw_value_end(body, aggs->offset());
    a.aggregations = body.substr(aggs->offset(), end - aggs->offset());
  }
  // The refusals of incomplete and inexact answers come after the shape is known to be whole.
  if (timed_out->as_bool() || (early && early->as_bool()) || *failed != 0 || *successful != *total_shards) {
    // Failed being zero is not enough, since the shard counts must agree as well: total 5,
    // successful 4, failed 0 also ends here.
    return fail(
        "The search returned incomplete shard results or timed out. Narrow the query and retry; no partial business "
        "answer was accepted.");
  }
  // Elasticsearch and OpenSearch report "gte" when they stop counting early and the value is just
  // a lower bound.
  if (relation->as_string() != "eq") {
    return fail(
        "The search did not return an exact matching document count. No approximate business answer was accepted.");
  }
  return a;
}

}  // namespace

Result<wire::QueryResult> read_search_response(std::string_view body, const SearchRequest& request,
                                               runtime::SteadyTime start) {
  auto answer = read_answer(body);
  if (!answer) return fail(std::move(answer.error()));
  auto size = request.body.find("size");
  // Without aggregations, a request is a listing unless its size is the text "0"; a request with
  // no size member is a listing too. Size "0" asks for the count alone.
  const bool listing = !request.aggregations && (size == request.body.end() || size->second != "0");
  wire::QueryResult result = wire::empty_query_result(start);
  if (listing) {
    result.columns = {named_column("_index", "keyword"), named_column("_id", "keyword"),
                      named_column("_score", "double"), named_column("_source", "json")};
    // Taken before the rows are built, so the duration covers parsing of the answer but not the
    // conversion to rows.
    result.duration_ms = wire::duration_ms_since(start);
    for (const Hit& h : answer->hits) {
      wire::Row row{h.index, h.id, std::nullopt, std::nullopt};
      if (h.score && *h.score != "null") row[2] = std::string(*h.score);
      if (h.source) row[3] = std::string(*h.source);
      if (!push_bounded_row(result, std::move(row), kPreviewRowCap, kPreviewByteCap)) break;
    }
    // Compares the exact match count with the rows kept, which covers both a small request size
    // and a row or byte cap: 500 matches with 50 rows returned is marked truncated.
    if (answer->total > result.returned_rows) result.truncated = true;
    return result;
  }
  for (const auto& name : request.output_columns) {
    // A name listed as a count column is typed bigint even if a metric has the same name; a name
    // in neither list is a keyword.
    const bool count = std::find(request.count_columns.begin(), request.count_columns.end(), name) !=
                       request.count_columns.end();
    bool metric = false;
    for (const auto& m : request.metric_specs) metric = metric || m.name == name;
    result.columns.push_back(
        named_column(name, count ? "bigint" : metric ? "double (approximate aggregation)" : "keyword"));
  }
  result.duration_ms = wire::duration_ms_since(start);
  std::vector<SearchAnswerRow> rows;
  if (request.aggregations) {
    SearchPairs top;
    // An answer without aggregations leaves top empty, and the decoder still runs on it, so the
    // decoder decides what that means for the requested aggregations.
    if (answer->aggregations) {
      auto pairs = parse_search_json_object(*answer->aggregations);
      if (!pairs) return fail(std::move(pairs.error()));
      top = std::move(*pairs);
    }
    if (auto r = decode_search_aggregations(*request.aggregations, top, answer->total, SearchAnswerRow{}, rows, 0); !r) {
      return fail(std::move(r.error()));
    }
  } else {
    // A count request yields exactly one row, whose document count is the total.
    rows.push_back(SearchAnswerRow{{}, answer->total});
  }
  const std::string total = std::to_string(answer->total);
  for (auto& r : rows) {
    // These two names overwrite any decoded cell of the same name. With 120 matches and a row
    // covering 30 of them, document_count is "30" and matching_documents is "120" on that row.
    r.cells["document_count"] = std::to_string(r.document_count);
    r.cells["matching_documents"] = total;
    wire::Row row;
    row.reserve(request.output_columns.size());
    // Walks the same list that produced the columns, so cells line up with their headers. A name
    // the row lacks becomes an empty cell, and a decoded cell that is not an output column is
    // dropped.
    for (const auto& name : request.output_columns) {
      auto it = r.cells.find(name);
      row.push_back(it == r.cells.end() ? wire::Cell{} : it->second);
    }
    if (!push_bounded_row(result, std::move(row), kPreviewRowCap, kPreviewByteCap)) break;
  }
  return result;
}

}  // namespace tessary::sources

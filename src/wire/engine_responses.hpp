// Documents that database servers send over HTTP: ClickHouse's JSONCompact result and a page of
// Trino's client protocol. Unknown keys are skipped; a repeated known key, a missing required
// key and a value of the wrong type refuse the whole document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/codec.hpp"

namespace tessary::wire {

struct CompactMeta {
  std::string name;
  std::string type;
  friend bool operator==(const CompactMeta&, const CompactMeta&) = default;
};
TESSARY_WIRE_RECORD(CompactMeta);

struct CompactResponse {
  std::vector<CompactMeta> meta;
  std::vector<std::vector<Value>> data;  // cells as the server sent them
  std::uint64_t rows = 0;
  friend bool operator==(const CompactResponse&, const CompactResponse&) = default;
};
TESSARY_WIRE_RECORD(CompactResponse);

struct ColumnMetadata {
  std::string name;
  std::string type;
  std::optional<Value> type_signature;
  friend bool operator==(const ColumnMetadata&, const ColumnMetadata&) = default;
};
TESSARY_WIRE_RECORD(ColumnMetadata);

struct QueryError {
  std::optional<std::string> error_name;  // the only key read
  friend bool operator==(const QueryError&, const QueryError&) = default;
};
TESSARY_WIRE_RECORD(QueryError);

// A JSON value kept as the text the server wrote (a number's digits unchanged, at any width).
struct RawJson {
  std::string text;
  friend bool operator==(const RawJson&, const RawJson&) = default;
};
TESSARY_WIRE_RECORD(RawJson);

struct Page {
  std::string id;
  std::optional<std::string> next_uri;  // absent on the last page; null refused
  std::optional<std::vector<ColumnMetadata>> columns;
  std::optional<std::vector<std::vector<Value>>> data;
  std::optional<QueryError> error;
  std::optional<std::vector<Value>> warnings;
  std::optional<std::string> update_type;
  std::optional<RawJson> update_count;
  friend bool operator==(const Page&, const Page&) = default;
};
TESSARY_WIRE_RECORD(Page);

Result<CompactResponse> read_compact_response(std::string_view body);
Result<Page> read_trino_page(std::string_view body);

}  // namespace tessary::wire

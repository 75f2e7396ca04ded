// Small routines the table-metadata reader relies on while it assembles a TableMetadata record.
// None of them performs input or output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "wire/descriptions.hpp"
#include "wire/query_result.hpp"

namespace tessary::connections {

// Whether a row of `result` begins with the two texts (exact bytes; NULL never matches).
bool contains_column_pair(const wire::QueryResult& result, std::string_view first,
                          std::string_view second);

// A record whose six sections are all unavailable, for kinds without an authoritative reader.
wire::TableMetadata metadata_unavailable_message(wire::Source source, std::string schema,
                                                 std::string table);

// The text of the first column of a row, or none without a row.
std::optional<std::string> first_column_text(const std::optional<wire::Row>& row);

}  // namespace tessary::connections

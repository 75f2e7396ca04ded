// PostgreSQL table metadata (the MetadataReader slot): five catalogue queries in one verified
// read-only transaction on a fresh client, the schema and table bound as $1 and $2, each list
// cut at the database by a LIMIT one above its cap, and every text charged to the read's
// 256 KiB budget as it is taken. A browse's read leaves its session, transaction still open, for
// the page (PostgresHeldSession). Also the pieces the edit context shares with it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "sources/capabilities/metadata_reader.hpp"
#include "sources/postgres/postgres_client.hpp"

namespace tessary::engines::postgres {

class PostgresMetadataReader final : public sources::MetadataReader {
 public:
  Result<wire::TableMetadata> read(const sources::MetadataRead& read) const override;
};

// A complete metadata read's client, inside its verified read-only transaction, left for the
// browse page that follows (sources/capabilities/held_session.hpp).
struct PostgresHeldSession final : sources::HeldSession {
  explicit PostgresHeldSession(tessary::postgres::PostgresClientPtr c) : client(std::move(c)) {}
  tessary::postgres::PostgresClientPtr client;
};

inline constexpr std::size_t kMaxPostgresColumns = 1024;

// The rows of the PostgreSQL attribute query, bounded before any is converted: more than 1,024
// give "PostgreSQL column metadata exceeded its bound."; otherwise `read_row` converts each row
// index in order and its first failure is the answer.
template <class T>
Result<std::vector<T>> check_postgres_column_bound(std::size_t row_count,
                                                   const std::function<Result<T>(std::size_t)>& read_row) {
  if (row_count > kMaxPostgresColumns) return fail("PostgreSQL column metadata exceeded its bound.");
  std::vector<T> out;
  out.reserve(row_count);
  for (std::size_t i = 0; i < row_count; ++i) {
    auto row = read_row(i);
    if (!row) return fail(std::move(row.error()));
    out.push_back(std::move(*row));
  }
  return out;
}

// The elements of a PostgreSQL one-dimensional array in text form ("{a,\"b c\",NULL}"); NULL
// elements are absent.
Result<std::vector<std::optional<std::string>>> parse_postgres_text_array(std::string_view text);

}  // namespace tessary::engines::postgres

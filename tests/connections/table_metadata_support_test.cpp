#include <gtest/gtest.h>

#include "connections/table_metadata_support.hpp"

using namespace tessary;
using wire::Row;

namespace {
wire::QueryResult rows(std::vector<Row> r) {
  wire::QueryResult q;
  q.rows = std::move(r);
  return q;
}
}  // namespace

TEST(TableMetadataSupport, ColumnPairsMatchExactly) {
  auto schema = rows({Row{"public", "users", "id"}, Row{"public"}, Row{std::nullopt, "users"}});
  EXPECT_TRUE(connections::contains_column_pair(schema, "public", "users"));
  EXPECT_FALSE(connections::contains_column_pair(schema, "Public", "users"));
  EXPECT_FALSE(connections::contains_column_pair(schema, "public", "users "));
  EXPECT_FALSE(connections::contains_column_pair(rows({Row{"public"}}), "public", "public"));
}

TEST(TableMetadataSupport, UnavailableForKindsWithoutAReader) {
  auto m = connections::metadata_unavailable_message(wire::Source::kMongodb, "db", "coll");
  std::string out;
  wire::Writer w(out);
  wire::write_table_metadata_json(w, m);
  const std::string reason =
      "Authoritative table metadata is unavailable for MongoDB in this adapter.";
  size_t count = 0;
  for (size_t at = out.find(reason); at != std::string::npos; at = out.find(reason, at + 1)) ++count;
  EXPECT_EQ(count, 6u) << out;
  EXPECT_EQ(m.schema, "db");
  EXPECT_EQ(m.table, "coll");
}

TEST(TableMetadataSupport, SqliteIndexColumnsBounded) {
  wire::MetadataIndex index;
  index.columns = {"old"};
  std::vector<Row> many(257, Row{"c"});
  EXPECT_EQ(connections::read_sqlite_index_columns(index, rows(many)).error(),
            "SQLite index column metadata exceeded its bound.");
  EXPECT_EQ(index.columns, (std::vector<std::optional<std::string>>{"old"}));
  many.pop_back();
  ASSERT_TRUE(connections::read_sqlite_index_columns(index, rows(many)));
  EXPECT_EQ(index.columns.size(), 256u);
  ASSERT_TRUE(connections::read_sqlite_index_columns(index, rows({Row{"a"}, Row{std::nullopt}})));
  EXPECT_EQ(index.columns, (std::vector<std::optional<std::string>>{"a", std::nullopt}));
}

TEST(TableMetadataSupport, RowidAliasBecomesNotNull) {
  auto columns = [] {
    return std::vector<wire::MetadataColumn>{{"id", "integer", true, std::nullopt, false, false, std::nullopt},
                                             {"name", "text", true, std::nullopt, false, false, std::nullopt}};
  };
  auto info = rows({Row{"id", "INTEGER", "0", std::nullopt, "1", "0"},
                    Row{"name", "TEXT", "0", std::nullopt, "0", "0"}});
  auto c = columns();
  connections::mark_sqlite_rowid_alias_not_null(c, info, {});
  EXPECT_FALSE(c[0].nullable);
  EXPECT_TRUE(c[1].nullable);
  // A primary key backed by an index keeps its nullability.
  connections::SqliteIndexRecord pk;
  pk.index.primary = true;
  pk.origin = "pk";
  c = columns();
  connections::mark_sqlite_rowid_alias_not_null(c, info, {pk});
  EXPECT_TRUE(c[0].nullable);
  // Two primary-key columns: nothing changes.
  c = columns();
  connections::mark_sqlite_rowid_alias_not_null(
      c, rows({Row{"id", "INTEGER", "0", std::nullopt, "1", "0"},
               Row{"name", "INTEGER", "0", std::nullopt, "1", "0"}}),
      {});
  EXPECT_TRUE(c[0].nullable);

  EXPECT_EQ(connections::first_column_text(std::nullopt), std::nullopt);
  EXPECT_EQ(connections::first_column_text(Row{"table"}), std::optional<std::string>("table"));
}

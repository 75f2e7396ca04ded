// The shared name tests of the live checks, and MySQL/MariaDB preview and apply against the test
// server.
#include <gtest/gtest.h>

#include <mutex>

#include "../sources/mysql/mysql_fixture.hpp"
#include "schema_changes/schema_changes.hpp"
#include "table_metadata/live_registry.hpp"

using namespace tessary;
namespace tt = tessary::testing;
using wire::SchemaDataType;
using wire::Source;

namespace {

TEST(SchemaChangeNameTests, AsciiCaseOnlyAndWholeNames) {
  std::vector<wire::MetadataColumn> columns(2);
  // The second name starts with a non-ASCII letter, stored in UTF-8 as two bytes that the
  // comparison must leave alone.
  columns[0].name = "email";
  columns[1].name = "Ärger";
  using schema_changes::any_column_missing;
  using schema_changes::has_column_named;
  EXPECT_TRUE(has_column_named(columns, "EMAIL"));
  EXPECT_FALSE(has_column_named(columns, "emai"));
  // The trailing space counts as part of the name, so nothing is trimmed before comparing.
  EXPECT_FALSE(has_column_named(columns, "email "));
  EXPECT_TRUE(has_column_named(columns, "Ärger"));
  EXPECT_FALSE(has_column_named(columns, "äRGER"));  // only ASCII letters fold
  // Both wanted names are found: "Email" folds to "email", and "ÄRGER" matches "Ärger" because the
  // first letter is already identical and the remaining letters are ASCII.
  EXPECT_FALSE(any_column_missing({"Email", "ÄRGER"}, columns));
  EXPECT_TRUE(any_column_missing({"Email", "missing"}, columns));
  EXPECT_TRUE(any_column_missing({"x"}, {}));
  // With nothing wanted, nothing can be missing, even when the table has no columns.
  EXPECT_FALSE(any_column_missing({}, {}));
  std::vector<wire::MetadataIndex> indexes(1);
  indexes[0].name = "ix_Name";
  EXPECT_TRUE(schema_changes::has_index_named(indexes, "IX_NAME"));
  EXPECT_FALSE(schema_changes::has_index_named(indexes, "ix_name2"));
}

wire::SchemaChangeRequest change(const std::string& connection, const std::string& schema,
                                 std::optional<std::string> table, wire::SchemaChangeOperation op) {
  wire::SchemaChangeRequest r;
  r.connection_id = connection;
  r.source = Source::kMariadb;
  r.schema = schema;
  r.table = std::move(table);
  r.operation = std::move(op);
  r.confirmed = true;
  return r;
}

wire::SchemaChangeOperation add_text(std::string name) {
  return wire::AddColumn{{std::move(name), SchemaDataType::kText, true, false, std::nullopt}};
}

// Keeps the two kinds of failure apart: an error in the Result gets the prefix "error: ", while an
// outcome is written as JSON. A match with failed_json therefore also shows that the refusal came
// back as an outcome.
std::string outcome_text(const Result<wire::SchemaChangeOutcome>& o) {
  if (!o) return "error: " + o.error();
  return schema_changes::write_schema_change_outcome_json(*o);
}

// The message goes in unescaped, so it must not contain quotes or backslashes.
std::string failed_json(const std::string& message) {
  return R"({"status":"failed","message":")" + message + "\"}";
}

TEST(MysqlSchemaChange, LiveChecksAndApply) {
  auto in = tt::mysql_input();
  // The backtick in the name tests identifier quoting. The prefix has 9 characters, so substr(9)
  // takes the unique suffix, and the quoted form doubles the backtick as MySQL requires.
  const std::string table = tt::unique_name("sc`people");
  const std::string quoted = "`sc``people" + table.substr(9) + "`";
  const std::string view = tt::unique_name("sc_view");
  tt::mysql_exec(in, "CREATE TABLE " + quoted + " (id INT PRIMARY KEY, email TEXT, a INT) ENGINE=InnoDB");
  tt::mysql_exec(in, "CREATE VIEW " + view + " AS SELECT id FROM " + quoted);
  tt::LiveRegistry live;
  auto id = live.add(in, {});
  std::vector<std::string> sent;
  std::mutex mu;
  // Records the DDL text, so the test can tell a refusal made by the checks from one made by the
  // server.
  schema_changes::test_hooks::set_ddl_observer([&](std::string_view ddl) {
    std::lock_guard lock(mu);
    sent.emplace_back(ddl);
  });
  auto apply = [&](std::optional<std::string> t, wire::SchemaChangeOperation op) {
    return outcome_text(schema_changes::apply_schema_change(
        *live.registry, change(id, in.database, std::move(t), std::move(op))));
  };
  auto preview = [&](std::optional<std::string> t, wire::SchemaChangeOperation op) {
    auto p = schema_changes::schema_change_preview(*live.registry,
                                                   change(id, in.database, std::move(t), std::move(op)));
    return p ? std::string("ok") : p.error();
  };

  // "Email" collides with the existing "email". Preview returns the bare message, while apply
  // wraps the same text in a failed outcome.
  EXPECT_EQ(preview(table, add_text("Email")), "That column already exists.");
  EXPECT_EQ(apply(table, add_text("Email")), failed_json("That column already exists."));
  // A rename that changes only the case is refused too, since "A" already matches column "a" when
  // case is ignored.
  EXPECT_EQ(apply(table, wire::RenameColumn{"a", "A"}),
            failed_json("The column names changed. Refresh the schema and retry."));
  EXPECT_EQ(apply(view, add_text("x")),
            failed_json("Schema changes require an existing ordinary table."));
  // Tables and views share one set of names, so a view is enough to block a new table.
  EXPECT_EQ(apply(view, wire::CreateTable{{{"id", SchemaDataType::kInteger, false, true, std::nullopt}}}),
            failed_json("An object with that name already exists. Choose another name."));
  // One absent column is enough to refuse the index, although "id" exists.
  EXPECT_EQ(apply(table, wire::CreateIndex{"ix_gone", {"id", "gone"}, false}),
            failed_json("An index column no longer exists."));
  // The refusals above must all happen before a statement is sent.
  EXPECT_TRUE(sent.empty());

  EXPECT_EQ(preview(table, add_text("nickname")), "ok");
  EXPECT_EQ(apply(table, add_text("nickname")),
            R"({"status":"applied","message":"DDL applied with an implicit commit. It cannot be rolled back."})");
  // Exactly one statement also proves that the preview just before sent none.
  ASSERT_EQ(sent.size(), 1u);
  // An undoubled backtick would end the identifier early.
  EXPECT_NE(sent[0].find("`sc``people"), std::string::npos) << sent[0];
  // Here the name is a string literal rather than an identifier, so its backtick stays single.
  EXPECT_EQ(tt::mysql_scalar(in, "SELECT COUNT(*) FROM information_schema.columns WHERE "
                                 "table_schema = DATABASE() AND column_name = 'nickname' AND "
                                 "table_name = '" + table + "'"),
            "1");
  EXPECT_EQ(apply(table, wire::CreateIndex{"ix_a", {"a"}, false}),
            R"({"status":"applied","message":"DDL applied with an implicit commit. It cannot be rolled back."})");
  // The new index covers another column, so it is the name, compared without case, that causes the
  // refusal.
  EXPECT_EQ(apply(table, wire::CreateIndex{"IX_A", {"id"}, false}), failed_json("That index already exists."));

  // The observer refers to the locals sent and mu, so it must not outlive them.
  schema_changes::test_hooks::set_ddl_observer(nullptr);
  // The view goes first because it selects from the table.
  tt::mysql_exec(in, "DROP VIEW " + view);
  tt::mysql_exec(in, "DROP TABLE " + quoted);
}

}  // namespace

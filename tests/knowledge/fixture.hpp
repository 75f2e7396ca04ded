// A workspace in a temporary folder, with direct SQL access for arranging rows.
#pragma once

#include <gtest/gtest.h>

#include "knowledge/knowledge.hpp"
#include "runtime/clock.hpp"
#include "sqlite/sqlite.hpp"
#include "support/temp_dir.hpp"
#include "wire/connection.hpp"

namespace kn = tessary::knowledge;
namespace ws = tessary::workspace;

// GoogleTest builds a new fixture object for each test, so no rows pass from one test to the next.
class KnowledgeStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ws::open_workspace_db(dir_ / "workspace.sqlite");
    ASSERT_TRUE(s) << s.error();
    store_ = *s;
  }
  // The clock override is global to the process; without this reset, a time set by one test would
  // still hold in the next.
  void TearDown() override { tessary::runtime::test_clock::set_wall_ms(std::nullopt); }

  // Runs `sql` with the text parameters given; the error message of SQLite, or "" on success.
  std::string exec(const std::string& sql, const std::vector<std::string>& params = {}) {
    auto guard = store_->connection().lock();
    EXPECT_TRUE(guard);
    auto st = (**guard).prepare(sql);
    if (!st) return st.error().message;
    // SQLite numbers its parameters from 1, so params[0] fills ?1.
    for (std::size_t i = 0; i < params.size(); ++i)
      (void)st->bind(static_cast<int>(i + 1), params[i]);
    auto r = st->run();
    return r ? "" : r.error().message;
  }
  // Returns the first column of the first row; a query that yields no row fails the test.
  int64_t scalar(const std::string& sql) {
    auto guard = store_->connection().lock();
    auto st = (**guard).prepare(sql);
    EXPECT_TRUE(st);
    auto row = st->step();
    EXPECT_TRUE(row && *row);
    return st->column_int64(0);
  }
  int64_t rows() { return scalar("SELECT count(*) FROM knowledge_revisions"); }

  // Stores a saved connection record with these settings.
  void save_connection(const std::string& id, const std::string& user, uint16_t port = 5432) {
    tessary::wire::SavedConnection c;
    c.id = id;
    c.name = id;
    c.host = "db";
    c.port = port;
    c.database = "sales";
    c.user = user;
    ASSERT_EQ(exec("INSERT INTO connections(id,config) VALUES (?1,?2)",
                   {id, tessary::wire::write_saved_connection(c)}),
              "");
  }

  // Passing nullopt as the binding leaves the definition unbound, which differs from the global
  // default.
  static kn::Definition metric(std::string name, std::optional<kn::Binding> binding = global()) {
    kn::Definition d;
    d.kind = kn::Kind::kMetric;
    d.name = std::move(name);
    d.definition = "Sum of order totals.";
    d.scope = "Orders";
    d.binding = std::move(binding);
    d.status = kn::Status::kDraft;
    d.source = "Finance";
    return d;
  }
  static kn::Binding global() { return kn::Binding{kn::Binding::Kind::kGlobal, {}, {}}; }

  // Without an id and with base 0 this creates a new entry. To add a revision, pass the entry's id
  // and its current version: save(d, a.id, 1) makes version 2. A failure is recorded and yields an
  // empty revision.
  kn::Revision save(const kn::Definition& d, std::optional<std::string> id = std::nullopt,
                    uint32_t base = 0) {
    auto r = kn::save_knowledge_revision(*store_, id, base, d);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : kn::Revision{};
  }

  // Host, default port and database equal those of save_connection, so both name the same database
  // even for different users.
  static tessary::wire::ConnectionInput live(const std::string& user = "alice",
                                             uint16_t port = 5432) {
    tessary::wire::ConnectionInput in;
    in.host = "db";
    in.port = port;
    in.database = "sales";
    in.user = user;
    in.password = "secret";
    return in;
  }

  // Members are destroyed in reverse order, so store_ lets go of the database before its folder
  // goes away.
  tessary::testing::TempDir dir_;
  ws::StoreRef store_;
};

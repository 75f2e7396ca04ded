#include <gtest/gtest.h>

#include "query_recovery/query_recovery.hpp"
#include "runtime/clock.hpp"
#include "support/temp_dir.hpp"
#include "workbench/workbench.hpp"
#include "workspace/workspace.hpp"

namespace qr = tessary::query_recovery;
namespace wb = tessary::workbench;
namespace ws = tessary::workspace;
using tessary::runtime::test_clock::set_wall_ms;
using tessary::testing::TempDir;

namespace {

const std::string kUnavailable = "Query recovery storage is unavailable. Your saved workspace has been preserved.";
constexpr int64_t kDay = 86'400'000;
constexpr int64_t kT0 = 1'800'000'000'000;

tessary::wire::Document doc(std::string id, std::string sql, std::string kind = "Query") {
  tessary::wire::Document d;
  d.id = std::move(id);
  d.kind = std::move(kind);
  d.title = "New query";
  d.sql = std::move(sql);
  return d;
}

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ws::open_workspace_db(dir_ / "workspace.sqlite");
    ASSERT_TRUE(s) << s.error();
    store_ = *s;
  }
  void TearDown() override { set_wall_ms(std::nullopt); }

  int64_t save(std::vector<tessary::wire::Document> docs, int64_t at) {
    set_wall_ms(at);
    wb::Layout l;
    l.documents = std::move(docs);
    auto r = wb::save_workspace_layout(*store_, l);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(-1);
  }
  // (document_id, reason, saved_at, sql) newest first.
  std::vector<std::string> rows() {
    auto l = qr::query_recovery_list(*store_);
    EXPECT_TRUE(l) << l.error();
    std::vector<std::string> out;
    for (const auto& e : l.value_or(std::vector<qr::QueryRecoveryEntry>{})) {
      out.push_back(e.document.id + " " + e.reason + " " + std::to_string(e.saved_at - kT0) + " " + e.document.sql);
    }
    return out;
  }
  void insert_raw(const std::string& id, int64_t saved_at, int64_t bytes, const std::string& payload = "") {
    auto g = store_->connection().lock();
    auto st = (**g).prepare("INSERT INTO query_recovery(document_id,saved_at,reason,payload,bytes) VALUES(?1,?2,'checkpoint',?3,?4)");
    ASSERT_TRUE(st);
    std::string p = payload.empty() ? tessary::wire::write_json(doc(id, "x")) : payload;
    ASSERT_TRUE(st->bind_all(id, saved_at, p, bytes) && st->run());
  }
  void prune(int64_t now) {
    auto g = store_->connection().lock();
    ASSERT_TRUE(qr::prune_query_recovery(**g, now));
  }

  TempDir dir_;
  ws::StoreRef store_;
};

}  // namespace

TEST_F(Recovery, SavesRecordCheckpointsAndClosedCopies) {
  set_wall_ms(kT0 + 50);
  // First save: one checkpoint per non-blank Query document, nothing for blank or other kinds.
  save({doc("a", "select 1"), doc("b", " \n\t"), doc("c", "ask", "Ask")}, kT0);
  EXPECT_EQ(rows(), (std::vector<std::string>{"a checkpoint 0 select 1"}));

  // Identical, and a pinned-only or prompt-only change: nothing.
  auto a = doc("a", "select 1");
  a.pinned = true;
  a.prompt = "p";
  save({a, doc("b", " \n\t"), doc("c", "ask", "Ask")}, kT0 + 1);
  EXPECT_EQ(rows().size(), 1u);

  // A stored document without rows changes: its stored version (previous stamp) and the new one.
  save({a, doc("b", "select 2"), doc("c", "ask", "Ask")}, kT0 + 2);
  EXPECT_EQ(rows(), (std::vector<std::string>{"b checkpoint 2 select 2", "a checkpoint 0 select 1"}));
  // b had blank SQL before, so its stored version was not recorded: one new row.

  // A title change of a document that has rows: one row. Closing: "closed" with the last version.
  a.title = "renamed";
  save({a}, kT0 + 3);
  auto r = rows();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], "b closed 3 select 2");  // the Ask document closes silently
  EXPECT_EQ(r[1], "a checkpoint 3 select 1");
}

TEST_F(Recovery, StoredVersionIsCopiedWithItsStampWhenNoRowExists) {
  set_wall_ms(kT0 + 50);
  save({doc("a", "one")}, kT0);
  ASSERT_TRUE(qr::query_recovery_clear(*store_));
  save({doc("a", "two")}, kT0 + 10);
  EXPECT_EQ(rows(), (std::vector<std::string>{"a checkpoint 10 two", "a checkpoint 0 one"}));
  {
    auto g = store_->connection().lock();
    ASSERT_TRUE((**g).exec("UPDATE workspace_layout SET saved_at=NULL; DELETE FROM query_recovery;"));
  }
  save({doc("a", "three")}, kT0 + 20);
  // A NULL saved_at stamps the stored version with this save.
  EXPECT_EQ(rows(), (std::vector<std::string>{"a checkpoint 20 three", "a checkpoint 20 two"}));
}

TEST_F(Recovery, PruningKeepsTheNewestWithinEveryBound) {
  // 11 versions of one document: the oldest goes.
  for (int i = 0; i < 11; ++i) save({doc("a", "v" + std::to_string(i))}, kT0 + i);
  set_wall_ms(kT0 + 100);
  auto r = rows();
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(r.back(), "a checkpoint 1 v1");

  ASSERT_TRUE(qr::query_recovery_clear(*store_));
  // 101 documents: the oldest goes. Age: exactly 30 days stays, a millisecond more goes.
  insert_raw("old", kT0 - 30 * kDay - 1, 10);
  insert_raw("edge", kT0 - 30 * kDay, 10);
  for (int i = 0; i < 100; ++i) insert_raw("d" + std::to_string(i), kT0, 10);
  prune(kT0);
  set_wall_ms(kT0);
  r = rows();
  ASSERT_EQ(r.size(), 100u);
  EXPECT_EQ(r.back().substr(0, 3), "d0 ");

  // Bytes: a newest row over 16 MiB goes while the older, smaller ones stay.
  ASSERT_TRUE(qr::query_recovery_clear(*store_));
  insert_raw("small", kT0, 16'777'000);
  insert_raw("big", kT0, 17'000'000);
  insert_raw("tiny", kT0, 216);
  prune(kT0);
  r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].substr(0, 5), "tiny ");
  EXPECT_EQ(r[1].substr(0, 6), "small ");
}

TEST_F(Recovery, AnUnreadablePayloadFailsTheListAndRollsItsPruningBack) {
  insert_raw("old", kT0 - 31 * kDay, 10);
  insert_raw("bad", kT0, 3, "not a document");
  set_wall_ms(kT0);
  EXPECT_EQ(qr::query_recovery_list(*store_).error(), kUnavailable);
  int64_t last = 0;
  {
    auto g = store_->connection().lock();
    auto st = (**g).prepare("SELECT count(*), max(seq) FROM query_recovery");
    ASSERT_TRUE(st && st->step().value());
    EXPECT_EQ(st->column_int64(0), 2);
    last = st->column_int64(1);
  }
  ASSERT_TRUE(qr::query_recovery_clear(*store_));
  // Sequence numbers are never reused, also after a clear.
  insert_raw("new", kT0, 10);
  auto l = qr::query_recovery_list(*store_);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  EXPECT_GT((*l)[0].id, last);
  EXPECT_EQ(qr::write_query_recovery_entries(*l).substr(0, 7), "[{\"id\":");
}

TEST_F(Recovery, OneRowReadsRefuseWrongParameterCountsAndReportNoRow) {
  auto g = store_->connection().lock();
  auto& db = **g;
  auto none = qr::query_recovery_row(db, "SELECT payload,saved_at FROM workspace_layout WHERE id=1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(qr::query_recovery_row(db, "SELECT payload,saved_at FROM workspace_layout WHERE id=?1"));
  EXPECT_FALSE(qr::query_recovery_exists(db, "SELECT 1", "x"));
  auto yes = qr::query_recovery_exists(db, "SELECT ?1 = 'x'", "x");
  ASSERT_TRUE(yes && *yes);
  EXPECT_TRUE(**yes);
}

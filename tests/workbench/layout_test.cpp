/*
 * Checks how a workspace layout passes from JSON text to a database row and back. Two table-driven
 * tests need no storage: one reads text into a Layout and writes it again, the other applies one
 * change to an accepted Layout and compares what validation answers. The remaining tests share a
 * fixture that opens a new database for each test, then save and load through it. Some of them put
 * rows in place with plain SQL, so that loading meets data no save has written.
 */
#include <gtest/gtest.h>

#include "runtime/clock.hpp"
#include "support/temp_dir.hpp"
#include "workbench/workbench.hpp"
#include "workspace/workspace.hpp"

namespace wb = tessary::workbench;
namespace ws = tessary::workspace;
using tessary::testing::TempDir;

namespace {

// Shared by the rules that answer without a path: counts, ids, activeId and the shape of
// dashboards and widgets. Tests compare it whole, so its wording is part of what they check.
const std::string G = "Workspace layout exceeds its limits or contains invalid references.";

// Repeats a whole string, which the count-and-char constructor of std::string cannot do for
// characters of several bytes. A count of 0 gives an empty string.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The defaults make a document that validation accepts, so a test has to set only the field it is
// about.
tessary::wire::Document doc(std::string id, std::string kind = "Query", std::string sql = "select 1") {
  tessary::wire::Document d;
  d.id = std::move(id);
  d.kind = std::move(kind);
  d.title = "New query";
  d.sql = std::move(sql);
  return d;
}

// Fills in enough for a query widget to be accepted. A case that expects a refusal then spoils one
// thing, such as the version or the SQL.
wb::Widget query_widget(std::string id, std::string sql = "SELECT 1") {
  wb::Widget w;
  w.id = std::move(id);
  w.kind = "query";
  w.saved_query_id = "q";
  w.query_version = 1;
  w.saved_connection_id = "c";
  w.sql = std::move(sql);
  w.chart = "table";
  w.width = "half";
  return w;
}

}  // namespace

TEST(LayoutRecords, ReadAndWriteFollowTheFieldRules) {
  struct Case {
    const char* text;
    // For accepted text this is the exact output of write_layout. For refused text it is a
    // fragment that the error must contain.
    std::string written_or_error;
    bool ok;
  };
  // The written form has a fixed shape: activeId appears as null even when the input left it out,
  // while an absent savedAt is not written.
  const std::string empty = R"({"documents":[],"activeId":null,"dashboards":[]})";
  // A record may also come as an array in field order, where the trailing savedAt can be left out:
  // three elements are read, two are refused. Writing adds defaults such as "pinned":false and
  // drops an empty knowledgeRefs and a null source or dateRange. The refused savedAt
  // 9223372036854775808 is one more than a signed 64-bit integer can hold.
  std::vector<Case> cases = {
      {R"({"documents":[],"dashboards":[]})", empty, true},
      {R"([[],null,[]])", empty, true},
      {R"({"documents":[],"dashboards":[],"savedAt":-5})", R"({"documents":[],"activeId":null,"dashboards":[],"savedAt":-5})", true},
      {R"({"documents":[],"dashboards":[],"savedAt":null})", empty, true},
      {R"({"documents":[{"id":"a","kind":"Whatever","title":"t","sql":"","prompt":"","table":""}],"dashboards":[]})",
       R"({"documents":[{"id":"a","kind":"Whatever","title":"t","pinned":false,"sql":"","prompt":"","table":"","savedConnectionId":null,"dashboardId":null}],"activeId":null,"dashboards":[]})",
       true},
      {R"({"documents":[{"id":"a","kind":"Query","title":"t","sql":"","prompt":"","table":"","knowledgeRefs":[],"source":null,"knowledgeMode":"latest"}],"dashboards":[{"id":"d","name":"n","widgets":[{"id":"w","kind":"text","title":"","text":"x","sql":"","chart":"table","width":"full"}],"dateRange":null}]})",
       R"({"documents":[{"id":"a","kind":"Query","title":"t","pinned":false,"sql":"","prompt":"","table":"","savedConnectionId":null,"dashboardId":null,"knowledgeMode":"latest"}],"activeId":null,"dashboards":[{"id":"d","name":"n","widgets":[{"id":"w","kind":"text","title":"","text":"x","savedQueryId":null,"queryVersion":null,"sql":"","savedConnectionId":null,"chart":"table","x":null,"y":null,"width":"full"}]}]})",
       true},
      {R"({"documents":[]})", "missing field `dashboards`", false},
      {R"({"theme":1})", "unknown field `theme`, expected one of `documents`, `activeId`, `dashboards`, `savedAt`", false},
      {R"({"documents":[],"dashboards":[],"savedAt":1.5})", "", false},
      {R"({"documents":[],"dashboards":[],"savedAt":9223372036854775808})", "", false},
      {R"([[],null])", "invalid length 2, expected struct Layout with 4 elements", false},
      {R"({"documents":[{"id":"a","kind":"Query","title":"t","sql":"","prompt":""}],"dashboards":[]})", "missing field `table`", false},
      {R"({"documents":[{"id":"a","id":"a","kind":"Query","title":"t","sql":"","prompt":"","table":""}],"dashboards":[]})", "duplicate field `id`", false},
      {R"({"documents":[{"id":"a","kind":"Query","title":null,"sql":"","prompt":"","table":""}],"dashboards":[]})", "", false},
      {R"({"documents":[{"id":"a","kind":"Query","title":"t","sql":"","prompt":"","table":"","knowledgeMode":"Latest"}],"dashboards":[]})",
       "unknown variant `Latest`, expected one of `manual`, `pinned`, `latest`", false},
      {R"({"documents":[],"dashboards":[{"id":"d","name":"n","widgets":[],"extra":1}]})", "unknown field `extra`", false},
      {R"({"documents":[],"dashboards":[{"id":"d","name":"n","widgets":[{"id":"w","kind":"query","title":"","text":"","sql":"","chart":"table"}]}]})", "missing field `width`", false},
      {R"({"documents":[],"dashboards":[]} x)", "", false},
  };
  for (const auto& c : cases) {
    auto r = wb::read_layout(c.text);
    if (c.ok) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(wb::write_layout(*r), c.written_or_error) << c.text;
      // The defaults added by writing must mean the same as the fields being absent, or this
      // second reading would differ from the first.
      EXPECT_EQ(wb::read_layout(wb::write_layout(*r)).value(), *r) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      // A search instead of an equality leaves room for other text around the fragment.
      EXPECT_NE(r.error().find(c.written_or_error), std::string::npos) << c.text << ": " << r.error();
    }
  }
}

TEST(LayoutValidation, FirstBrokenRuleNamesItsPath) {
  using Change = std::function<void(wb::Layout&)>;
  struct Case {
    const char* what;
    // Edits the accepted base layout in place, before it is validated.
    Change change;
    std::string error;  // empty: accepted
  };
  // Ids run from d0 upwards without duplicates, so with 25 documents the count is the rule that
  // breaks.
  auto docs = [](std::size_t n) {
    std::vector<tessary::wire::Document> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(doc("d" + std::to_string(i)));
    return out;
  };
  // Limits are tried from both sides where that is cheap: 24 documents pass and 25 fail. The title
  // of 200 four-byte characters takes 800 bytes and still passes, so titles are measured in
  // characters.
  std::vector<Case> cases = {
      {"24 documents", [&](wb::Layout& l) { l.documents = docs(24); }, ""},
      {"25 documents", [&](wb::Layout& l) { l.documents = docs(25); }, G},
      {"31 dashboards", [](wb::Layout& l) {
         // The ids b0 to b30 are all different, which leaves the number of dashboards as the
         // reason for the refusal.
         for (int i = 0; i < 31; ++i) l.dashboards.push_back({"b" + std::to_string(i), "n", {}, {}});
       }, G},
      {"200-character title of 4-byte characters", [](wb::Layout& l) { l.documents[0].title = repeat("𝄞", 200); }, ""},
      {"201-character title", [](wb::Layout& l) { l.documents[0].title = std::string(201, 't'); },
       "documents[0].title exceeds the 200-character limit."},
      {"C1 control in a title", [](wb::Layout& l) { l.documents[0].title = "a\u0085"; },
       "documents[0].title contains an unsupported control character."},
      {"tabs in sql are fine", [](wb::Layout& l) { l.documents[0].sql = "a\tb\n"; }, ""},
      {"sql of 262,145 characters", [](wb::Layout& l) { l.documents[0].sql = std::string(262145, 's'); },
       "documents[0].sql exceeds the 262144-character draft storage limit."},
      {"empty dashboardId", [](wb::Layout& l) { l.documents[0].dashboard_id = ""; }, "documents[0].dashboardId cannot be empty."},
      {"savedTableViewId on Query", [](wb::Layout& l) { l.documents[0].saved_table_view_id = "v"; },
       "documents[0].savedTableViewId is only supported for Explore tabs."},
      {"33 references", [](wb::Layout& l) { l.documents[0].knowledge_refs.assign(33, {"k", 1}); },
       "documents[0].knowledgeRefs exceeds the 32-reference limit."},
      {"version 0 third ref of the second document", [](wb::Layout& l) {
         // Both indexes in the path count from zero: the second document is [1] and its third
         // reference is [2]. The two valid references before it show that the position is really
         // counted.
         l.documents[1].knowledge_refs = {{"a", 1}, {"b", 1}, {"c", 0}};
       }, "documents[1].knowledgeRefs[2].version must be positive."},
      {"empty id", [](wb::Layout& l) { l.documents[0].id = ""; }, G},
      {"duplicate id", [](wb::Layout& l) { l.documents[1].id = l.documents[0].id; }, G},
      {"bad kind after long title reports the title", [](wb::Layout& l) {
         l.documents[0].kind = "query";
         // With kind and title both changed, the title's message has to win, which fixes the order
         // of the two checks.
         l.documents[0].title = std::string(201, 't');
       }, "documents[0].title exceeds the 200-character limit."},
      {"unknown activeId", [](wb::Layout& l) { l.active_id = "nope"; }, G},
      {"blank dashboard name", [](wb::Layout& l) { l.dashboards.push_back({"b", "   ", {}, {}}); }, G},
      {"dateRange 7D", [](wb::Layout& l) { l.dashboards.push_back({"b", "n", {}, "7D"}); }, G},
      {"same widget id in two dashboards", [](wb::Layout& l) {
         l.dashboards.push_back({"b", "n", {query_widget("w")}, "7d"});
         // Widget ids need to be unique within one dashboard only, so the repeated "w" is accepted
         // here and refused in the next case.
         l.dashboards.push_back({"c", "n", {query_widget("w")}, {}});
       }, ""},
      {"same widget id twice in one", [](wb::Layout& l) {
         l.dashboards.push_back({"b", "n", {query_widget("w"), query_widget("w")}, {}});
       }, G},
      {"widget sql over 65,536 bytes", [](wb::Layout& l) {
         // Each é takes two bytes in UTF-8, so this is 65,536 characters but 131,072 bytes. A
         // limit counted in characters would let it through.
         l.dashboards.push_back({"b", "n", {query_widget("w", repeat("é", 65536))}, {}});
       }, G},
      {"query widget version 0", [](wb::Layout& l) {
         auto w = query_widget("w");
         // Unlike a knowledge reference with version 0, a widget with version 0 gets the general
         // sentence and no path.
         w.query_version = 0;
         l.dashboards.push_back({"b", "n", {w}, {}});
       }, G},
      {"query widget DELETE", [](wb::Layout& l) {
         l.dashboards.push_back({"b", "n", {query_widget("w", "DELETE FROM t")}, {}});
       }, "Dashboard widgets support reviewed read queries only."},
  };
  for (const auto& c : cases) {
    wb::Layout l;
    l.documents = docs(2);
    // The active id must name an existing document. Cases that replace the list with 24 or 25
    // documents still contain d1, so this reference stays valid.
    l.active_id = "d1";
    c.change(l);
    auto r = wb::validate_layout(l);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error();
    } else {
      // ASSERT ends the whole table at the first layout wrongly accepted, because there would be
      // no error to read on the next line.
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
}

// A new fixture object is made for each test, so rows written by one test are not seen by another.
class LayoutStore : public ::testing::Test {
 protected:
  // A failed ASSERT here makes the framework skip the test body, so tests can use store_ without
  // checking it.
  void SetUp() override {
    auto s = ws::open_workspace_db(dir_ / "workspace.sqlite");
    ASSERT_TRUE(s) << s.error();
    store_ = *s;
  }
  // The fixed time is not held by the fixture and would otherwise stay in force for later tests in
  // the same process.
  void TearDown() override { tessary::runtime::test_clock::set_wall_ms(std::nullopt); }

  // Holds the connection lock until it returns. A failed ASSERT leaves only this helper, and the
  // calling test continues.
  void exec(const std::string& sql) {
    auto g = store_->connection().lock();
    ASSERT_TRUE(g);
    ASSERT_TRUE((**g).exec(sql));
  }
  // Returns the first column of the first row, so the query must yield one. ASSERT needs a void
  // function, hence EXPECT. The statement is declared after the lock and is therefore destroyed
  // while the lock is still held.
  int64_t count(const std::string& sql) {
    auto g = store_->connection().lock();
    auto st = (**g).prepare(sql);
    EXPECT_TRUE(st && st->step().value_or(false));
    return st->column_int64(0);
  }

  // Declared before store_ and so destroyed after it: the store reference is released before the
  // directory object goes away.
  TempDir dir_;
  ws::StoreRef store_;
};

TEST_F(LayoutStore, SaveStampIsTheNextLoadsSavedAtAndThePayloadsOwnIsIgnored) {
  auto empty = wb::load_workspace_layout(*store_);
  ASSERT_TRUE(empty) << empty.error();
  // A database without a layout row loads as an empty layout, not as an error.
  EXPECT_EQ(wb::write_layout(*empty), R"({"documents":[],"activeId":null,"dashboards":[]})");

  tessary::runtime::test_clock::set_wall_ms(1'700'000'000'123);
  wb::Layout l;
  l.documents = {doc("a")};
  l.active_id = "a";
  l.saved_at = 42;  // never believed
  auto stamp = wb::save_workspace_layout(*store_, l);
  ASSERT_TRUE(stamp) << stamp.error();
  EXPECT_EQ(*stamp, 1'700'000'000'123);
  auto back = wb::load_workspace_layout(*store_);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->saved_at, 1'700'000'000'123);
  EXPECT_EQ(back->documents, l.documents);

  // With the column set to NULL the load reports no time at all, neither the 42 from the caller
  // nor the earlier stamp.
  exec("UPDATE workspace_layout SET saved_at=NULL");
  EXPECT_EQ(wb::load_workspace_layout(*store_)->saved_at, std::nullopt);
}

TEST_F(LayoutStore, UnreadableOrRefusedRowsArePreserved) {
  exec("INSERT INTO workspace_layout(id,payload,saved_at) VALUES(1,'not json',5)");
  EXPECT_EQ(wb::load_workspace_layout(*store_).error(), "Workspace layout could not be read. Its data has been preserved.");
  wb::Layout l;
  l.documents = {doc("a")};
  // This layout is valid by itself, so the refusal comes from the unreadable row already stored.
  // The two counts below show that neither table was changed.
  EXPECT_EQ(wb::save_workspace_layout(*store_, l).error(),
            "Query recovery storage is unavailable. Your saved workspace has been preserved.");
  EXPECT_EQ(count("SELECT count(*) FROM workspace_layout WHERE payload='not json'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM query_recovery"), 0);

  // Valid JSON that validation refuses: 25 documents.
  wb::Layout big;
  for (int i = 0; i < 25; ++i) big.documents.push_back(doc("d" + std::to_string(i)));
  // Quoting by concatenation works because the written JSON holds no single quote.
  exec("UPDATE workspace_layout SET payload='" + wb::write_layout(big) + "'");
  // The text parses, so the load passes on the sentence from validation instead of the one for
  // unreadable data.
  EXPECT_EQ(wb::load_workspace_layout(*store_).error(), G);
  EXPECT_EQ(wb::save_workspace_layout(*store_, big).error(), G);

  // A blob in place of text is a third kind of failure with its own sentence, apart from text that
  // does not parse.
  exec("UPDATE workspace_layout SET payload=x'00'");
  EXPECT_EQ(wb::load_workspace_layout(*store_).error(), "Workspace layout unavailable.");
}

TEST_F(LayoutStore, OversizedTextIsRefusedBeforeTheDatabase) {
  wb::Layout l;
  l.documents = {doc("a", "Query", std::string(1000, 'x'))};
  // Measured from the layout itself, so the first save sits exactly on the limit and shows that
  // the limit is inclusive.
  const std::size_t size = wb::write_layout(l).size();
  EXPECT_TRUE(wb::save_workspace_layout_limited(*store_, l, size));
  // One plain letter needs no JSON escape and makes the text exactly one byte too long.
  l.documents[0].sql += "y";
  auto r = wb::save_workspace_layout_limited(*store_, l, size);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("storage limit; shorten a draft"), std::string::npos);
  // The one row comes from the first save. Had the second reached the database, its changed SQL
  // would have added another checkpoint.
  EXPECT_EQ(count("SELECT count(*) FROM query_recovery"), 1);
}

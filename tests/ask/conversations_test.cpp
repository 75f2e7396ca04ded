// The plan records of an answer and the conversation result snapshots in a real workspace.
#include <gtest/gtest.h>

#include "ask/ask.hpp"
#include "conversations/conversations.hpp"
#include "support/temp_dir.hpp"
#include "workspace/workspace.hpp"

namespace conv = tessary::conversations;
using tessary::wire::Value;

namespace {

// A text that fails to parse is recorded as a failure without ending the test, and the caller goes
// on with a default Value.
Value parse(std::string_view text) {
  auto v = tessary::wire::parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// A result whose JSON text is exactly `bytes` long.
tessary::wire::QueryResult result_of(std::size_t bytes) {
  tessary::wire::QueryResult r;
  r.columns.push_back({"v", "c0", "text"});
  r.rows.push_back({std::string()});
  r.returned_rows = 1;
  // The size is taken while the one cell is still an empty string. An 'x' needs no JSON escape, so
  // filling the cell with bytes - overhead of them adds that many bytes. This needs bytes to be at
  // least overhead, since the unsigned subtraction would otherwise wrap to a huge length.
  const std::size_t overhead = tessary::wire::write_json(r).size();
  r.rows[0][0] = std::string(bytes - overhead, 'x');
  return r;
}

}  // namespace

TEST(AskPlans, ReadingAndWriting) {
  struct Case {
    std::string json;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {R"({"explanation":"e","assumptions":[]})", true},
      {R"({"sql":null,"explanation":"e","assumptions":[]})", true},
      {R"({"explanation":null,"assumptions":[]})", false},
      {R"({"explanation":"e"})", false},
      {R"({"explanation":"e","assumptions":[],"mentions":[]})", false},
      {R"({"explanation":"e","assumptions":[],"analytics":{"countColumns":[]}})", false},
      {R"({"explanation":"e","assumptions":[],"analytics":{}})", true},
      {R"({"explanation":"e","assumptions":[],"analytics":{"currencies":null}})", false},
      {R"({"explanation":"e","assumptions":[],"visualization":{"kind":"table","title":"t","x":null,"y":null}})", true},
      {R"({"explanation":"e","assumptions":[],"visualization":{"kind":"TABLE","title":"t","x":null,"y":null}})", false},
      {R"(["SELECT 1","e",[],null])", true},
      {R"(["SELECT 1","e",[]])", false},
      {R"(["SELECT 1","e",[],null,null,{},1])", false},
  };
  for (const auto& c : cases) {
    // This reader checks shape alone: a plan with neither SQL nor clarification passes here, while
    // ask::parse_model_plan refuses it. In the array form four elements pass, and three or seven
    // do not.
    const bool ok = static_cast<bool>(conv::read_plan(parse(c.json)));
    EXPECT_EQ(ok, c.accepted) << c.json;
  }
  auto same = conv::read_plan(parse(R"({"explanation":"e","assumptions":[]})"));
  // An absent sql and a null sql must read as equal plans. Writing then spells the absent members
  // out as null, but leaves analytics out altogether when the plan has none.
  EXPECT_EQ(*same, *conv::read_plan(parse(R"({"sql":null,"explanation":"e","assumptions":[]})")));
  EXPECT_EQ(tessary::wire::to_json(conv::plan_value(*same)),
            R"({"sql":null,"explanation":"e","assumptions":[],"clarification":null,"visualization":null})");
  auto covered = conv::read_plan(parse(
      R"({"explanation":"e","assumptions":[],"analytics":{"coverage":[{"valueColumn":"v","matchedRowsColumn":"m"}]}})"));
  ASSERT_TRUE(covered) << covered.error();
  // Analytics that are present are written in full: a list the input left out becomes [], and a
  // missing period or nonNullRowsColumn becomes null.
  EXPECT_EQ(tessary::wire::to_json(conv::analytics_value(*covered->analytics)),
            R"({"reportingPeriod":null,"currencies":[],"coverage":[{"valueColumn":"v","matchedRowsColumn":"m","nonNullRowsColumn":null}]})");
}

class Snapshots : public ::testing::Test {
 protected:
  // The fixture is built anew for every test, so run names from one test cannot collide with
  // another's. A fatal failure here keeps the test body from running.
  void SetUp() override {
    auto s = tessary::workspace::open_workspace_db(dir_ / "workspace.sqlite");
    ASSERT_TRUE(s) << s.error();
    store_ = *s;
  }
  // A null conversation leaves the conversationId key out instead of writing null. The ASSERT
  // returns from this helper alone, so a failed append is reported but the calling test continues.
  void approve(const std::string& run, const char* conversation) {
    auto data = Value::object();
    if (conversation) data.add("conversationId", Value::string(conversation));
    data.add("source", Value::string("sqlite"));
    ASSERT_TRUE(tessary::ask::append_ai_event(*store_, run, "approved", data));
  }
  // Declared before store_ and so destroyed after it: the fixture lets go of the store before the
  // directory object ends.
  tessary::testing::TempDir dir_;
  std::shared_ptr<tessary::workspace::WorkspaceStore> store_;
};

TEST_F(Snapshots, LimitsAndTheSixMebibyteLoad) {
  // 2097152 is 2 * 1024 * 1024, so the limit itself is accepted and one byte more is refused. No
  // approved event was written for this run, which shows that saving does not depend on one.
  EXPECT_TRUE(conv::save_conversation_snapshot(*store_, "big", result_of(2097152)));
  auto over = conv::save_conversation_snapshot(*store_, "bigger", result_of(2097153));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Result exceeds conversation snapshot limit.");
  // At 200 bytes the size cannot be the cause. The run already has a snapshot, and a second save
  // is refused with a different message.
  auto again = conv::save_conversation_snapshot(*store_, "big", result_of(200));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Result snapshot could not be saved.");

  // Oldest first: a small snapshot is the oldest run, then three of 2 MiB: the three newest make
  // exactly 6 MiB, and the small one would pass it.
  const std::vector<std::pair<std::string, std::size_t>> runs = {
      {"r0", 0}, {"r1", 2097152}, {"r2", 2097152}, {"r3", 2097152}};
  for (const auto& [run, size] : runs) {
    approve(run, "conv");
    // Size 0 in the table stands for the small 200-byte snapshot.
    auto r = size ? result_of(size) : result_of(200);
    ASSERT_TRUE(conv::save_conversation_snapshot(*store_, run, r));
  }
  // Two runs that must add nothing to "conv": one belongs to it but has no snapshot, the other has
  // no conversation.
  approve("no-snapshot", "conv");
  approve("other", nullptr);
  auto loaded = conv::load_conversation_results(*store_, "conv");
  ASSERT_TRUE(loaded) << loaded.error();
  // 3 * 2097152 = 6291456 bytes is exactly 6 MiB, so a total equal to the limit still loads.
  // Adding r0 would make 6291656, and it is left out without an error.
  ASSERT_EQ(loaded->size(), 3u);
  EXPECT_EQ((*loaded)[0].id, "r3");
  EXPECT_EQ((*loaded)[2].id, "r1");
  // The source expected here is the one approve wrote as the text "sqlite"; result_of sets none.
  EXPECT_EQ((*loaded)[0].source, tessary::wire::Source::kSqlite);
  // A run outside any conversation is its own; an unknown one is empty.
  auto unknown = conv::load_conversation_results(*store_, "nothing");
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->empty());
  auto own = conv::load_conversation_results(*store_, "other");
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->empty());  // approved, but no snapshot
}

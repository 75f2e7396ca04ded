/*
 * Sends knowledge commands as JSON through a BridgeProcess and checks the replies, which hold
 * their result under "ok" or a message under "err". One entry is created and then revised, and the
 * later steps depend on it: the stale save needs version 2 to exist, and the search must find that
 * version. The refusals in between must leave the entry as it was.
 */
#include <gtest/gtest.h>

#include "support/bridge_process.hpp"
#include "support/temp_dir.hpp"

using tessary::testing::BridgeProcess;
using tessary::testing::TempDir;
using Json = nlohmann::ordered_json;

namespace {

// The binding names connection c1, which this test never saves. That is enough for a document's
// own binding, while a connection given as scopeChoice must exist.
Json revenue() {
  return Json{
      {"kind", "metric"},
      {"name", "Revenue"},
      {"definition", "Sum of order totals."},
      {"scope", "Orders"},
      {"binding",
       Json{{"kind", "connection"}, {"connectionId", "c1"}, {"databaseKey", std::string(64, 'a')}}},
      {"status", "draft"},
      {"source", "Finance"},
      {"references", Json::array()},
      {"values", Json::array()}};
}

}  // namespace

TEST(KnowledgeCommands, SaveListAndRefusals) {
  TempDir dir;
  BridgeProcess b({dir.path() / "home", dir.path() / "data", {}});

  Json first = b.call(
      "knowledge_save",
      Json{{"baseVersion", 0}, {"document", revenue()}, {"scopeChoice", Json{{"kind", "global"}}}});
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  // `rev` refers into `first`, which must stay unchanged while the later calls read the id from
  // it.
  const Json& rev = first["ok"];
  EXPECT_EQ(rev["version"], 1);
  EXPECT_EQ(rev["document"]["binding"], Json({{"kind", "global"}}));
  std::vector<std::string> keys;
  for (auto& [k, v] : rev.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "version", "createdAt", "updatedAt",
                                            "contentHash", "document"}));

  // Without a scope choice the document keeps its own binding.
  Json second = b.call("knowledge_save", Json{{"id", rev["id"]},
                                              {"baseVersion", 1},
                                              {"document", revenue()},
                                              {"scopeChoice", nullptr}});
  ASSERT_TRUE(second.contains("ok")) << second.dump();
  EXPECT_EQ(second["ok"]["version"], 2);
  EXPECT_EQ(second["ok"]["createdAt"], rev["createdAt"]);
  EXPECT_EQ(second["ok"]["document"]["binding"]["connectionId"], "c1");

  // Version 2 is current by now, so a save based on version 1 is refused and does not overwrite
  // it.
  Json stale = b.call("knowledge_save",
                      Json{{"id", rev["id"]}, {"baseVersion", 1}, {"document", revenue()}});
  EXPECT_EQ(stale["err"],
            "Knowledge changed since you opened it. Refresh before saving; existing revisions were "
            "preserved.");

  // The scope is resolved before the definition is checked.
  Json invalid = revenue();
  invalid["name"] = "";
  // Two things are wrong here, the empty name and the unknown connection; the reply must be about
  // the connection.
  Json scoped =
      b.call("knowledge_save",
             Json{{"baseVersion", 0},
                  {"document", invalid},
                  {"scopeChoice", Json{{"kind", "connection"}, {"connectionId", "gone"}}}});
  EXPECT_EQ(scoped["err"], "Choose an existing saved database for this definition.");
  EXPECT_EQ(b.call("knowledge_save", Json{{"baseVersion", 0}, {"document", invalid}})["err"],
            "Name, definition, scope and source are required and must respect their size limits.");
  Json capital = revenue();
  capital["kind"] = "Metric";
  Json bad_arg = b.call("knowledge_save", Json{{"baseVersion", 0}, {"document", capital}});
  ASSERT_TRUE(bad_arg.contains("err"));
  EXPECT_NE(bad_arg["err"].get<std::string>().find("unknown variant `Metric`"), std::string::npos)
      << bad_arg.dump();

  // The search ignores case and returns one item for the entry, its newest revision, although two
  // are stored.
  Json list = b.call("knowledge_list", Json{{"query", "REVENUE"}});
  ASSERT_EQ(list["ok"].size(), 1u) << list.dump();
  EXPECT_EQ(list["ok"][0], second["ok"]);
  EXPECT_EQ(b.call("knowledge_list", Json{{"query", "absent"}})["ok"], Json::array());
  EXPECT_EQ(b.call("knowledge_list", Json{{"query", std::string(513, 'a')}})["err"],
            "Search exceeds 512 bytes.");

  EXPECT_EQ(b.call("knowledge_list_for_connection", Json{{"connectionId", "not-open"}})["err"],
            "Connect a database before saving it.");
  EXPECT_EQ(b.finish(), 0);
}

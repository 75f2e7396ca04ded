#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "child_process.hpp"
#include "saved_queries/saved_queries.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"
#include "workspace/workspace.hpp"

namespace ws = tessary::workspace;
namespace sqs = tessary::saved_queries;

TEST(WorkspaceDurability, KilledMidBurstKeepsEveryAcknowledgedSave) {
  tessary::testing::TempDir dir;
  auto path = dir / "workspace.sqlite";
  // Several kills at different points of the burst, each reopening what the last one left.
  std::map<std::string, int64_t> acked;  // id -> highest acknowledged version
  std::optional<uint16_t> acked_timeout;  // the last acknowledged preferences save
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto child = tessary::testing::spawn_self({"--burst", path.string()});
    auto take = [&](const std::string& line) {
      std::istringstream in(line);
      std::string id;
      int64_t version = 0;
      if (!(in >> id >> version)) return false;
      if (id == "prefs") acked_timeout = static_cast<uint16_t>(version);
      else acked[id] = std::max(acked[id], version);
      return true;
    };
    int wanted = 80 + 70 * round;
    for (int n = 0; n < wanted; ++n) {
      std::string line = child.read_line();
      ASSERT_TRUE(take(line)) << "child said: " << line;
    }
    ::kill(child.pid, SIGKILL);
    int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    // Acknowledgements still in the pipe count too.
    for (std::string line = child.read_line(); !line.empty(); line = child.read_line())
      take(line);

    auto store = ws::open_workspace_db(path);
    ASSERT_TRUE(store) << store.error();
    auto list = sqs::read_saved_queries(**store);
    ASSERT_TRUE(list) << list.error();
    std::map<std::string, int64_t> stored;
    for (const auto& q : *list) stored[q.id] = q.version;
    for (const auto& [id, version] : acked) {
      ASSERT_TRUE(stored.count(id)) << id;
      EXPECT_GE(stored[id], version) << id;
    }
    // The stored preferences are the last acknowledged ones, or the save after them that
    // committed before the acknowledgement could be sent.
    ASSERT_TRUE(acked_timeout);
    ASSERT_TRUE(tessary::settings::load_app_settings(**store));
    const auto& cycle = tessary::testing::kBurstTimeouts;
    size_t at = std::find(std::begin(cycle), std::end(cycle), *acked_timeout) - std::begin(cycle);
    uint64_t timeout = tessary::settings::query_timeout_secs();
    EXPECT_TRUE(timeout == cycle[at] || timeout == cycle[(at + 1) % std::size(cycle)]) << timeout;
    // Each child first saves 100 new queries, so every round starts from an empty table.
    for (const auto& q : *list) ASSERT_TRUE(sqs::delete_saved_query(**store, q.id, q.version));
    acked.clear();
    acked_timeout.reset();
  }
}

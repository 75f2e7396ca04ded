// The helper modes this test binary runs as a second process.
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "child_process.hpp"
#include "saved_queries/saved_queries.hpp"
#include "settings/settings.hpp"
#include "workspace/workspace.hpp"

namespace tessary::testing {

namespace {

// Opens the workspace, prints "ok" or the failure sentence, then holds the store until its
// standard input closes.
int hold_open(const char* path) {
  auto store = workspace::open_workspace_db(path);
  std::cout << (store ? std::string("ok") : store.error()) << std::endl;
  if (!store) return 0;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

// Saves as fast as it can until it is killed: 100 new queries, then updates round and round,
// with a preferences save after every fifth. Every save that returned success is reported
// ("<id> <version>" or "prefs <timeout>") before the next one starts.
int burst(const char* path) {
  auto store = workspace::open_workspace_db(path);
  if (!store) {
    std::cout << "open failed: " << store.error() << std::endl;
    return 1;
  }
  std::vector<saved_queries::SavedQuery> saved;
  for (uint64_t i = 0;; ++i) {
    saved_queries::SaveQuery in;
    in.sql = "SELECT " + std::to_string(i);
    if (saved.size() < 100) {
      in.name = "query " + std::to_string(i);
    } else {
      auto& q = saved[i % 100];
      in.id = q.id;
      in.expected_version = q.version;
      in.name = q.name;
    }
    auto r = saved_queries::save_saved_query(**store, in);
    if (!r) {
      std::cout << "save failed: " << r.error() << std::endl;
      return 1;
    }
    std::cout << r->id << ' ' << r->version << std::endl;
    if (saved.size() < 100) saved.push_back(*r);
    else saved[i % 100] = *r;
    if (i % 5 == 4) {
      auto p = settings::default_preferences();
      p.query_timeout_secs = kBurstTimeouts[(i / 5) % std::size(kBurstTimeouts)];
      auto saved_prefs = settings::save_preferences(**store, p);
      if (!saved_prefs) {
        std::cout << "preferences failed: " << saved_prefs.error() << std::endl;
        return 1;
      }
      std::cout << "prefs " << p.query_timeout_secs << std::endl;
    }
  }
}

}  // namespace

int run_child_mode(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--hold-open") == 0) return hold_open(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "--burst") == 0) return burst(argv[2]);
  return -1;
}

}  // namespace tessary::testing

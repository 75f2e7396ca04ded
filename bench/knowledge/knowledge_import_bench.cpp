// knowledge_import of a 1 MiB bundle of 100 objects through tessary-bridge (the line read and
// decoded, the YAML read within its budgets, every object checked and hashed, 100 rows written in
// one transaction), beside the floor of the same work done by the best tools at hand: PyYAML's C
// loader (libyaml) reading the same text, plus SQLite inserting the same 100 payloads in one
// transaction into a database of its own in WAL mode. Each round imports fresh identifiers so
// that every import writes all of its rows.
//   build/bench/knowledge_import_bench [rounds]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "knowledge/knowledge.hpp"
#include "platform/process.hpp"
#include "sqlite/sqlite.hpp"
#include "support/bridge_process.hpp"
#include "support/rounds.hpp"
#include "support/temp_dir.hpp"

namespace kn = tessary::knowledge;
using tessary::testing::BridgeProcess;
using Json = nlohmann::ordered_json;

namespace {

// One bundle of 100 objects with identifiers of round `round`, just under 1 MiB, and the stored
// payload of each object.
struct Prepared {
  std::string yaml;
  std::vector<std::pair<std::string, std::string>> rows;  // id, payload
};

Prepared prepare(int round, std::size_t definition_bytes) {
  kn::Bundle b;
  for (int i = 0; i < 100; ++i) {
    kn::Revision r;
    char id[40];  // 36 characters; room for the widths the compiler cannot bound
    std::snprintf(id, sizeof id, "%08d-0000-4000-8000-%012d", round, i);
    r.id = id;
    r.version = 1;
    r.created_at = r.updated_at = 1767225600000;
    auto& d = r.document;
    d.kind = kn::Kind::kMetric;
    d.name = "Metric " + std::to_string(i);
    d.definition.reserve(definition_bytes);
    for (int w = 0; d.definition.size() < definition_bytes; ++w) d.definition += "word" + std::to_string(w % 97) + " ";
    d.definition.resize(definition_bytes);
    d.definition.back() = '.';
    d.scope = "Orders";
    d.binding = kn::Binding{kn::Binding::Kind::kGlobal, {}, {}};
    d.status = kn::Status::kDraft;
    d.source = "Finance";
    d.references = {{"public", "orders", std::string("total")}};
    d.sql = "SELECT sum(total) FROM orders";
    r.content_hash = kn::definition_content_hash(d).value();
    b.objects.push_back(r);
  }
  Prepared p;
  p.yaml = kn::write_knowledge_bundle(b).value();
  for (const auto& r : b.objects) p.rows.emplace_back(r.id, kn::serialize_revision(r));
  return p;
}

bool read_line(int fd, std::string& out) {
  out.clear();
  char c;
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') return true;
    out.push_back(c);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  tessary::testing::TempDir dir;

  // The largest definitions that keep the bundle within 1 MiB.
  std::size_t definition_bytes = 8000;
  while (prepare(0, definition_bytes + 64).yaml.size() <= kn::kMaxBundleBytes) definition_bytes += 64;
  std::vector<Prepared> bundles;
  for (int r = 0; r <= rounds; ++r) bundles.push_back(prepare(r + 1, definition_bytes));
  std::printf("bundle: %zu bytes, 100 objects, definitions of %zu bytes\n", bundles[0].yaml.size(),
              definition_bytes);
  const std::string yaml_file = (dir / "bundle.yaml").string();
  tessary::testing::write_file(yaml_file, bundles[0].yaml);

  BridgeProcess bridge({dir.path() / "home", dir.path() / "data", {}});
  std::size_t ours_round = 0;
  int next_id = 1000000;
  auto ours = [&] {
    const Prepared& p = bundles.at(ours_round++);
    const int id = next_id++;
    bridge.send_line(Json{{"id", id}, {"cmd", "knowledge_import"}, {"args", {{"yaml", p.yaml}, {"acceptTrusted", false}}}}.dump());
    Json r = bridge.reply(id, std::chrono::minutes(2));
    if (r.value("ok", Json()) != 100) {
      std::fprintf(stderr, "import: %s\n", r.dump().substr(0, 300).c_str());
      return false;
    }
    return true;
  };

  // A Python process that stays up: each line asks it to load the bundle with the C loader.
  auto python = tessary::platform::ChildProcess::spawn(
      "python3",
      {"-c",
       "import sys, yaml\n"
       "text = open(sys.argv[1], encoding='utf-8').read()\n"
       "for line in sys.stdin:\n"
       "    doc = yaml.load(text, Loader=yaml.CSafeLoader)\n"
       "    assert len(doc['objects']) == 100\n"
       "    print('ok', flush=True)\n",
       yaml_file},
      {.pipe_stdin = true, .pipe_stdout = true});
  if (!python) {
    std::fprintf(stderr, "python3 did not start\n");
    return 1;
  }
  auto py_in = python->take_stdin();
  auto py_out = python->take_stdout();
  auto sqlite = tessary::sqlite::Database::open((dir / "floor.sqlite").string(),
                                                 tessary::sqlite::open_flags::kReadWrite |
                                                     tessary::sqlite::open_flags::kCreate);
  if (!sqlite || !sqlite->exec("PRAGMA journal_mode=WAL; CREATE TABLE knowledge_revisions (id TEXT NOT NULL, "
                               "version INTEGER NOT NULL, payload TEXT NOT NULL, PRIMARY KEY(id,version))"))
    return 1;
  std::size_t floor_round = 0;
  auto floor = [&] {
    if (!tessary::platform::write_all(py_in.get(), "go\n")) return false;
    std::string line;
    if (!read_line(py_out.get(), line) || line != "ok") return false;
    const Prepared& p = bundles.at(floor_round++);
    if (!sqlite->exec("BEGIN")) return false;
    auto ins = sqlite->prepare("INSERT INTO knowledge_revisions(id,version,payload) VALUES (?1,1,?2)");
    if (!ins) return false;
    for (const auto& [id, payload] : p.rows) {
      if (!ins->bind_all(id, payload) || !ins->run() || !ins->reset()) return false;
    }
    return static_cast<bool>(sqlite->exec("COMMIT"));
  };

  std::vector<tessary::bench::TimedPath> paths = {
      {"tessary-bridge knowledge_import", ours, {}, [&] { return bridge.last_reply_arrival(); }},
      {"PyYAML CSafeLoader + SQLite insert", floor},
  };
  tessary::bench::run_rounds(rounds, paths);
  tessary::bench::print_rounds("knowledge_import of a 1 MiB, 100-object bundle", rounds, paths);
  py_in.reset();
  python->wait();
  return bridge.finish() == 0 ? 0 : 1;
}

// Knowledge bundles through tessary-bridge: the export's layout, PyYAML as an outside reader of
// every export, imports refused whole, versions, trust and the export limits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "sqlite/sqlite.hpp"
#include "support/bridge_process.hpp"
#include "support/temp_dir.hpp"

using tessary::testing::BridgeProcess;
using tessary::testing::TempDir;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExample = R"(formatVersion: 1
objects:
- id: 0b9d4c3e-6f1a-4b8e-9c2d-7e5f1a2b3c4d
  version: 2
  createdAt: 1767225600000
  updatedAt: 1767312000000
  contentHash: eec17ea340bfdb0e5c630a958a8984b961d7fb05b0e08f9487cb5b04fa8dddbf
  document:
    kind: metric
    name: Revenue
    definition: Sum of order totals.
    scope: Orders
    binding:
      kind: global
    status: draft
    source: Finance
    owner: null
    references:
    - schema: public
      table: orders
      column: total
    values: []
    sql: SELECT sum(total) FROM orders
)";

const std::string kInvalidYaml =
    "Invalid tessary YAML. Check formatVersion, required fields, duplicates and size limits; no "
    "objects were imported.";
const std::string kCount = "Import requires formatVersion 1 and 1\u2013100 objects.";
const std::string kInvalidObject =
    "Invalid ID/version/timestamps/hash or duplicate object. No objects were imported.";

// A workspace behind its own tessary-bridge.
struct Workspace {
  TempDir dir;
  BridgeProcess bridge{{dir.path() / "home", dir.path() / "data", {}}};

  fs::path database() const { return dir.path() / "data" / "app.tessary.desktop" / "workspace.sqlite"; }
  Json call(const std::string& cmd, const Json& args = Json::object()) { return bridge.call(cmd, args); }
  Json import(const std::string& yaml, bool accept = false) {
    return call("knowledge_import", {{"yaml", yaml}, {"acceptTrusted", accept}});
  }
  Json list() { return call("knowledge_list", {{"query", ""}})["ok"]; }
  Json save(const Json& document, const Json& id = nullptr, int base = 0) {
    Json r = call("knowledge_save", {{"id", id}, {"baseVersion", base}, {"document", document}});
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    return r["ok"];
  }
  std::string export_all() {
    Json r = call("knowledge_export");
    EXPECT_TRUE(r.contains("ok")) << r.dump().substr(0, 300);
    return r.value("ok", "");
  }
};

Json metric(const std::string& name) {
  return Json{{"kind", "metric"},   {"name", name},         {"definition", "Sum of order totals."},
              {"scope", "Orders"},   {"binding", {{"kind", "global"}}}, {"status", "draft"},
              {"source", "Finance"}, {"owner", nullptr},    {"references", Json::array()},
              {"values", Json::array()}, {"sql", nullptr}};
}

Json enumeration(const std::string& name, int values) {
  Json d = metric(name);
  d["kind"] = "enum";
  d["binding"] = {{"kind", "connection"}, {"connectionId", "c1"}, {"databaseKey", std::string(64, 'a')}};
  d["references"] = Json::array({{{"schema", "public"}, {"table", "orders"}, {"column", "state"}}});
  for (int i = 0; i < values; ++i) d["values"].push_back({{"value", "v" + std::to_string(i)}, {"meaning", "m"}});
  return d;
}

// The bundle's objects as PyYAML reads them, with the pure and the C loader (which must agree),
// as JSON.
Json read_with_pyyaml(const TempDir& dir, const std::string& yaml) {
  const fs::path in = dir.path() / "bundle.yaml", out = dir.path() / "bundle.json",
                 script = dir.path() / "read.py";
  tessary::testing::write_file(in, yaml);
  tessary::testing::write_file(script, R"(import json, sys, yaml
text = open(sys.argv[1], encoding='utf-8').read()
pure = yaml.load(text, Loader=yaml.SafeLoader)
fast = yaml.load(text, Loader=yaml.CSafeLoader)
assert pure == fast, 'the loaders disagree'
json.dump(pure, open(sys.argv[2], 'w', encoding='utf-8'), ensure_ascii=False)
)");
  const std::string cmd = "python3 " + script.string() + " " + in.string() + " " + out.string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << yaml;
  std::ifstream f(out);
  return Json::parse(f, nullptr, false);
}

void expect_pyyaml_reads(const TempDir& dir, const std::string& yaml, const Json& revisions) {
  Json read = read_with_pyyaml(dir, yaml);
  ASSERT_TRUE(read.is_object()) << yaml;
  EXPECT_EQ(read["formatVersion"], 1);
  EXPECT_EQ(read["objects"], revisions) << yaml;
}

std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string s(text);
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

}  // namespace

TEST(KnowledgeBundleCommands, ExportLayoutAndRoundTrips) {
  Workspace w;
  Json imported = w.import(std::string(kExample));
  ASSERT_EQ(imported["ok"], 1) << imported.dump();
  EXPECT_EQ(w.export_all(), kExample);
  EXPECT_EQ(w.call("knowledge_export", {{"id", "0b9d4c3e-6f1a-4b8e-9c2d-7e5f1a2b3c4d"}})["ok"], kExample);
  EXPECT_EQ(w.import(std::string(kExample))["ok"], 0);
  expect_pyyaml_reads(w.dir, std::string(kExample), w.list());

  // Texts that bend the writer's rules, in every text field, read back by PyYAML.
  Json tricky = metric(std::string(81, 'x'));
  tricky["definition"] = "Two lines\nending in a break\n";
  tricky["scope"] = std::string(80, 'y');
  tricky["source"] = "2024";
  tricky["owner"] = "true";
  tricky["references"] = Json::array({{{"schema", "null"}, {"table", "a: b #c"}, {"column", "caf\u00e9 \u2028 \t tab"}},
                                      {{"schema", " lead"}, {"table", "it's \"q\""}, {"column", nullptr}}});
  tricky["sql"] = "SELECT 1\r\nFROM orders";
  w.save(tricky);
  Json words = enumeration("Words", 2);
  words["values"][0] = {{"value", "yes"}, {"meaning", std::string(70, 'w') + " " + std::string(70, 'v') + "\n\n"}};
  words["values"][1] = {{"value", "0x1F"}, {"meaning", "\n  indented\n"}};
  words["binding"]["connectionId"] = "12345";
  w.save(words);

  const std::string all = w.export_all();
  EXPECT_NE(all.find("    name: >-\n      " + std::string(81, 'x') + "\n"), std::string::npos) << all;
  EXPECT_NE(all.find("    scope: " + std::string(80, 'y') + "\n"), std::string::npos) << all;
  EXPECT_NE(all.find("    definition: |\n      Two lines\n      ending in a break\n"), std::string::npos) << all;
  EXPECT_NE(all.find("    source: '2024'\n"), std::string::npos) << all;
  EXPECT_NE(all.find("    owner: 'true'\n"), std::string::npos) << all;
  EXPECT_NE(all.find("    - schema: 'null'\n"), std::string::npos) << all;
  EXPECT_NE(all.find("      connectionId: '12345'\n"), std::string::npos) << all;
  const Json everything = w.list();
  expect_pyyaml_reads(w.dir, all, everything);

  // Into a fresh workspace: the count, then nothing more; the revisions arrive unchanged, stored
  // in bundle order (so the newest stored there is the one listed last here).
  Workspace fresh;
  EXPECT_EQ(fresh.import(all)["ok"], 3);
  EXPECT_EQ(fresh.import(all)["ok"], 0);
  Json reversed = Json::array();
  for (auto it = everything.rbegin(); it != everything.rend(); ++it) reversed.push_back(*it);
  EXPECT_EQ(fresh.list(), reversed);
  EXPECT_EQ(w.bridge.finish(), 0);
  EXPECT_EQ(fresh.bridge.finish(), 0);
}

TEST(KnowledgeBundleCommands, ImportsRefusedWhole) {
  Workspace w;
  ASSERT_EQ(w.import(std::string(kExample))["ok"], 1);
  const Json before = w.list();

  // One byte over 1 MiB is refused before it is read; exactly 1 MiB is read (and refused here
  // for its content, not its size).
  std::string padded(kExample);
  padded += "#" + std::string(1048576 - padded.size() - 2, 'x') + "\n";
  ASSERT_EQ(padded.size(), 1048576u);
  EXPECT_EQ(w.import(padded)["ok"], 0);
  EXPECT_EQ(w.import(padded + " ")["err"], "Knowledge import exceeds 1 MiB.");
  EXPECT_EQ(w.import(std::string(1048577, '\0'))["err"], "Knowledge import exceeds 1 MiB.");

  // The objects of a bundle text, without its first two lines.
  auto objects_of = [](std::string_view bundle) { return replaced(bundle, "formatVersion: 1\nobjects:\n", ""); };
  // The count is checked before the objects are: copies of one object serve.
  std::string hundred_one(kExample);
  for (int i = 1; i < 101; ++i) hundred_one += objects_of(kExample);
  const std::string nested(1047576, '[');
  std::string many(80000, ',');
  for (std::size_t i = 0; i < many.size(); i += 2) many[i] = 'a';
  const std::string held_back = "      kind: global\n      x: ";
  const std::string other_id = replaced(kExample, "0b9d4c3e-6f1a-4b8e-9c2d-7e5f1a2b3c4d",
                                        "11111111-2222-4333-8444-555555555555");
  struct Case {
    const char* what;
    std::string yaml;
    std::string error;
  };
  const Case cases[] = {
      {"anchor", replaced(kExample, "  document:", "  document: &d"), kInvalidYaml},
      {"alias", replaced(kExample, "name: Revenue", "name: *n"), kInvalidYaml},
      {"merge key", replaced(kExample, "  version: 2", "  <<: {version: 2}"), kInvalidYaml},
      {"two documents", std::string(kExample) + "---\n" + std::string(kExample), kInvalidYaml},
      {"include", replaced(kExample, "name: Revenue", "name: !include /etc/passwd"), kInvalidYaml},
      {"repeated formatVersion", "formatVersion: 1\n" + std::string(kExample), kInvalidYaml},
      {"seventh object key", replaced(kExample, "  version: 2", "  version: 2\n  extra: 1"), kInvalidYaml},
      {"version 01", replaced(kExample, "version: 2", "version: 01"), kInvalidYaml},
      {"version 4294967296", replaced(kExample, "version: 2", "version: 4294967296"), kInvalidYaml},
      {"NUL byte", replaced(kExample, "Revenue", std::string("Rev\0nue", 7)), kInvalidYaml},
      {"1 MiB of nested sequences", replaced(kExample, "      kind: global\n", held_back + nested + "\n"),
       kInvalidYaml},
      {"40,000 scalars", replaced(kExample, "      kind: global\n", held_back + "[" + many + "]\n"),
       kInvalidYaml},
      {"formatVersion 2", replaced(kExample, "formatVersion: 1", "formatVersion: 2"), kCount},
      {"no objects", "formatVersion: 1\nobjects: []\n", kCount},
      {"101 objects", hundred_one, kCount},
      {"repeated id", std::string(kExample) + objects_of(kExample), kInvalidObject},
      {"upper-case hash", replaced(kExample, "eec17ea340bfdb0e5c630a958a8984b961d7fb05b0e08f9487cb5b04fa8dddbf",
                                   "EEC17EA340BFDB0E5C630A958A8984B961D7FB05B0E08F9487CB5B04FA8DDDBF"),
       kInvalidObject},
      {"updatedAt before createdAt", replaced(kExample, "updatedAt: 1767312000000", "updatedAt: 1767225599999"),
       kInvalidObject},
      {"an invalid definition after a good object",
       other_id + objects_of(replaced(kExample, "name: Revenue", "name: ' '")),
       "Name, definition, scope and source are required and must respect their size limits."},
  };
  for (const auto& c : cases) {
    Json r = w.import(c.yaml, true);
    EXPECT_EQ(r["err"], c.error) << c.what << ": " << r.dump().substr(0, 300);
    EXPECT_EQ(w.list(), before) << c.what;
  }

  // Four good objects and a fifth beyond the storage limit: none is stored.
  {
    auto db = tessary::sqlite::Database::open(w.database().string(), tessary::sqlite::open_flags::kReadWrite);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("BEGIN"));
    auto ins = db->prepare("INSERT INTO knowledge_revisions(id,version,payload) VALUES (?1,1,?2)");
    ASSERT_TRUE(ins);
    Json rev = before[0];
    for (int i = 0; i < 4995; ++i) {
      char id[37];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
      rev["id"] = id;
      rev["version"] = 1;
      ASSERT_TRUE(ins->bind_all(std::string(id), rev.dump()));
      ASSERT_TRUE(ins->run());
      ASSERT_TRUE(ins->reset());
    }
    ASSERT_TRUE(db->exec("COMMIT"));
  }
  const Json full = w.list();
  ASSERT_EQ(full.size(), 4996u);
  std::string five = "formatVersion: 1\nobjects:\n";
  for (int i = 0; i < 5; ++i) {
    std::string id = "22222222-2222-4222-8222-00000000000" + std::to_string(i);
    five += objects_of(replaced(kExample, "0b9d4c3e-6f1a-4b8e-9c2d-7e5f1a2b3c4d", id));
  }
  EXPECT_EQ(w.import(five)["err"],
            "Knowledge storage limit reached (5,000 revisions / 32 MiB); export your workspace before continuing.");
  EXPECT_EQ(w.list(), full);
  EXPECT_EQ(w.bridge.finish(), 0);
}

TEST(KnowledgeBundleCommands, VersionsAndTrust) {
  Workspace w;
  Json v1 = w.save(metric("Revenue"));
  w.save(metric("Revenue"), v1["id"], 1);
  Json v3 = w.save(metric("Revenue"), v1["id"], 2);
  const std::string id = v1["id"];
  const std::string three = w.export_all();
  ASSERT_NE(three.find("  version: 3\n"), std::string::npos);

  // A newer version written elsewhere: the same object at version 4, 5, and with another
  // creation time.
  Workspace other;
  ASSERT_EQ(other.import(three)["ok"], 1);
  Json changed = metric("Revenue");
  changed["definition"] = "Net of refunds.";
  Json v4 = other.save(changed, id, 3);
  const std::string four = other.export_all();
  other.save(metric("Revenue"), id, 4);
  const std::string five = other.export_all();

  EXPECT_EQ(w.import(five)["err"], "Imported update skips a version; nothing was imported.");
  const std::string moved = replaced(four, "createdAt: " + std::to_string(v1["createdAt"].get<int64_t>()),
                                     "createdAt: " + std::to_string(v1["createdAt"].get<int64_t>() - 1));
  EXPECT_EQ(w.import(moved)["err"], "Imported update changes the object creation timestamp; nothing was imported.");
  Json four_in = w.import(four);
  ASSERT_EQ(four_in["ok"], 1) << four_in.dump();
  EXPECT_EQ(w.list()[0], v4);
  EXPECT_EQ(w.list()[0]["createdAt"], v1["createdAt"]);
  // An older revision stored unchanged is taken silently; changed, it conflicts.
  EXPECT_EQ(w.import(three)["ok"], 0);
  EXPECT_EQ(w.import(replaced(three, "updatedAt: " + std::to_string(v3["updatedAt"].get<int64_t>()),
                              "updatedAt: " + std::to_string(v3["updatedAt"].get<int64_t>() + 1)))["err"],
            "Imported revision conflicts with an existing immutable revision; nothing was imported.");

  // A new id is stored at whatever version it carries.
  const std::string at7 = replaced(replaced(kExample, "version: 2", "version: 7"),
                                   "0b9d4c3e-6f1a-4b8e-9c2d-7e5f1a2b3c4d", "'{0B9D4C3E-6F1A-4B8E-9C2D-7E5F1A2B3C4D}'");
  EXPECT_EQ(w.import(at7)["ok"], 1);
  EXPECT_EQ(w.list()[0]["id"], "{0B9D4C3E-6F1A-4B8E-9C2D-7E5F1A2B3C4D}");
  EXPECT_EQ(w.list()[0]["version"], 7);

  // A trusted object needs the box; with it, it keeps its status.
  Workspace third;
  Json t = metric("Revenue");
  t["status"] = "trusted";
  third.save(t);
  const std::string trusted_export = third.export_all();
  Workspace fourth;
  EXPECT_EQ(fourth.import(trusted_export)["err"],
            "Review the trusted objects and explicitly accept their trusted status before importing.");
  EXPECT_EQ(fourth.list(), Json::array());
  EXPECT_EQ(fourth.import(trusted_export, true)["ok"], 1);
  EXPECT_EQ(fourth.list()[0]["document"]["status"], "trusted");
  for (auto* x : {&w, &other, &third, &fourth}) EXPECT_EQ(x->bridge.finish(), 0);
}

TEST(KnowledgeBundleCommands, ExportLimits) {
  Workspace w;
  EXPECT_EQ(w.call("knowledge_export")["err"], "No knowledge objects to export.");
  // Forty enumerations of a hundred values: under 1 MiB, over the node budget. Each alone exports
  // and imports.
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(w.save(enumeration("State " + std::to_string(i), 100))["id"]);
  EXPECT_EQ(w.call("knowledge_export")["err"],
            "Combined export exceeds the import limits; export individual objects instead.");
  Workspace fresh;
  for (const auto& id : ids) {
    Json one = w.call("knowledge_export", {{"id", id}});
    ASSERT_TRUE(one.contains("ok")) << one.dump();
    EXPECT_EQ(fresh.import(one["ok"])["ok"], 1) << id;
  }
  EXPECT_EQ(fresh.list().size(), 40u);
  EXPECT_EQ(w.call("knowledge_export", {{"id", "11111111-2222-4333-8444-555555555555"}})["err"],
            "No knowledge objects to export.");

  for (int i = 0; i < 61; ++i) w.save(metric("Metric " + std::to_string(i)));
  EXPECT_EQ(w.call("knowledge_export")["err"], "Export individual objects when there are more than 100 definitions.");
  EXPECT_TRUE(w.call("knowledge_export", {{"id", ids[0]}}).contains("ok"));
  EXPECT_EQ(w.bridge.finish(), 0);
  EXPECT_EQ(fresh.bridge.finish(), 0);
}

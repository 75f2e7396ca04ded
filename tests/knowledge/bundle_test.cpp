// The knowledge bundle's YAML: the writer's layout and scalar styles, what the reader accepts
// and refuses, and its budgets.
#include <gtest/gtest.h>

#include <chrono>

#include "knowledge/knowledge.hpp"
#include "knowledge/yaml_events.hpp"
#include "support/peak_memory.hpp"

namespace kn = tessary::knowledge;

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

kn::Revision example_revision() {
  kn::Revision r;
  r.id = "0b9d4c3e-6f1a-4b8e-9c2d-7e5f1a2b3c4d";
  r.version = 2;
  r.created_at = 1767225600000;
  r.updated_at = 1767312000000;
  r.content_hash = "eec17ea340bfdb0e5c630a958a8984b961d7fb05b0e08f9487cb5b04fa8dddbf";
  auto& d = r.document;
  d.kind = kn::Kind::kMetric;
  d.name = "Revenue";
  d.definition = "Sum of order totals.";
  d.scope = "Orders";
  d.binding = kn::Binding{kn::Binding::Kind::kGlobal, {}, {}};
  d.status = kn::Status::kDraft;
  d.source = "Finance";
  d.references = {{"public", "orders", std::string("total")}};
  d.sql = "SELECT sum(total) FROM orders";
  return r;
}

std::string write(const kn::Bundle& b) {
  auto text = kn::write_knowledge_bundle(b);
  EXPECT_TRUE(text) << text.error();
  return text ? *text : std::string();
}

// The example with one line replaced (or removed when `with` is empty and `drop` is set).
std::string edited(std::string_view line, std::string_view with) {
  std::string s(kExample);
  auto at = s.find(line);
  EXPECT_NE(at, std::string::npos) << line;
  if (at != std::string::npos) s.replace(at, line.size(), with);
  return s;
}

std::string read_error(std::string_view text) {
  auto b = kn::read_knowledge_bundle(text);
  return b ? "" : b.error();
}

}  // namespace

TEST(KnowledgeBundle, WritesTheDocumentedLayoutAndReadsItBack) {
  kn::Bundle b{1, {example_revision()}};
  EXPECT_EQ(write(b), kExample);
  auto back = kn::read_knowledge_bundle(kExample);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, b);

  // A connection binding, no binding, owner and enum values.
  kn::Revision r = example_revision();
  r.document.kind = kn::Kind::kEnum;
  r.document.binding = kn::Binding{kn::Binding::Kind::kConnection, "12345", std::string(64, 'a')};
  r.document.owner = "Ops";
  r.document.values = {{"A", "Active"}, {"true", "yes"}};
  r.document.sql.reset();
  kn::Revision unbound = example_revision();
  unbound.document.binding.reset();
  unbound.document.references[0].column.reset();
  kn::Bundle two{1, {r, unbound}};
  const std::string text = write(two);
  EXPECT_NE(text.find("    binding:\n      kind: connection\n      connectionId: '12345'\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("    values:\n    - value: A\n      meaning: Active\n    - value: 'true'\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("      column: null\n"), std::string::npos) << text;
  back = kn::read_knowledge_bundle(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, two);
}

// Texts reach the reader exactly: the style of each, and its reading back, for the texts that
// bend a writer's rules.
TEST(KnowledgeBundle, EveryTextReadsBackExactly) {
  const std::string plain80(80, 'x');
  std::string words81;
  while (words81.size() < 81) words81 += words81.empty() ? "word" : " word";
  words81.resize(81);
  std::string long_words;
  for (int i = 0; i < 60; ++i) long_words += "part" + std::to_string(i) + (i % 7 == 0 ? "  " : " ");
  long_words += "end";
  struct Case {
    std::string text;
    std::string written;  // what follows "name:" ("" to skip the check)
  };
  const Case cases[] = {
      {plain80, " " + plain80 + "\n"},
      {std::string(81, 'x'), " >-\n      " + std::string(81, 'x') + "\n"},
      {words81, ""},
      {long_words, ""},
      {"line\n", " |\n      line\n"},
      {"line", " line\n"},
      {"two\nlines", " |-\n      two\n      lines\n"},
      {"kept\n\n", " |+\n      kept\n\n"},
      {"\n", ""},
      {"\n\n", ""},
      {" leading\nspace", ""},
      {"\n  indented after a break\n", ""},
      {"tab\tin\nlines\t\n", ""},
      {"2024", " '2024'\n"},
      {"true", " 'true'\n"},
      {"null", " 'null'\n"},
      {"", " ''\n"},
      {"~", ""},
      {"No", ""},
      {"1.50", ""},
      {"0x1F", ""},
      {"1_000", ""},
      {"1:20", ""},
      {"2024-01-01", ""},
      {".inf", ""},
      {"<<", ""},
      {"a: b", ""},
      {"a #b", ""},
      {"- dash", ""},
      {"it's", " it's\n"},
      {"'quoted'", ""},
      {"trailing ", ""},
      {"carriage\r\nreturn", ""},
      {"bell\x07", ""},
      {"next\xC2\x85line", ""},
      {"sep\xE2\x80\xA8line", ""},
      {"\xEF\xBB\xBF" "bom", ""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", ""},
      {"back\\slash \"dq\"", ""},
      {"0b9d4c3e-6f1a-4b8e-9c2d-7e5f1a2b3c4d", " 0b9d4c3e-6f1a-4b8e-9c2d-7e5f1a2b3c4d\n"},
  };
  for (const auto& c : cases) {
    kn::Revision r = example_revision();
    r.document.name = c.text;
    r.document.owner = c.text;
    kn::Bundle b{1, {r}};
    const std::string text = write(b);
    if (!c.written.empty()) {
      const std::string line = "    name:" + c.written;
      EXPECT_NE(text.find(line), std::string::npos) << "[" << c.text << "]\n" << text;
    }
    auto back = kn::read_knowledge_bundle(text);
    ASSERT_TRUE(back) << "[" << c.text << "] " << back.error() << "\n" << text;
    EXPECT_EQ(back->objects[0].document.name, c.text) << text;
    EXPECT_EQ(back->objects[0].document.owner, c.text) << text;
  }
}

TEST(KnowledgeBundle, ReaderAcceptsEveryScalarForm) {
  struct Case {
    const char* what;
    std::string text;
  };
  const Case accepted[] = {
      {"document-start marker", "---\n" + std::string(kExample)},
      {"YAML 1.2 directive", "%YAML 1.2\n---\n" + std::string(kExample)},
      {"+2", edited("version: 2", "version: +2")},
      {"quoted 2", edited("version: 2", "version: '2'")},
      {"0x2", edited("version: 2", "version: 0x2")},
      {"0b10", edited("version: 2", "version: 0B10")},
      {"0o2", edited("version: 2", "version: 0o2")},
      {"!!int 2", edited("version: 2", "version: !!int 2")},
      {"underscore", edited("createdAt: 1767225600000", "createdAt: 1_767_225_600_000")},
      {"owner ~", edited("owner: null", "owner: ~")},
      {"owner empty", edited("owner: null", "owner:")},
      {"keys in any order", edited("    kind: metric\n    name: Revenue\n",
                                   "    name: Revenue\n    kind: metric\n")},
      {"quoted key", edited("    name: Revenue", "    \"name\": Revenue")},
      {"enum notation", edited("kind: metric", "kind: {metric: null}")},
      {"binding as a sequence", edited("    binding:\n      kind: global\n", "    binding: [global]\n")},
      {"global binding keeps other keys back", edited("      kind: global\n",
                                                      "      extra: 1\n      kind: global\n")},
      {"!!str text", edited("name: Revenue", "name: !!str Revenue")},
      {"!!binary text", edited("name: Revenue", "name: !!binary UmV2ZW51ZQ==")},
      {"double-quoted escapes", edited("name: Revenue", "name: \"Rev\\x65nue\"")},
      {"comment", edited("name: Revenue", "name: Revenue # the metric")},
  };
  for (const auto& c : accepted) {
    auto b = kn::read_knowledge_bundle(c.text);
    ASSERT_TRUE(b) << c.what << ": " << b.error();
    EXPECT_EQ(b->objects[0], example_revision()) << c.what;
  }

  // Values that read differently from the example but are accepted.
  auto plain_2024 = kn::read_knowledge_bundle(edited("name: Revenue", "name: 2024"));
  ASSERT_TRUE(plain_2024);
  EXPECT_EQ(plain_2024->objects[0].document.name, "2024");
  auto no_refs = kn::read_knowledge_bundle(edited(
      "    references:\n    - schema: public\n      table: orders\n      column: total\n",
      "    references:\n"));
  ASSERT_TRUE(no_refs) << no_refs.error();
  EXPECT_TRUE(no_refs->objects[0].document.references.empty());
  auto quoted_id = kn::read_knowledge_bundle(edited(
      "      kind: global\n",
      "      kind: connection\n      connectionId: '12345'\n      databaseKey: k\n"));
  ASSERT_TRUE(quoted_id) << quoted_id.error();
  EXPECT_EQ(quoted_id->objects[0].document.binding->connection_id, "12345");
  auto empty = kn::read_knowledge_bundle("formatVersion: 1\nobjects: []\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->objects.empty());
}

// Flow style, with the rarer forms of each field at once.
TEST(KnowledgeBundle, ReaderTakesFlowStyle) {
  auto b = kn::read_knowledge_bundle(
      R"({formatVersion: 0x1, objects: [{id: a, version: '3', createdAt: -1, updatedAt: +1_000,)"
      R"( contentHash: !!str h, document: {kind: {enum: ~}, name: !!binary TmFtZQ==, definition: 'd',)"
      R"( scope: s, binding: [connection, 'c', "k"], status: trusted, source: x, owner: ~,)"
      R"( references: [{schema: s, table: t}], values: [{value: 'yes', meaning: "\u2028\t\0"}], sql: null}}]})");
  ASSERT_TRUE(b) << b.error();
  const kn::Revision& r = b->objects.at(0);
  EXPECT_EQ(r.version, 3u);
  EXPECT_EQ(r.created_at, -1);
  EXPECT_EQ(r.updated_at, 1000);
  EXPECT_EQ(r.document.kind, kn::Kind::kEnum);
  EXPECT_EQ(r.document.name, "Name");
  EXPECT_EQ(r.document.binding, (kn::Binding{kn::Binding::Kind::kConnection, "c", "k"}));
  EXPECT_EQ(r.document.values.at(0).meaning, std::string("\xE2\x80\xA8\t\0", 5));
  EXPECT_FALSE(r.document.references.at(0).column);
  // And it writes back to a text that reads the same.
  EXPECT_EQ(kn::read_knowledge_bundle(write(*b)).value(), *b);
}

TEST(KnowledgeBundle, ReaderRefusals) {
  struct Case {
    const char* what;
    std::string text;
    std::string_view reason;  // a part of the reader's own description
  };
  const Case refused[] = {
      {"empty text", "", "no document"},
      {"null root", "~\n", "missing key formatVersion"},
      {"anchor", edited("  document:", "  document: &d"), "anchor"},
      {"alias", "formatVersion: &v 1\nobjects: *v\n", "anchor"},
      {"alias alone", edited("name: Revenue", "name: *x"), "alias"},
      {"merge key in the root", "<<: {formatVersion: 1}\nobjects: []\n", "merge key"},
      {"merge key in an object", edited("  version: 2", "  <<: {version: 2}"), "merge key"},
      {"merge key in a document", edited("    name: Revenue", "    <<: {name: Revenue}"), "merge key"},
      {"merge key in a reference", edited("      table: orders", "      <<: {table: orders}"),
       "merge key"},
      {"merge key in a binding", edited("      kind: global", "      kind: global\n      <<: {}"),
       "merge key"},
      {"two documents", std::string(kExample) + "---\nformatVersion: 1\n", "more than one document"},
      {"include", edited("name: Revenue", "name: !include other.yaml"), "!include"},
      {"repeated formatVersion", "formatVersion: 1\nformatVersion: 1\nobjects: []\n",
       "duplicate key formatVersion"},
      {"third root key", "formatVersion: 1\nobjects: []\nextra: 1\n", "unknown key extra"},
      {"seventh object key", edited("  version: 2", "  version: 2\n  extra: 1"), "unknown key extra"},
      {"version 01", edited("version: 2", "version: 01"), "leading zero"},
      {"version 4294967296", edited("version: 2", "version: 4294967296"), "out of range"},
      {"version -1", edited("version: 2", "version: -1"), "negative"},
      {"version 2.0", edited("version: 2", "version: 2.0"), "not an integer"},
      {"version !!str", edited("version: 2", "version: !!str 2"), "tag"},
      {"doubled underscore", edited("version: 2", "version: 1__2"), "underscore"},
      {"createdAt as a date", edited("createdAt: 1767225600000", "createdAt: 2026-01-01"),
       "not an integer"},
      {"Key in another case", edited("    name: Revenue", "    Name: Revenue"), "unknown key Name"},
      {"missing contentHash", edited("  contentHash: eec17ea340bfdb0e5c630a958a8984b961d7fb05b0e08f9487cb5b04fa8dddbf\n", ""),
       "missing key contentHash"},
      {"name ~", edited("name: Revenue", "name: ~"), "null"},
      {"name !!int", edited("name: Revenue", "name: !!int 2024"), "tag"},
      {"name as a sequence", edited("name: Revenue", "name: [Revenue]"), "collection"},
      {"no references key", edited(
           "    references:\n    - schema: public\n      table: orders\n      column: total\n", ""),
       "missing key references"},
      {"kind in another case", edited("kind: metric", "kind: Metric"), "unknown spelling"},
      {"kind with a tag", edited("kind: metric", "kind: !!int metric"), "not a spelling"},
      {"plain connectionId 12345", edited(
           "      kind: global\n",
           "      kind: connection\n      connectionId: 12345\n      databaseKey: k\n"),
       "not text"},
      {"connection binding of one item", edited("    binding:\n      kind: global\n",
                                                "    binding: [connection, c1]\n"),
       "wrong length"},
      {"binding without kind", edited("      kind: global\n", "      connectionId: c\n"), "without kind"},
      {"kind twice", edited("      kind: global\n", "      kind: global\n      kind: global\n"),
       "twice"},
      {".inf in a global binding", edited("      kind: global\n", "      kind: global\n      x: .inf\n"),
       "infinity"},
      {"binding as a scalar", edited("    binding:\n      kind: global\n", "    binding: global\n"),
       "scalar where the binding"},
      {"unknown tag", edited("name: Revenue", "name: !custom Revenue"), "tag"},
  };
  for (const auto& c : refused) {
    const std::string why = read_error(c.text);
    EXPECT_NE(why, "") << c.what;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
  }
}

// The first failure of the event stream over `text` ("" when it reads to its end).
std::string drain(std::string_view text) {
  kn::YamlEventReader events(text);
  for (;;) {
    auto e = events.next();
    if (!e) return e.error();
    if (e->type == kn::YamlEvent::Type::kStreamEnd) return "";
  }
}

// Hostile texts end at a budget quickly and in little memory, in the event stream and where the
// bundle reader lets arbitrary nodes through (the held-back entries of a global binding); bytes
// that are not text end the reading before the parser sees them.
TEST(KnowledgeBundle, BudgetsEndHostileTexts) {
  const auto started = std::chrono::steady_clock::now();
  const std::string flow(1048576, '[');
  std::string block;
  while (block.size() < 1048576) block += "- ";
  std::string scalars = "[";
  for (int i = 0; i < 40000; ++i) scalars += "a,";
  scalars += "a]";
  std::string events = "[";
  for (int i = 0; i < 19997; ++i) events += "[],";  // 19,999 nodes, 40,002 events
  events += "[]]";
  ASSERT_TRUE(tessary::testing::reset_peak_memory());
  const int64_t rss_kib = tessary::testing::status_kib("VmRSS:");
  EXPECT_NE(drain(flow).find("nesting budget"), std::string::npos);
  EXPECT_NE(drain(block).find("nesting budget"), std::string::npos);
  EXPECT_NE(drain(scalars).find("node budget"), std::string::npos);
  EXPECT_NE(drain(events).find("event budget"), std::string::npos);
  EXPECT_EQ(drain("# only a comment\n"), "");

  auto in_binding = [](const std::string& node) {
    return edited("      kind: global\n", "      kind: global\n      x: " + node + "\n");
  };
  EXPECT_NE(read_error(in_binding(flow.substr(0, 1048000))).find("nesting budget"), std::string::npos);
  EXPECT_NE(read_error(in_binding(scalars)).find("node budget"), std::string::npos);
  EXPECT_LT(tessary::testing::peak_mib_since(rss_kib), 32);

  EXPECT_NE(read_error(std::string(kExample) + std::string(3, '\0')).find("NUL"), std::string::npos);
  EXPECT_NE(read_error(edited("name: Revenue", "name: Rev\xC3(nue")).find("UTF-8"), std::string::npos);
  EXPECT_NE(read_error("\xFF\xFE" + std::string(kExample)).find("UTF-8"), std::string::npos);
  // Generous: the point is that nothing grows with the input beyond the budgets.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// Forty enumerations of a hundred values stay far below 1 MiB but hold about 21,900 nodes; thirty
// six still read.
TEST(KnowledgeBundle, NodeBudgetAgainstLargeEnumerations) {
  kn::Revision e = example_revision();
  e.document.kind = kn::Kind::kEnum;
  e.document.binding = kn::Binding{kn::Binding::Kind::kConnection, "c1", std::string(64, 'a')};
  e.document.sql.reset();
  for (int i = 0; i < 100; ++i) e.document.values.push_back({"v" + std::to_string(i), "meaning"});
  kn::Bundle b;
  for (int i = 0; i < 40; ++i) b.objects.push_back(e);
  const std::string forty = write(b);
  EXPECT_LT(forty.size(), 1048576u);
  EXPECT_NE(read_error(forty).find("node budget"), std::string::npos);
  b.objects.resize(36);
  EXPECT_EQ(read_error(write(b)), "");
}

TEST(KnowledgeBundle, UuidSpellings) {
  for (std::string_view ok : {"0b9d4c3e-6f1a-4b8e-9c2d-7e5f1a2b3c4d", "0B9D4C3E6F1A4B8E9C2D7E5F1A2B3C4D",
                              "{0b9d4c3e-6f1a-4b8e-9c2d-7e5f1a2b3c4d}",
                              "urn:uuid:0b9d4c3e-6f1a-4b8e-9c2d-7e5f1a2b3c4d"})
    EXPECT_TRUE(kn::is_bundle_uuid(ok)) << ok;
  for (std::string_view bad : {"", "0b9d4c3e-6f1a-4b8e-9c2d-7e5f1a2b3c4", "{0b9d4c3e6f1a4b8e9c2d7e5f1a2b3c4d}",
                               "0b9d4c3e_6f1a_4b8e_9c2d_7e5f1a2b3c4d", "urn:uuid:0b9d4c3e6f1a4b8e9c2d7e5f1a2b3c4d",
                               "0g9d4c3e-6f1a-4b8e-9c2d-7e5f1a2b3c4d"})
    EXPECT_FALSE(kn::is_bundle_uuid(bad)) << bad;
}

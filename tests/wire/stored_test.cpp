// Stored documents (saved connections, file import metadata) and the knowledge records.
#include <gtest/gtest.h>

#include "wire/connection.hpp"
#include "wire/knowledge.hpp"
#include "wire/requests.hpp"
#include "wire_test_util.hpp"

namespace tessary::wire {
namespace {

using testing::Case;
using testing::must_read;
using testing::outcome;

const std::string kMinimalSaved =
    R"({"id":"i","name":"n","host":"h","port":5432,"database":"d","user":"u","tls":false,"createdAt":-5})";

std::string saved_outcome(const std::string& text) {
  auto r = read_saved_connection(text);
  return r ? "ok" : r.error();
}

TEST(SavedConnection, MinimalDocumentAndWriterOrder) {
  SavedConnection c = *read_saved_connection(kMinimalSaved);
  EXPECT_EQ(c.source, Source::kPostgres);
  EXPECT_FALSE(c.read_only || c.favorite || c.restore_on_startup);
  EXPECT_TRUE(c.retired_credential_ids.empty());
  std::string written = write_saved_connection(c);
  EXPECT_EQ(written,
            R"({"source":"postgres","id":"i","name":"n","host":"h","port":5432,"database":"d","user":"u","tls":false,)"
            R"("readOnly":false,"caCertificate":null,"createdAt":-5,"favorite":false,"restoreOnStartup":false})");
  EXPECT_EQ(*read_saved_connection(written), c);
}

TEST(SavedConnection, FullRecordRoundTrips) {
  SavedConnection c;
  c.source = Source::kDuckdb;
  c.id = "i";
  c.name = "n\t\"é\"";
  c.read_only = true;
  c.managed_profile = ManagedProfile{ManagedProvider::kNeon, EndpointMode::kSession};
  c.ca_certificate = "pem";
  c.ssh = SshConfig{"b", 22, "u", "/key", std::nullopt};
  c.client_identity = SavedClientIdentity{"/id.p12", true};
  c.created_at = 1700000000000;
  c.favorite = true;
  c.group = "g";
  c.environment = "testing";
  c.restore_on_startup = true;
  c.credential_id = "cred";
  c.credential_format = "bundle-v1";
  c.retired_credential_ids = {"old1", "old2"};
  FileImportMetadata m;
  m.format = "csv";
  m.version = 18446744073709551615u;
  m.row_count = "42";
  m.column_types = std::map<std::string, std::string>{{"b", "INT"}, {"a", "TEXT"}};
  m.header = true;
  c.file_import = m;
  std::string first = write_saved_connection(c);
  auto back = read_saved_connection(first);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);
  EXPECT_EQ(write_saved_connection(*back), first);
}

TEST(SavedConnection, Refusals) {
  auto with = [](const std::string& extra) { return kMinimalSaved.substr(0, kMinimalSaved.size() - 1) + "," + extra + "}"; };
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":"i","name":"n","host":"h","port":5432,"database":"d","user":"u","tls":false})", "missing field `createdAt`"},
      {with(R"("source":"nosql")"), "unknown variant `nosql`"},
      {R"({"id":"i","name":"n","host":"h","port":5432.0,"database":"d","user":"u","tls":false,"createdAt":1})",
       "invalid type: floating point `5432.0`, expected u16"},
      {with(R"("tls":null)"), "duplicate field `tls`"},
      {R"({"id":"i","name":"n","host":"h","port":1,"database":"d","user":"u","tls":null,"createdAt":1})",
       "invalid type: null, expected a boolean"},
      {with(R"("retiredCredentialIds":null)"), "invalid type: null, expected a sequence"},
      {with(R"("group":null,"environment":null)"), "ok"},
      {with(R"("name":"again")"), "duplicate field `name`"},
      {with(R"("later":{"a":{"b":[{"c":1,"c":2}]}})"), "ok"},
      {with(R"("clientIdentity":{"path":"p"})"), "missing field `hasPassword`"},
      {kMinimalSaved + " \n", "ok"},
      {kMinimalSaved + " x", "trailing characters"},
      {kMinimalSaved + "{}", "trailing characters"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_TRUE(saved_outcome(text).starts_with(expected)) << text << " -> " << saved_outcome(text);
  }
  // Members in any order read the same record.
  EXPECT_EQ(*read_saved_connection(
                R"({"createdAt":-5,"tls":false,"user":"u","database":"d","port":5432,"host":"h","name":"n","id":"i"})"),
            *read_saved_connection(kMinimalSaved));
}

TEST(FileImportMetadata, ReadWrite) {
  const std::string required =
      R"({"format":"csv","originName":"a.csv","sourceSha256":"ab","snapshotId":"s","version":1,"importedAt":0,)"
      R"("rowCount":"42","sourceBytes":10})";
  auto m = read_file_import_metadata(required);
  ASSERT_TRUE(m) << m.error();
  EXPECT_FALSE(m->delimiter || m->header || m->column_types || m->table);
  EXPECT_EQ(write_file_import_metadata(*m), required);

  auto with = [&](const std::string& extra) { return required.substr(0, required.size() - 1) + "," + extra + "}"; };
  auto typed = read_file_import_metadata(with(R"("columnTypes":{"b":"INT","a":"TEXT","b":"BIGINT"},"header":null)"));
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(typed->header, std::nullopt);
  EXPECT_TRUE(write_file_import_metadata(*typed).ends_with(R"("columnTypes":{"a":"TEXT","b":"BIGINT"}})"));
  EXPECT_TRUE(write_file_import_metadata(*read_file_import_metadata(with(R"("columnTypes":{})"))).ends_with(
      R"("columnTypes":{}})"));

  const std::pair<std::string, std::string> refusals[] = {
      {R"({"format":"csv","originName":"a","sourceSha256":"x","snapshotId":"s","version":1,"importedAt":0,"rowCount":42,"sourceBytes":1})",
       "invalid type: integer `42`, expected a string"},
      {R"({"format":"csv","originName":"a","sourceSha256":"x","snapshotId":"s","version":-1,"importedAt":0,"rowCount":"4","sourceBytes":1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"format":"csv","originName":"a","sourceSha256":"x","snapshotId":"s","version":1.5,"importedAt":0,"rowCount":"4","sourceBytes":1})",
       "invalid type: floating point `1.5`, expected u64"},
      {with(R"("columnTypes":{"a":1})"), "invalid type: integer `1`, expected a string"},
      {with(R"("format":"json")"), "duplicate field `format`"},
  };
  for (const auto& [text, expected] : refusals) {
    auto r = read_file_import_metadata(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().starts_with(expected + " at line 1 column ")) << text << " -> " << r.error();
  }
}

TEST(Knowledge, ScopeChoiceAndBinding) {
  const Case scopes[] = {
      {R"({"kind":"global"})", "ok"},
      {R"({"kind":"connection","connectionId":"c"})", "ok"},
      {R"({"kind":"connection","connectionId":"c","databaseKey":"k"})", "unknown field `databaseKey`, expected `connectionId`"},
      {R"({"kind":"connection"})", "missing field `connectionId`"},
      {R"({"kind":"Global"})", "unknown variant `Global`, expected `connection` or `global`"},
      // The array form (tag first) names the variant in its length error.
      {R"(["connection"])", "invalid length 0, expected struct variant ScopeChoice::Connection with 1 element"},
  };
  for (const Case& c : scopes) EXPECT_EQ(outcome<ScopeChoice>(c.json), c.expected) << c.json;
  Value null_value;
  EXPECT_EQ(*read_scope_choice_argument(&null_value), std::nullopt);
  EXPECT_EQ(*read_scope_choice_argument(nullptr), std::nullopt);

  EXPECT_EQ(outcome<Binding>(R"({"kind":"connection","connectionId":"c"})"), "missing field `databaseKey`");
  EXPECT_EQ(outcome<Binding>(R"({"kind":"connection","connectionId":"c","databaseKey":"k","x":1})"),
            "unknown field `x`, expected `connectionId` or `databaseKey`");
  EXPECT_EQ(outcome<Binding>(R"(["connection","c"])"),
            "invalid length 1, expected struct variant Binding::Connection with 2 elements");
  Binding b = must_read<Binding>(R"({"databaseKey":"k","connectionId":"c","kind":"connection"})");
  EXPECT_EQ(write_json(b), R"({"kind":"connection","connectionId":"c","databaseKey":"k"})");
  EXPECT_EQ(write_json(Binding{}), R"({"kind":"global"})");
}

TEST(Knowledge, RevisionRefListsAndDefinitions) {
  std::string refs = "[";
  for (int i = 0; i < 100; ++i) refs += std::string(i ? "," : "") + (i % 2 ? R"({"id":"a","version":1})" : R"(["b",2])");
  refs += "]";
  auto parsed = parse_json(refs);
  auto list = read_revision_ref_list(&*parsed);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 100u);
  EXPECT_EQ(read_revision_ref_list(nullptr)->size(), 0u);
  auto object = parse_json(R"({"id":"a","version":1})");
  EXPECT_EQ(read_revision_ref_list(&*object).error(), "invalid type: map, expected a sequence");
  EXPECT_FALSE(revision_refs_from_value_array(*object));

  const std::string definition =
      R"({"kind":"metric","name":"n","definition":"d","scope":"s","status":"trusted","source":"manual",)"
      R"("references":[{"schema":"s","table":"t"}],"values":[{"value":"v","meaning":"m"}]})";
  auto d = must_read<Definition>(definition);
  EXPECT_EQ(d.binding, std::nullopt);
  EXPECT_EQ(d.owner, std::nullopt);
  EXPECT_EQ(outcome<Definition>(R"({"kind":"metric","x":1})"),
            "unknown field `x`, expected one of `kind`, `name`, `definition`, `scope`, `binding`, `status`, `source`, "
            "`owner`, `references`, `values`, `sql`");
  EXPECT_EQ(outcome<EnumValue>(R"({"value":"v","meaning":"m","x":1})"), "unknown field `x`, expected `value` or `meaning`");
  // Bundle references skip unknown keys; command arguments refuse them.
  auto bundle = parse_json(R"({"schema":"s","table":"t","note":"n"})");
  EXPECT_TRUE(read_bundle_schema_reference(*bundle));
  EXPECT_EQ(outcome<SchemaReference>(R"({"schema":"s","table":"t","note":"n"})"),
            "unknown field `note`, expected one of `schema`, `table`, `column`");
}

TEST(Documents, DefaultsAndNullableMembers) {
  const std::string doc =
      R"({"id":"d","kind":"query","title":"t","sql":"","prompt":"","table":"","source":null,"knowledgeMode":"pinned"})";
  auto d = must_read<Document>(doc);
  EXPECT_FALSE(d.pinned);
  EXPECT_EQ(d.source, std::nullopt);
  EXPECT_EQ(d.knowledge_mode, SelectionMode::kPinned);
  EXPECT_EQ(outcome<Document>(R"({"id":"d","knowledgeMode":"Manual"})"),
            "unknown variant `Manual`, expected one of `manual`, `pinned`, `latest`");
  EXPECT_EQ(outcome<Document>(R"(["d","query","t",false,"",null,""])"),
            "invalid length 8, expected struct Document with 15 elements");
  EXPECT_EQ(outcome<DateFilter>(R"(["c","a"])"), "invalid length 2, expected struct DateFilter with 3 elements");
}

}  // namespace
}  // namespace tessary::wire

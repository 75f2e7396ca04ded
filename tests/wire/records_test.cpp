// Reading and writing the request records, the connection records and the enumerations.
#include <gtest/gtest.h>

#include "wire/record.hpp"
#include "wire/wire.hpp"
#include "wire_test_util.hpp"

// A record of another module, declared the way modules declare theirs.
namespace tessary::demo {
// The three members cover the three ways a key can be absent: name is required, size is optional
// and reads as none, and tags falls back to an empty list. The defaulted comparison lets the tests
// below check a whole record at once.
struct Thing {
  std::string name;
  std::optional<std::uint32_t> size;
  std::vector<std::string> tags;
  friend bool operator==(const Thing&, const Thing&) = default;
};
}  // namespace tessary::demo

namespace tessary::wire {
// Stands in tessary::wire, outside the unnamed namespace, because the codec is looked up there for
// a type that lives in another namespace. The matching define comes after the tables, since it
// names kThing.
TESSARY_WIRE_RECORD(demo::Thing);
namespace {
// The order of this table is also the order of the array form and of the written keys:
// `["n",3,["a"]]` fills name, size and tags in turn. Moving a row therefore changes what an array
// means.
constexpr FieldDesc kThingFields[] = {
    field<&demo::Thing::name>("name"),
    field<&demo::Thing::size>("size"),
    field<&demo::Thing::tags>("tags", Presence::kDefaulted, WhenAbsent::kOmitEmpty),
};
// kSkip is why `"other":[1]` in the test below is passed over. Several records further down refuse
// a key they do not know.
constexpr RecordDesc kThing{"Thing", kThingFields, UnknownKeys::kSkip};
}  // namespace
TESSARY_WIRE_DEFINE_RECORD(demo::Thing, kThing)
}  // namespace tessary::wire

namespace tessary::wire {
namespace {

using testing::Case;
using testing::must_read;
using testing::outcome;

TEST(Framework, ARecordOfAnotherModule) {
  // One text covers three rules: an unknown key is skipped, an explicit null for size reads as
  // none, and the missing tags become an empty list.
  auto thing = must_read<demo::Thing>(R"({"name":"n","other":[1],"size":null})");
  EXPECT_EQ(thing, (demo::Thing{"n", std::nullopt, {}}));
  // Neither the empty size nor the empty tags leaves a key behind, so the text written is shorter
  // than the text read. Both absences still read back to an equal record.
  EXPECT_EQ(write_json(thing), R"({"name":"n"})");
  EXPECT_EQ(write_json(demo::Thing{"n", 3u, {"a"}}), R"({"name":"n","size":3,"tags":["a"]})");
  EXPECT_EQ(must_read<demo::Thing>(R"(["n",3,["a"]])"), (demo::Thing{"n", 3u, {"a"}}));
  EXPECT_EQ(outcome<demo::Thing>(R"({"size":1})"), "missing field `name`");
}

TEST(Enumerations, ExactNamesOnly) {
  // A name must match byte for byte: other case, a trailing space and a mere prefix are all
  // refused. The map form `{"asc":null}` is a second accepted spelling, but its value has to be
  // null. The rows also fix the wording of the messages: two choices are joined with "or", while
  // longer lists start with "one of".
  const Case cases[] = {
      {R"({"column":"a","direction":"desc"})", "ok"},
      {R"({"column":"a","direction":"DESC"})", "unknown variant `DESC`, expected `asc` or `desc`"},
      {R"({"column":"a","direction":"asc "})", "unknown variant `asc `, expected `asc` or `desc`"},
      {R"({"column":"a","direction":"as"})", "unknown variant `as`, expected `asc` or `desc`"},
      {R"({"column":"a","direction":{"asc":null}})", "ok"},
      {R"({"column":"a","direction":{"asc":1}})", "invalid type: integer `1`, expected unit variant"},
      {R"({"column":"a","direction":null})", "invalid type: null, expected string or map"},
      {R"({"column":"a"})", "missing field `direction`"},
      {R"({"column":"a","direction":"asc","x":1})", "unknown field `x`, expected `column` or `direction`"},
      {R"({"column":"a","direction":"asc","column":"b"})", "duplicate field `column`"},
      {R"(["a","asc"])", "ok"},
      {R"(["a"])", "invalid length 1, expected struct BrowseSort with 2 elements"},
      {R"(["a","asc",1])", "invalid length 3, expected fewer elements in array"},
      {R"("a")", "invalid type: string \"a\", expected struct BrowseSort"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome<BrowseSort>(c.json), c.expected) << c.json;

  // The operator is checked before anything is said about the missing value key. A number is
  // neither of the two accepted spellings, so the message speaks of the type and not of an unknown
  // variant.
  EXPECT_EQ(outcome<BrowseFilter>(R"({"column":"a","operator":3})"),
            "invalid type: integer `3`, expected string or map");
  EXPECT_EQ(outcome<BrowseFilter>(R"({"column":"a","operator":"isnotnull"})"),
            "unknown variant `isnotnull`, expected one of `eq`, `ne`, `lt`, `lte`, `gt`, `gte`, `contains`, "
            "`isNull`, `isNotNull`");
  // No value is given, and the record still reads: value is optional whatever the operator is.
  // Whether an operator needs one is not the reader's concern.
  EXPECT_EQ(outcome<BrowseFilter>(R"({"column":"a","operator":"isNotNull"})"), "ok");
}

// The model-listing request: its three keys, baseUrl optional and nullable; the array form
// holds exactly three values.
TEST(RequestRecords, ModelRequest) {
  // An empty key and a key of one space both pass, because the reader checks types and presence
  // and not content. baseUrl may be left out of an object, yet the array `["openai",""]` is
  // refused with length 2: its third place must be filled, with null if there is no address.
  const Case cases[] = {
      {R"({"provider":"openai","apiKey":""})", "ok"},
      {R"({"provider":"compatible","apiKey":" ","baseUrl":null})", "ok"},
      {R"({"apiKey":"k"})", "missing field `provider`"},
      {R"({"provider":"openai"})", "missing field `apiKey`"},
      {R"({"provider":"openai","apiKey":"","model":"m"})",
       "unknown field `model`, expected one of `provider`, `apiKey`, `baseUrl`"},
      {R"({"provider":"openai","apiKey":null})", "invalid type: null, expected a string"},
      {R"({"provider":"openai","apiKey":"","provider":"claude"})", "duplicate field `provider`"},
      {R"(["openai","",null])", "ok"},
      {R"(["openai","k","https://a/"])", "ok"},
      {R"(["openai",""])", "invalid length 2, expected struct ModelRequest with 3 elements"},
      {R"(["openai","",null,1])", "invalid length 4, expected fewer elements in array"},
  };
  // The input text is streamed into the failure message, since the loop would otherwise not show
  // which row went wrong.
  for (const Case& c : cases) EXPECT_EQ(outcome<ModelRequest>(c.json), c.expected) << c.json;
  // Keys are given in reverse of the declared order to show that an object is matched by key,
  // while the expected value is built by position.
  EXPECT_EQ(must_read<ModelRequest>(R"({"baseUrl":"https://a/","apiKey":"k","provider":"p"})"),
            (ModelRequest{"p", "k", "https://a/"}));
}

// Returns void because ASSERT_TRUE leaves the function with a plain return. That return ends this
// one enumeration and not the calling test, so the enumerations after it are still checked.
template <class E>
void expect_round_trip() {
  // The walk goes over the table of names and not over the enumerators, so an enumerator that has
  // no name would not be noticed here.
  for (std::string_view name : enum_names<E>()) {
    // The name is put between quotes without escaping, which holds as long as names contain no
    // quote, backslash or control character.
    std::string json = "\"" + std::string(name) + "\"";
    auto e = read_json<E>(json);
    // Must stay fatal: the next line dereferences the result, which holds no value after a
    // refusal.
    ASSERT_TRUE(e) << json;
    EXPECT_EQ(write_json(*e), json);
  }
}

// Enumerations are listed by hand, so a new one is covered once it gets its own line here.
TEST(Enumerations, EveryNameReadsAndWritesBack) {
  expect_round_trip<Source>();
  expect_round_trip<TableEditKind>();
  expect_round_trip<BrowseDirection>();
  expect_round_trip<BrowseOperator>();
  expect_round_trip<TransferExportFormat>();
  expect_round_trip<ManagedProvider>();
  expect_round_trip<EndpointMode>();
  expect_round_trip<QueryAssistPurpose>();
  expect_round_trip<QueryAssistScope>();
  expect_round_trip<DefinitionKind>();
  expect_round_trip<DefinitionStatus>();
  expect_round_trip<SelectionMode>();
  expect_round_trip<TransferImportJobState>();
  expect_round_trip<SchemaDataType>();
  expect_round_trip<SchemaChangeStatus>();
  expect_round_trip<ChartKind>();
  expect_round_trip<QuerySessionState>();
  expect_round_trip<TransferExportJobState>();
  expect_round_trip<GuidedOperation>();
  expect_round_trip<ConstraintKind>();
}

TEST(Source, NamesAndDisplayNames) {
  // The full list of these nineteen names is also spelled out in the refusals expected for
  // ConnectionInput and SaveQuery below. Adding a source changes this count and both lists.
  EXPECT_EQ(enum_names<Source>().size(), 19u);
  EXPECT_EQ(source_name(Source::kOpensearch), "opensearch");
  // Display names are a separate set from the wire names: "PostgreSQL" is shown where `postgres`
  // is read and written. The ones checked here are those that capitalising the wire name would not
  // produce.
  EXPECT_EQ(source_display_name(Source::kPostgres), "PostgreSQL");
  EXPECT_EQ(source_display_name(Source::kLibsql), "libSQL / Turso");
  EXPECT_EQ(source_display_name(Source::kSqlserver), "SQL Server");
  EXPECT_EQ(source_display_name(Source::kDynamodb), "Amazon DynamoDB");
  EXPECT_EQ(source_display_name(Source::kOpensearch), "OpenSearch");
  EXPECT_EQ(*parse_source_name("clickhouse"), Source::kClickhouse);
  // The wire name is `mysql`, and case is not folded. The comparison stops after the first two
  // choices, so it does not depend on the rest of the list.
  auto bad = parse_source_name("MySQL");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("unknown variant `MySQL`, expected one of `postgres`, `mysql`,")) << bad.error();
  EXPECT_FALSE(parse_source_name(""));

  Value null_value;
  // The star unwraps the success and leaves an optional source. No argument at all and a null
  // argument both succeed with an empty optional, which is different from the failure expected for
  // the number 3 below.
  EXPECT_EQ(*read_source_argument(nullptr), std::nullopt);
  EXPECT_EQ(*read_source_argument(&null_value), std::nullopt);
  auto mysql = parse_json(R"({"mysql":null})");
  // The argument takes the map spelling as well as the plain string. The pointer refers into the
  // parsed value, so that value is kept in a named local for the length of the call.
  EXPECT_EQ(*read_source_argument(&*mysql), Source::kMysql);
  auto number = parse_json("3");
  EXPECT_FALSE(read_source_argument(&*number));
}

TEST(Integers, WidthsAndSigns) {
  // How a number is written decides its type: 10.0 and 1e2 are whole but count as floating point,
  // and the message prints the latter as 100.0. The limit of u64 is 18446744073709551615; one more
  // no longer fits any integer kind and is reported as a float of the wrong type, whereas -1 is
  // still an integer and is reported as a wrong value.
  const Case cases[] = {
      {R"({"rows":0,"seconds":18446744073709551615})", "ok"},
      {R"({"rows":10.0,"seconds":1})", "invalid type: floating point `10.0`, expected u64"},
      {R"({"rows":1e2,"seconds":1})", "invalid type: floating point `100.0`, expected u64"},
      {R"({"rows":-1,"seconds":1})", "invalid value: integer `-1`, expected u64"},
      {R"({"rows":18446744073709551616,"seconds":1})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"rows":"1","seconds":1})", "invalid type: string \"1\", expected u64"},
      {R"({"rows":1})", "missing field `seconds`"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome<QuerySessionLimits>(c.json), c.expected) << c.json;

  // For a narrower field the number is still an integer when it is too large: 4294967295 is the
  // last u32, and 4294967296 is refused as an invalid value, not as a floating point number.
  const Case refs[] = {
      {R"({"id":"r","version":4294967295})", "ok"},
      {R"({"id":"r","version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"r","version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"r","version":true})", "invalid type: boolean `true`, expected u32"},
      {R"({"id":"r","version":3,"extra":1})", "unknown field `extra`, expected `id` or `version`"},
      {R"(["r",3,4])", "invalid length 3, expected fewer elements in array"},
      {R"(["r"])", "invalid length 1, expected struct RevisionRef with 2 elements"},
  };
  for (const Case& c : refs) EXPECT_EQ(outcome<RevisionRef>(c.json), c.expected) << c.json;
  EXPECT_EQ(must_read<RevisionRef>(R"({"id":"r","version":3})"), must_read<RevisionRef>(R"(["r",3])"));

  // The two texts sit at opposite ends of i64. 9223372036854775808 is one past its maximum but
  // still fits u64, so the message calls it an integer out of range.
  EXPECT_EQ(outcome<SaveQuery>(R"({"id":null,"expectedVersion":-9223372036854775808,"name":"n","sql":"s"})"), "ok");
  EXPECT_EQ(outcome<SaveQuery>(R"({"id":null,"expectedVersion":9223372036854775808,"name":"n","sql":"s"})"),
            "invalid value: integer `9223372036854775808`, expected i64");
}

TEST(ConnectionInputReader, Cases) {
  // Holds the six required members without braces, so that a row can append further keys. A row
  // that alters one of these six is written out whole, because appending it would repeat the key.
  const std::string base = R"("host":"h","port":5432,"database":"d","user":"u","password":"","tls":true)";
  struct C {
    std::string json;
    std::string expected;
  };
  // Absent and null differ by member: source and readOnly have defaults when missing but refuse
  // null, while caCertificate, ssh, clientIdentity and managedProfile take null as none.
  // Strictness differs by record too: the connection and its ssh part skip unknown keys and refuse
  // the array form, while managedProfile refuses an unknown key. The port is a u16, so 65536 is
  // one too many.
  const C table[] = {
      {"{" + base + "}", "ok"},
      {"{" + base + R"(,"name":{"deep":[1,2,{"x":null}]}})", "ok"},
      {"{" + base + R"(,"source":null})", "invalid type: null, expected string or map"},
      {"{" + base + R"(,"source":"MySQL"})", "unknown variant `MySQL`, expected one of `postgres`, `mysql`, "
                                             "`mariadb`, `sqlite`, `libsql`, `redis`, `mongodb`, `oracle`, "
                                             "`sqlserver`, `duckdb`, `clickhouse`, `snowflake`, `bigquery`, "
                                             "`redshift`, `dynamodb`, `databricks`, `trino`, `elasticsearch`, "
                                             "`opensearch`"},
      {"{" + base + R"(,"readOnly":null})", "invalid type: null, expected a boolean"},
      {"{" + base + R"(,"caCertificate":null,"ssh":null,"clientIdentity":null,"managedProfile":null})", "ok"},
      {R"({"host":"h","port":5432.0,"database":"d","user":"u","password":"","tls":true})",
       "invalid type: floating point `5432.0`, expected u16"},
      {R"({"host":"h","port":65536,"database":"d","user":"u","password":"","tls":true})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"host":"h","port":"5432","database":"d","user":"u","password":"","tls":true})",
       "invalid type: string \"5432\", expected u16"},
      {R"({"host":"h","port":5432,"database":"d","user":"u","password":""})", "missing field `tls`"},
      {R"({"host":"h","port":5432,"database":"d","user":"u","password":"","tls":null})",
       "invalid type: null, expected a boolean"},
      {R"(["postgres","h",5432,"d"])", "invalid type: sequence, expected struct ConnectionInput"},
      {"{" + base + R"(,"ssh":{"host":"b","user":"u"}})", "missing field `port`"},
      {"{" + base + R"(,"ssh":{"host":"b","port":22,"user":"u","extra":1}})", "ok"},
      {"{" + base + R"(,"ssh":["b",22,"u"]})", "invalid type: sequence, expected struct SshConfig"},
      {"{" + base + R"(,"clientIdentity":{"path":"p","password":null}})", "invalid type: null, expected a string"},
      {"{" + base + R"(,"managedProfile":{"provider":"rds"}})", "missing field `endpointMode`"},
      {"{" + base + R"(,"managedProfile":{"provider":"rds","endpointMode":"direct","x":1}})",
       "unknown field `x`, expected `provider` or `endpointMode`"},
      {"{" + base + R"(,"managedProfile":{"provider":"cloudsql","endpointMode":"direct"}})",
       "unknown variant `cloudsql`, expected one of `neon`, `supabase`, `rds`, `aurora`, `cloudSql`"},
  };
  for (const C& c : table) EXPECT_EQ(outcome<ConnectionInput>(c.json), c.expected) << c.json;

  // Reads the required members alone to pin the defaults: a connection that names no source is
  // PostgreSQL, and it is not read-only unless it says so.
  ConnectionInput plain = must_read<ConnectionInput>("{" + base + "}");
  EXPECT_EQ(plain.source, Source::kPostgres);
  EXPECT_FALSE(plain.read_only);
  EXPECT_FALSE(plain.ca_certificate || plain.ssh || plain.client_identity || plain.managed_profile);

  // Sets every optional part at once, with the source in its map spelling, to show that the nested
  // records are filled and not merely accepted.
  ConnectionInput full = must_read<ConnectionInput>(
      "{" + base +
      R"(,"source":{"mysql":null},"caCertificate":"pem","readOnly":true,)"
      R"("ssh":{"host":"b","port":22,"user":"u","knownHostsPath":"k"},"clientIdentity":{"path":"p"},)"
      R"("managedProfile":{"provider":"cloudSql","endpointMode":"proxy"}})");
  EXPECT_EQ(full.source, Source::kMysql);
  EXPECT_EQ(full.ca_certificate, "pem");
  EXPECT_TRUE(full.read_only);
  EXPECT_EQ(full.ssh->known_hosts_path, "k");
  // The two ssh paths are independent: giving the known hosts file does not require a private key.
  EXPECT_EQ(full.ssh->private_key_path, std::nullopt);
  // A missing password reads as the empty string, while an explicit null was refused in the table
  // above.
  EXPECT_EQ(full.client_identity->password, "");
  EXPECT_EQ(full.managed_profile, (ManagedProfile{ManagedProvider::kCloudSql, EndpointMode::kProxy}));
}

// True when the call to the codec's write would compile. Inside a requires expression a missing
// write makes the concept false and is not a compile error, which lets the absence of a writer be
// asserted.
template <class T>
concept HasWriter = requires(Writer& w, const T& t) { Codec<T>::write(w, t); };
// Records that carry a password, passphrase or API key in the clear are never written.
static_assert(!HasWriter<ConnectionInput> && !HasWriter<ClientIdentityInput> && !HasWriter<ModelRequest> &&
              !HasWriter<QueryAssistRequest> && !HasWriter<AskRequest>);
// The positive half keeps the refusals above meaningful. If write were renamed or took other
// arguments, the concept would be false for all types and the negative assertion would hold for
// the wrong reason.
static_assert(HasWriter<SshConfig> && HasWriter<SavedConnection>);

TEST(ConnectionRecords, Writers) {
  std::string out;
  Writer w(out);
  w.begin_object();
  // The function writes the key along with the value, and no profile becomes an explicit null. The
  // key is therefore present in both cases.
  write_managed_profile(w, "managedProfile", std::nullopt);
  write_managed_profile(w, "other", ManagedProfile{ManagedProvider::kRds, EndpointMode::kDirect});
  w.end_object();
  EXPECT_EQ(out, R"({"managedProfile":null,"other":{"provider":"rds","endpointMode":"direct"}})");

  // An empty path is written as null here, whereas the size of Thing is left out. Null reads back
  // as none, so the record survives the round trip.
  SshConfig ssh{"b", 22, "u", std::nullopt, "/k"};
  EXPECT_EQ(write_json(ssh), R"({"host":"b","port":22,"user":"u","privateKeyPath":null,"knownHostsPath":"/k"})");
  EXPECT_EQ(must_read<SshConfig>(write_json(ssh)), ssh);
}

TEST(Defaults, AbsentNullAndArrayForms) {
  // Leaves out both limits to pin their defaults, a million rows and 300 seconds. The next check
  // shows that null is not a way to ask for the default.
  auto e = must_read<TransferExportRequest>(R"({"connectionId":"c","sql":"s","format":"csv","x":1})");
  EXPECT_EQ(e.row_limit, 1000000u);
  EXPECT_EQ(e.time_limit_seconds, 300u);
  EXPECT_EQ(outcome<TransferExportRequest>(R"({"connectionId":"c","sql":"s","format":"csv","rowLimit":null})"),
            "invalid type: null, expected u64");

  // The limits follow the field widths: 65535 preview rows fit a u16, and a font size of 256 is
  // one past u8. An array may stop after five values, because the sixth has a default; with four
  // it is refused, and the message names the full six.
  const Case prefs[] = {
      {R"({"startupPage":"home","theme":"dark","uiFontSize":14,"editorFontSize":13,"previewRows":65535})", "ok"},
      {R"({"startupPage":"home","theme":"dark","uiFontSize":256,"editorFontSize":13,"previewRows":5})",
       "invalid value: integer `256`, expected u8"},
      {R"({"startupPage":"home","theme":"dark","uiFontSize":1,"editorFontSize":1,"previewRows":5,"queryTimeoutSecs":null})",
       "invalid type: null, expected u16"},
      {R"({"startupPage":"home","theme":"dark","uiFontSize":1,"editorFontSize":1,"previewRows":5,"zoom":1})",
       "unknown field `zoom`, expected one of `startupPage`, `theme`, `uiFontSize`, `editorFontSize`, "
       "`previewRows`, `queryTimeoutSecs`"},
      {R"(["home","dark",1,1,5])", "ok"},
      {R"(["home","dark",1,1])", "invalid length 4, expected struct Preferences with 6 elements"},
  };
  for (const Case& c : prefs) EXPECT_EQ(outcome<Preferences>(c.json), c.expected) << c.json;
  EXPECT_EQ(must_read<Preferences>(R"(["home","dark",1,1,5])").query_timeout_secs, 60);

  // N members: missing in an object reads as none, but an array must fill their place.
  const Case saves[] = {
      {R"({"name":"n","sql":"s"})", "ok"},
      {R"({"id":"i","expectedVersion":2,"name":"n","sql":"s","connectionLabel":null,"source":"duckdb"})", "ok"},
      {R"([null,null,"n","s"])", "invalid length 4, expected struct SaveQuery with 6 elements"},
      {R"([null,null,"n","s",null,null])", "ok"},
      {R"({"name":"n"})", "missing field `sql`"},
      {R"({"name":"n","sql":"s","source":"nope"})", "unknown variant `nope`, expected one of `postgres`, `mysql`, "
                                                   "`mariadb`, `sqlite`, `libsql`, `redis`, `mongodb`, `oracle`, "
                                                   "`sqlserver`, `duckdb`, `clickhouse`, `snowflake`, `bigquery`, "
                                                   "`redshift`, `dynamodb`, `databricks`, `trino`, `elasticsearch`, "
                                                   "`opensearch`"},
  };
  // Compare the array of four here with the array of five accepted for Preferences: a trailing
  // member with a default may be left off, but a trailing optional one has to be given as null.
  for (const Case& c : saves) EXPECT_EQ(outcome<SaveQuery>(c.json), c.expected) << c.json;
  auto save = must_read<SaveQuery>(R"({"id":"i","expectedVersion":2,"name":"n","sql":"s","source":"duckdb"})");
  EXPECT_EQ(save.expected_version, 2);
  EXPECT_EQ(save.source, Source::kDuckdb);

  auto statement = must_read<QuerySessionStatement>(R"({"sql":"select 1","later":true})");
  EXPECT_TRUE(statement.parameters.empty());
  // The missing value becomes a JSON null held in the Value, not an empty optional, so callers ask
  // is_null().
  auto parameter = must_read<SessionParameter>(R"({"kind":"text"})");
  EXPECT_TRUE(parameter.value.is_null());

  auto change = must_read<TableEditChange>(R"({"kind":"update","values":{"b":1,"a":[2]}})");
  EXPECT_FALSE(change.original);
  // The keys come back as b, then a: the map keeps the order it was given and does not sort.
  EXPECT_EQ(write_json(change.values), R"({"b":1,"a":[2]})");
  // `confirmed` belongs to the keys of neither this record nor its list of choices, so a request
  // carrying it is refused and not silently read without it.
  EXPECT_EQ(outcome<TableEditRequest>(R"({"connectionId":"c","schema":"s","table":"t","changes":[],"confirmed":true})"),
            "unknown field `confirmed`, expected one of `connectionId`, `schema`, `table`, `changes`, "
            "`partialOriginal`, `relationOid`");
  // The refusal comes from inside the first change: values must be a map, and an empty array is
  // not taken for an empty one.
  EXPECT_EQ(outcome<TableEditApplyRequest>(
                R"({"connectionId":"c","schema":"s","table":"t","changes":[{"kind":"insert","values":[]}],"confirmed":true})"),
            "invalid type: sequence, expected a map");
}

TEST(BrowseRecords, ReadAndWriteBack) {
  // Every member but count is here, so the bare text doubles as the case for a missing count. Rows
  // that need another sort or filters spell the whole object out.
  const std::string base =
      R"("connectionId":"c","queryId":"q","schema":"s","table":"t","columns":[],"filters":[],"sort":[],"limit":0,"offset":0)";
  struct C {
    std::string json;
    std::string expected;
  };
  const C cases[] = {
      {"{" + base + R"(,"count":true})", "ok"},
      {"{" + base + "}", "missing field `count`"},
      {"{" + base + R"(,"count":true,"extra":1})",
       "unknown field `extra`, expected one of `connectionId`, `queryId`, `schema`, `table`, `columns`, `filters`, "
       "`sort`, `limit`, `offset`, `count`"},
      {R"({"connectionId":"c","queryId":"q","schema":"s","table":"t","columns":[],"filters":[],"sort":null,"limit":0,"offset":0,"count":true})",
       "invalid type: null, expected a sequence"},
      {R"({"connectionId":"c","queryId":"q","schema":"s","table":"t","columns":[],"filters":[{"column":"a","operator":"eq","value":5}],"sort":[],"limit":0,"offset":0,"count":true})",
       "invalid type: integer `5`, expected a string"},
  };
  for (const C& c : cases) EXPECT_EQ(outcome<BrowseRequest>(c.json), c.expected) << c.json;

  // Null and a missing key read to the same filter, and it is written without the key. A text with
  // an explicit null is therefore not reproduced byte for byte.
  for (const char* json : {R"({"column":"a","operator":"isNull","value":null})", R"({"column":"a","operator":"isNull"})"}) {
    auto f = must_read<BrowseFilter>(json);
    EXPECT_EQ(f.value, std::nullopt);
    EXPECT_EQ(write_json(f), R"({"column":"a","operator":"isNull"})");
  }
  EXPECT_EQ(write_json(BrowseSort{"a", BrowseDirection::kDesc}), R"({"column":"a","direction":"desc"})");
}

TEST(TransferImportRecords, Writers) {
  TransferImportPreview p;
  p.token = "t";
  p.headers = {"a"};
  // A missing cell is written as null because its place in the row says which column it belongs
  // to. An optional member with a key, such as defaultExpression below, can simply be left out.
  p.sample = {{std::string("1"), std::nullopt}};
  p.row_count = "42";
  // The three flags are nullable, generated and identity, in that order. Column a sets the first
  // and column b the last, so swapping those two in the writer would show in the expected text.
  p.columns = {TransferImportColumn{"a", "int", true, false, false, std::nullopt},
               TransferImportColumn{"b", "text", false, false, true, "'x'"}};
  p.eligible = true;
  EXPECT_EQ(write_json(p),
            R"({"token":"t","headers":["a"],"sample":[["1",null]],"sampleTruncated":false,"rowCount":"42",)"
            R"("columns":[{"name":"a","dataType":"int","nullable":true,"generated":false,"identity":false},)"
            R"({"name":"b","dataType":"text","nullable":false,"generated":false,"identity":true,"defaultExpression":"'x'"}],)"
            R"("eligible":true})");
  // Counts of rows travel as strings, "0" here, while errorRow is a plain number.
  EXPECT_EQ(write_json(TransferImportStatus{"j", TransferImportJobState::kFailed, "0", "m", 7}),
            R"({"jobId":"j","status":"failed","rows":"0","message":"m","errorRow":7})");
  // The empty braces leave message and errorRow unset, and both keys disappear from the text.
  EXPECT_EQ(write_json(TransferImportStatus{"j", TransferImportJobState::kRunning, "3", {}, {}}),
            R"({"jobId":"j","status":"running","rows":"3"})");
}

TEST(AskRequestReader, KeysTypesDefaultsAndPositions) {
  // Has six of the thirteen keys. The seven left out are the ones the checks below expect to read
  // as false, empty or none.
  const std::string base = R"("connectionId":"c","provider":"openai","model":"m","apiKey":"","question":"q","knowledgeRefs":[])";
  auto plain = must_read<AskRequest>("{" + base + "}");
  EXPECT_FALSE(plain.use_saved_key);
  EXPECT_TRUE(plain.tables.empty() && plain.mentions.empty());
  EXPECT_FALSE(plain.base_url || plain.schema_name || plain.reference_date || plain.time_zone);
  EXPECT_EQ(must_read<AskRequest>("{" + base + R"(,"baseUrl":null,"timeZone":null})").base_url, std::nullopt);
  // The keys stand in declared order, which is also the order of the array form: counting from 0,
  // question is at 6 and knowledgeRefs at 10.
  const std::string keys =
      "`connectionId`, `provider`, `model`, `apiKey`, `useSavedKey`, `baseUrl`, `question`, `tables`, `mentions`, "
      "`schemaName`, `knowledgeRefs`, `referenceDate`, `timeZone`";
  // Owns its strings because several rows are built by concatenation, and a view into such a
  // temporary would dangle once the table is initialised.
  struct Owned {
    std::string json, expected;
  };
  // An unknown key is reported ahead of the missing ones, and of several missing members the first
  // in declared order is named. With four values the array lacks places 4 and 5 as well, but
  // useSavedKey and baseUrl may be absent, so the length reported is 6. The accepted array stops
  // after knowledgeRefs, whose entry `["k",1]` is itself in array form.
  const Owned cases[] = {
      {"{" + base + R"(,"conversationId":"x"})", "unknown field `conversationId`, expected one of " + keys},
      {R"({"ConnectionId":"c"})", "unknown field `ConnectionId`, expected one of " + keys},
      {R"({"connectionId":"c","provider":"openai","model":"m","question":"q","knowledgeRefs":[]})", "missing field `apiKey`"},
      {R"({"provider":"openai"})", "missing field `connectionId`"},
      {"{" + base + R"(,"useSavedKey":null})", "invalid type: null, expected a boolean"},
      {"{" + base + R"(,"tables":null})", "invalid type: null, expected a sequence"},
      {"{" + base + R"(,"mentions":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"connectionId":"c","provider":"openai","model":"m","apiKey":"","question":"q","knowledgeRefs":[{"id":"k","version":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"connectionId":"c","provider":"openai","model":"m","apiKey":"","question":"q","knowledgeRefs":[{"id":"k","version":1,"x":1}]})",
       "unknown field `x`, expected `id` or `version`"},
      {R"(["c","openai","m","",false,null,"q",[],[],null,[["k",1]]])", "ok"},
      // A short array names the first required position it lacks (the question at 6).
      {R"(["c","openai","m",""])", "invalid length 6, expected struct Request with 13 elements"},
      {R"(["c","openai","m","",false,null,"q",[],[],null,[],null,null,1])", "invalid length 14, expected fewer elements in array"},
      {R"("c")", "invalid type: string \"c\", expected struct Request"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<AskRequest>(c.json), c.expected) << c.json;
}

}  // namespace
}  // namespace tessary::wire

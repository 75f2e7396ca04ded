// Reply records written by commands, and the server documents read by connectors.
#include <gtest/gtest.h>

#include <cmath>

#include "wire/wire.hpp"
#include "wire_test_util.hpp"

namespace tessary::wire {
namespace {

using testing::outcome;

// Each section is written as an object with a status: an available one carries "value", an
// unavailable one carries "reason" and no "value" key. Unset optionals inside a section stay as
// null keys, so a reader finds the same keys in each record.
TEST(TableMetadataWrite, SectionsAndNulls) {
  TableMetadata m;
  m.source = Source::kPostgres;
  m.schema = "public";
  m.table = "t";
  // The second index column is nullopt and must come out as null in its own place, giving
  // ["a",null]. Dropping it would shift the positions of the columns after it.
  m.indexes = Section<std::vector<MetadataIndex>>::available(
      {MetadataIndex{"i", {std::string("a"), std::nullopt}, true, false, std::nullopt}});
  m.ddl = Section<std::string>::unavailable("The DDL could not be read.");
  m.object_kind = Section<std::string>::available("table");
  // The initialiser is positional: not nullable, no default, not generated, identity, no comment.
  // Reordering the flags in the struct would still compile, and the expected text is what would
  // show it.
  m.columns = Section<std::vector<MetadataColumn>>::available(
      {MetadataColumn{"a", "int4", false, std::nullopt, false, true, std::nullopt}});
  m.constraints = Section<std::vector<MetadataConstraint>>::available(
      {MetadataConstraint{"c", ConstraintKind::kCheck, {"a"}, "a > 0"},
       MetadataConstraint{"pk", ConstraintKind::kPrimary, {"a"}, std::nullopt}});
  // The two column pairs show that each pair becomes one {"from","to"} object, in the order given.
  // The unset first action is written as "onUpdate":null, while the second gives
  // "onDelete":"CASCADE".
  m.relationships = Section<std::vector<MetadataRelationship>>::available({MetadataRelationship{
      "fk", {"public", "t"}, {"public", "u"}, {{"a", "x"}, {"b", "y"}}, std::nullopt, "CASCADE"}});
  // The writer appends to a string owned by the caller, so out has to outlive w. The comparison
  // runs while w still exists, which means the full text must be in out when the write call
  // returns.
  std::string out;
  Writer w(out);
  write_table_metadata_json(w, m);
  EXPECT_EQ(out,
            R"({"source":"postgres","schema":"public","table":"t",)"
            R"("indexes":{"status":"available","value":[{"name":"i","columns":["a",null],"unique":true,"primary":false,"definition":null}]},)"
            R"("ddl":{"status":"unavailable","reason":"The DDL could not be read."},)"
            R"("objectKind":{"status":"available","value":"table"},)"
            R"("columns":{"status":"available","value":[{"name":"a","dataType":"int4","nullable":false,"defaultExpression":null,"generated":false,"identity":true,"comment":null}]},)"
            R"("constraints":{"status":"available","value":[{"name":"c","kind":"check","columns":["a"],"definition":"a > 0"},{"name":"pk","kind":"primary","columns":["a"],"definition":null}]},)"
            R"("relationships":{"status":"available","value":[{"name":"fk","from":{"schema":"public","table":"t"},"to":{"schema":"public","table":"u"},"columns":[{"from":"a","to":"x"},{"from":"b","to":"y"}],"onUpdate":null,"onDelete":"CASCADE"}]}})");
}

// The two records treat unset members in opposite ways: a session writes null for them, while a
// catalog object leaves the key out.
TEST(ActivityAndCatalogWrite, NullsVersusOmissions) {
  ConnectionActivitySnapshot snap;
  snap.identity = ConnectionIdentity{"h", 5432, true, "15.4", "d", "u"};
  // Just the pid and state are set, so the rest of the expected session text depends on the
  // defaults: null optionals, an empty "blockingPids" list and false truncation flags.
  ActivitySession s;
  s.pid = 42;
  s.state = "active";
  snap.sessions = {s};
  snap.permissions_note = "n";
  snap.captured_at = 1;
  EXPECT_EQ(write_json(snap),
            R"({"identity":{"host":"h","port":5432,"tls":true,"serverVersion":"15.4","currentDatabase":"d","currentUser":"u"},)"
            R"("sessions":[{"pid":42,"state":"active","applicationName":null,"userName":null,"clientAddress":null,)"
            R"("clientPort":null,"queryAgeMs":null,"transactionAgeMs":null,"waitEventType":null,"waitEvent":null,)"
            R"("blockingPids":[],"blockersTruncated":false,"query":null,"queryTruncated":false}],)"
            R"("permissionsNote":"n","capturedAt":1,"truncated":false})");

  // The view has neither detail nor definition and ends after "kind"; the function has both and
  // gains two more keys.
  CatalogObjects objects{{CatalogObject{"s", "v", "view", std::nullopt, std::nullopt},
                          CatalogObject{"s", "f", "function", "int", "body"}}};
  EXPECT_EQ(*write_catalog_objects(objects),
            R"({"objects":[{"schema":"s","name":"v","kind":"view"},)"
            R"({"schema":"s","name":"f","kind":"function","detail":"int","definition":"body"}]})");
}

// Shared by the presentation and conversation result tests, so a change to these values also
// changes the text both of them expect.
Presentation sample_presentation() {
  Presentation p;
  p.query_id = "q";
  p.result_hash = "h";
  p.summary = "s";
  p.findings = {Finding{"f1", "st", CellReference{"q", "h", 0, 1, "c", std::nullopt}}};
  p.chart.spec = ChartSpec{ChartKind::kLine, "t", "x", std::nullopt};
  // The first point has NaN as its plotted value, which JSON cannot hold, so it is written as
  // null. The second has 2, written as 2.0 because the member is a floating point number, and its
  // unset x position also becomes null.
  p.chart.points = {Point{0, "a", "1", std::nan(""), 2.5}, Point{1, "b", "2", 2, std::nullopt}};
  p.limitations = {"l"};
  return p;
}

TEST(PresentationWrite, EveryKeyAlwaysPresent) {
  const std::string expected =
      R"({"queryId":"q","resultHash":"h","summary":"s","findings":[{"id":"f1","statement":"st",)"
      R"("evidence":{"queryId":"q","resultHash":"h","row":0,"column":1,"columnName":"c","value":null}}],)"
      R"("chart":{"spec":{"kind":"line","title":"t","x":"x","y":null},"xColumn":null,"yColumn":null,)"
      R"("points":[{"row":0,"label":"a","exact":"1","plotted":null,"xPosition":2.5},)"
      R"({"row":1,"label":"b","exact":"2","plotted":2.0,"xPosition":null}],"kpiValue":null},)"
      R"("limitations":["l"],"suggested":null})";
  // The same presentation goes through the direct writer and through the value tree, and both must
  // give identical text. A key added to one path and not to the other fails here.
  EXPECT_EQ(write_json(sample_presentation()), expected);
  EXPECT_EQ(to_json(presentation_to_value(sample_presentation())), expected);

  // Read back, with an extra key that a later version may add.
  auto back = read_json<Presentation>(expected.substr(0, expected.size() - 1) + R"(,"later":1})");
  // The assertion stops the test on a failed read, before the lines below dereference the result.
  ASSERT_TRUE(back) << back.error();
  // NaN never compares equal to itself, so the check uses isnan. It shows that the null written
  // for an unplottable value turns back into NaN on reading.
  EXPECT_TRUE(std::isnan(back->chart.points[0].plotted));
  // Writing the value again gives the text without "later": an unknown key is skipped on reading
  // and not carried along.
  EXPECT_EQ(write_json(*back), expected);
  EXPECT_EQ(presentation_field("suggested"), PresentationField::kSuggested);
  EXPECT_EQ(presentation_field("later"), std::nullopt);
}

// A chart kind can be read from a plain string or from an object with the kind as its single key
// and null as the value. It is written back as the plain string.
TEST(PresentationRead, ChartKinds) {
  EXPECT_EQ(*read_chart_kind(*parse_json(R"("kpi")")), ChartKind::kKpi);
  EXPECT_EQ(*read_chart_kind(*parse_json(R"({"bar":null})")), ChartKind::kBar);
  // These messages carry no line or column, since the kind is read from an already parsed value.
  // The message lists the accepted names in a fixed order, so adding a kind changes this text.
  EXPECT_EQ(read_chart_kind(*parse_json(R"("pie")")).error(),
            "unknown variant `pie`, expected one of `table`, `kpi`, `line`, `bar`");
  EXPECT_EQ(read_chart_kind(*parse_json("1")).error(), "invalid type: integer `1`, expected variant identifier");
  EXPECT_EQ(to_json(chart_kind_value(ChartKind::kTable)), R"("table")");
}

// An empty list is written as [], and an unset source is written as null instead of being left
// out.
TEST(ConversationResultWrite, OuterKeysAlwaysPresent) {
  EXPECT_EQ(*write_conversation_results({}), "[]");
  ConversationResult r{"run", std::nullopt, QueryResult{}, sample_presentation()};
  std::string text = *write_conversation_results({r});
  // Comparing the prefix is enough here: it covers the outer keys and a default result with empty
  // lists and zero counts, then stops just inside the presentation, whose full text has its own
  // test.
  EXPECT_TRUE(text.starts_with(
      R"([{"id":"run","source":null,"result":{"columns":[],"rows":[],"durationMs":0,"truncated":false,"returnedRows":0,"resultBytes":0},"presentation":{"queryId":"q",)"))
      << text;
}

// Optional members without a value have no key at all in these session records. The statement sets
// four members, and exactly those four appear.
TEST(QuerySessionWrite, OptionalKeysLeftOut) {
  SessionStatementResult st;
  st.index = 3;
  st.affected_rows = "2";
  st.command_tag = "UPDATE 2";
  st.duration_ms = 5;
  EXPECT_EQ(write_json(st), R"({"index":3,"affectedRows":"2","commandTag":"UPDATE 2","durationMs":5})");

  QuerySessionExecution e;
  e.status = QuerySessionState::kTransaction;
  e.session = QuerySessionInfo{"s", "o", "c", Source::kSqlite, QuerySessionState::kTransaction};
  // Zero is a real position, so "stoppedAt":0 must be written. Testing the number instead of its
  // presence would lose a stop at the first statement.
  e.stopped_at = 0;
  // The three empty optionals between the message and the kind leave no keys. The empty statement
  // list is different: it is still written, as [].
  e.error = SessionStatementError{"Query cancelled.", {}, {}, {}, SessionErrorKind::kCancelled};
  EXPECT_EQ(*write_query_session_execution(e),
            R"({"status":"transaction","session":{"sessionId":"s","ownerId":"o","connectionId":"c","source":"sqlite",)"
            R"("status":"transaction"},"statements":[],"stoppedAt":0,"error":{"message":"Query cancelled.","kind":"cancelled"}})");
}

// An unset answer is written as the bare text null, not as an empty object, so a caller can tell
// "nothing" from a record with empty members.
TEST(CommandRecordsWrite, NullAnswersAndTextCounts) {
  EXPECT_EQ(*write_sql_file_content(std::nullopt), "null");
  EXPECT_EQ(*write_sql_file_content(SqlFileContent{"a.sql", "select 1"}), R"({"name":"a.sql","sql":"select 1"})");
  EXPECT_EQ(*write_transfer_export_started(std::nullopt), "null");
  EXPECT_EQ(*write_transfer_export_started(TransferExportStarted{"j"}), R"({"jobId":"j"})");
  // The row and byte counts are strings and stay quoted in the output, even when they are "0". The
  // last member is unset and its key is left out.
  EXPECT_EQ(*write_transfer_export_status(TransferExportStatus{"j", TransferExportJobState::kLimited, "0", "0", {}}),
            R"({"jobId":"j","status":"limited","rows":"0","bytes":"0"})");
  EXPECT_EQ(write_json(TableEditColumn{"a", "int", true, false, false, "1"}),
            R"({"name":"a","dataType":"int","nullable":true,"generated":false,"identity":false,"defaultExpression":"1"})");
  // A null parameter and an empty string are different values for a statement, so the list must
  // come out as [null,""]. The unset warning is written as null.
  EXPECT_EQ(write_json(TableEditPreview{{TableEditStatement{"UPDATE", {std::nullopt, std::string("")}}}, std::nullopt}),
            R"({"statements":[{"sql":"UPDATE","parameters":[null,""]}],"warning":null})");
  EXPECT_EQ(write_json(TableEditContext{false, "No key.", {}, {}}),
            R"({"eligible":false,"reason":"No key.","columns":[],"keyColumns":[]})");
  EXPECT_EQ(write_json(SchemaSelection{3, 9}), R"({"includedTables":3,"availableTables":9})");
}

// Names and codes are matched exactly, including their case: "FindOne" is refused although
// "findOne" is accepted.
TEST(CommandRecords, GuidedOperationsAndCodePredicates) {
  EXPECT_EQ(*read_guided_operation_name("replaceDocument"), GuidedOperation::kReplaceDocument);
  EXPECT_TRUE(read_guided_operation_name("FindOne").error().starts_with(
      "unknown variant `FindOne`, expected one of `findOne`, `listIndexes`,"));
  // The looser check takes "23505" but refuses four characters, and also refuses a letter as in
  // "2350A". The one after it does allow capital letters, as in "42P01", but not small ones.
  EXPECT_TRUE(is_sqlstate_like_code("23505"));
  EXPECT_FALSE(is_sqlstate_like_code("2350"));
  EXPECT_FALSE(is_sqlstate_like_code("2350A"));
  EXPECT_TRUE(is_sqlstate_code("42P01"));
  EXPECT_FALSE(is_sqlstate_code("42p01"));
  // The whole name has to match, so the caller must pass it without the colon that may follow it
  // in a longer message.
  EXPECT_TRUE(is_duckdb_user_error("Binder Error"));
  EXPECT_FALSE(is_duckdb_user_error("binder error"));
  EXPECT_FALSE(is_duckdb_user_error("Binder Error:"));
}

// Rows are arrays whose cells are found by position. The row here has four cells against a single
// "meta" entry and is still read, so code that pairs cells with columns cannot assume equal
// lengths. The unused "statistics" key is skipped.
TEST(EngineResponses, ClickHouse) {
  auto r = read_compact_response(
      R"({"meta":[{"name":"a","type":"Int64"}],"data":[[null,1.50,"x",{"k":[1]}]],"rows":1,"statistics":{"elapsed":0.1}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->rows, 1u);
  EXPECT_TRUE(r->data[0][0].is_null());
  // The number keeps its source text. Going through a double would turn 1.50 into 1.5 and lose the
  // written scale.
  EXPECT_EQ(r->data[0][1].number_text(), "1.50");
  EXPECT_EQ(r->data[0][2].as_string(), "x");
  auto no_rows = read_compact_response(R"({"meta":[],"data":[]})");
  // A missing or repeated field is reported at the opening brace of its object, not at the key.
  // The outer object starts at column 1; in the next case the "meta" entry opens after {"meta":[,
  // which is nine characters, so its missing "type" is reported at column 10.
  EXPECT_EQ(no_rows.error(), "missing field `rows` at line 1 column 1");
  EXPECT_EQ(read_compact_response(R"({"meta":[{"name":"a"}],"data":[],"rows":0})").error(), "missing field `type` at line 1 column 10");
  EXPECT_EQ(read_compact_response(R"({"meta":[],"meta":[],"data":[],"rows":0})").error(), "duplicate field `meta` at line 1 column 1");
}

// The id is the one key shown to be required. The rest may be absent, as on an early page that has
// no columns or data yet.
TEST(EngineResponses, TrinoPages) {
  auto first = read_trino_page(R"({"id":"q1","nextUri":"http://x/1"})");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->next_uri, "http://x/1");
  EXPECT_FALSE(first->columns || first->data || first->error || first->warnings || first->update_type ||
               first->update_count);
  EXPECT_EQ(read_trino_page(R"({"nextUri":"u"})").error(), "missing field `id` at line 1 column 1");
  // An absent nextUri is accepted but a null one is refused, at column 21 where the null starts.
  // The next line shows that columns and error do accept null.
  EXPECT_EQ(read_trino_page(R"({"id":"q","nextUri":null})").error(), "invalid type: null, expected a string at line 1 column 21");
  EXPECT_TRUE(read_trino_page(R"({"id":"q","columns":null,"error":null,"stats":{}})"));

  auto done = read_trino_page(
      R"({"id":"q","updateType":"INSERT","updateCount":123456789012345678901234567890,)"
      R"("error":{"message":"m","errorCode":1,"errorName":"SYNTAX_ERROR"},"warnings":[{"w":1}],)"
      R"("columns":[{"name":"a","type":"bigint","typeSignature":{"rawType":"bigint"}}],"data":[[1,null]]})");
  ASSERT_TRUE(done) << done.error();
  // This count does not fit in 64 bits, so it is held as text and compared digit for digit.
  EXPECT_EQ(done->update_count->text, "123456789012345678901234567890");
  EXPECT_EQ(done->error->error_name, "SYNTAX_ERROR");
  // The type signature is kept as a JSON value and can be written out again unchanged.
  EXPECT_EQ(to_json(*done->columns->at(0).type_signature), R"({"rawType":"bigint"})");
  EXPECT_EQ(outcome<Page>(R"({"id":"q","error":{"errorName":1}})"), "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace tessary::wire

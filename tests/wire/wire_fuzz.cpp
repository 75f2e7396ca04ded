// Fuzzes the strict parser and the record readers: any input must give a value or an error,
// never a crash; what parses must write back to text that parses to the same value; and every
// record read successfully must write and read back to itself.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wire/wire.hpp"

namespace {

using namespace tessary::wire;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void read_and_round_trip(const Value& v) {
  auto r = read<T>(v);
  if (!r) {
    check(!r.error().empty());
    return;
  }
  std::string text = write_json(*r);
  auto again = read_json<T>(text, ParseOptions{.refuse_duplicate_keys = false});
  check(again.has_value());
  check(write_json(*again) == text);
}

template <class T>
void read_only(const Value& v) {
  auto r = read<T>(v);
  check(r.has_value() || !r.error().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)check_strict_json(text);
  // The text readers, which also report positions.
  (void)read_saved_connection(text);
  (void)read_file_import_metadata(text);
  (void)read_trino_page(text);
  (void)read_compact_response(text);
  if (auto r = read_query_result_json(text)) {
    check(read_query_result_json(*query_result_to_json(*r)).has_value());
    // The same rows packed in one table write the same text.
    auto table = std::make_shared<CellTable>(r->columns.size());
    for (const Row& row : r->rows) table->add_row(row);
    QueryResult packed = *r;
    packed.rows.clear();
    packed.cells = std::move(table);
    check(*query_result_to_json(packed) == *query_result_to_json(*r));
  }
  auto strict = parse_json(text);
  auto lenient = parse_json(text, ParseOptions{.refuse_duplicate_keys = false});
  if (strict) check(lenient.has_value());
  if (!lenient) return 0;

  const Value& v = *lenient;
  std::string written = to_json(v);
  auto reparsed = parse_json(written, ParseOptions{.refuse_duplicate_keys = false});
  check(reparsed.has_value());
  check(*reparsed == v);

  read_and_round_trip<QueryResult>(v);
  read_and_round_trip<SavedConnection>(v);
  read_and_round_trip<FileImportMetadata>(v);
  read_and_round_trip<BrowseRequest>(v);
  read_and_round_trip<TableEditApplyRequest>(v);
  read_and_round_trip<SchemaChangeRequest>(v);
  read_and_round_trip<Definition>(v);
  read_and_round_trip<Document>(v);
  read_and_round_trip<Preferences>(v);
  read_and_round_trip<CompactResponse>(v);
  read_and_round_trip<Page>(v);
  read_only<QueryAssistRequest>(v);
  read_and_round_trip<std::vector<RevisionRef>>(v);
  read_only<ConnectionInput>(v);
  read_only<Presentation>(v);
  read_only<ScopeChoice>(v);
  read_only<Binding>(v);
  (void)read_chart_kind(v);
  (void)read_source_argument(&v);
  if (v.is_string()) {
    (void)parse_source_name(v.as_string());
    (void)validate_schema_identifier(v.as_string(), "column");
  }
  return 0;
}

void tessary_fuzz_seeds(std::vector<std::string>& out) {
  out.push_back(R"({"columns":[{"name":"a","key":"c0","dataType":"int"}],"rows":[["1",null]],"durationMs":1,)"
                R"("truncated":false,"returnedRows":1,"resultBytes":1,"affectedRows":"1","editTarget":)"
                R"({"relationOid":1,"schema":"s","table":"t","keyColumns":["a"],"editableColumns":[{"name":"a","nullable":true}]}})");
  out.push_back(R"({"source":"duckdb","id":"i","name":"n","host":"","port":0,"database":"/d","user":"","tls":false,)"
                R"("readOnly":true,"managedProfile":{"provider":"rds","endpointMode":"direct"},"caCertificate":null,)"
                R"("ssh":{"host":"b","port":22,"user":"u","privateKeyPath":null,"knownHostsPath":"k"},)"
                R"("clientIdentity":{"path":"p","hasPassword":true},"createdAt":0,"favorite":false,"restoreOnStartup":true,)"
                R"("retiredCredentialIds":["x"],"fileImport":{"format":"csv","originName":"a","sourceSha256":"x",)"
                R"("snapshotId":"s","version":1,"importedAt":0,"rowCount":"1","sourceBytes":1,"columnTypes":{"a":"INT"}}})");
  out.push_back(R"({"connectionId":"c","source":"postgres","schema":"s","table":"t","operation":{"kind":"createTable",)"
                R"("columns":[{"name":"a","dataType":"real","nullable":false,"primary":true,"default":{"kind":"real","value":"1.5"}}]},"confirmed":true})");
  out.push_back(R"({"connectionId":"c","queryId":"q","schema":"s","table":"t","columns":["a"],"filters":[{"column":"a",)"
                R"("operator":"isNull"}],"sort":[["a","desc"]],"limit":10,"offset":0,"count":true})");
  out.push_back(R"({"id":"q","nextUri":"u","columns":[{"name":"a","type":"bigint","typeSignature":{}}],"data":[[1]],)"
                R"("updateCount":12345678901234567890123,"error":{"errorName":"E"},"warnings":[]})");
  out.push_back(R"({"meta":[{"name":"a","type":"Int8"}],"data":[[1,"x",null]],"rows":1})");
  out.push_back(R"([["r",1],{"id":"s","version":4294967295}])");
  out.push_back(R"({"host":"h","port":5432,"database":"d","user":"u","password":"p","tls":true,"source":{"mysql":null}})");
  out.push_back(R"("\u00e9\ud83d\ude00\t\"")");
  out.push_back("[1e400,-0,0.5,-9223372036854775808,18446744073709551616]");
}

void tessary_fuzz_dictionary(std::vector<std::string>& out) {
  for (const char* word : {"\"kind\"", "\"columns\"", "\"rows\"", "\"value\"", "\"source\"", "null", "true", "false",
                           "\\u0000", "\\ud800", "[[[[", "{\"a\":", "1.0", "-1", "4294967296", "\"createdAt\""}) {
    out.emplace_back(word);
  }
}

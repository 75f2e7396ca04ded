// The pipeline records as the server sends them, read strictly: a listed key that repeats, a
// value of the wrong JSON type, a missing required key or an unknown "type" refuses the whole
// body; keys a record does not list are passed over.
#include "sources/libsql/libsql_protocol.hpp"

#include <array>
#include <initializer_list>

#include "wire/value.hpp"
#include "wire/writer.hpp"

namespace tessary::sources {

namespace {

using wire::Value;

template <size_t N>
using Members = std::array<Value*, N>;

// The listed members of an object (nullptr when absent); nullopt when the value is no object or
// a listed key repeats.
template <size_t N>
std::optional<Members<N>> listed(Value& v, const std::array<std::string_view, N>& keys) {
  if (!v.is_object()) return std::nullopt;
  Members<N> out{};
  for (auto& m : v.members()) {
    for (size_t i = 0; i < N; ++i) {
      if (m.key != keys[i]) continue;
      if (out[i]) return std::nullopt;
      out[i] = &m.value;
    }
  }
  return out;
}

// An optional string: absent or null is nothing; any other non-string refuses the record.
bool optional_string(Value* v, std::optional<std::string>& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::move(v->as_string());
  return true;
}

bool read_value(Value& v, LibsqlValue& out) {
  auto m = listed<3>(v, {"type", "value", "base64"});
  if (!m || !(*m)[0] || !(*m)[0]->is_string()) return false;
  const std::string& type = (*m)[0]->as_string();
  Value* value = (*m)[1];
  if (type == "null") {
    out.kind = LibsqlValue::Kind::kNull;
    return true;
  }
  if (type == "integer") {
    if (!value || !value->is_string()) return false;
    out.kind = LibsqlValue::Kind::kInteger;
  } else if (type == "float") {
    if (!value || !value->is_number()) return false;
    out.kind = LibsqlValue::Kind::kFloat;
  } else if (type == "text") {
    if (!value || !value->is_string()) return false;
    out.kind = LibsqlValue::Kind::kText;
  } else if (type == "blob") {
    if (!(*m)[2] || !(*m)[2]->is_string()) return false;
    out.kind = LibsqlValue::Kind::kBlob;
    out.text = std::move((*m)[2]->as_string());
    return true;
  } else {
    return false;
  }
  out.text = std::move(value->as_string());
  return true;
}

bool read_statement_result(Value& v, LibsqlStatementResult& out) {
  auto m = listed<2>(v, {"cols", "rows"});
  if (!m || !(*m)[0] || !(*m)[0]->is_array() || !(*m)[1] || !(*m)[1]->is_array()) return false;
  for (auto& c : (*m)[0]->items()) {
    auto cm = listed<2>(c, {"name", "decltype"});
    if (!cm) return false;
    LibsqlColumn col;
    if (!optional_string((*cm)[0], col.name) || !optional_string((*cm)[1], col.decltype_)) return false;
    out.cols.push_back(std::move(col));
  }
  auto& rows = (*m)[1]->items();
  out.rows.reserve(rows.size());
  for (auto& r : rows) {
    if (!r.is_array()) return false;
    std::vector<LibsqlValue> row(r.items().size());
    for (size_t i = 0; i < row.size(); ++i) {
      if (!read_value(r.items()[i], row[i])) return false;
    }
    r = Value();  // the tree's copy goes as soon as the row is read
    out.rows.push_back(std::move(row));
  }
  return true;
}

bool read_response(Value& v, LibsqlStreamResponse& out) {
  auto m = listed<2>(v, {"type", "result"});
  if (!m || !(*m)[0] || !(*m)[0]->is_string()) return false;
  const std::string& type = (*m)[0]->as_string();
  Value* result = (*m)[1];
  if (type == "close") {
    out.type = LibsqlStreamResponse::Type::kClose;
    return true;
  }
  if (!result) return false;
  if (type == "describe") {
    out.type = LibsqlStreamResponse::Type::kDescribe;
    auto d = listed<2>(*result, {"is_readonly", "params"});
    if (!d || !(*d)[0] || !(*d)[0]->is_bool() || !(*d)[1] || !(*d)[1]->is_array()) return false;
    out.description.is_readonly = (*d)[0]->as_bool();
    out.description.params = (*d)[1]->items().size();
    return true;
  }
  if (type == "execute") {
    out.type = LibsqlStreamResponse::Type::kExecute;
    return read_statement_result(*result, out.result);
  }
  return false;
}

bool read_stream_result(Value& v, LibsqlStreamResult& out) {
  auto m = listed<3>(v, {"type", "response", "error"});
  if (!m || !(*m)[0] || !(*m)[0]->is_string()) return false;
  const std::string& type = (*m)[0]->as_string();
  if (type == "ok") {
    out.ok = true;
    return (*m)[1] && read_response(*(*m)[1], out.response);
  }
  if (type == "error") {
    out.ok = false;
    if (!(*m)[2]) return false;
    auto e = listed<1>(*(*m)[2], {"code"});
    return e && optional_string((*e)[0], out.error_code);
  }
  return false;
}

}  // namespace

Result<LibsqlPipeline> read_libsql_pipeline(std::string_view body) {
  // Repeated keys are judged per record below (only listed keys matter).
  auto parsed = wire::parse_json(body, wire::ParseOptions{.refuse_duplicate_keys = false});
  if (!parsed) return fail(std::string(kLibsqlInvalidResponse));
  auto m = listed<2>(*parsed, {"baton", "results"});
  if (!m || !(*m)[0] || !(*m)[1] || !(*m)[1]->is_array()) return fail(std::string(kLibsqlInvalidResponse));
  LibsqlPipeline out;
  out.baton_json = wire::to_json(*(*m)[0]);
  for (auto& r : (*m)[1]->items()) {
    LibsqlStreamResult result;
    if (!read_stream_result(r, result)) return fail(std::string(kLibsqlInvalidResponse));
    out.results.push_back(std::move(result));
  }
  return out;
}

std::string libsql_error_message(const std::optional<std::string>& code) {
  if (code == "SQLITE_BUSY" || code == "SQLITE_LOCKED") {
    return "libSQL is busy or locked. Wait for the other operation before retrying.";
  }
  if (code == "SQLITE_ERROR") {
    return "libSQL could not read this query. Check the SQL syntax, table and column names.";
  }
  if (code == "SQLITE_AUTH" || code == "AUTH_FAILED" || code == "AUTH_EXPIRED") {
    return "libSQL authentication failed. Check the token, expiration and database scope.";
  }
  return "libSQL could not complete this read. Check the query and database permissions.";
}

Result<LibsqlStreamResponse> check_libsql_pipeline(std::string_view body) {
  auto pipeline = read_libsql_pipeline(body);
  if (!pipeline) return fail(pipeline.error());
  if (pipeline->baton_json != "null" || pipeline->results.size() != 2) {
    return fail(std::string(kLibsqlInvalidResponse));
  }
  LibsqlStreamResult& first = pipeline->results[0];
  if (!first.ok) return fail(libsql_error_message(first.error_code));
  const LibsqlStreamResult& second = pipeline->results[1];
  if (!second.ok || second.response.type != LibsqlStreamResponse::Type::kClose) {
    return fail(std::string(kLibsqlInvalidResponse));
  }
  return std::move(first.response);
}

Result<void> check_libsql_describe(std::string_view body) {
  auto response = check_libsql_pipeline(body);
  if (!response) return fail(response.error());
  if (response->type != LibsqlStreamResponse::Type::kDescribe) {
    return fail(std::string(kLibsqlInvalidResponse));
  }
  if (!response->description.is_readonly) {
    return fail(
        "libSQL did not classify this query as read-only. Only supported read queries are "
        "available in this preview.");
  }
  if (response->description.params != 0) {
    return fail("Replace query parameters with values; parameter binding is unavailable in this preview.");
  }
  return {};
}

Result<LibsqlStatementResult> read_libsql_execute_result(std::string_view body) {
  auto response = check_libsql_pipeline(body);
  if (!response) return fail(response.error());
  if (response->type != LibsqlStreamResponse::Type::kExecute) {
    return fail(std::string(kLibsqlInvalidResponse));
  }
  return std::move(response->result);
}

std::string libsql_describe_request(std::string_view sql) {
  std::string out;
  wire::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string("describe");
  w.key("sql");
  w.string(sql);
  w.end_object();
  return out;
}

std::string libsql_execute_request(std::string_view sql) {
  std::string out;
  wire::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string("execute");
  w.key("stmt");
  w.begin_object();
  w.key("sql");
  w.string(sql);
  w.key("want_rows");
  w.boolean(true);
  w.end_object();
  w.end_object();
  return out;
}

std::string libsql_pipeline_body(std::string_view request_json) {
  std::string out;
  wire::Writer w(out);
  w.begin_object();
  w.key("baton");
  w.null();
  w.key("requests");
  w.begin_array();
  w.raw(request_json);
  w.begin_object();
  w.key("type");
  w.string("close");
  w.end_object();
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace tessary::sources

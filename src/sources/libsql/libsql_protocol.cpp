// The checks every pipeline response passes, the server's error codes, and the requests.
#include "sources/libsql/libsql_protocol.hpp"

#include "wire/writer.hpp"

namespace tessary::sources {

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

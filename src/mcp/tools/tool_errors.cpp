#include "mcp/mcp_state.hpp"
#include "mcp/tools/tool_support.hpp"
#include "mcp/tools/tools.hpp"
#include "connections/connection_info.hpp"
#include "wire/utf8.hpp"

namespace tessary::mcp::tools {

namespace {

constexpr size_t kMaxDetailChars = 600;
constexpr size_t kMaxDetails = 64;

// Unicode White_Space, as UTF-8 sequences.
size_t white_space_at(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  static constexpr std::string_view kMulti[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
      "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto m : kMulti)
    if (s.substr(i, m.size()) == m) return m.size();
  return 0;
}

size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

std::string trim_unicode(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = white_space_at(s, begin);
    if (!n) break;
    begin += n;
  }
  // Trailing: walk characters forward, remembering where the last non-space one ended.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    size_t n = white_space_at(s, i);
    if (n) {
      i += n;
      continue;
    }
    i += utf8_length(static_cast<unsigned char>(s[i]));
    end = std::min(i, s.size());
  }
  return std::string(s.substr(begin, end - begin));
}

std::string first_chars(const std::string& s, size_t count) {
  size_t i = 0;
  for (size_t n = 0; n < count && i < s.size(); ++n)
    i = std::min(s.size(), i + utf8_length(static_cast<unsigned char>(s[i])));
  return s.substr(0, i);
}

}  // namespace

std::string error_guidance(ToolCode code) {
  static const std::pair<ToolCode, std::string_view> kGuidance[] = {
      {ToolCode::kRateLimited, "Two MCP requests are already running. Retry shortly."},
      {ToolCode::kQueryTimeout, "The request ran longer than the MCP time limit. Narrow the query."},
      {ToolCode::kCancellationUnconfirmed,
       "The server did not confirm read termination. Wait before retrying."},
      {ToolCode::kWriteOutcomeUnknown,
       "The write may have completed. Verify database state before retrying; do not retry "
       "automatically."},
      {ToolCode::kQueryFailed,
       "The database read failed. See detail for the database's message when present; otherwise "
       "check permissions and the connection in Tessary."},
      {ToolCode::kQueryRejected, "Tessary did not run this statement. See detail for the reason when present."},
      {ToolCode::kConnectionFailed,
       "Tessary could not use the database connection. See detail for the endpoint and recovery "
       "guidance."},
      {ToolCode::kConnectionUnavailable, "No connected source has this connection_id. Use list_connections."},
      {ToolCode::kConnectionOffline, "Reconnect this saved connection in Tessary."},
      {ToolCode::kConnectionChanged,
       "This result belongs to an earlier connection configuration. Run a fresh query if needed."},
      {ToolCode::kResultExpired,
       "This result has expired or is unavailable to this server. Run a fresh query if needed."},
      {ToolCode::kResultLimit, "The result is larger than the MCP limit. Select fewer columns or rows."},
      {ToolCode::kWritesDisabled, "Enable Allow write/delete operations in Tessary Settings → MCP first."},
      {ToolCode::kTableNotFound,
       "No discovered table has this name. Use list_tables or search_schema, and pass a bare table "
       "name with an optional schema, or schema.table."},
      {ToolCode::kAmbiguousTable,
       "More than one schema has a table with this name. Pass schema, or write the table as "
       "schema.table."},
      {ToolCode::kColumnNotFound, "This table has no discovered column with that name. Use get_table_schema."},
      {ToolCode::kSchemaUnavailable, "Refresh the connection schema in Tessary."},
      {ToolCode::kInternalError, "MCP task interrupted."},
      {ToolCode::kUnsupportedCapability,
       "This source does not support this tool. Use server_info to see its capabilities."},
  };
  for (const auto& [c, text] : kGuidance)
    if (c == code) return std::string(text);
  return std::string(tool_code_name(code));
}

std::string error_guidance(std::string_view code) {
  if (auto known = parse_tool_code(code)) return error_guidance(*known);
  return std::string(code);
}

void store_failure_detail(McpState& state, const std::string& request_id, std::string_view detail) {
  std::string text = trim_unicode(detail);
  if (text.empty()) return;
  text = first_chars(text, kMaxDetailChars);
  auto details = state.failure_details.lock();
  if (!details) return;
  if ((*details)->size() >= kMaxDetails) (*details)->clear();
  (**details)[request_id] = std::move(text);
}

std::optional<std::string> take_failure_detail(McpState& state, const std::string& request_id) {
  auto details = state.failure_details.lock();
  if (!details) return std::nullopt;
  auto it = (*details)->find(request_id);
  if (it == (*details)->end()) return std::nullopt;
  std::string text = std::move(it->second);
  (*details)->erase(it);
  return text;
}

void note_confirmed_cancel(McpState& state, const std::string& request_id) {
  if (auto confirmed = state.confirmed_cancels.lock()) (*confirmed)->insert(request_id);
}

bool take_confirmed_cancel(McpState& state, const std::string& request_id) {
  auto confirmed = state.confirmed_cancels.lock();
  return confirmed && (*confirmed)->erase(request_id) > 0;
}

namespace {

ToolCode cancel_code(McpState& state, const std::string& request_id, bool confirmed) {
  if (!confirmed) return ToolCode::kCancellationUnconfirmed;
  note_confirmed_cancel(state, request_id);
  return ToolCode::kCancelled;
}

}  // namespace

ToolCode map_read_failure(McpState& state, const std::string& request_id,
                          const wire::SavedConnection& entry, const ReadFailure& failure, bool write) {
  if (!write && failure.connection_failure) {
    // A failure the server answered with its own code is not one of the connect kinds.
    const auto kind = failure.code ? sources::ConnectionFailureKind::kOther : failure.connection_kind;
    store_failure_detail(state, request_id,
                         connections::describe_connection_error(entry.source, entry.host, entry.port, kind));
    return ToolCode::kConnectionFailed;
  }
  // A kind whose stop kind tells the termination: a cancelled stop is confirmed, an unknown
  // outcome is not; other kinds say so beside a cancelled stop.
  if (tool_kind_row(entry.source).termination_by_stop_kind) {
    if (failure.kind == StopKind::kCancelled) return cancel_code(state, request_id, true);
    if (failure.kind == StopKind::kOutcomeUnknown) return cancel_code(state, request_id, false);
  } else if (failure.kind == StopKind::kCancelled && failure.termination_confirmed) {
    return cancel_code(state, request_id, *failure.termination_confirmed);
  }
  if (write) return ToolCode::kWriteOutcomeUnknown;
  std::string detail = failure.message;
  if (failure.code) detail += " (" + *failure.code + ")";
  if (failure.detail) detail += " Detail: " + *failure.detail;
  if (failure.hint) detail += " Hint: " + *failure.hint;
  store_failure_detail(state, request_id, detail);
  return ToolCode::kQueryFailed;
}

wire::Value tool_error_value(std::string_view code, std::string_view message,
                             const std::optional<std::string>& detail) {
  wire::Value v = wire::Value::object();
  v.add("code", wire::Value::string(std::string(code)));
  v.add("message", wire::Value::string(std::string(message)));
  if (detail) v.add("detail", wire::Value::string(*detail));
  return v;
}

wire::Value call_tool_result(wire::Value value, bool is_error) {
  wire::Value item = wire::Value::object();
  item.add("type", wire::Value::string("text"));
  item.add("text", wire::Value::string(wire::to_json(value)));
  wire::Value content = wire::Value::array();
  content.push_back(std::move(item));
  wire::Value r = wire::Value::object();
  r.add("content", std::move(content));
  r.add("structuredContent", std::move(value));
  r.add("isError", wire::Value::boolean(is_error));
  return r;
}

}  // namespace tessary::mcp::tools

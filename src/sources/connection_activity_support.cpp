/*
 * Turns the text cells of an activity read into session records and a snapshot into bounded JSON.
 * activity_session_from_row parses one row, passing ages through activity_age_ms and query text
 * through trim_activity_query_text. bound_activity_response serializes the whole snapshot, and
 * does so again after each session it drops. A malformed number fails its row, while an absent
 * optional value stays empty and is written as null.
 */
#include "sources/connection_activity_support.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "wire/writer.hpp"

namespace tessary::sources {

namespace {

// Accepts only text that is a number from end to end: "12x", an empty string and a value out of
// range for T all give nullopt.
template <class T>
std::optional<T> parse_int(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// NaN and the infinities count as parsed here; activity_age_ms later turns them into an empty age.
std::optional<double> parse_double(const std::string& s) {
  if (s == "NaN") return std::nan("");
  if (s == "Infinity") return HUGE_VAL;
  if (s == "-Infinity") return -HUGE_VAL;
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return d;
}

void write_opt_string(wire::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) w.string(*v);
  else w.null();
}

}  // namespace

runtime::Duration activity_time_left(runtime::SteadyTime start) {
  auto left = std::chrono::duration_cast<runtime::Duration>(kActivityBudget) -
              (runtime::steady_now() - start);
  // A start 16 seconds ago leaves -1 second, which is returned as zero.
  return left.count() < 0 ? runtime::Duration::zero() : left;
}

std::pair<std::optional<std::string>, bool> trim_activity_query_text(std::optional<std::string> text) {
  if (!text || *text == "<insufficient privilege>") return {std::nullopt, false};
  if (text->size() <= kQueryBytesKept) return {std::move(text), false};
  // Index 4096 is the first byte dropped. If a three-byte UTF-8 character starts at 4095, that
  // byte is a continuation byte, so the cut moves back to 4095 and the whole character goes.
  size_t cut = kQueryBytesKept;
  // Back up to the start of the character that crosses the limit.
  while (cut > 0 && (static_cast<unsigned char>((*text)[cut]) & 0xC0) == 0x80) --cut;
  text->resize(cut);
  return {std::move(text), true};
}

std::optional<uint64_t> activity_age_ms(std::optional<double> value) {
  // Tested before rounding, so -0.3 gives no age rather than 0.
  if (!value || !std::isfinite(*value) || *value < 0) return std::nullopt;
  double r = std::round(*value);
  // The literal is 2^64. UINT64_MAX has no exact double, and casting 2^64 or more to uint64_t is
  // undefined, so such values are caught before the cast.
  if (r >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(r);
}

Result<ActivitySession> activity_session_from_row(const wire::Row& row) {
  const Result<ActivitySession> bad = fail(std::string(kActivityInterrupted));
  if (row.size() != 12 || !row[0]) return bad;
  ActivitySession s;
  auto pid = parse_int<int64_t>(*row[0]);
  if (!pid) return bad;
  s.pid = *pid;
  s.state = row[1];
  s.application_name = row[2];
  s.user_name = row[3];
  s.client_address = row[4];
  if (row[5]) {
    auto port = parse_int<int32_t>(*row[5]);
    if (!port) return bad;
    s.client_port = port;
  }
  // Cell 6 is the query age, cell 7 the transaction age. A NULL, NaN, infinite or negative age
  // leaves its field empty without failing the row.
  for (int i : {6, 7}) {
    std::optional<double> d;
    if (row[i]) {
      d = parse_double(*row[i]);
      if (!d) return bad;
    }
    (i == 6 ? s.query_age_ms : s.transaction_age_ms) = activity_age_ms(d);
  }
  s.wait_event_type = row[8];
  s.wait_event = row[9];
  // The size test must precede front() and back(), which need a non-empty string. "{}" passes and
  // gives no blockers.
  if (!row[10] || row[10]->size() < 2 || row[10]->front() != '{' || row[10]->back() != '}') return bad;
  std::string_view list = std::string_view(*row[10]).substr(1, row[10]->size() - 2);
  size_t count = 0;
  while (!list.empty()) {
    size_t comma = list.find(',');
    auto item = parse_int<int32_t>(list.substr(0, comma));
    if (!item) return bad;
    // Items past the limit are still parsed and counted, so a bad one fails the row too. With 33
    // blockers, 32 are kept and blockers_truncated becomes true.
    if (++count <= kBlockersKept) s.blocking_pids.push_back(*item);
    // npos marks the last item; without this case comma + 1 would wrap to 0 and the loop would
    // read the same item forever.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  s.blockers_truncated = count > kBlockersKept;
  auto [query, cut] = trim_activity_query_text(row[11]);
  s.query = std::move(query);
  s.query_truncated = cut;
  return s;
}

Result<std::string> serialize_activity_snapshot(const ConnectionActivity& a) {
  std::string out;
  wire::Writer w(out);
  w.begin_object();
  w.key("identity");
  w.begin_object();
  w.key("host"), w.string(a.identity.host);
  w.key("port"), w.u64(a.identity.port);
  w.key("tls"), w.boolean(a.identity.tls);
  w.key("serverVersion"), w.string(a.identity.server_version);
  w.key("currentDatabase"), w.string(a.identity.current_database);
  w.key("currentUser"), w.string(a.identity.current_user);
  w.end_object();
  w.key("sessions");
  w.begin_array();
  for (const auto& s : a.sessions) {
    w.begin_object();
    w.key("pid"), w.i64(s.pid);
    write_opt_string(w, "state", s.state);
    write_opt_string(w, "applicationName", s.application_name);
    write_opt_string(w, "userName", s.user_name);
    write_opt_string(w, "clientAddress", s.client_address);
    w.key("clientPort");
    if (s.client_port) w.i64(*s.client_port);
    else w.null();
    for (auto [key, age] : {std::pair{"queryAgeMs", s.query_age_ms},
                            std::pair{"transactionAgeMs", s.transaction_age_ms}}) {
      w.key(key);
      if (age) w.u64(*age);
      else w.null();
    }
    write_opt_string(w, "waitEventType", s.wait_event_type);
    write_opt_string(w, "waitEvent", s.wait_event);
    w.key("blockingPids");
    w.begin_array();
    for (auto p : s.blocking_pids) w.i64(p);
    w.end_array();
    w.key("blockersTruncated"), w.boolean(s.blockers_truncated);
    write_opt_string(w, "query", s.query);
    w.key("queryTruncated"), w.boolean(s.query_truncated);
    w.end_object();
  }
  w.end_array();
  w.key("permissionsNote"), w.string(a.permissions_note);
  w.key("capturedAt"), w.i64(a.captured_at);
  w.key("truncated"), w.boolean(a.truncated);
  w.end_object();
  return out;
}

Result<std::string> bound_activity_response(ConnectionActivity& a) {
  while (true) {
    auto text = serialize_activity_snapshot(a);
    if (!text) return fail("Activity response could not be serialized.");
    if (text->size() <= kResponseBound) return text;
    // With no session left to drop, the remaining fields alone are too long.
    if (a.sessions.empty()) return fail("Activity response exceeded its 2 MiB bound.");
    a.sessions.pop_back();
    // Set before the next pass, so the text that finally fits carries the flag.
    a.truncated = true;
  }
}

}  // namespace tessary::sources

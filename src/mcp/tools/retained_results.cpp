/*
 * Keeps query results in memory so that later calls can page through them. build_result_snapshot
 * makes the JSON form, and retain_result masks secrets in it and stores it under a lock, evicting
 * expired and then oldest entries to make room. Reads go through find_retained_result, which
 * demands that the entry has not expired and that its connection is still live and has the same
 * fingerprint. read_result_page then turns stored row arrays into objects keyed by unique column
 * names.
 */
#include <algorithm>
#include <map>
#include <set>


#include "connections/settings_changes.hpp"
#include "mcp/mcp_state.hpp"
#include "mcp/tools/tool_support.hpp"
#include "mcp/tools/tools.hpp"
#include "providers/providers.hpp"
#include "providers/result_mask.hpp"
#include "runtime/digest.hpp"
#include "settings/provider_keys.hpp"

namespace tessary::mcp::tools {

namespace {

using wire::Value;

constexpr std::uint64_t kPageDefaultLimit = 100;
constexpr std::uint64_t kPageMaxLimit = 200;
// Limits the row objects of a page alone; kPageTextBudget limits the finished page, with columns,
// warnings and other members included.
constexpr std::size_t kPageRowBudget = 131'072;
constexpr std::size_t kPageTextBudget = 262'144;
constexpr std::string_view kPartialWarning = "Partial result: row or byte limit reached";

// One stored snapshot; never changed after it is stored, so readers copy it under the lock.
struct RetainedResult {
  std::string connection_id;
  // Compared on every read with the connection's present fingerprint, so results end when the
  // connection is edited.
  std::string fingerprint;
  Value snapshot;
  runtime::SteadyTime created;
  // Length of the masked snapshot as JSON text, counted against kMaxRetainedBytes.
  std::uint64_t size = 0;
};

// The shared store holds untyped pointers and this cast is unchecked, so nothing but a
// RetainedResult may be placed in that map.
std::shared_ptr<RetainedResult> entry_of(const std::shared_ptr<void>& p) {
  return std::static_pointer_cast<RetainedResult>(p);
}

bool expired(const RetainedResult& r, runtime::SteadyTime now) {
  // Age is cut to whole seconds and the limit itself counts as expired: with a lifetime of 60
  // seconds, 59.9 is still alive and 60.0 is not.
  return std::chrono::duration_cast<std::chrono::seconds>(now - r.created) >= kResultLifetime;
}

}  // namespace

std::string connection_fingerprint(const wire::SavedConnection& entry) {
  wire::SavedConnection copy = entry;
  // Set to a fixed value so that toggling this option leaves the hash alone and stored results
  // stay readable. A change to any other field that is written out does alter it.
  copy.restore_on_startup = false;
  return runtime::sha256_hex(wire::write_saved_connection(copy));
}

Result<std::vector<std::string>> provider_keys_to_mask(McpState& state) {
  if (!state.workspace) return providers::result_mask_keys(providers::sent_keys());
  auto keys = settings::provider_keys_for_masking(*state.workspace);
  // A failure to read the keys stops the caller, as storing a result without the full list of keys
  // could leave one of them in it.
  if (!keys) return tool_failure(ToolCode::kWorkspaceUnavailable);
  return keys;
}

Result<void> retain_result(McpState& state, const std::string& result_id,
                           const std::string& connection_id, const std::string& fingerprint,
                           const Value& given, runtime::SteadyTime now) {
  // What is kept is what get_result pages and export_results writes: masked once, here.
  auto keys = provider_keys_to_mask(state);
  if (!keys) return fail(keys.error());
  Value snapshot = given;
  providers::mask_secrets(snapshot, *keys);
  // Measured after masking, since masking can change the length and the masked text is what is
  // stored.
  std::uint64_t size = wire::to_json(snapshot).size();
  if (size > kMaxSnapshotBytes) return fail("RESULT_LIMIT");
  auto entry = std::make_shared<RetainedResult>(RetainedResult{connection_id, fingerprint, std::move(snapshot), now, size});
  // Declared before the lock is taken, so it is destroyed after the lock is released; freeing
  // large evicted snapshots then does not hold up other readers.
  std::vector<std::shared_ptr<void>> dropped;
  auto store = state.retained_results.lock();
  if (!store) return fail("RESULT_LIMIT");
  auto& map = **store;
  for (auto it = map.begin(); it != map.end();) {
    if (expired(*entry_of(it->second), now)) {
      // The move leaves a null pointer in the map, so the node must be erased at once, before
      // total() or the search for the oldest dereferences it.
      dropped.push_back(std::move(it->second));
      it = map.erase(it);
    } else {
      ++it;
    }
  }
  auto total = [&] {
    std::uint64_t sum = 0;
    for (const auto& [id, p] : map) sum += entry_of(p)->size;
    return sum;
  };
  // Evicts by age until both the count and the bytes leave room for the new entry. With a cap of
  // 100 bytes, 40 and 50 stored and 30 arriving, 120 is too much; dropping the older 40 leaves 80,
  // which fits. The empty check comes first because min_element would otherwise return end().
  while (!map.empty() && (map.size() >= kMaxRetained || total() + size > kMaxRetainedBytes)) {
    auto oldest = std::min_element(map.begin(), map.end(), [](const auto& a, const auto& b) {
      return entry_of(a.second)->created < entry_of(b.second)->created;
    });
    dropped.push_back(std::move(oldest->second));
    map.erase(oldest);
  }
  map[result_id] = std::move(entry);
  return {};
}

// The connection must pass three tests in turn: it is listed, it is open, and its settings still
// hash to the stored fingerprint.
Result<void> check_connection_unchanged(McpState& state, std::string_view connection_id,
                                        std::string_view fingerprint) {
  auto entry = find_live_connection(state, connection_id);
  if (!entry) return fail(entry.error());
  // A saved connection stays listed after it closes; its results end with it.
  if (!state.registry || !connections::live_connection_for_policy_entry(*state.registry, *entry))
    return fail("CONNECTION_UNAVAILABLE");
  if (connection_fingerprint(*entry) != fingerprint) return fail("CONNECTION_CHANGED");
  return {};
}

namespace {

// The stored entry itself (never changed once stored), after the same checks as a copy.
Result<std::shared_ptr<const RetainedResult>> find_retained_result(McpState& state,
                                                                   const std::string& result_id,
                                                                   runtime::SteadyTime now) {
  std::shared_ptr<const RetainedResult> found;
  {
    // The lock covers only the map lookup and is released before the connection is checked. The
    // shared pointer keeps the entry alive if another call evicts it meanwhile.
    auto store = state.retained_results.lock();
    if (!store) return fail("RESULT_EXPIRED");
    auto it = (*store)->find(result_id);
    // Unknown and expired ids get the same answer. An expired entry is not erased here; the next
    // retain_result sweeps it out.
    if (it == (*store)->end() || expired(*entry_of(it->second), now)) return fail("RESULT_EXPIRED");
    found = entry_of(it->second);
  }
  if (auto same = check_connection_unchanged(state, found->connection_id, found->fingerprint); !same)
    return fail(same.error());
  return found;
}

}  // namespace

Result<Value> lookup_retained_result(McpState& state, const std::string& result_id,
                                     runtime::SteadyTime now) {
  auto found = find_retained_result(state, result_id, now);
  if (!found) return fail(found.error());
  // Hands out a full copy, so the caller may alter it without touching the stored entry.
  return (*found)->snapshot;
}

// Gives one unique key per column, in column order; columns must be an array. Unnamed columns take
// their position counted from 1, such as "column_3".
std::vector<std::string> page_column_keys(const Value& columns) {
  std::vector<std::string> bases;
  std::size_t position = 0;
  for (const auto& c : columns.items()) {
    ++position;
    const Value* name = c.is_object() ? c.find("name") : nullptr;
    if (name && name->is_string() && !name->as_string().empty()) bases.push_back(name->as_string());
    else bases.push_back("column_" + std::to_string(position));
  }
  // Suffixed keys must avoid real column names as well as each other. For a, a, a_2 the second a
  // tries "a_2", finds it taken by the third column and becomes "a_3", so the keys are a, a_3,
  // a_2.
  std::set<std::string, std::less<>> all(bases.begin(), bases.end());
  std::map<std::string, std::uint32_t, std::less<>> counters;
  std::vector<std::string> keys;
  for (const auto& base : bases) {
    auto it = counters.find(base);
    if (it == counters.end()) {
      counters.emplace(base, 2);
      keys.push_back(base);
      continue;
    }
    std::string candidate;
    do {
      candidate = base + "_" + std::to_string(it->second++);
    } while (all.contains(candidate));
    keys.push_back(std::move(candidate));
  }
  return keys;
}

Result<Value> read_result_page(McpState& state, const std::string& result_id, const Value& args,
                               runtime::SteadyTime now) {
  auto found = find_retained_result(state, result_id, now);
  if (!found) return fail(found.error());
  std::uint64_t offset = offset_argument(args).value_or(0);
  auto limit = bounded_integer_argument(args, "limit", kPageDefaultLimit, kPageMaxLimit);
  if (!limit) return fail(limit.error());
  const Value& snapshot = (*found)->snapshot;
  if (!snapshot.is_object()) return fail("INVALID_RESULT_SNAPSHOT");
  // The page is the snapshot with its rows replaced: the stored rows are read in place rather
  // than copied with the rest only to be dropped.
  const Value* stored_rows = nullptr;
  for (const auto& m : snapshot.members())
    if (m.key == "rows") stored_rows = &m.value;
  Value page = Value::object();
  // Comparing addresses picks out the stored rows; each other member is copied, and rows gets an
  // empty array to be filled later.
  for (const auto& m : snapshot.members()) page.add(m.key, &m.value == stored_rows ? Value::array() : m.value);
  Value* columns = nullptr;
  Value* rows = nullptr;
  for (auto& m : page.members()) {
    if (m.key == "columns") columns = &m.value;
    if (m.key == "rows") rows = &m.value;
  }
  // When the snapshot has no rows member both row pointers are null, so rows has to be tested
  // before stored_rows is dereferenced.
  if (!columns || !columns->is_array() || !rows || !stored_rows->is_array())
    return fail("INVALID_RESULT_SNAPSHOT");
  std::vector<std::string> keys = page_column_keys(*columns);
  // Each column object is told its key, because the row objects below are keyed by it and clients
  // need the link between the two.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    Value& column = columns->items()[i];
    if (!column.is_object()) continue;
    bool replaced = false;
    for (auto& m : column.members()) {
      if (m.key == "key") {
        m.value = Value::string(keys[i]);
        replaced = true;
      }
    }
    if (!replaced) column.add("key", Value::string(keys[i]));
  }
  std::uint64_t snapshot_rows = stored_rows->items().size();
  if (offset > snapshot_rows) return fail("INVALID_ARGUMENT");
  Value page_rows = Value::array();
  std::size_t total = 0;
  std::uint64_t taken = 0;
  for (std::uint64_t i = offset; i < snapshot_rows && taken < *limit; ++i) {
    const Value& row = stored_rows->items()[i];
    // Cells are matched to keys by position, so a row of another width cannot be mapped and the
    // page is refused.
    if (!row.is_array() || row.items().size() != keys.size()) return fail("INVALID_RESULT_SNAPSHOT");
    Value object = Value::object();
    for (std::size_t c = 0; c < keys.size(); ++c) object.add(keys[c], row.items()[c]);
    total += wire::to_json(object).size();
    // Stops before the row that would exceed the budget and lets next_offset point at it. A first
    // row that is too large fails, since an empty page would never advance.
    if (total > kPageRowBudget) {
      if (taken == 0) return fail("RESULT_LIMIT");
      break;
    }
    page_rows.push_back(std::move(object));
    ++taken;
  }
  *rows = std::move(page_rows);
  // The rows pointer refers into page, so it is used for the last time before these members are
  // added, as growing the object could move its contents.
  page.add("snapshot_rows", Value::number(snapshot_rows));
  page.add("returned_rows", Value::number(taken));
  page.add("next_offset", offset + taken < snapshot_rows ? Value::number(offset + taken) : Value());
  // The row budget leaves out columns and the other members, so the whole page is measured again;
  // here an excess is an error, not a shorter page.
  if (wire::to_json(page).size() > kPageTextBudget) return fail("RESULT_LIMIT");
  return page;
}

Value build_result_snapshot(const std::string& result_id, const std::string& connection_id,
                            wire::Source kind, const wire::QueryResult& result,
                            std::uint64_t row_limit, std::string_view statement,
                            std::string_view transaction_mode) {
  // Either the source had already cut the result or the row limit cuts it now. With a limit of
  // 500, 501 rows keep 500 and set the flag, while exactly 500 do not.
  bool truncated = result.truncated || result.rows.size() > row_limit;
  Value columns = Value::array();
  for (const auto& c : result.columns) {
    Value column = Value::object();
    column.add("name", Value::string(c.name));
    column.add("key", Value::string(c.key));
    column.add("dataType", Value::string(c.data_type));
    columns.push_back(std::move(column));
  }
  Value rows = Value::array();
  for (std::size_t i = 0; i < result.rows.size() && i < row_limit; ++i) {
    Value row = Value::array();
    // Cells are stored as text or null, so numbers keep the spelling in which they arrived.
    for (const auto& cell : result.rows[i]) row.push_back(cell ? Value::string(*cell) : Value());
    rows.push_back(std::move(row));
  }
  Value warnings = Value::array();
  if (truncated) warnings.push_back(Value::string(std::string(kPartialWarning)));
  int64_t now = runtime::wall_now_ms();
  Value s = Value::object();
  s.add("result_id", Value::string(result_id));
  s.add("connection_id", Value::string(connection_id));
  s.add("source", wire::source_value(kind));
  s.add("columns", std::move(columns));
  s.add("rows", std::move(rows));
  s.add("truncated", Value::boolean(truncated));
  s.add("duration_ms", Value::number(result.duration_ms));
  // A clock reading before the epoch is raised to 0, as the cast would turn a negative value into
  // a huge one.
  s.add("observed_at", Value::number(static_cast<std::uint64_t>(std::max<int64_t>(now, 0))));
  // The snapshot records a hash of the statement, not its text.
  s.add("query_hash", Value::string(runtime::sha256_hex(statement)));
  s.add("transaction_mode", Value::string(std::string(transaction_mode)));
  s.add("warnings", std::move(warnings));
  return s;
}

}  // namespace tessary::mcp::tools

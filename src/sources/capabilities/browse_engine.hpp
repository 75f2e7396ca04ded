// Table browsing: one page of a table's rows, filtered and sorted, within the feature's bounds.
// A slot of the Connector descriptor (sources/connector.hpp): implemented in an engine's folder,
// called by table_browse, which validates the request, plans it against the table's metadata and
// checks the connection and schema before and after the read. The engine reads the planned page
// and nothing else; it never writes and never keeps a session between browses.
// An empty slot means the kind does not browse tables natively (table_browse words it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cancel_signal.hpp"
#include "runtime/result.hpp"
#include "sources/capabilities/held_session.hpp"
#include "wire/connection.hpp"
#include "wire/query_result.hpp"
#include "wire/requests.hpp"

namespace tessary::sources {

// Bounds of one page: 1,000 rows and 2 MiB of cell text; offsets up to 1,000,000.
inline constexpr std::uint64_t kBrowsePageMaxRows = 1000;
inline constexpr std::uint64_t kBrowsePageMaxBytes = 2097152;
inline constexpr std::uint64_t kBrowseMaxOffset = 1000000;

inline constexpr std::string_view kBrowseCancelled = "Browse query cancelled.";

// ---- The plan: what the feature resolved, which the engine reads --------------------------------

struct PlanColumn {
  std::string name;
  std::string type;
  bool nullable = true;
  friend bool operator==(const PlanColumn&, const PlanColumn&) = default;
};

struct PlanFilter {
  std::string column;
  std::string type;
  bool nullable = true;
  wire::BrowseOperator op{};
  std::optional<std::string> value;
  friend bool operator==(const PlanFilter&, const PlanFilter&) = default;
};

struct BrowsePlan {
  std::string schema;
  std::string table;
  std::vector<PlanColumn> columns;
  std::vector<PlanFilter> filters;
  std::vector<wire::BrowseSort> order;
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
  bool stable_order = false;
  bool count = false;
};

// ---- The page and the answer --------------------------------------------------------------------

struct BrowsePage {
  wire::QueryResult result;
  bool has_more = false;
  std::optional<std::uint64_t> next_offset;
  std::optional<std::string> total_rows;
  std::string sql;
  bool bounded = false;
};

enum class PushOutcome { kContinue, kStop };

struct BrowseResponse {
  wire::QueryResult result;
  bool has_more = false;
  std::optional<std::uint64_t> next_offset;
  std::optional<std::string> total_rows;
  std::vector<wire::BrowseSort> order;
  bool stable_order = false;
  std::optional<std::string> warning;
  std::string sql;
};

// ---- The slot -----------------------------------------------------------------------------------

struct BrowseRead {
  const wire::ConnectionInput& input;
  const BrowsePlan& plan;
  // Every wait of the read races it; the feature has already answered a signal fired before.
  const runtime::CancelWatcher& watcher;
  // The caller's connection-settings permit: a blocking worker keeps it until the worker itself
  // ends, also when the read was given up before.
  std::shared_ptr<const void> hold;
  // What the metadata read of this browse left open (sources/capabilities/held_session.hpp):
  // an engine may read the page on its own kind of session found there instead of opening one.
  std::shared_ptr<SessionHandoff> handoff = nullptr;
};

class BrowseEngine {
 public:
  virtual ~BrowseEngine() = default;
  // One page of the planned browse (pages are finished with sources/browse_support.hpp), or the
  // engine's sentence.
  virtual Result<BrowseResponse> browse(const BrowseRead& read) const = 0;
};

}  // namespace tessary::sources

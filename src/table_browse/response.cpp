// The reply of browse_table: the page and its paging hints as JSON, keys in declaration order.
#include "table_browse/table_browse.hpp"
#include "wire/writer.hpp"

namespace tessary::table_browse {

std::string browse_response_to_json(const BrowseResponse& r) {
  std::string out;
  wire::Writer w(out);
  w.begin_object();
  w.key("result");
  wire::write_query_result_json(w, r.result);
  w.key("hasMore");
  w.boolean(r.has_more);
  w.key("nextOffset");
  if (r.next_offset) w.u64(*r.next_offset);
  else w.null();
  w.key("totalRows");
  if (r.total_rows) w.string(*r.total_rows);
  else w.null();
  w.key("order");
  wire::write(w, r.order);
  w.key("stableOrder");
  w.boolean(r.stable_order);
  w.key("warning");
  if (r.warning) w.string(*r.warning);
  else w.null();
  w.key("sql");
  w.string(r.sql);
  w.end_object();
  return out;
}

}  // namespace tessary::table_browse

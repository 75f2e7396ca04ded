// run_browse: the one place where a planned browse meets a database, through the BrowseEngine
// slot of the kind's Connector descriptor.
#include "sources/connector.hpp"
#include "table_browse/table_browse.hpp"

namespace tessary::table_browse {

Result<BrowseResponse> run_browse(wire::Source kind, const wire::ConnectionInput& input,
                                  const BrowsePlan& plan, const runtime::CancelWatcher& watcher,
                                  std::shared_ptr<const void> hold,
                                  std::shared_ptr<sources::SessionHandoff> handoff) {
  if (watcher.is_cancelled()) return fail(std::string(kBrowseCancelled));
  const sources::ConnectorHandle connector = sources::connector_for(kind);
  if (!connector->browse) return fail("This adapter does not support native table browsing.");
  return connector->browse->browse(sources::BrowseRead{input, plan, watcher, std::move(hold), std::move(handoff)});
}

}  // namespace tessary::table_browse

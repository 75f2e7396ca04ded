// The SQL Server import target (the ImportTarget slot of kSqlserver): an ordinary table described
// from the metadata reader, and the import written in one transaction on a private session under
// an exclusive table lock, one parameterised INSERT per record, each counted by the affected-row
// marker. The writer runs on the calling thread; a watch beside it stops the import on cancel or
// after 300 seconds: the writer leaves at its next record and the open transaction is rolled back
// on the same session within 2 seconds; a writer that does not come back in that time has its
// socket shut down (the server drops the transaction with the connection) and the outcome says
// the rollback could not be confirmed. Every value is bound as Unicode text.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "runtime/result.hpp"
#include "sources/capabilities/import_target.hpp"
#include "sources/sqlserver/sqlserver_session.hpp"
#include "wire/connection.hpp"

namespace tessary::engines::sqlserver {

// The description on `session` (inside the caller's transaction, or none).
Result<sources::ImportTargetDescription> describe_sqlserver_import_target(tessary::sqlserver::SqlserverSession& session,
                                                                          const wire::ConnectionInput& connection,
                                                                          const std::string& schema,
                                                                          const std::string& table);

// The slot of this engine's descriptor.
std::shared_ptr<const sources::ImportTarget> import_target();

namespace test_hooks {
// Runs on the writer's thread after the commit-sent mark, just before COMMIT TRANSACTION is sent.
void set_before_sqlserver_import_commit(std::function<void()> hook);
}  // namespace test_hooks

}  // namespace tessary::engines::sqlserver

// The test engine's file staging: each line of the staged copy is one row of one text column
// named by the first line; the "database" it writes is that text. It can be told to run until the
// run's deadline has passed, for tests of the run's own deadline check.
#pragma once

#include <memory>

#include "sources/capabilities/file_staging.hpp"

namespace tessary::testing {

std::shared_ptr<const sources::FileStagingEngine> memory_file_staging();

// While set, the staging waits (on the run's clock) until the deadline has passed, then succeeds.
void set_memory_staging_outlasts_deadline(bool on);

}  // namespace tessary::testing

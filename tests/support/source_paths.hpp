// Where tests find the project's own files (fixtures, the in-test servers' scripts) and the
// build's outputs. The folders are compiled into one small object of their own rather than
// given to every test's compile line, so that the tests' objects do not depend on where the
// clone is and a clone at another folder reuses them from the compiler cache.
#pragma once

#include <string>

namespace tessary::testing {

// The project's source folder (the clone's root), without a trailing slash.
const std::string& source_dir();
// The build folder, without a trailing slash.
const std::string& build_dir();

}  // namespace tessary::testing

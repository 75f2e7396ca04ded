// Loading libduckdb on first use: the outcome is kept for the life of the process.
#define TESSARY_DUCKDB_LIBRARY_LOADER
#include "sources/duckdb/duckdb_library_internal.hpp"

#include <string>

#include "sources/run_time_library.hpp"

namespace tessary::sources {

namespace duckdb_library_detail {
DuckDbLibrary table;
}  // namespace duckdb_library_detail

Result<void> load_duckdb_library() {
  // Found by its soname (the library path, then the executable's run path to the build's
  // third_party folder), else at that folder itself: a loader that sees the call coming from an
  // interposed dlopen (as under the address sanitizer) does not search the executable's run path.
  static const bool loaded = [] {
    RunTimeLibrary library("libduckdb.so");
    if (!library.mapped()) library = RunTimeLibrary(TESSARY_DUCKDB_LIBRARY_DIR "/libduckdb.so");
    DuckDbLibrary found;
#define TESSARY_DUCKDB_BIND(name) library.bind(found.name, #name);
    TESSARY_DUCKDB_FUNCTIONS(TESSARY_DUCKDB_BIND)
#undef TESSARY_DUCKDB_BIND
    if (!library.complete()) return false;
    duckdb_library_detail::table = found;
    return true;
  }();
  if (!loaded) return fail(std::string(kDuckDbLibraryUnavailable));
  return {};
}

}  // namespace tessary::sources

// Loading libduckdb on first use: one dlopen, one dlsym per function, the outcome kept for the
// life of the process.
#define TESSARY_DUCKDB_LIBRARY_LOADER
#include "sources/duckdb/duckdb_library_internal.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace tessary::sources {

namespace duckdb_library_detail {
DuckDbLibrary table;
}  // namespace duckdb_library_detail

namespace {

// Found by its soname through the executable's run path (the build's third_party folder) or the
// loader's usual search. RTLD_NOW: a library without every function fails here, not mid-query.
constexpr const char* kLibraryName = "libduckdb.so";

bool fill(DuckDbLibrary& t) {
  void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return false;
  DuckDbLibrary loaded;
  bool complete = true;
#define TESSARY_DUCKDB_LOOKUP(name)                                              \
  loaded.name = reinterpret_cast<decltype(loaded.name)>(dlsym(handle, #name)); \
  complete = complete && loaded.name != nullptr;
  TESSARY_DUCKDB_FUNCTIONS(TESSARY_DUCKDB_LOOKUP)
#undef TESSARY_DUCKDB_LOOKUP
  // A library that lacks a function is left mapped (its initialisers have run) but never used.
  if (!complete) return false;
  t = loaded;
  return true;
}

}  // namespace

Result<void> load_duckdb_library() {
  static std::once_flag once;
  static bool loaded = false;
  std::call_once(once, [] { loaded = fill(duckdb_library_detail::table); });
  if (!loaded) return fail(std::string(kDuckDbLibraryUnavailable));
  return {};
}

}  // namespace tessary::sources

// Loading libmongoc on first use: the outcome is kept for the life of the process.
#define TESSARY_MONGOC_LIBRARY_LOADER
#include "sources/mongodb/mongodb_library_internal.hpp"

#include <string>

#include "sources/run_time_library.hpp"

namespace tessary::sources::mongodb {

namespace mongoc_library_detail {
MongocLibrary table;
}  // namespace mongoc_library_detail

Result<void> load_mongoc_library() {
  static const bool loaded = [] {
    RunTimeLibrary library("libmongoc-1.0.so.0");
    MongocLibrary found;
#define TESSARY_MONGOC_BIND(name) library.bind(found.name, #name);
    TESSARY_MONGOC_FUNCTIONS(TESSARY_MONGOC_BIND)
#undef TESSARY_MONGOC_BIND
    if (!library.complete()) return false;
    mongoc_library_detail::table = found;
    return true;
  }();
  if (!loaded) return fail(std::string(kMongocLibraryUnavailable));
  return {};
}

}  // namespace tessary::sources::mongodb

// Loading libmongoc on first use: one dlopen, one dlsym per function, the outcome kept for the
// life of the process.
#define TESSARY_MONGOC_LIBRARY_LOADER
#include "sources/mongodb/mongodb_library_internal.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace tessary::sources::mongodb {

namespace mongoc_library_detail {
MongocLibrary table;
}  // namespace mongoc_library_detail

namespace {

// RTLD_NOW: a library without every function fails here, not in the middle of a request.
constexpr const char* kLibraryName = "libmongoc-1.0.so.0";

bool fill(MongocLibrary& t) {
  void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return false;
  MongocLibrary loaded;
  bool complete = true;
#define TESSARY_MONGOC_LOOKUP(name)                                              \
  loaded.name = reinterpret_cast<decltype(loaded.name)>(dlsym(handle, #name)); \
  complete = complete && loaded.name != nullptr;
  TESSARY_MONGOC_FUNCTIONS(TESSARY_MONGOC_LOOKUP)
#undef TESSARY_MONGOC_LOOKUP
  // A library that lacks a function is left mapped (its initialisers have run) but never used.
  if (!complete) return false;
  t = loaded;
  return true;
}

}  // namespace

Result<void> load_mongoc_library() {
  static std::once_flag once;
  static bool loaded = false;
  std::call_once(once, [] { loaded = fill(mongoc_library_detail::table); });
  if (!loaded) return fail(std::string(kMongocLibraryUnavailable));
  return {};
}

}  // namespace tessary::sources::mongodb

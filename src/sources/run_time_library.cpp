/*
 * Maps a driver library with dlopen and finds its functions with dlsym; either failure leaves
 * null.
 */
#include "sources/run_time_library.hpp"

#include <dlfcn.h>

namespace tessary::sources {

RunTimeLibrary::RunTimeLibrary(const char* soname) : handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {}

void* RunTimeLibrary::symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

}  // namespace tessary::sources

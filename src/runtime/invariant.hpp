// Invariants: conditions the code keeps by construction, stated where the code still handles
// their opposite. ALWAYS(x) is x and NEVER(x) is x, used as the test of a branch:
//
//   if (NEVER(spent > budget)) return false;   // handled, and never expected
//
// In a debug build a condition that breaks its promise stops the program loudly (an assertion
// that names the condition and where it was stated), so a test that reaches it fails. In a
// release build each is the plain test of its condition, and the branch that handles the
// opposite runs as written.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace tessary::runtime {

[[noreturn]] inline void invariant_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "tessary: invariant failed: %s (%s:%d)\n", condition, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace tessary::runtime

#if defined(ALWAYS) || defined(NEVER)
#error "ALWAYS or NEVER is already defined"
#endif

#ifdef NDEBUG
#define ALWAYS(x) (static_cast<bool>(x))
#define NEVER(x) (static_cast<bool>(x))
#else
#define ALWAYS(x) \
  (static_cast<bool>(x) ? true : (::tessary::runtime::invariant_failed("ALWAYS(" #x ")", __FILE__, __LINE__), false))
#define NEVER(x) \
  (static_cast<bool>(x) ? (::tessary::runtime::invariant_failed("NEVER(" #x ")", __FILE__, __LINE__), true) : false)
#endif

/*
 * Sorts connect errors with one stateless switch over errno values.
 */
#include "sources/connection_failure.hpp"

#include <cerrno>

namespace tessary::sources {

ConnectionFailureKind connect_errno_kind(int err) {
  switch (err) {
    case ECONNREFUSED: return ConnectionFailureKind::kRefused;
    case ETIMEDOUT: return ConnectionFailureKind::kTimedOut;
    // These three share one kind, so callers cannot tell a missing route from an unavailable local
    // address.
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EADDRNOTAVAIL: return ConnectionFailureKind::kUnreachable;
    default: return ConnectionFailureKind::kOther;
  }
}

}  // namespace tessary::sources

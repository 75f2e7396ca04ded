// Why a connection could not be opened, carried beside the user's sentence from the engine that
// saw it through the probe and open path, so that the guidance for a failed connection check is
// chosen by the kind and never by reading the sentence.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "sources/engine_failure.hpp"

namespace tessary::sources {

enum class ConnectionFailureKind : std::uint8_t {
  kOther,           // none of the kinds below, or the engine does not tell
  kRefused,         // nothing listens at the address (the TCP connect was refused)
  kNotFound,        // the host name did not resolve
  kUnreachable,     // no route to the host or network, or the address is not available here
  kTimedOut,        // the server did not answer within the connect limit
  kLogin,           // the server refused the credentials
  kTlsCertificate,  // the server's TLS certificate could not be verified
  kTlsNotOffered,   // TLS is required and the server does not offer it
  kNoDatabase,      // the named database does not exist on the server
  kBusy,            // the server has no free connections
  kTunnel,          // the SSH tunnel (or what was reached through it) failed
  kAbandoned,       // the attempt was given up before it ended
};

struct ConnectionFailure {
  ConnectionFailureKind kind = ConnectionFailureKind::kOther;
  std::string sentence;
  // The engine's own code of the failure, where it gave one (EngineFailure::code).
  std::optional<std::string> code = std::nullopt;
};

// A probe or open step: nothing, or why the connection could not be made.
using ConnectOutcome = std::expected<void, ConnectionFailure>;

// The kind of a failed TCP connect by its errno (from connect() or SO_ERROR); kOther for any
// errno that says none of them.
ConnectionFailureKind connect_errno_kind(int err);

inline std::unexpected<ConnectionFailure> connection_failed(ConnectionFailureKind kind, EngineFailure failure) {
  return std::unexpected(ConnectionFailure{kind, std::move(failure.sentence), std::move(failure.code)});
}

}  // namespace tessary::sources

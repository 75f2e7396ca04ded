// How a statement run ended when it did not succeed, carried beside the user's sentence so that
// callers (history status, probes, command bodies) decide by the kind and never by searching the
// sentence's text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "sources/connection_failure.hpp"
#include "sources/engine_failure.hpp"
#include "wire/query_result.hpp"

namespace tessary::sources {

enum class StopKind : std::uint8_t {
  kCancelled,       // the user's cancellation ended the run
  kTimedOut,        // a time limit ended the run
  kInterrupted,     // the worker failed by an exception
  kRefused,         // refused before anything reached the engine (read-only, gate, placeholder)
  kFailed,          // the engine or the connection reported a failure
  kOutcomeUnknown,  // the run may have taken effect (a COMMIT whose answer was lost)
};

struct Stop {
  StopKind kind = StopKind::kFailed;
  // For a cancellation: whether the engine confirmed that the server's work ended, where the
  // engine reports it; nothing where it does not.
  std::optional<bool> termination_confirmed;
  std::string sentence;
  // For a failure to connect: why, where the engine tells.
  ConnectionFailureKind connection_failure = ConnectionFailureKind::kOther;
  // The engine's own code of the failure, where it gave one (EngineFailure::code).
  std::optional<std::string> failure_code = std::nullopt;
};

// A sentence alone, or an engine's failure with its code kept.
inline Stop stop(StopKind kind, EngineFailure failure) {
  Stop s{kind, std::nullopt, std::move(failure.sentence)};
  s.failure_code = std::move(failure.code);
  return s;
}

// The failed run of a connection that could not be opened, its kind kept.
inline Stop connect_stop(ConnectionFailure failure) {
  Stop s = stop(StopKind::kFailed, EngineFailure{std::move(failure.sentence), std::move(failure.code)});
  s.connection_failure = failure.kind;
  return s;
}

using RunOutcome = std::expected<wire::QueryResult, Stop>;

}  // namespace tessary::sources

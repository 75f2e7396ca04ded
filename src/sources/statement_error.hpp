// The structured failure of a reviewed statement: the user's sentence and, where the engine
// reports them, its error code, the 1-based position in the statement, detail and hint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sources/stop_kind.hpp"

namespace tessary::sources {

// Written with `message`, `code`, `position`, `detail`, `hint` in that order, absent fields left
// out; `connection_lost`, `connection_failure`, `stop_kind` and `failure_code` are never written.
struct StatementError {
  std::string message;
  std::optional<std::string> code;
  std::optional<uint32_t> position;
  std::optional<std::string> detail;
  std::optional<std::string> hint;
  bool connection_lost = false;
  // For a failure to connect: why, where the engine tells.
  ConnectionFailureKind connection_failure = ConnectionFailureKind::kOther;
  // How the run stopped, as the connector or the runner reported it (a cancelled ClickHouse
  // read says through it whether the server confirmed the termination).
  StopKind stop_kind = StopKind::kFailed;
  // For a cancellation: whether the server was seen to end the work, where the engine reports it.
  std::optional<bool> termination_confirmed;
  // The engine's own code of the failure, named by its kind ("mysql:1054"), where it gave one.
  std::optional<std::string> failure_code = std::nullopt;
  static StatementError sentence(std::string s) {
    StatementError e;
    e.message = std::move(s);
    return e;
  }
  friend bool operator==(const StatementError&, const StatementError&) = default;
};

std::string write_statement_error_json(const StatementError& e);

}  // namespace tessary::sources

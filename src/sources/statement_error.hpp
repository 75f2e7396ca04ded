// The structured failure of a reviewed statement: the user's sentence and, where the engine
// reports them, its error code, the 1-based position in the statement, detail and hint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessary::sources {

// Written with `message`, `code`, `position`, `detail`, `hint` in that order, absent fields left
// out; `connection_lost` is never written.
struct StatementError {
  std::string message;
  std::optional<std::string> code;
  std::optional<uint32_t> position;
  std::optional<std::string> detail;
  std::optional<std::string> hint;
  bool connection_lost = false;
  static StatementError sentence(std::string s) {
    StatementError e;
    e.message = std::move(s);
    return e;
  }
  friend bool operator==(const StatementError&, const StatementError&) = default;
};

std::string write_statement_error_json(const StatementError& e);

}  // namespace tessary::sources

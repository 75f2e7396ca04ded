// Staged table edits: the edit context of a table, the live re-check of a batch and its apply.
// A slot of the Connector descriptor (sources/connector.hpp): implemented in an engine's folder,
// called by the feature module (table_edits); an empty slot means the kind does not have the
// feature. The records, the statement form and the statement builder the implementations share
// are in sources/edit_support.hpp.
//
// The commands do every engine-neutral step (settings permit, request checks, lookup, read-only
// and kind refusals, the identity checks before and after the engine's work, the 15-second
// deadline unless the engine keeps its own) and hand the engine what it needs of the connection
// registry through EditCall. An engine reads and writes on connections of its own, never on a
// user's query session; every value is a bound parameter and every name quoted.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/interrupt.hpp"
#include "runtime/result.hpp"
#include "runtime/settings_gate.hpp"
#include "sources/edit_support.hpp"
#include "wire/connection.hpp"
#include "wire/requests.hpp"

namespace tessary::sources {

// One call of a staged-edit command into its engine. Copied freely: a call may outlive the
// command that gave up on it.
struct EditCall {
  // The live connection's settings (shared with the registry's entry).
  std::shared_ptr<const wire::ConnectionInput> connection;
  // Fired when the command gives up on the call (its deadline passed): whatever the call opened
  // must end, leaving an open transaction unfinished.
  std::shared_ptr<runtime::Interrupt> interrupt;
  // Whether the registry still holds the very connection the command began with; false also
  // when the registry cannot be read.
  std::function<bool()> same_connection;
  // A further shared connection-settings permit for work that may outlive the command: no
  // settings change starts until it is released. The refusal's sentence otherwise.
  std::function<Result<std::shared_ptr<runtime::SettingsGate::Permit>>()> settings_permit;
};

// How the commands bound an engine's calls.
struct EditCallRules {
  std::string_view context_timeout;  // the command's failure when the 15-second deadline passes
  std::string_view preview_timeout;
  std::string_view apply_timeout;       // the unknown outcome's sentence then
  bool own_deadline = false;            // the engine bounds its own work (no race by the command)
  bool sentence_fails_command = false;  // an apply sentence fails the command instead of an outcome
};

class EditEngine {
 public:
  virtual ~EditEngine() = default;

  // The context of schema.table for table_edit_context (ineligible ones included), or one
  // sentence.
  virtual Result<EditContext> load_context(const EditCall& call, const std::string& schema,
                                           const std::string& table) const = 0;
  // The context a preview validates against; it sees the whole request (a cell update of a query
  // result checks that the result's relation is still the table).
  virtual Result<EditContext> load_preview_context(const EditCall& call,
                                                   const wire::TableEditRequest& request) const = 0;
  // The whole apply in one transaction that reads the context again; a sentence when no
  // transaction began (or, with sentence_fails_command, for every failure that is neither a
  // conflict nor unknown).
  virtual Result<EditOutcome> apply(const EditCall& call,
                                    const wire::TableEditApplyRequest& request) const = 0;

  // The edit key types: whether the engine can bind and compare a column of this type.
  virtual bool column_type_supported(const EditColumn& column) const = 0;
  // A refusal of the table's names before anything is read (the engine's identifier limits).
  virtual Result<void> check_table_names(std::string_view /*schema*/, std::string_view /*table*/) const {
    return {};
  }
  // Turns on the edit targets of single-table query results in the engine's own read paths;
  // done once at start-up. By default results carry none.
  virtual void enable_result_edit_targets() const {}

  virtual EditCallRules call_rules() const = 0;
};

}  // namespace tessary::sources

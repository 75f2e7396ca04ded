/*
 * Fills the dispatcher's set of argument readers, which turn a wire value into a typed record and
 * are registered by type name. Each reader returns its record inside a std::any, or an error text.
 * Types read through the shared codec use codec_reader; the lambdas adapt functions with other
 * shapes, such as those that take a pointer or may yield no value.
 */
#include "lib/app_readers.hpp"

#include "lib/commands.hpp"
#include "saved_queries/saved_queries.hpp"
#include "wire/connection.hpp"
#include "wire/knowledge.hpp"
#include "wire/requests.hpp"
#include "wire/schema_change.hpp"
#include "wire/source.hpp"
#include "workbench/workbench.hpp"

namespace tessary::lib {

// The names are lookup keys, so a changed spelling must change wherever the name is used. A
// std::any gives its content back only as the exact type stored, so changing a record type here
// also means changing the code that takes it out.
void add_record_readers(CommandDispatcher& d) {
  d.add_reader("ConnectionInput", [](const wire::Value& v) -> Result<std::any> {
    auto r = wire::read_connection_input(v);
    if (!r) return fail(r.error());
    return std::any(std::move(*r));
  });
  d.add_reader("Source", [](const wire::Value& v) -> Result<std::any> {
    auto r = wire::read_source(v);
    if (!r) return fail(r.error());
    return std::any(*r);
  });
  d.add_reader("Request", codec_reader<wire::AskRequest>());
  d.add_reader("ModelRequest", codec_reader<wire::ModelRequest>());
  d.add_reader("TransferImportStartRequest", codec_reader<wire::TransferImportStartRequest>());
  d.add_reader("TransferImportOpenRequest", codec_reader<wire::TransferImportOpenRequest>());
  d.add_reader("TransferExportRequest", codec_reader<wire::TransferExportRequest>());
  d.add_reader("TableViewBinding", codec_reader<wire::TableViewBinding>());
  d.add_reader("TableMetadataRequest", codec_reader<wire::TableMetadataRequest>());
  d.add_reader("TableEditRequest", codec_reader<wire::TableEditRequest>());
  d.add_reader("TableEditContextRequest", codec_reader<wire::TableEditContextRequest>());
  d.add_reader("TableEditApplyRequest", codec_reader<wire::TableEditApplyRequest>());
  d.add_reader("SaveTableView", codec_reader<wire::SaveTableView>());
  d.add_reader("SaveQuery", codec_reader<wire::SaveQuery>());
  d.add_raw_check("SaveQuery", saved_queries::check_save_query_text);
  d.add_reader("QuerySessionLimits", [](const wire::Value& v) -> Result<std::any> {
    auto r = wire::read_query_session_limits_argument(&v);
    if (!r) return fail(r.error());
    // Two layers: the result says whether reading succeeded, the inner value whether limits were
    // given. Having none is a success that gives an empty std::any, so a consumer must allow for
    // one before casting.
    if (!*r) return std::any();
    return std::any(**r);
  });
  d.add_reader("QuerySessionStatement[]", codec_reader<std::vector<wire::QuerySessionStatement>>());
  d.add_reader("QueryAssistRequest", codec_reader<wire::QueryAssistRequest>());
  d.add_reader("QueryAssistPurpose", codec_reader<wire::QueryAssistPurpose>());
  d.add_reader("Preferences", codec_reader<wire::Preferences>());
  d.add_reader("Definition", codec_reader<wire::Definition>());
  d.add_reader("ConnectionOrganization", codec_reader<wire::ConnectionOrganization>());
  d.add_reader("BrowseRequest", codec_reader<wire::BrowseRequest>());
  d.add_reader("SelectionMode", codec_reader<wire::SelectionMode>());
  d.add_reader("RevisionRef[]", [](const wire::Value& v) -> Result<std::any> {
    auto r = wire::read_revision_ref_list(&v);
    if (!r) return fail(r.error());
    return std::any(std::move(*r));
  });
  d.add_reader("ScopeChoice", [](const wire::Value& v) -> Result<std::any> {
    auto r = wire::read_scope_choice_argument(&v);
    if (!r) return fail(r.error());
    // As with the session limits, no choice gives an empty std::any; a choice is moved out of both
    // layers.
    if (!*r) return std::any();
    return std::any(std::move(**r));
  });
  d.add_reader("Layout", [](const wire::Value& v) -> Result<std::any> {
    auto r = workbench::read_layout(v);
    if (!r) return fail(r.error());
    return std::any(std::move(*r));
  });
  d.add_reader("DashboardRead", codec_reader<workbench::DashboardRead>());
  d.add_reader("SchemaChangeRequest", codec_reader<wire::SchemaChangeRequest>());
}

}  // namespace tessary::lib

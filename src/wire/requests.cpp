/*
 * Binds the JSON keys of the request and reply records to their struct members, one constant table
 * per record. Each table feeds a RecordDesc, and the macro lines after the unnamed namespace turn
 * that into Codec<T>::read and, except for the three records with an API key, Codec<T>::write. A
 * read passes the descriptor and the address of the record to read_record; the functions stored in
 * each FieldDesc cast that address back to the struct and fill one member. Every record here also
 * accepts the array form, so the order of lines in a table is part of the wire format.
 */
#include "wire/requests.hpp"

#include "wire/record.hpp"

namespace tessary::wire {

namespace {

// No presence is given, so field<> derives it from the member type: kind and values are required,
// original is optional. Because values comes after original, the array form must still fill
// position 1, as in ["insert", null, values]; a two-element array is refused.
constexpr FieldDesc kTableEditChangeFields[] = {
    field<&TableEditChange::kind>("kind"),
    field<&TableEditChange::original>("original"),
    field<&TableEditChange::values>("values"),
};
// The descriptor keeps a span over the table, not a copy, so the table must have static storage as
// it has here. Without further arguments a record refuses unknown keys and accepts both forms.
constexpr RecordDesc kTableEditChange{"TableEditChange", kTableEditChangeFields};

// All three are plain strings and so required; the reader accepts an empty string, since it looks
// only at the type.
constexpr FieldDesc kTableEditContextFields[] = {
    field<&TableEditContextRequest::connection_id>("connectionId"),
    field<&TableEditContextRequest::schema>("schema"),
    field<&TableEditContextRequest::table>("table"),
};
constexpr RecordDesc kTableEditContext{"TableEditContextRequest", kTableEditContextFields};

// The last two members may be missing, so an array may have four to six elements. To give
// relationOid in an array, partialOriginal must be filled with a real boolean, because a
// kDefaulted member refuses null.
constexpr FieldDesc kTableEditRequestFields[] = {
    field<&TableEditRequest::connection_id>("connectionId"),
    field<&TableEditRequest::schema>("schema"),
    field<&TableEditRequest::table>("table"),
    field<&TableEditRequest::changes>("changes"),
    field<&TableEditRequest::partial_original>("partialOriginal", Presence::kDefaulted),
    field<&TableEditRequest::relation_oid>("relationOid"),
};
constexpr RecordDesc kTableEditRequest{"TableEditRequest", kTableEditRequestFields};

// Differs from the preview table by confirmed at index 4, the index that holds partialOriginal
// there. The two array forms are therefore not interchangeable. confirmed is required, so an array
// needs at least five elements and an object without the key is refused.
constexpr FieldDesc kTableEditApplyFields[] = {
    field<&TableEditApplyRequest::connection_id>("connectionId"),
    field<&TableEditApplyRequest::schema>("schema"),
    field<&TableEditApplyRequest::table>("table"),
    field<&TableEditApplyRequest::changes>("changes"),
    field<&TableEditApplyRequest::confirmed>("confirmed"),
    field<&TableEditApplyRequest::partial_original>("partialOriginal", Presence::kDefaulted),
    field<&TableEditApplyRequest::relation_oid>("relationOid"),
};
constexpr RecordDesc kTableEditApply{"TableEditApplyRequest", kTableEditApplyFields};

// The element type of the sort lists in BrowseRequest and TableViewState; a change here alters
// both of those formats.
constexpr FieldDesc kBrowseSortFields[] = {
    field<&BrowseSort::column>("column"),
    field<&BrowseSort::direction>("direction"),
};
constexpr RecordDesc kBrowseSort{"BrowseSort", kBrowseSortFields};

// value is optional and last, so ["name", "isNull"] is a complete filter in array form. Nothing
// here ties the operator to the presence of a value: ["name", "eq"] reads just as well, with value
// none.
constexpr FieldDesc kBrowseFilterFields[] = {
    field<&BrowseFilter::column>("column"),
    field<&BrowseFilter::op>("operator"),
    field<&BrowseFilter::value>("value"),
};
constexpr RecordDesc kBrowseFilter{"BrowseFilter", kBrowseFilterFields};

// None of the ten members is optional or defaulted. An object must carry every key, with [] for an
// empty list, and an array must have exactly ten elements.
constexpr FieldDesc kBrowseRequestFields[] = {
    field<&BrowseRequest::connection_id>("connectionId"),
    field<&BrowseRequest::query_id>("queryId"),
    field<&BrowseRequest::schema>("schema"),
    field<&BrowseRequest::table>("table"),
    field<&BrowseRequest::columns>("columns"),
    field<&BrowseRequest::filters>("filters"),
    field<&BrowseRequest::sort>("sort"),
    field<&BrowseRequest::limit>("limit"),
    field<&BrowseRequest::offset>("offset"),
    field<&BrowseRequest::count>("count"),
};
constexpr RecordDesc kBrowseRequest{"BrowseRequest", kBrowseRequestFields};

constexpr FieldDesc kTableMetadataRequestFields[] = {
    field<&TableMetadataRequest::connection_id>("connectionId"),
    field<&TableMetadataRequest::query_id>("queryId"),
    field<&TableMetadataRequest::schema>("schema"),
    field<&TableMetadataRequest::table>("table"),
};
constexpr RecordDesc kTableMetadataRequest{"TableMetadataRequest", kTableMetadataRequestFields};

// Read and written as the nested binding of SaveTableView, under its own descriptor: an unknown
// key inside the binding is refused by this record, not by the outer one.
constexpr FieldDesc kTableViewBindingFields[] = {
    field<&TableViewBinding::saved_connection_id>("savedConnectionId"),
    field<&TableViewBinding::source>("source"),
    field<&TableViewBinding::database>("database"),
    field<&TableViewBinding::table>("table"),
};
constexpr RecordDesc kTableViewBinding{"TableViewBinding", kTableViewBindingFields};

// All six keys are required, including the lists, so a state without pinnedColumns is refused
// rather than read as having none. A member added here as required would also refuse states
// written before it existed; kDefaulted would let them through.
constexpr FieldDesc kTableViewStateFields[] = {
    field<&TableViewState::columns>("columns"),
    field<&TableViewState::filters>("filters"),
    field<&TableViewState::sort>("sort"),
    field<&TableViewState::count_rows>("countRows"),
    field<&TableViewState::hidden_columns>("hiddenColumns"),
    field<&TableViewState::pinned_columns>("pinnedColumns"),
};
constexpr RecordDesc kTableViewState{"TableViewState", kTableViewStateFields};

// id and expectedVersion lead the table as kNullable. An object may leave them out, but an array
// must hold their places, as in [null, null, name, binding, state]. When written, a none is left
// out, which the object form reads back as none.
constexpr FieldDesc kSaveTableViewFields[] = {
    field<&SaveTableView::id>("id", Presence::kNullable),
    field<&SaveTableView::expected_version>("expectedVersion", Presence::kNullable),
    field<&SaveTableView::name>("name"),
    field<&SaveTableView::binding>("binding"),
    field<&SaveTableView::state>("state"),
};
constexpr RecordDesc kSaveTableView{"SaveTableView", kSaveTableViewFields};

// connectionLabel and source are kNullable, not kOptional, so an array may not stop before them:
// all six positions are needed, even when the last two are null.
constexpr FieldDesc kSaveQueryFields[] = {
    field<&SaveQuery::id>("id", Presence::kNullable),
    field<&SaveQuery::expected_version>("expectedVersion", Presence::kNullable),
    field<&SaveQuery::name>("name"),
    field<&SaveQuery::sql>("sql"),
    field<&SaveQuery::connection_label>("connectionLabel", Presence::kNullable),
    field<&SaveQuery::source>("source", Presence::kNullable),
};
constexpr RecordDesc kSaveQuery{"SaveQuery", kSaveQueryFields};

// The shortest array is the full one, for example [true, null, null]; an object may be just
// {"favorite": true}.
constexpr FieldDesc kConnectionOrganizationFields[] = {
    field<&ConnectionOrganization::favorite>("favorite"),
    field<&ConnectionOrganization::group>("group", Presence::kNullable),
    field<&ConnectionOrganization::environment>("environment", Presence::kNullable),
};
constexpr RecordDesc kConnectionOrganization{"ConnectionOrganization", kConnectionOrganizationFields};

// Both numbers are required, so a caller cannot set one limit and leave the other to a default.
constexpr FieldDesc kQuerySessionLimitsFields[] = {
    field<&QuerySessionLimits::rows>("rows"),
    field<&QuerySessionLimits::seconds>("seconds"),
};
constexpr RecordDesc kQuerySessionLimits{"QuerySessionLimits", kQuerySessionLimitsFields};

// ["text"] is a valid array form: value is kDefaulted and keeps its initial null. Value is not a
// std::optional, so is_none reports false for it even when it holds null.
constexpr FieldDesc kSessionParameterFields[] = {
    field<&SessionParameter::kind>("kind"),
    field<&SessionParameter::value>("value", Presence::kDefaulted),
};
// Unknown keys are passed over here. The setting belongs to this record alone and is not inherited
// from, or passed on to, a record around it.
constexpr RecordDesc kSessionParameter{"SessionParameter", kSessionParameterFields, UnknownKeys::kSkip};

// Without parameters the list stays empty. Each element is read through the codec of
// SessionParameter, so one bad parameter belongs to that record's rules.
constexpr FieldDesc kQuerySessionStatementFields[] = {
    field<&QuerySessionStatement::sql>("sql"),
    field<&QuerySessionStatement::parameters>("parameters", Presence::kDefaulted),
};
constexpr RecordDesc kQuerySessionStatement{"QuerySessionStatement", kQuerySessionStatementFields,
                                            UnknownKeys::kSkip};

// Both limits are kDefaulted: left out, they stay at 1000000 rows and 300 seconds from the struct,
// while an explicit null is refused. An array may have three, four or five elements.
constexpr FieldDesc kTransferExportFields[] = {
    field<&TransferExportRequest::connection_id>("connectionId"),
    field<&TransferExportRequest::sql>("sql"),
    field<&TransferExportRequest::format>("format"),
    field<&TransferExportRequest::row_limit>("rowLimit", Presence::kDefaulted),
    field<&TransferExportRequest::time_limit_seconds>("timeLimitSeconds", Presence::kDefaulted),
};
// With kSkip a misspelt key gives no error: {"rowlimit": 10} beside the required keys leaves
// row_limit at 1000000.
constexpr RecordDesc kTransferExport{"TransferExportRequest", kTransferExportFields, UnknownKeys::kSkip};

// Only path and format are required. The seven members after them are optional, so an array may
// end anywhere from the second element on, and null in a later position reads as none.
constexpr FieldDesc kFileImportRequestFields[] = {
    field<&FileImportRequest::path>("path"),
    field<&FileImportRequest::format>("format"),
    field<&FileImportRequest::sheet>("sheet"),
    field<&FileImportRequest::delimiter>("delimiter"),
    field<&FileImportRequest::header>("header"),
    field<&FileImportRequest::infer_types>("inferTypes"),
    field<&FileImportRequest::null_token>("nullToken"),
    field<&FileImportRequest::column_types>("columnTypes"),
    field<&FileImportRequest::expected_sha256>("expectedSha256"),
};
constexpr RecordDesc kFileImportRequest{"FileImportRequest", kFileImportRequestFields, UnknownKeys::kSkip};

// There are no optional members, so the default kOmit has nothing to leave out and empty lists are
// written as lists.
constexpr FieldDesc kFilePreviewFields[] = {
    field<&FilePreview::table>("table"),
    field<&FilePreview::sha256>("sha256"),
    field<&FilePreview::origin_name>("originName"),
    field<&FilePreview::format>("format"),
    field<&FilePreview::columns>("columns"),
    field<&FilePreview::rows>("rows"),
    field<&FilePreview::row_count>("rowCount"),
    field<&FilePreview::source_bytes>("sourceBytes"),
    field<&FilePreview::warnings>("warnings"),
};
constexpr RecordDesc kFilePreview{"FilePreview", kFilePreviewFields};

// All four members are required strings; format is not matched against a list of names while
// reading.
constexpr FieldDesc kTransferImportOpenFields[] = {
    field<&TransferImportOpenRequest::connection_id>("connectionId"),
    field<&TransferImportOpenRequest::schema>("schema"),
    field<&TransferImportOpenRequest::table>("table"),
    field<&TransferImportOpenRequest::format>("format"),
};
constexpr RecordDesc kTransferImportOpen{"TransferImportOpenRequest", kTransferImportOpenFields};

// The element type of the mappings in TransferImportStartRequest; both members are required, so an
// unmapped column cannot be sent as a null target.
constexpr FieldDesc kTransferImportMappingFields[] = {
    field<&TransferImportMapping::source_index>("sourceIndex"),
    field<&TransferImportMapping::target_column>("targetColumn"),
};
constexpr RecordDesc kTransferImportMapping{"TransferImportMapping", kTransferImportMappingFields};

// The optional nullToken stands before the required confirmed, so an array always has four
// elements, as in [token, mappings, null, true].
constexpr FieldDesc kTransferImportStartFields[] = {
    field<&TransferImportStartRequest::token>("token"),
    field<&TransferImportStartRequest::mappings>("mappings"),
    field<&TransferImportStartRequest::null_token>("nullToken"),
    field<&TransferImportStartRequest::confirmed>("confirmed"),
};
constexpr RecordDesc kTransferImportStart{"TransferImportStartRequest", kTransferImportStartFields};

// Only defaultExpression may be missing, and it is last, so an array has five or six elements.
constexpr FieldDesc kTransferImportColumnFields[] = {
    field<&TransferImportColumn::name>("name"),
    field<&TransferImportColumn::data_type>("dataType"),
    field<&TransferImportColumn::nullable>("nullable"),
    field<&TransferImportColumn::generated>("generated"),
    field<&TransferImportColumn::identity>("identity"),
    field<&TransferImportColumn::default_expression>("defaultExpression"),
};
constexpr RecordDesc kTransferImportColumn{"TransferImportColumn", kTransferImportColumnFields};

// reason and acknowledgedRowsRemain are at the end and optional, so they can be absent
// independently in an object. In an array, the second needs the first filled, with null if there
// is none.
constexpr FieldDesc kTransferImportPreviewFields[] = {
    field<&TransferImportPreview::token>("token"),
    field<&TransferImportPreview::headers>("headers"),
    field<&TransferImportPreview::sample>("sample"),
    field<&TransferImportPreview::sample_truncated>("sampleTruncated"),
    field<&TransferImportPreview::row_count>("rowCount"),
    field<&TransferImportPreview::columns>("columns"),
    field<&TransferImportPreview::eligible>("eligible"),
    field<&TransferImportPreview::reason>("reason"),
    field<&TransferImportPreview::acknowledged_rows_remain>("acknowledgedRowsRemain"),
};
constexpr RecordDesc kTransferImportPreview{"TransferImportPreview", kTransferImportPreviewFields};

// message and errorRow are left out of the written object when none; a reader must take a missing
// key and null to mean the same.
constexpr FieldDesc kTransferImportStatusFields[] = {
    field<&TransferImportStatus::job_id>("jobId"),
    field<&TransferImportStatus::status>("status"),
    field<&TransferImportStatus::rows>("rows"),
    field<&TransferImportStatus::message>("message"),
    field<&TransferImportStatus::error_row>("errorRow"),
};
constexpr RecordDesc kTransferImportStatus{"TransferImportStatus", kTransferImportStatusFields};

// Only queryTimeoutSecs may be missing: preferences with just the first five keys still read and
// get 60 seconds. The write puts out all six.
constexpr FieldDesc kPreferencesFields[] = {
    field<&Preferences::startup_page>("startupPage"),
    field<&Preferences::theme>("theme"),
    field<&Preferences::ui_font_size>("uiFontSize"),
    field<&Preferences::editor_font_size>("editorFontSize"),
    field<&Preferences::preview_rows>("previewRows"),
    field<&Preferences::query_timeout_secs>("queryTimeoutSecs", Presence::kDefaulted),
};
constexpr RecordDesc kPreferences{"Preferences", kPreferencesFields};

// The writable flag of a field follows the member's type, and a string has a writer, so it does
// not hold back apiKey. What does is that this record gets only a reader at the end of the file.
constexpr FieldDesc kModelRequestFields[] = {
    field<&ModelRequest::provider>("provider"),
    field<&ModelRequest::api_key>("apiKey"),
    // The array form fills every position: a base URL may be null there, never missing.
    field<&ModelRequest::base_url>("baseUrl", Presence::kNullable),
};
constexpr RecordDesc kModelRequest{"ModelRequest", kModelRequestFields};

// knowledgeRefs is a list with no presence given, hence required, even though tables beside it is
// kDefaulted. It sits at index 13, so an array needs at least 14 of the 15 elements. In the
// earlier positions null is accepted for baseUrl, error and schemaName, but useSavedKey, question
// and tables need real values.
constexpr FieldDesc kQueryAssistFields[] = {
    field<&QueryAssistRequest::connection_id>("connectionId"),
    field<&QueryAssistRequest::provider>("provider"),
    field<&QueryAssistRequest::model>("model"),
    field<&QueryAssistRequest::api_key>("apiKey"),
    field<&QueryAssistRequest::use_saved_key>("useSavedKey", Presence::kDefaulted),
    field<&QueryAssistRequest::base_url>("baseUrl"),
    field<&QueryAssistRequest::question>("question", Presence::kDefaulted),
    field<&QueryAssistRequest::purpose>("purpose"),
    field<&QueryAssistRequest::sql>("sql"),
    field<&QueryAssistRequest::scope>("scope"),
    field<&QueryAssistRequest::error>("error"),
    field<&QueryAssistRequest::tables>("tables", Presence::kDefaulted),
    field<&QueryAssistRequest::schema_name>("schemaName"),
    field<&QueryAssistRequest::knowledge_refs>("knowledgeRefs"),
    field<&QueryAssistRequest::allow_changes>("allowChanges", Presence::kDefaulted),
};
constexpr RecordDesc kQueryAssist{"QueryAssistRequest", kQueryAssistFields};

// Unlike in QueryAssistRequest, question is required here. knowledgeRefs is required too, at index
// 10, so an array has 11 to 13 elements; only referenceDate and timeZone can be cut off the end.
constexpr FieldDesc kAskRequestFields[] = {
    field<&AskRequest::connection_id>("connectionId"),
    field<&AskRequest::provider>("provider"),
    field<&AskRequest::model>("model"),
    field<&AskRequest::api_key>("apiKey"),
    field<&AskRequest::use_saved_key>("useSavedKey", Presence::kDefaulted),
    field<&AskRequest::base_url>("baseUrl"),
    field<&AskRequest::question>("question"),
    field<&AskRequest::tables>("tables", Presence::kDefaulted),
    field<&AskRequest::mentions>("mentions", Presence::kDefaulted),
    field<&AskRequest::schema_name>("schemaName"),
    field<&AskRequest::knowledge_refs>("knowledgeRefs"),
    field<&AskRequest::reference_date>("referenceDate"),
    field<&AskRequest::time_zone>("timeZone"),
};
// The name differs from the C++ type and shows up in errors as "struct Request"; renaming it
// changes the error text, not the accepted input.
constexpr RecordDesc kAskRequest{"Request", kAskRequestFields};

// Three ways of writing nothing meet here. savedConnectionId and dashboardId are written as null
// when none, the other optional members are left out, and an empty knowledgeRefs is left out and
// reads back as empty because it is kDefaulted. An array must reach dashboardId, which is
// kNullable at index 11, so it has 12 to 15 elements.
constexpr FieldDesc kDocumentFields[] = {
    field<&Document::id>("id"),
    field<&Document::kind>("kind"),
    field<&Document::title>("title"),
    field<&Document::pinned>("pinned", Presence::kDefaulted),
    field<&Document::sql>("sql"),
    field<&Document::source>("source"),
    field<&Document::prompt>("prompt"),
    field<&Document::conversation_id>("conversationId"),
    field<&Document::table>("table"),
    field<&Document::saved_connection_id>("savedConnectionId", Presence::kNullable,
                                          WhenAbsent::kNull),
    field<&Document::saved_table_view_id>("savedTableViewId"),
    field<&Document::dashboard_id>("dashboardId", Presence::kNullable, WhenAbsent::kNull),
    field<&Document::knowledge_refs>("knowledgeRefs", Presence::kDefaulted, WhenAbsent::kOmitEmpty),
    field<&Document::knowledge_parent_run_id>("knowledgeParentRunId"),
    field<&Document::knowledge_mode>("knowledgeMode"),
};
constexpr RecordDesc kDocument{"Document", kDocumentFields};

// since and until are both required strings, so an open-ended range cannot be expressed by leaving
// one out or by null.
constexpr FieldDesc kDateFilterFields[] = {
    field<&DateFilter::column>("column"),
    field<&DateFilter::since>("since"),
    field<&DateFilter::until>("until"),
};
constexpr RecordDesc kDateFilter{"DateFilter", kDateFilterFields};

}  // namespace

// These lines stand outside the unnamed namespace because they define members of the Codec
// specialisations declared in the header. The type and the descriptor must belong together: the
// record travels as void* and is cast to the struct named in the table, so the compiler does not
// notice a mismatched pair. DEFINE_READER defines no write.
TESSARY_WIRE_DEFINE_RECORD(TableEditChange, kTableEditChange)
TESSARY_WIRE_DEFINE_RECORD(TableEditContextRequest, kTableEditContext)
TESSARY_WIRE_DEFINE_RECORD(TableEditRequest, kTableEditRequest)
TESSARY_WIRE_DEFINE_RECORD(TableEditApplyRequest, kTableEditApply)
TESSARY_WIRE_DEFINE_RECORD(BrowseSort, kBrowseSort)
TESSARY_WIRE_DEFINE_RECORD(BrowseFilter, kBrowseFilter)
TESSARY_WIRE_DEFINE_RECORD(BrowseRequest, kBrowseRequest)
TESSARY_WIRE_DEFINE_RECORD(TableMetadataRequest, kTableMetadataRequest)
TESSARY_WIRE_DEFINE_RECORD(TableViewBinding, kTableViewBinding)
TESSARY_WIRE_DEFINE_RECORD(TableViewState, kTableViewState)
TESSARY_WIRE_DEFINE_RECORD(SaveTableView, kSaveTableView)
TESSARY_WIRE_DEFINE_RECORD(SaveQuery, kSaveQuery)
TESSARY_WIRE_DEFINE_RECORD(ConnectionOrganization, kConnectionOrganization)
TESSARY_WIRE_DEFINE_RECORD(QuerySessionLimits, kQuerySessionLimits)
TESSARY_WIRE_DEFINE_RECORD(SessionParameter, kSessionParameter)
TESSARY_WIRE_DEFINE_RECORD(QuerySessionStatement, kQuerySessionStatement)
TESSARY_WIRE_DEFINE_RECORD(TransferExportRequest, kTransferExport)
TESSARY_WIRE_DEFINE_RECORD(FileImportRequest, kFileImportRequest)
TESSARY_WIRE_DEFINE_RECORD(FilePreview, kFilePreview)
TESSARY_WIRE_DEFINE_RECORD(TransferImportOpenRequest, kTransferImportOpen)
TESSARY_WIRE_DEFINE_RECORD(TransferImportMapping, kTransferImportMapping)
TESSARY_WIRE_DEFINE_RECORD(TransferImportStartRequest, kTransferImportStart)
TESSARY_WIRE_DEFINE_RECORD(TransferImportColumn, kTransferImportColumn)
TESSARY_WIRE_DEFINE_RECORD(TransferImportPreview, kTransferImportPreview)
TESSARY_WIRE_DEFINE_RECORD(TransferImportStatus, kTransferImportStatus)
TESSARY_WIRE_DEFINE_RECORD(Preferences, kPreferences)
TESSARY_WIRE_DEFINE_READER(ModelRequest, kModelRequest)
TESSARY_WIRE_DEFINE_READER(QueryAssistRequest, kQueryAssist)
TESSARY_WIRE_DEFINE_READER(AskRequest, kAskRequest)
TESSARY_WIRE_DEFINE_RECORD(Document, kDocument)
TESSARY_WIRE_DEFINE_RECORD(DateFilter, kDateFilter)

Result<std::optional<QuerySessionLimits>> read_query_session_limits_argument(const Value* argument) {
  // The pointer is tested first, so is_null() is not called on a missing argument. Both cases
  // succeed with an empty optional, which a caller must keep apart from a failed Result.
  if (argument == nullptr || argument->is_null()) return std::optional<QuerySessionLimits>();
  // A value that is not null must be a whole record: [100, 30] gives rows 100 and seconds 30,
  // while {} or {"rows": 100} fails.
  auto limits = read<QuerySessionLimits>(*argument);
  // The error is passed on unchanged, so a malformed argument is not mistaken for one without
  // limits.
  if (!limits) return fail(std::move(limits.error()));
  return std::optional<QuerySessionLimits>(*limits);
}

}  // namespace tessary::wire

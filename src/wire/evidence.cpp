/*
 * Describes the saved-evidence records as field tables and reads two of them from JSON text. The
 * tables drive both directions: they fix the keys, their order when written, and what a missing
 * key means. AskProvenance contains a CorrectionEvidence, so a change to that table also changes
 * the nested `correction` value.
 */
#include "wire/evidence.hpp"

#include "wire/errors.hpp"
#include "wire/record.hpp"

namespace tessary::wire {

namespace {

// The order here is also the order of the array form: ["r1","select 1","E1"] gives parent_run_id
// r1, failed_sql select 1 and failure_code E1. Swapping two entries would silently swap texts,
// since all three are strings.
constexpr FieldDesc kCorrectionEvidenceFields[] = {
    field<&CorrectionEvidence::parent_run_id>("parentRunId"),
    field<&CorrectionEvidence::failed_sql>("failedSql"),
    field<&CorrectionEvidence::failure_code>("failureCode"),
};
constexpr RecordDesc kCorrectionEvidence{"CorrectionEvidence", kCorrectionEvidenceFields};

constexpr FieldDesc kAskProvenanceFields[] = {
    field<&AskProvenance::attempt_id>("attemptId"),
    field<&AskProvenance::assumptions>("assumptions", Presence::kDefaulted),
    field<&AskProvenance::unverified_explanation>("unverifiedExplanation", Presence::kOptional,
                                                  WhenAbsent::kNull),
    field<&AskProvenance::question>("question", Presence::kOptional, WhenAbsent::kNull),
    field<&AskProvenance::correction>("correction", Presence::kOptional, WhenAbsent::kNull),
};
// Forms::kObjectOnly rules out the positional array form that CorrectionEvidence accepts.
constexpr RecordDesc kAskProvenance{"AskProvenance", kAskProvenanceFields, UnknownKeys::kRefuse,
                                    Forms::kObjectOnly};

constexpr FieldDesc kEvidenceSummaryFields[] = {
    field<&EvidenceSummary::id>("id"),
    field<&EvidenceSummary::title>("title"),
    field<&EvidenceSummary::saved_at>("savedAt"),
    field<&EvidenceSummary::executed_at>("executedAt"),
    field<&EvidenceSummary::returned_rows>("returnedRows"),
    field<&EvidenceSummary::truncated>("truncated"),
    field<&EvidenceSummary::parent_run_id>("parentRunId", Presence::kNullable, WhenAbsent::kNull),
};
constexpr RecordDesc kEvidenceSummary{"EvidenceSummary", kEvidenceSummaryFields,
                                      UnknownKeys::kRefuse, Forms::kObjectOnly};

}  // namespace

TESSARY_WIRE_DEFINE_RECORD(CorrectionEvidence, kCorrectionEvidence)
TESSARY_WIRE_DEFINE_RECORD(AskProvenance, kAskProvenance)
TESSARY_WIRE_DEFINE_RECORD(EvidenceSummary, kEvidenceSummary)

Result<CorrectionEvidence> read_correction_evidence(std::string_view json) {
  return read_json<CorrectionEvidence>(json);
}

Result<CorrectionEvidence> correction_evidence_from_array(const Value& v) {
  // The generic read below would also accept an object, so the array check has to come first.
  // invalid_type notes the offset of v as well.
  if (!v.is_array()) return fail(invalid_type(v, "struct CorrectionEvidence"));
  return read<CorrectionEvidence>(v);
}

Result<AskProvenance> read_ask_provenance(std::string_view json) {
  return read_json<AskProvenance>(json);
}

}  // namespace tessary::wire

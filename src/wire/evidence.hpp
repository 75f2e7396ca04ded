// Records of saved evidence that the ask pipeline and the evidence store share: the link of a
// corrected answer to the run whose query failed, how an answer came about, and one entry of the
// saved-run list. Written compact, keys in declared order; the two readers refuse unknown keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/codec.hpp"

namespace tessary::wire {

// An object of its three texts, or an array of exactly three texts in the same order.
struct CorrectionEvidence {
  std::string parent_run_id;
  std::string failed_sql;
  std::string failure_code;
  friend bool operator==(const CorrectionEvidence&, const CorrectionEvidence&) = default;
};
TESSARY_WIRE_RECORD(CorrectionEvidence);

Result<CorrectionEvidence> read_correction_evidence(std::string_view json);
// The array form only (three strings); any other value is refused.
Result<CorrectionEvidence> correction_evidence_from_array(const Value& v);

// Only `attemptId` is required; a missing `assumptions` is an empty list (null is refused); the
// three other keys are written null when absent.
struct AskProvenance {
  std::string attempt_id;
  std::vector<std::string> assumptions;
  std::optional<std::string> unverified_explanation;
  std::optional<std::string> question;
  std::optional<CorrectionEvidence> correction;
  friend bool operator==(const AskProvenance&, const AskProvenance&) = default;
};
TESSARY_WIRE_RECORD(AskProvenance);

Result<AskProvenance> read_ask_provenance(std::string_view json);

// One entry of the saved-run list; `parentRunId` is written null when absent.
struct EvidenceSummary {
  std::string id;
  std::string title;
  std::int64_t saved_at = 0;
  std::int64_t executed_at = 0;
  std::uint64_t returned_rows = 0;
  bool truncated = false;
  std::optional<std::string> parent_run_id;
  friend bool operator==(const EvidenceSummary&, const EvidenceSummary&) = default;
};
TESSARY_WIRE_RECORD(EvidenceSummary);

}  // namespace tessary::wire

// Sentences that the transactional import targets (one transaction per import, each record one
// INSERT) share, word for word.
#pragma once

#include <string_view>

namespace tessary::sources {

inline constexpr std::string_view kImportImmutable = "This connection is immutable.";
inline constexpr std::string_view kImportUnsupportedTypes =
    "This table contains unsupported import types; use reviewed SQL.";
inline constexpr std::string_view kImportColumnsUnavailable = "Authoritative import columns are unavailable.";
inline constexpr std::string_view kImportTargetChanged =
    "Target metadata changed after mapping; reopen the import preview.";
inline constexpr std::string_view kImportCancelledOrChanged = "Import cancelled or connection changed before commit.";
inline constexpr std::string_view kImportNotOneRow = "Import did not insert exactly one row.";

}  // namespace tessary::sources

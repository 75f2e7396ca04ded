// What the engines' table-metadata readers share (the MetadataReader slot,
// sources/capabilities/metadata_reader.hpp): the 256 KiB budget that every text of a record is
// charged to as the reader takes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace tessary::sources {

inline constexpr std::uint64_t kMetadataBudgetBytes = 262144;

// Adds the byte length of `text` (nothing when absent) to `budget`; "Table metadata exceeded its
// bound." when the sum overflows or exceeds 262,144.
Result<void> charge_metadata_budget(std::uint64_t& budget, const std::optional<std::string>& text);
Result<void> charge_metadata_budget(std::uint64_t& budget, std::string_view text);

}  // namespace tessary::sources

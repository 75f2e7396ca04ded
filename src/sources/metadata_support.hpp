// What the engines' table-metadata readers share (the MetadataReader slot,
// sources/capabilities/metadata_reader.hpp): the 256 KiB budget that every text of a record is
// charged to as the reader takes it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cancel_signal.hpp"
#include "runtime/result.hpp"
#include "wire/descriptions.hpp"
#include "wire/query_result.hpp"

namespace tessary::sources {

inline constexpr std::uint64_t kMetadataBudgetBytes = 262144;

// Adds the byte length of `text` (nothing when absent) to `budget`; "Table metadata exceeded its
// bound." when the sum overflows or exceeds 262,144.
Result<void> charge_metadata_budget(std::uint64_t& budget, const std::optional<std::string>& text);
Result<void> charge_metadata_budget(std::uint64_t& budget, std::string_view text);

// The foreign keys of schema.table from catalogue rows of (name, referenced schema, referenced
// table, column, referenced column, on update, on delete), one row per column pair in key order,
// listed by name. `columns_over` is the failure when a key passes 128 column pairs, `keys_over`
// when there are more than 256 keys.
Result<std::vector<wire::MetadataRelationship>> relationships_from_rows(const std::vector<wire::Row>& rows,
                                                                        const std::string& schema,
                                                                        const std::string& table,
                                                                        std::string_view columns_over,
                                                                        std::string_view keys_over);

// The read of a reader that works on a blocking worker of its own, raced against `watcher`: its
// answer, or on a cancel or time-out "Table metadata query cancelled." after `abandon` has been
// fired to let the worker go.
Result<wire::TableMetadata> race_metadata_read(const runtime::CancelWatcher& watcher,
                                               std::function<Result<wire::TableMetadata>()> read,
                                               std::function<void()> abandon);

}  // namespace tessary::sources

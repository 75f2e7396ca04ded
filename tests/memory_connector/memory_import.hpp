// The memory connector's import target: "main"."people" (id integer NOT NULL, name text) as an
// eligible table whose imports land in memory, all or nothing, so that a test sees the rows a job
// wrote without a database.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sources/capabilities/import_target.hpp"

namespace tessary::testing {

std::shared_ptr<const sources::ImportTarget> memory_import_target();

// The rows the last completed import wrote, each as its mapped values in mapping order.
std::vector<std::vector<std::optional<std::string>>> memory_imported_rows();

}  // namespace tessary::testing

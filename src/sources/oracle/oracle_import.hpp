// The Oracle import target (the ImportTarget slot): the description of a table as an import
// target, and the write of a frozen file in one transaction under an exclusive table lock, one
// INSERT per record with text binds, committed only when every record went in.
#pragma once

#include <memory>

#include "sources/capabilities/import_target.hpp"

namespace tessary::engines::oracle {

std::shared_ptr<const sources::ImportTarget> import_target();

}  // namespace tessary::engines::oracle
